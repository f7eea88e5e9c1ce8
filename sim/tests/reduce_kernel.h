// A 1024-thread shuffle-and-shared-memory reduction, compiled once with the memory checks and
// once without, to measure what the checks cost per simulated thread.
#pragma once

#include <chrono>

#include "sim_test_util.h"

namespace REDUCE_NS {

__global__ void reduce_kernel(const float* in, float* out) {
    VXSIM_SHARED(float, partial, [32]);
    const unsigned t = threadIdx.x;
    float v = in[blockIdx.x * blockDim.x + t];
    for (int d = 16; d > 0; d /= 2) v += __shfl_xor_sync(0xffffffffu, v, d);
    if (t % 32 == 0) partial[t / 32] = v;
    __syncthreads();
    if (t < 32) {
        v = partial[t];
        for (int d = 16; d > 0; d /= 2) v += __shfl_xor_sync(0xffffffffu, v, d);
        if (t == 0) out[blockIdx.x] = v;
    }
}

// Every thread reads `per` floats of global memory: what the checks cost per access.
__global__ void stream_kernel(const float* in, float* out, int per) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned stride = gridDim.x * blockDim.x;
    float s = 0;
    for (int k = 0; k < per; ++k) s += in[i + k * stride];
    out[i] = s;
}

inline double stream_ns_per_access(int per) {
    const int threads = 8 * 256;
    DevArray<float> in(size_t(threads) * per, 0), out(size_t(threads), 0);
    vxsim_set_block_order(1, 0);
    double best = 1e30;
    for (int rep = 0; rep < 4; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        SIM_LAUNCH(stream_kernel, 8, 256, 0, nullptr, in.ptr, out.ptr, per);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // streams run their work when waited for
        auto t1 = std::chrono::steady_clock::now();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        best = std::min(best,
                        std::chrono::duration<double, std::nano>(t1 - t0).count() / threads / per);
    }
    vxsim_set_block_order(0, 0);
    return best;
}

// Best of three runs of `blocks` blocks, one at a time, in ns per thread.
inline double reduce_ns_per_thread(int blocks) {
    const int n = blocks * 1024;
    DevArray<float> in(size_t(n), 0), out(size_t(blocks), 0);
    in.put(std::vector<float>(size_t(n), 1.0f));
    vxsim_set_block_order(1, 0);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        SIM_LAUNCH(reduce_kernel, blocks, 1024, 0, nullptr, in.ptr, out.ptr);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        auto t1 = std::chrono::steady_clock::now();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
    }
    vxsim_set_block_order(0, 0);
    EXPECT_EQ(out.get()[blocks - 1], 1024.0f);
    return best;
}

}  // namespace REDUCE_NS
