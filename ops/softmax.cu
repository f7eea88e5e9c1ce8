// Row-wise softmax.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_softmax(Registry& reg) { (void)reg; }

}  // namespace vardomix
