// Int8 GEMM and GEMV.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_qgemm(Registry& reg) { (void)reg; }

}  // namespace vardomix
