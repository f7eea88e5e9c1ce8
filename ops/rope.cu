// Rotary position embedding, interleaved and neox pairing.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_rope(Registry& reg) { (void)reg; }

}  // namespace vardomix
