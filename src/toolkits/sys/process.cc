#include "toolkits/sys/process.h"
