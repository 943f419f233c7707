// Written next.
#include "filter_tables.h"
