#include "plugins/script.h"
