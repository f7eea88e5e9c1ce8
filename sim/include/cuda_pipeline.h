// Asynchronous global-to-shared copies (the cp.async primitives). A copy's data lands when a wait
// retires the group it was committed in, one of the times the device may land it; the race
// detector takes its destination as written from the issue to that wait, so any access to it
// in between is reported. Each CUDA thread has its own groups. A wait while copies are issued but not committed is an error: the device
// would not wait for them; so is a thread that exits with copies it never waited for, which on
// the device land at an unknown time. Size and alignment are checked at the call because the
// device faults there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vxsim_device.h"

// Copies size_and_align - zfill bytes and zero-fills the last zfill bytes of the destination. A
// size other than 4, 8 or 16, a zfill above it, an address not aligned to it or a destination
// outside shared memory fails the launch.
inline void __pipeline_memcpy_async(void* __restrict__ dst_shared,
                                    const void* __restrict__ src_global, size_t size_and_align,
                                    size_t zfill = 0) {
    vxsim::pipeline_issue(dst_shared, src_global, size_and_align, zfill);
}

inline void __pipeline_commit() { vxsim::pipeline_commit(); }

// Retires every committed group but the `prior` most recent ones.
inline void __pipeline_wait_prior(size_t prior) { vxsim::pipeline_wait_prior(prior); }
