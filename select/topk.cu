// GPU selection pipeline and samplers.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_topk(Registry& reg) { (void)reg; }

}  // namespace vardomix
