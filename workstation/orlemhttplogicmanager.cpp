#include "orlemhttplogicmanager.h"
