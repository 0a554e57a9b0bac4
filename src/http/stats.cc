#include "http/stats.h"
