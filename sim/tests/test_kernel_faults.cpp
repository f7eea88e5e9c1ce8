// Wrong kernels that a GPU would not run correctly, each failing its launch with the runtime's
// error and a text that names the place, next to the same kernel corrected; lane orders that
// expose races; a legal spin-wait between warps that needs preemption to finish.
#undef NDEBUG
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include "sim_test_util.h"

namespace {


// --- the kernels, each wrong one with its correction ---------------------------------------

__global__ void sites_wrong(int* out) {
    if (threadIdx.x < 16) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = 1;
}
__global__ void sites_right(int* out) {
    __syncthreads();
    out[threadIdx.x] = 1;
}

// Threads below 16 leave the loop (and the kernel) one round early.
__global__ void trip_wrong(int* out) {
    int* s = VXSIM_TEST_DYN(int);
    const int rounds = threadIdx.x < 16 ? 1 : 2;
    for (int i = 0; i < rounds; ++i) {
        s[threadIdx.x] = i + 1;
        __syncthreads();
    }
    out[threadIdx.x] = s[threadIdx.x];
}
__global__ void trip_right(int* out) {
    int* s = VXSIM_TEST_DYN(int);
    for (int i = 0; i < 2; ++i) {
        if (threadIdx.x >= 16 || i == 0) s[threadIdx.x] = i + 1;
        __syncthreads();
    }
    out[threadIdx.x] = s[threadIdx.x];
}

// Only one thread of the grid misbehaves, so the text must name it.
__device__ bool culprit() { return blockIdx.x == 2 && threadIdx.x == 5; }

__global__ void segv_wrong(int* out) {
    int* p = culprit() ? reinterpret_cast<int*>(0x10) : out;
    p[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}
__global__ void segv_right(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = 1; }

__global__ void divide_wrong(int* out, int divisor) {
    const int d = culprit() ? divisor : 1;
    out[blockIdx.x * blockDim.x + threadIdx.x] = 7 / d;
}
__global__ void divide_right(int* out, int divisor) {
    const int d = culprit() && divisor != 0 ? divisor : 1;
    out[blockIdx.x * blockDim.x + threadIdx.x] = 7 / d;
}

// Each level keeps 1 KiB live across the call, so the depth is what the stack must hold.
__device__ __attribute__((noinline)) int descend(int depth) {
    volatile char frame[1024];
    frame[depth & 1023] = char(depth);
    if (depth == 0) return frame[0];
    return descend(depth - 1) + frame[depth & 1023];
}
__global__ void overflow_wrong(int* out, int depth) {
    const int d = culprit() ? depth : 4;
    out[blockIdx.x * blockDim.x + threadIdx.x] = descend(d) > -1;
}
__global__ void overflow_right(int* out, int /*depth*/) {
    out[blockIdx.x * blockDim.x + threadIdx.x] = descend(4) > -1;
}

__global__ void assert_wrong(int* out, int limit) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    assert(!culprit() || i < limit);
    out[i] = 1;
}
__global__ void assert_right(int* out, int limit) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    assert(i < limit + 1000);
    out[i] = 1;
}

// Warp 0 waits for a flag; the wrong kernel never sets it, the right one sets it from warp 1.
__global__ void spin_wrong(int* out) {
    volatile int* flag = VXSIM_TEST_DYN(int);
    if (threadIdx.x == 0) *flag = 0;
    __syncthreads();
    if (threadIdx.x < 32)
        while (*flag == 0) {
        }
    out[threadIdx.x] = 1;
}
__global__ void spin_right(int* out) {
    volatile int* s = VXSIM_TEST_DYN(int);
    if (threadIdx.x == 0) s[0] = 0;
    __syncthreads();
    if (threadIdx.x < 32) {
        while (s[0] == 0) {
        }
        out[threadIdx.x] = s[1];
    } else {
        if (threadIdx.x == 32) {
            s[1] = 42;
            __threadfence_block();
            s[0] = 1;
        }
        out[threadIdx.x] = 42;
    }
}

// --- the table ----------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    std::function<void(int*)> wrong, right;
    unsigned grid, block;
    cudaError_t error;
    const char* text;   // must appear in the fault message
    int timeout_ms = -1;  // the environment's unless set
};

void launch1(void (*k)(int*), int* out, unsigned grid, unsigned block, size_t smem) {
    ::vxsim::launch_kernel("k", k, dim3(grid), dim3(block), smem, nullptr, out);
}
void launch2(void (*k)(int*, int), int* out, unsigned grid, unsigned block, int arg) {
    ::vxsim::launch_kernel("k", k, dim3(grid), dim3(block), 0, nullptr, out, arg);
}

const FaultCase kCases[] = {
    {"MismatchedBarrierSites", [](int* o) { launch1(sites_wrong, o, 1, 32, 0); },
     [](int* o) { launch1(sites_right, o, 1, 32, 0); }, 1, 32, cudaErrorLaunchFailure,
     "while other threads wait at"},
    {"BarrierInALoopOfDivergentTripCount", [](int* o) { launch1(trip_wrong, o, 1, 32, 128); },
     [](int* o) { launch1(trip_right, o, 1, 32, 128); }, 1, 32, cudaErrorLaunchFailure,
     "trip count differs"},
    {"Segfault", [](int* o) { launch1(segv_wrong, o, 4, 64, 0); },
     [](int* o) { launch1(segv_right, o, 4, 64, 0); }, 4, 64, cudaErrorIllegalAddress,
     "block (2,0,0) thread (5,0,0): illegal address 0x"},
    {"IntegerDivisionByZero", [](int* o) { launch2(divide_wrong, o, 4, 64, 0); },
     [](int* o) { launch2(divide_right, o, 4, 64, 0); }, 4, 64, cudaErrorLaunchFailure,
     "block (2,0,0) thread (5,0,0): integer division by zero"},
    {"StackOverflow", [](int* o) { launch2(overflow_wrong, o, 4, 64, 1 << 20); },
     [](int* o) { launch2(overflow_right, o, 4, 64, 1 << 20); }, 4, 64, cudaErrorLaunchFailure,
     "block (2,0,0) thread (5,0,0): stack overflow"},
    {"DeviceAssert", [](int* o) { launch2(assert_wrong, o, 4, 64, 100); },
     [](int* o) { launch2(assert_right, o, 4, 64, 100); }, 4, 64, cudaErrorAssert,
     "block (2,0,0) thread (5,0,0): "},
    {"NoProgress", [](int* o) { launch1(spin_wrong, o, 1, 64, 16); },
     [](int* o) { launch1(spin_right, o, 1, 64, 16); }, 1, 64, cudaErrorLaunchTimeout,
     "no progress for 500 ms", 500},
};

class KernelFault : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(KernelFault, FailsTheLaunchAndTheCorrectedKernelRuns) {
    const FaultCase& c = GetParam();
    vxsim_set_timeout_ms(c.timeout_ms);
    const size_t n = size_t(c.grid) * c.block;
    DevArray<int> out(n, 0);

    c.wrong(out.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the launch itself was valid
    EXPECT_EQ(cudaDeviceSynchronize(), c.error);
    EXPECT_EQ(cudaMemset(out.ptr, 0, 4), c.error) << "the error is sticky";
    EXPECT_NE(fault_message().find(c.text), std::string::npos) << fault_message();
    EXPECT_NE(fault_message().find("k: "), std::string::npos) << "names the kernel";

    // The process and the executor go on: the same fibers run the corrected kernel.
    vxsim_clear_sticky_error();
    cudaGetLastError();
    ASSERT_EQ(cudaMemset(out.ptr, 0, n * sizeof(int)), cudaSuccess);
    c.right(out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
    auto h = out.get();
    for (size_t i = 0; i < n; ++i) ASSERT_NE(h[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, KernelFault, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Block 0 takes a lock and faults holding it; the other blocks spin on the lock for ever.
__global__ void fault_holding_lock(int* lock, int* bad) {
    if (threadIdx.x != 0) return;
    if (blockIdx.x == 0) {
        while (atomicCAS(lock, 0, 1) != 0) {
        }
        bad[1 << 28] = 1;  // far past its allocation: the launch faults with the lock held
        atomicExch(lock, 0);
        return;
    }
    volatile int* v = lock;
    while (*v == 0) {  // until block 0 has it
    }
    while (atomicCAS(lock, 0, 1) != 0) {
    }
    atomicExch(lock, 0);
}

TEST_F(SimTest, AFaultEndsTheWholeGridNotJustItsBlock) {
    // As on the device, the other blocks of a faulted launch stop: here they would spin until a
    // watchdog timeout of a minute.
    vxsim_set_timeout_ms(60000);
    DevArray<int> lock(1, 0), bad(2, 0);
    auto run = std::async(std::launch::async, [&] {
        SIM_LAUNCH(fault_holding_lock, 8, 32, 0, nullptr, lock.ptr, bad.ptr);
        return cudaDeviceSynchronize();
    });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "the faulted launch's other blocks never stopped\n");
        std::_Exit(1);
    }
    EXPECT_EQ(run.get(), cudaErrorIllegalAddress);
    EXPECT_NE(fault_message().find("block (0,0,0) thread (0,0,0)"), std::string::npos) << fault_message();
}

TEST_F(SimTest, AssertTextNamesTheFailedCondition) {
    DevArray<int> out(256, 0);
    launch2(assert_wrong, out.ptr, 4, 64, 100);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorAssert);
    const std::string m = fault_message();
    EXPECT_NE(m.find("Assertion `!culprit() || i < limit' failed."), std::string::npos) << m;
    EXPECT_NE(m.find("test_kernel_faults.cpp:"), std::string::npos) << m;
}

// --- lane orders --------------------------------------------------------------------------

// Thread t reads what thread t - 32 wrote, with no barrier between: right only when the
// writer happens to run first.
__global__ void block_race(int* out, int with_barrier) {
    int* s = VXSIM_TEST_DYN(int);
    const int t = int(threadIdx.x);
    s[t] = t;
    if (with_barrier) __syncthreads();
    out[t] = t >= 32 ? s[t - 32] : t - 32;
}

// Lane l reads what lane l - 1 wrote, with no __syncwarp between.
__global__ void warp_race(int* out, int with_syncwarp) {
    int* s = VXSIM_TEST_DYN(int);
    const int l = int(threadIdx.x);
    s[l] = l;
    if (with_syncwarp) __syncwarp();
    out[l] = l > 0 ? s[l - 1] : -1;
}

struct RaceCase {
    const char* name;
    void (*kernel)(int*, int);
    unsigned block;
};
const RaceCase kRaces[] = {{"SharedMemoryAcrossWarps", block_race, 96},
                           {"WarpSynchronousRead", warp_race, 32}};

class LaneOrderRace : public SimTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(LaneOrderRace, HiddenByTheFixedOrderCaughtByTheOthersFixedBySync) {
    const RaceCase& c = GetParam();
    DevArray<int> out(c.block, 0);
    auto correct = [&](int sync) {
        ::vxsim::launch_kernel("race", c.kernel, dim3(1), dim3(c.block), c.block * sizeof(int),
                               nullptr, out.ptr, sync);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        auto h = out.get();
        const int shift = c.block == 32 ? 1 : 32;
        for (int t = 0; t < int(c.block); ++t)
            if (h[t] != (c.block == 32 && t == 0 ? -1 : t - shift)) return false;
        return true;
    };
    vxsim_set_lane_order(0, 0);
    EXPECT_TRUE(correct(0)) << "the fixed order happens to suit the racy kernel";
    for (int order : {1, 2}) {
        vxsim_set_lane_order(order, 5);
        EXPECT_FALSE(correct(0)) << "order " << order;
        EXPECT_TRUE(correct(1)) << "order " << order;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LaneOrderRace, ::testing::ValuesIn(kRaces),
                         [](const auto& info) { return std::string(info.param.name); });

// Each thread takes a ticket after the point under test: the tickets are the order in which
// the executor resumed the threads there.
__global__ void resume_order(int* tickets, int* counter, int point) {
    const int t = int(threadIdx.x);
    if (point == 1) __syncthreads();
    if (point == 2) __shfl_sync(0xffffffffu, t, 0);
    tickets[t] = atomicAdd(counter, 1);
}

std::vector<int> tickets(int point, int order, uint64_t seed) {
    vxsim_set_lane_order(order, seed);
    DevArray<int> t(32, 0), counter(1, 0);
    ::vxsim::launch_kernel("order", resume_order, dim3(1), dim3(32), 0, nullptr, t.ptr,
                           counter.ptr, point);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return t.get();
}

TEST_F(SimTest, LaneOrderAppliesAtBlockStartBarrierReleaseAndAfterCollectives) {
    for (int point : {0, 1, 2}) {
        SCOPED_TRACE(point);
        std::vector<int> ascending(32), descending(32);
        for (int i = 0; i < 32; ++i) ascending[i] = i, descending[i] = 31 - i;
        std::vector<int> fixed = tickets(point, 0, 0);
        if (point == 0) EXPECT_EQ(fixed, ascending);
        EXPECT_EQ(tickets(point, 1, 0), descending);
        std::vector<int> a = tickets(point, 2, 1), b = tickets(point, 2, 2);
        std::vector<int> sorted = a;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, ascending) << "a permutation";
        EXPECT_NE(a, ascending);
        EXPECT_NE(a, descending);
        EXPECT_NE(a, b) << "the seed picks the order";
    }
}

TEST_F(SimTest, SpinWaitBetweenWarpsCompletesInEveryOrder) {
    DevArray<int> out(64, 0);
    for (int order : {0, 1, 2}) {
        vxsim_set_lane_order(order, 3);
        launch1(spin_right, out.ptr, 1, 64, 16);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
        for (int v : out.get()) ASSERT_EQ(v, 42);
    }
}

TEST_F(SimTest, BarrierChecksCanBeTurnedOff) {
    DevArray<int> out(32, 0);
    vxsim_set_barrier_check(0);
    launch1(sites_wrong, out.ptr, 1, 32, 0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace
