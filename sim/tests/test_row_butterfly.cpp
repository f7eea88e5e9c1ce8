// A row-wise butterfly under a causal mask: TPR consecutive lanes own one row and add their
// partial sums with full-warp xor shuffles, once per key the row attends. When each row loops
// over its own keys only, the lanes of one warp reach the shuffle a different number of times,
// which is undefined on a GPU; the simulator must refuse it. Looping over the keys of the
// whole block, with masked lanes adding zero, keeps the warp converged and is accepted.
#include "sim_test_util.h"

namespace {

constexpr int kTpr = 4;
constexpr int kThreads = 64;
constexpr int kRows = kThreads / kTpr;

__device__ float row_sum(float part) {
    for (int off = kTpr / 2; off > 0; off >>= 1) part += __shfl_xor_sync(0xffffffffu, part, off);
    return part;
}

// Row r attends keys 0 .. r (rows at or past `seq` none); each lane adds 1 per key.
__global__ void per_row_trip_count_kernel(float* out, int seq) {
    const int r = static_cast<int>(threadIdx.x) / kTpr;
    const int limit = r < seq ? r + 1 : 0;
    float total = 0.0f;
    for (int j = 0; j < limit; ++j) total += row_sum(1.0f);
    __syncthreads();
    if (threadIdx.x % kTpr == 0) out[r] = total;
}

__global__ void block_trip_count_kernel(float* out, int seq) {
    const int r = static_cast<int>(threadIdx.x) / kTpr;
    const int limit = r < seq ? r + 1 : 0;
    const int kend = seq < kRows ? seq : kRows;
    float total = 0.0f;
    for (int j = 0; j < kend; ++j) {
        const bool active = j < limit;
        const float sum = row_sum(active ? 1.0f : 0.0f);
        if (active) total += sum;
    }
    __syncthreads();
    if (threadIdx.x % kTpr == 0) out[r] = total;
}

using RowButterfly = SimTest;

TEST_F(RowButterfly, ShuffleInLanesWithDifferentTripCountsIsAnError) {
    for (int seq : {kRows, kRows - 5}) {
        vxsim_clear_sticky_error();
        cudaGetLastError();
        DevArray<float> out(kRows);
        SIM_LAUNCH(per_row_trip_count_kernel, 1, kThreads, 0, nullptr, out.ptr, seq);
        EXPECT_NE(cudaDeviceSynchronize(), cudaSuccess) << seq;
        vxsim_clear_sticky_error();
        cudaGetLastError();
    }
}

TEST_F(RowButterfly, ConvergedLoopWithMaskedLanesSumsEachRow) {
    for (int seq : {kRows, kRows - 5, 1}) {
        DevArray<float> out(kRows);
        SIM_LAUNCH(block_trip_count_kernel, 1, kThreads, 0, nullptr, out.ptr, seq);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << seq;
        const auto h = out.get();
        for (int r = 0; r < kRows; ++r) {
            EXPECT_EQ(h[r], r < seq ? float(kTpr * (r + 1)) : 0.0f) << seq << " row " << r;
        }
    }
}

}  // namespace
