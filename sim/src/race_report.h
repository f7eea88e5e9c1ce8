// The texts of hazard reports, shared and global alike: the kind of hazard, both accessors with
// their source lines, where the bytes are, and what the two accesses lack between them.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "contests.h"

namespace vxsim::race_report {

using contests::Party;

// "read after write", "write during an asynchronous copy", ...
const char* kind_text(history::Kind now, history::Kind then);

// "file:line (function)" of a code address, with " via " each inlined call down to the access
// (from the object's line tables); the address when it has none.
std::string site_text(uintptr_t pc);

// The whole report: "<shared|global> memory race (<kind>) on <where> in block (x,y,z): <the
// access now>, <the earlier one><what orders neither before the other>". `running` is the block
// that makes the access now (linear index + 1), in a grid of `grid` blocks of `block` threads.
std::string text(bool shared, const std::string& where, const Party& now, size_t bytes, const Party& then,
                 dim3 grid, dim3 block, const char* extra = "");

// "block (x,y,z)" of a linear block index + 1.
std::string block_text(uint32_t linear1, dim3 grid);

}  // namespace vxsim::race_report
