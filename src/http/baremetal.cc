#include "http/baremetal.h"
