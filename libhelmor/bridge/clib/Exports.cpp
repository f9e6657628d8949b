#include "helmor.h"
