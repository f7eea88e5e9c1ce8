// Minimal user-mode context switch for the executor's fibers (x86-64 System V).
#pragma once

#include <cstddef>

extern "C" {
// Saves the callee-saved state on the current stack, stores the stack pointer in *save_sp and
// resumes the context whose stack pointer is `next_sp`.
void vxsim_switch(void** save_sp, void* next_sp);
}

namespace vxsim {

using FiberEntry = void (*)(void* arg);

// Lays out a fresh stack so that switching to the returned stack pointer calls entry(arg).
// The entry must never return.
void* prepare_fiber_stack(void* stack_base, size_t stack_size, FiberEntry entry, void* arg);

}  // namespace vxsim
