#include "http/push.h"
