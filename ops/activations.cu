// Elementwise activations and binary operations.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_activations(Registry& reg) { (void)reg; }

}  // namespace vardomix
