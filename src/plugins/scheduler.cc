#include "plugins/scheduler.h"
