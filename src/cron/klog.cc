#include "cron/klog.h"
