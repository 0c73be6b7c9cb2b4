#include "orlemnetworknotify.h"
