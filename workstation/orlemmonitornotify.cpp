#include "orlemmonitornotify.h"
