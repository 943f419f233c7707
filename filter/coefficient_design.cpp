// Written next.
#include "coefficient_design.h"
