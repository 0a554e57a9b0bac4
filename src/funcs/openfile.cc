#include "funcs/openfile.h"
