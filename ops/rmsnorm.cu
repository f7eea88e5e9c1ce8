// RMSNorm with an optional residual.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_rmsnorm(Registry& reg) { (void)reg; }

}  // namespace vardomix
