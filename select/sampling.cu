// Logit penalties and the CPU reference samplers.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_sampling(Registry& reg) { (void)reg; }

}  // namespace vardomix
