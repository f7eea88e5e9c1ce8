// Layer normalization.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_layernorm(Registry& reg) { (void)reg; }

}  // namespace vardomix
