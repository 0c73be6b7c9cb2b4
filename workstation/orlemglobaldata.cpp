#include "orlemglobaldata.h"
