#include "plugins/command.h"
