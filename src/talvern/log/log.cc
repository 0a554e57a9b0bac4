#include "talvern/log/log.h"
