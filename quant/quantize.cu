// Int8 quantization, dequantization and quantized addition.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_quantize(Registry& reg) { (void)reg; }

}  // namespace vardomix
