// Code addresses as 32-bit sites (an object and an offset in it), for the race model's records:
// a record keeps a site, a report turns it back into the address addr2line names.
#pragma once

#include <cstdint>

namespace vxsim::history {

uint32_t site_of(uintptr_t pc);
uintptr_t pc_of(uint32_t site);

}  // namespace vxsim::history
