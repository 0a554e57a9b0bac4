#include "funcs/threadstat.h"
