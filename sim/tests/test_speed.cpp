// What the memory checks cost: the same reduction compiled without and with them.
#include <cstdio>

#define REDUCE_NS unchecked
#include "reduce_kernel.h"
#undef REDUCE_NS

double checked_reduce_ns_per_thread(int blocks);  // test_memcheck.cpp

namespace {

using Speed = SimTest;

TEST_F(Speed, ReductionNanosecondsPerThread) {
    const int blocks = 32;
    const double off = unchecked::reduce_ns_per_thread(blocks);
    const double on = checked_reduce_ns_per_thread(blocks);
    std::printf("1024-thread shuffle and shared-memory reduction: %.0f ns per thread unchecked, "
                "%.0f ns checked (x%.2f)\n",
                off, on, on / off);
    RecordProperty("ns_per_thread_unchecked", int(off));
    RecordProperty("ns_per_thread_checked", int(on));
}

}  // namespace
