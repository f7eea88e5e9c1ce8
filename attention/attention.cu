// Decode and prefill attention and key/value appends.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

namespace vardomix {

void register_attention(Registry& reg) { (void)reg; }

}  // namespace vardomix
