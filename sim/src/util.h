// Small helpers every part of the simulator uses: address text, zeroed shadow mappings and the
// VXSIM_* environment settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxsim {

// "0x" and the lowercase hex digits of `v`, as fault texts show addresses.
std::string hex(uintptr_t v);

// `bytes` of zeroed memory that takes no swap until touched (a shadow of memory it describes),
// or null when none can be mapped.
void* map_zeroed(size_t bytes);

// A VXSIM_* setting: the variable's text, or null when it is unset or empty.
const char* env_str(const char* name);
// The variable's value, or `fallback` when it is unset or empty.
int env_int(const char* name, int fallback);
// A seed, in any base strtoull reads (0x... for hex).
uint64_t env_u64(const char* name, uint64_t fallback);

}  // namespace vxsim
