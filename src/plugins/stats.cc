#include "plugins/stats.h"
