#include "funcs/sockstat.h"
