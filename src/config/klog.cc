#include "config/klog.h"
