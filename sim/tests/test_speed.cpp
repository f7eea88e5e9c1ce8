// What the memory checks cost: the same reduction compiled without and with them.
#include <cstdio>

// Naming the namespace before the include puts this copy of the reduction in namespace unchecked,
// so it can sit beside the checked build; the undef keeps the name from reaching later code.
#define REDUCE_NS unchecked
#include "reduce_kernel.h"
#undef REDUCE_NS

double checked_reduce_ns_per_thread(int blocks);  // test_memcheck.cpp
double checked_stream_ns_per_access(int per);

namespace {

using Speed = SimTest;

TEST_F(Speed, ReductionNanosecondsPerThread) {
    const int blocks = 32;
    const double off = unchecked::reduce_ns_per_thread(blocks);
    const double on = checked_reduce_ns_per_thread(blocks);
    // The factor is checked time over unchecked time: 30 ns against 90 ns prints x3.00.
    std::printf("1024-thread shuffle and shared-memory reduction: %.0f ns per thread unchecked, "
                "%.0f ns checked (x%.2f)\n",
                off, on, on / off);
    // int() drops the fraction, so 12.7 ns is recorded as 12.
    RecordProperty("ns_per_thread_unchecked", int(off));
    RecordProperty("ns_per_thread_checked", int(on));
}

TEST_F(Speed, GlobalLoadNanosecondsPerAccess) {
    // Both runs use 256 loads per thread, so their per-access times compare directly.
    const double off = unchecked::stream_ns_per_access(256);
    const double on = checked_stream_ns_per_access(256);
    std::printf("global loads, 256 per thread: %.1f ns per access unchecked, %.1f ns checked\n", off,
                on);
}

}  // namespace
