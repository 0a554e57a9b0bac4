#include "cron/plugins.h"
