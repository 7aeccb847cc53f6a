// The snapshot records are plain data; this unit keeps their header compiling on its own.
#include "zelk_codegen/exchange/snapshot.h"
