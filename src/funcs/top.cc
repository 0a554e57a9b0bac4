#include "funcs/top.h"
