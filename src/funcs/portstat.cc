#include "funcs/portstat.h"
