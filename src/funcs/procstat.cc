#include "funcs/procstat.h"
