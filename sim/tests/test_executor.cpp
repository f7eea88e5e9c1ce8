// The kernel executor: thread indexing, barriers, warp collectives, atomics, fences,
// dynamic shared memory, launch validation, deadlock detection and fault injection.
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <numeric>
#include <thread>

#include "sim_test_util.h"

namespace {

using Executor = SimTest;

// Each thread writes one slot of `out`, so a thread that ran twice or never shows up as a wrong or
// missing value.
__global__ void index_kernel(int* out) {
    // Linear thread index with x varying fastest; in a 4x3x2 block, thread (1,2,1) gets 1 + 4*(2 +
    // 3*1) = 21.
    unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    unsigned nt = blockDim.x * blockDim.y * blockDim.z;
    // Block b's threads fill slots b*nt through b*nt+nt-1, each holding b*1000 plus its thread
    // index.
    out[b * nt + t] = int(b * 1000 + t);
}

TEST_F(Executor, ThreeDimensionalIndicesCoverTheGridOnce) {
    dim3 grid(3, 2, 2), block(4, 3, 2);
    // 3*2*2 = 12 blocks of 4*3*2 = 24 threads; the 0xFF fill leaves -1 in any slot no thread
    // wrote.
    const size_t n = 12 * 24;
    DevArray<int> out(n, 0xFF);
    SIM_LAUNCH(index_kernel, grid, block, 0, nullptr, out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto h = out.get();
    // i / 24 is the block and i % 24 the thread within it, matching the kernel's layout.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(h[i], int((i / 24) * 1000 + i % 24)) << i;
}

// Threads past `live` leave before the barriers; the rest must still get through both.
__global__ void early_exit_kernel(int* out, int live) {
    __shared__ int buf[128];
    int t = threadIdx.x;
    if (t >= live) return;
    buf[t] = t * 2;
    __syncthreads();
    // Each live thread reads its neighbour's slot, wrapping at `live`; with live = 1, thread 0
    // reads its own 0.
    int v = buf[(t + 1) % live];
    // This barrier keeps a fast thread from overwriting buf[t] before its neighbour has read it.
    __syncthreads();
    buf[t] = v;
    __syncthreads();
    out[t] = buf[t];
}

TEST_F(Executor, BarrierCountsOnlyThreadsThatHaveNotExited) {
    // These sizes cover a lone thread, a partly live first warp, a partly live second warp and all
    // but the last thread.
    for (int live : {1, 31, 40, 127}) {
        DevArray<int> out(128, 0);
        SIM_LAUNCH(early_exit_kernel, 1, 128, 0, nullptr, out.ptr, live);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        auto h = out.get();
        for (int t = 0; t < live; ++t) EXPECT_EQ(h[t], ((t + 1) % live) * 2) << live;
    }
}

__global__ void barrier_vote_kernel(int* out) {
    int t = threadIdx.x;
    // Threads 0, 3, ..., 255 vote true: 255 / 3 + 1 = 86 of them.
    out[0] = __syncthreads_count(t % 3 == 0);
    if (t == 0) out[1] = 0;
    // Every thread index is below 1000, so the and-vote is 1.
    int a = __syncthreads_and(t < 1000);
    // Only thread 77 votes true, which is enough for the or-vote to be 1.
    int o = __syncthreads_or(t == 77);
    // Thread 5 alone votes false, which makes the and-vote 0.
    int n = __syncthreads_and(t != 5);
    if (t == 0) {
        out[1] = a;
        out[2] = o;
        out[3] = n;
    }
}

TEST_F(Executor, BarrierVotes) {
    DevArray<int> out(4, 0);
    SIM_LAUNCH(barrier_vote_kernel, 1, 256, 0, nullptr, out.ptr);
    auto h = out.get();
    EXPECT_EQ(h[0], 86);  // multiples of 3 below 256
    EXPECT_EQ(h[1], 1);
    EXPECT_EQ(h[2], 1);
    EXPECT_EQ(h[3], 0);
}

// Five rounds of butterfly shuffles; a collective that let a fast lane overwrite a value a slow
// lane had yet to read would not give exactly 32 per warp.
__global__ void butterfly_kernel(int* out) {
    int v = 1;
    // Each round adds a partner's equal value, so v doubles: 2, 4, 8, 16, 32 after the five
    // rounds.
    for (int off = 16; off > 0; off >>= 1) v += __shfl_xor_sync(0xffffffffu, v, off);
    out[threadIdx.x] = v;
}

TEST_F(Executor, ButterflyReductionIsExactInEveryLane) {
    DevArray<int> out(256, 0);
    SIM_LAUNCH(butterfly_kernel, 1, 256, 0, nullptr, out.ptr);
    for (int v : out.get()) EXPECT_EQ(v, 32);
}

// Two halves of a warp run different collectives at the same time under disjoint masks.
__global__ void partial_mask_kernel(unsigned* out) {
    unsigned lane = threadIdx.x % 32;
    if (lane < 16) {
        unsigned v = lane;
        // Within a width of 16, lanes whose source lies past the segment keep their own value, so
        // only lane 0 ends with the full 0 + 1 + ... + 15 = 120.
        for (int off = 8; off > 0; off >>= 1) v += __shfl_down_sync(0x0000ffffu, v, off, 16);
        out[lane] = __shfl_sync(0x0000ffffu, v, 0, 16);  // lane 0 holds the sum
    } else {
        // Lanes 16, 20, 24 and 28 vote true, setting bits 16, 20, 24 and 28: 0x11110000.
        out[lane] = __ballot_sync(0xffff0000u, lane % 4 == 0);
    }
}

TEST_F(Executor, DisjointMasksInOneWarp) {
    DevArray<unsigned> out(32, 0);
    SIM_LAUNCH(partial_mask_kernel, 1, 32, 0, nullptr, out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto h = out.get();
    for (int l = 0; l < 16; ++l) EXPECT_EQ(h[l], 120u);
    for (int l = 16; l < 32; ++l) EXPECT_EQ(h[l], 0x11110000u);
}

// One lane's results from every collective, copied back whole so each can be checked per lane.
struct CollectiveOut {
    int idx, up, down, xor_, up8, any, all, match;
    unsigned reduce_add, reduce_max;
    float fval;
};

__global__ void collectives_kernel(CollectiveOut* out) {
    int lane = threadIdx.x;
    const unsigned full = 0xffffffffu;
    CollectiveOut o;
    // 7 is odd, so (lane * 7) % 32 is a permutation of the lanes; lane 5 reads lane 3 and gets 30.
    o.idx = __shfl_sync(full, lane * 10, (lane * 7) % 32);  // each lane its own source
    // Lanes 0 to 2 have no lane three below them and keep their own value.
    o.up = __shfl_up_sync(full, lane, 3);
    o.down = __shfl_down_sync(full, lane, 5);
    o.xor_ = __shfl_xor_sync(full, lane, 6);
    // Width 8 splits the warp into segments of eight; lane 9 gets 7, while lanes 8 and 9 of...
    // lane 8 keeps 8 because it is first in its segment.
    o.up8 = __shfl_up_sync(full, lane, 2, 8);
    o.any = __any_sync(full, lane == 31);
    // Lane 31 votes false, so the and-vote fails in every lane.
    o.all = __all_sync(full, lane < 31);
    // The mask of lanes with the same lane % 3; lane 0's has bits 0, 3, ..., 30.
    o.match = int(__match_any_sync(full, lane % 3));
    // 0 + 1 + ... + 31 = 496 in every lane.
    o.reduce_add = __reduce_add_sync(full, unsigned(lane));
    // lane * 3 % 32 permutes the lanes (3 is odd), so the maximum is 31.
    o.reduce_max = __reduce_max_sync(full, unsigned(lane * 3 % 32));
    // A float shuffle from the mirrored lane, so lane 0 gets 31.5.
    o.fval = __shfl_sync(full, float(lane) + 0.5f, 31 - lane);
    out[lane] = o;
}

TEST_F(Executor, CollectiveResultsPerLane) {
    DevArray<CollectiveOut> out(32, 0);
    SIM_LAUNCH(collectives_kernel, 1, 32, 0, nullptr, out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto h = out.get();
    for (int l = 0; l < 32; ++l) {
        const CollectiveOut& o = h[l];
        EXPECT_EQ(o.idx, ((l * 7) % 32) * 10);
        EXPECT_EQ(o.up, l >= 3 ? l - 3 : l);
        EXPECT_EQ(o.down, l + 5 < 32 ? l + 5 : l);
        EXPECT_EQ(o.xor_, l ^ 6);
        EXPECT_EQ(o.up8, l % 8 >= 2 ? l - 2 : l);
        EXPECT_EQ(o.any, 1);
        EXPECT_EQ(o.all, 0);
        unsigned m = 0;
        for (int k = 0; k < 32; ++k)
            if (k % 3 == l % 3) m |= 1u << k;
        EXPECT_EQ(unsigned(o.match), m);
        EXPECT_EQ(o.reduce_add, 496u);
        EXPECT_EQ(o.reduce_max, 31u);
        EXPECT_EQ(o.fval, float(31 - l) + 0.5f);
    }
}

__global__ void atomics_kernel(int* i32, unsigned long long* u64, float* f32, int* mx,
                               unsigned* mn) {
    int g = blockIdx.x * blockDim.x + threadIdx.x;
    // Counts every thread once; it ends at n only if no increment is lost.
    atomicAdd(i32, 1);
    // Each add lands above bit 32, so a total truncated to 32 bits would read 0.
    atomicAdd(u64, 1ull << 33);
    atomicAdd(f32, 1.0f);
    atomicMax(mx, g);
    // The xor moves the minimum away from g = 0; since 0x5555 = 21845 is below n, thread 21845
    // brings it to 0.
    atomicMin(mn, unsigned(g) ^ 0x5555u);
}

TEST_F(Executor, AtomicsAcrossParallelBlocks) {
    DevArray<int> i32(1, 0), mx(1, 0);
    DevArray<unsigned long long> u64(1, 0);
    DevArray<float> f32(1, 0);
    // The 0xFF fill starts the minimum at 0xFFFFFFFF, so every candidate can only lower it.
    DevArray<unsigned> mn(1, 0xFF);
    const int blocks = 500, threads = 128;
    SIM_LAUNCH(atomics_kernel, blocks, threads, 0, nullptr, i32.ptr, u64.ptr, f32.ptr, mx.ptr,
               mn.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const int n = blocks * threads;
    EXPECT_EQ(i32.get()[0], n);
    EXPECT_EQ(u64.get()[0], (unsigned long long)n << 33);
    EXPECT_EQ(f32.get()[0], float(n));  // integers below 2^24 add exactly in any order
    EXPECT_EQ(mx.get()[0], n - 1);
    unsigned expect = ~0u;
    for (int g = 0; g < n; ++g) expect = std::min(expect, unsigned(g) ^ 0x5555u);
    EXPECT_EQ(mn.get()[0], expect);
}

// Each block publishes a partial sum; the block that takes the last ticket adds them up.
__global__ void last_block_kernel(const int* in, int n, int* partials, unsigned* ticket,
                                  int* out) {
    __shared__ int red[64];
    __shared__ bool last;
    int t = threadIdx.x;
    int i = blockIdx.x * blockDim.x + t;
    // Threads past n contribute 0, so the partly filled last block sums correctly.
    red[t] = i < n ? in[i] : 0;
    __syncthreads();
    // A tree over the block's 64 slots: 32 pairs, then 16, down to red[0]; it relies on 64 threads
    // per block.
    for (int s = 32; s > 0; s >>= 1) {
        if (t < s) red[t] += red[t + s];
        // The barrier sits outside the `if`, so every thread reaches it each step.
        __syncthreads();
    }
    if (t == 0) {
        partials[blockIdx.x] = red[0];
        __threadfence();  // publish the partial before taking a ticket
        // The ticket counts finished blocks; whichever block receives gridDim.x - 1 is the last,
        // whatever order the blocks ran in. `last` is shared and is read by all threads only after
        // the barrier that follows.
        last = atomicAdd(ticket, 1u) == gridDim.x - 1;
    }
    __syncthreads();
    if (last && t == 0) {
        // Pairs with the other blocks' fences before their tickets, so their partials are seen
        // here.
        __threadfence();
        int total = 0;
        // Volatile reads make each partial come from memory, not from an earlier read.
        for (unsigned b = 0; b < gridDim.x; ++b) total += ((volatile int*)partials)[b];
        *out = total;
        *ticket = 0;
    }
}

TEST_F(Executor, LastBlockTicketInEveryOrder) {
    // 6221 elements in 98 blocks of 64; the last block holds only 13 of them.
    const int n = 64 * 97 + 13, blocks = (n + 63) / 64;
    std::vector<int> h(n);
    // Values run from -3000 to 3220, so the sum is 6221 * 220 / 2 = 684310.
    std::iota(h.begin(), h.end(), -3000);
    const int expect = std::accumulate(h.begin(), h.end(), 0);
    DevArray<int> in(n), partials(blocks), out(1, 0);
    DevArray<unsigned> ticket(1, 0);
    in.put(h);
    struct Mode {
        int mode;
        uint64_t seed;
    };
    // Parallel blocks, blocks one at a time in grid order, then three shuffled orders.
    for (Mode m : {Mode{0, 0}, Mode{1, 0}, Mode{2, 1}, Mode{2, 2}, Mode{2, 3}}) {
        vxsim_set_block_order(m.mode, m.seed);
        // The kernel resets the ticket itself, so repeated launches must each find it at 0 for the
        // next last block.
        for (int rep = 0; rep < 3; ++rep) {
            // Cleared so that a total left by the previous launch cannot pass.
            out.put({0});
            SIM_LAUNCH(last_block_kernel, blocks, 64, 0, nullptr, in.ptr, n, partials.ptr,
                       ticket.ptr, out.ptr);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(out.get()[0], expect) << "mode " << m.mode << " seed " << m.seed;
        }
    }
}

__global__ void order_kernel(unsigned* counter, unsigned* order) {
    // The counter hands out arrival positions, so order[k] is the k-th block to run.
    if (threadIdx.x == 0) order[atomicAdd(counter, 1u)] = blockIdx.x;
}

TEST_F(Executor, ShuffledOrderIsAPermutationThatDiffersFromGridOrder) {
    const int blocks = 64;
    DevArray<unsigned> counter(1, 0), order(blocks, 0);
    vxsim_set_block_order(2, 42);
    SIM_LAUNCH(order_kernel, blocks, 32, 0, nullptr, counter.ptr, order.ptr);
    auto h = order.get();
    std::vector<unsigned> sorted = h;
    std::sort(sorted.begin(), sorted.end());
    // Sorted, the arrivals must be exactly 0..63: every block ran once.
    for (int b = 0; b < blocks; ++b) EXPECT_EQ(sorted[b], unsigned(b));
    // The sorted list is grid order, so this requires the shuffle to move at least one block.
    EXPECT_NE(h, sorted);
}

__global__ void dyn_smem_kernel(int* out, int n) {
    // Reinterprets the block's dynamic shared memory as ints.
    int* s = VXSIM_TEST_DYN(int);
    for (int i = threadIdx.x; i < n; i += blockDim.x) s[i] = i;
    __syncthreads();
    if (threadIdx.x == 0) {
        long long sum = 0;
        for (int i = 0; i < n; ++i) sum += s[i];
        out[0] = int(sum % 1000003);
        // The low four bits of the address; 0 means 16-byte alignment.
        out[1] = int(reinterpret_cast<uintptr_t>(s) % 16);
    }
}

TEST_F(Executor, DynamicSharedMemoryAbove48KiBNeedsTheAttribute) {
    // 80000 bytes is more than the 48 KiB a launch may request without the attribute.
    const int n = 20000;  // 80000 bytes
    DevArray<int> out(2, 0);
    SIM_LAUNCH(dyn_smem_kernel, 1, 128, n * 4, nullptr, out.ptr, n);
    // Refused before the attribute is set.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    ASSERT_EQ(cudaFuncSetAttribute(dyn_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   n * 4),
              cudaSuccess);
    SIM_LAUNCH(dyn_smem_kernel, 1, 128, n * 4, nullptr, out.ptr, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto h = out.get();
    // 20000 * 19999 / 2 = 199990000, reduced the same way as in the kernel.
    EXPECT_EQ(h[0], int((long long)n * (n - 1) / 2 % 1000003));
    EXPECT_EQ(h[1], 0);
    // A request of 200000 bytes is refused.
    EXPECT_EQ(cudaFuncSetAttribute(dyn_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   200000),
              cudaErrorInvalidValue);
}

__global__ void noop_kernel() {}

TEST_F(Executor, LaunchValidation) {
    struct Case {
        dim3 grid, block;
        size_t smem;
        cudaError_t expect;
    };
    // The cases sit on both sides of each limit: 1024 threads per block, 64 in z, 65535 blocks in
    // y and z, 2^31 - 1 in x, and 48 KiB of dynamic shared memory. 32x33 is 1056 threads, so it
    // fails even though each dimension alone is allowed.
    const Case cases[] = {
        {dim3(1), dim3(1024), 0, cudaSuccess},
        {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 64), 0, cudaSuccess},
        {dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(2147483648u), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32), 48 * 1024, cudaSuccess},
        {dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
    };
    for (const Case& c : cases) {
        SIM_LAUNCH(noop_kernel, c.grid, c.block, c.smem, nullptr);
        EXPECT_EQ(cudaGetLastError(), c.expect)
            << c.grid.x << "," << c.grid.y << "," << c.grid.z << " / " << c.block.x << ","
            << c.block.y << "," << c.block.z << " smem " << c.smem;
    }
    // Injects a failure into exactly one launch.
    vxsim_fail_next_launches(1);
    SIM_LAUNCH(noop_kernel, 1, 1, 0, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    // A rejected launch is not sticky: the next good launch succeeds.
    SIM_LAUNCH(noop_kernel, 1, 1, 0, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    vxsim_fail_launches_after(2, 1);  // the third launch from now fails, the others run
    for (cudaError_t expect : {cudaSuccess, cudaSuccess, cudaErrorLaunchOutOfResources, cudaSuccess}) {
        SIM_LAUNCH(noop_kernel, 1, 1, 0, nullptr);
        EXPECT_EQ(cudaGetLastError(), expect);
    }
    // A handle the runtime never created must be refused, not dereferenced.
    cudaStream_t bogus = reinterpret_cast<cudaStream_t>(0x1234);
    SIM_LAUNCH(noop_kernel, 1, 1, 0, bogus);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

// A bound in each form kernels write it. The unbounded kernel follows a bounded one in the
// code, so the nearest bound record below it is that kernel's.
constexpr int kBoundThreads = 192;
template <int A, int B>
constexpr int kSmaller = A < B ? A : B;
// Gives 2 for G = 3 and 1 above 4, so the min-blocks case carries a second bound argument.
constexpr int min_blocks(int group) { return group > 4 ? 1 : 2; }

__device__ void note_block(int* out) {
    if (threadIdx.x + threadIdx.y + threadIdx.z == 0)
        out[0] = int(blockDim.x * blockDim.y * blockDim.z);
}

__global__ void __launch_bounds__(96) literal_bound_kernel(int* out) { note_block(out); }
__global__ void unbounded_kernel(int* out) { note_block(out); }
template <int B>
__global__ void __launch_bounds__(B) parameter_bound_kernel(int* out) { note_block(out); }
__global__ void __launch_bounds__(kBoundThreads) constexpr_bound_kernel(int* out) {
    note_block(out);
}
template <int B>
__global__ void __launch_bounds__(kSmaller<B, 128>) variable_template_bound_kernel(int* out) {
    note_block(out);
}
// With G = 3 the bound is 192 / 3 = 64.
template <int G>
__global__ void __launch_bounds__(kBoundThreads / G, min_blocks(G))
    min_blocks_bound_kernel(int* out) {
    note_block(out);
}

TEST_F(Executor, LaunchBoundsRefuseLargerBlocks) {
    struct Case {
        const char* name;
        void (*kernel)(int*);
        unsigned bound;  // 0: none
    };
    const Case cases[] = {
        {"literal", literal_bound_kernel, 96},
        {"template parameter", parameter_bound_kernel<160>, 160},
        {"constexpr variable", constexpr_bound_kernel, 192},
        {"variable template", variable_template_bound_kernel<1024>, 128},
        {"min-blocks argument", min_blocks_bound_kernel<3>, 64},
        {"none", unbounded_kernel, 0},
    };
    DevArray<int> out(1);
    for (const Case& c : cases) {
        // The bound the simulator recorded for the kernel, or 0 when it has none.
        EXPECT_EQ(vxsim_launch_bound(reinterpret_cast<const void*>(c.kernel)), int(c.bound))
            << c.name;
        const unsigned most = c.bound ? c.bound : 1024;
        // The same thread count both flat and as 32 columns, so the bound applies to the product
        // of the dimensions; every bound here is a multiple of 32.
        for (dim3 block : {dim3(most), dim3(32, most / 32)}) {
            out.put({-1});
            SIM_LAUNCH(c.kernel, 1, block, 0, nullptr, out.ptr);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name;
            EXPECT_EQ(out.get()[0], int(most)) << c.name;
        }
        if (!c.bound) continue;
        // Bound + 1 flat, bound + 32 as two dimensions, and the maximum; for 96 that gives 97,
        // 32x4 = 128 and 1024.
        for (dim3 block : {dim3(c.bound + 1), dim3(32, c.bound / 32 + 1), dim3(1024)}) {
            out.put({-1});
            // With the counters cleared, a launch count of 0 shows the refused kernel never ran.
            vxsim_reset_counters();
            SIM_LAUNCH(c.kernel, 1, block, 0, nullptr, out.ptr);
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources) << c.name;
            EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << c.name;  // not sticky
            EXPECT_EQ(out.get()[0], -1) << c.name;
            EXPECT_EQ(counter("launches"), 0) << c.name;
        }
    }
    // Refused like any launch error, it invalidates a capture.
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    // 97 threads exceeds literal_bound_kernel's 96.
    SIM_LAUNCH(literal_bound_kernel, 1, 97, 0, s, out.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    cudaStreamCaptureStatus st = cudaStreamCaptureStatusNone;
    EXPECT_EQ(cudaStreamIsCapturing(s, &st), cudaSuccess);
    EXPECT_EQ(st, cudaStreamCaptureStatusInvalidated);
    cudaGraph_t g = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorStreamCaptureInvalidated);
    // Clears the error the invalidated capture left behind, so the stream can be destroyed
    // cleanly.
    cudaGetLastError();
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

__global__ void large_grid_kernel(unsigned long long* count) {
    if (threadIdx.x == 0) atomicAdd(count, 1ull);
}

TEST_F(Executor, LargeGridRunsEveryBlock) {
    DevArray<unsigned long long> count(1, 0);
    // More blocks in x than the 65535 allowed in y and z.
    SIM_LAUNCH(large_grid_kernel, dim3(70000), dim3(1), 0, nullptr, count.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(count.get()[0], 70000ull);
}

// Thread 0 waits for lane 1 in a warp barrier while lane 1 waits for thread 0 at the block
// barrier: neither can ever complete.
__global__ void crossed_barrier_kernel() {
    if (threadIdx.x == 0) __syncwarp(0x3u);
    else __syncthreads();
}

__global__ void exited_lane_kernel() {
    if (threadIdx.x != 0) return;
    __syncwarp(0x3u);  // names lane 1, which has exited
}

// Every lane but lane 1 calls with a mask that leaves itself out.
__global__ void outside_mask_kernel() { __syncwarp(0x2u); }

TEST_F(Executor, BarriersThatCannotCompleteFaultInsteadOfHanging) {
    struct Case {
        const char* name;
        void (*kernel)();
        cudaError_t expect;
        const char* message;
    };
    const Case cases[] = {
        {"crossed", crossed_barrier_kernel, cudaErrorLaunchTimeout, "never complete"},
        {"exited lane", exited_lane_kernel, cudaErrorLaunchTimeout, "never complete"},
        {"lane outside its mask", outside_mask_kernel, cudaErrorLaunchFailure, "outside its mask"},
    };
    for (const Case& c : cases) {
        // Each case must begin without the previous case's sticky error.
        vxsim_clear_sticky_error();
        // Two blocks, so the stuck barrier is not confined to a single block.
        SIM_LAUNCH(c.kernel, 2, 32, 0, nullptr);
        EXPECT_EQ(cudaDeviceSynchronize(), c.expect) << c.name;
        // Sticky: every later call fails the same way.
        void* p = nullptr;
        // The sticky error fails unrelated calls such as allocation.
        EXPECT_EQ(cudaMalloc(&p, 16), c.expect) << c.name;
        EXPECT_EQ(cudaGetLastError(), c.expect) << c.name;
        // cudaGetLastError reports the error once and then clears it, yet the next allocation
        // still fails: the sticky state is kept apart from the last error.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name;
        EXPECT_EQ(cudaMalloc(&p, 16), c.expect) << c.name;
        // The counters' text carries the fault's description.
        EXPECT_NE(counters().find(c.message), std::string::npos) << c.name;
    }
}

__global__ void write_kernel(int* p, int v) { *p = v; }

TEST_F(Executor, InjectedFaultSurfacesAtTheNextCallAndIsSticky) {
    DevArray<int> out(1, 0);
    vxsim_fault_next_kernel();
    SIM_LAUNCH(write_kernel, 1, 1, 0, nullptr, out.ptr, 7);
    // Like an asynchronous fault on a device: the launch itself reported nothing.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    int h = 0;
    // The first call that waits on the device reports the fault.
    EXPECT_EQ(cudaMemcpy(&h, out.ptr, 4, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    SIM_LAUNCH(write_kernel, 1, 1, 0, nullptr, out.ptr, 7);
    // A launch after the fault reports the sticky error instead of running.
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    vxsim_clear_sticky_error();
    // Still 0 from the fill, since neither write_kernel launch stored its 7.
    EXPECT_EQ(out.get()[0], 0);  // the faulting kernel did not run
}

// Lanes that compute for longer than the watchdog lets a thread run without yielding.
__global__ void long_lanes_kernel(unsigned* out, int rounds) {
    unsigned acc = threadIdx.x;
    // A multiply-add recurrence that keeps each lane busy for `rounds` steps without any yield
    // point.
    for (int r = 0; r < rounds; ++r) acc = acc * 1664525u + 1013904223u;
    // The shuffle and the barrier after the long loop are the points where the stalled and resumed
    // threads must meet again.
    acc += __shfl_xor_sync(0xffffffffu, acc, 1);
    __syncthreads();
    out[threadIdx.x] = acc;
}

// A nudge that arrives while the previous one is still being handled (the worker descheduled
// between the two) must not leave the thread unqueued: the block completes.
TEST_F(Executor, ANudgeDuringAPreemptionLosesNoThread) {
    DevArray<unsigned> out(64, 0);
    // Stalls the preemption handling for 4 ms, so a second nudge arrives while the first is still
    // being handled.
    vxsim_set_preempt_stall_us(4000);
    // 3000000 rounds per lane keep the threads running well past the point where they are nudged.
    SIM_LAUNCH(long_lanes_kernel, 1, 64, 0, nullptr, out.ptr, 3000000);
    const cudaError_t e = cudaDeviceSynchronize();
    // Restored before the assertion, which ends the test early if it fails.
    vxsim_set_preempt_stall_us(0);
    ASSERT_EQ(e, cudaSuccess) << counters();
}

}  // namespace
