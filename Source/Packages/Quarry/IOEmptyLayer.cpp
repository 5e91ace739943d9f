// The empty layer (bit 0x40): a record with no operations and no bits.
//
// 1. Every entry is filled from the layer below when it is pushed, so it
//    changes nothing and forwards everything.
#include "IOLayers.h"

const IOLayer kIOEmptyLayer{};
