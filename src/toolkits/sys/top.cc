#include "toolkits/sys/top.h"
