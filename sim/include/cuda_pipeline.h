// Asynchronous global-to-shared copies (the cp.async primitives), with the device's timing: a copy
// reads its source and writes shared memory only when a wait retires the group it was committed
// in, so reading the destination before that wait sees what was there before. Each CUDA thread
// has its own groups. A wait while copies are issued but not committed is an error: the device
// would not wait for them; so is a thread that exits with copies it never waited for, which on
// the device land at an unknown time. Size and alignment are checked at the call because the
// device faults there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vxsim_device.h"

namespace vxsim {
[[noreturn]] inline void pipeline_fail(const void* dst, const void* src, size_t size,
                                       size_t zfill) {
    std::fprintf(stderr,
                 "vxsim: __pipeline_memcpy_async(dst %p, src %p, size %zu, zfill %zu): the size "
                 "must be 4, 8 or 16, both addresses aligned to it, and zfill at most the size\n",
                 dst, src, size, zfill);
    std::abort();
}
}  // namespace vxsim

// Copies size_and_align - zfill bytes and zero-fills the last zfill bytes of the destination.
inline void __pipeline_memcpy_async(void* __restrict__ dst_shared,
                                    const void* __restrict__ src_global, size_t size_and_align,
                                    size_t zfill = 0) {
    const bool size_ok = size_and_align == 4 || size_and_align == 8 || size_and_align == 16;
    if (!size_ok || zfill > size_and_align ||
        reinterpret_cast<uintptr_t>(dst_shared) % size_and_align != 0 ||
        reinterpret_cast<uintptr_t>(src_global) % size_and_align != 0)
        vxsim::pipeline_fail(dst_shared, src_global, size_and_align, zfill);
    vxsim::pipeline_issue(dst_shared, src_global, size_and_align - zfill, zfill);
}

inline void __pipeline_commit() { vxsim::pipeline_commit(); }

// Retires every committed group but the `prior` most recent ones.
inline void __pipeline_wait_prior(size_t prior) { vxsim::pipeline_wait_prior(prior); }
