#include "funcs/agentstat.h"
