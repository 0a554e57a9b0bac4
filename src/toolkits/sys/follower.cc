#include "toolkits/sys/follower.h"
