#include "funcs/klog.h"
