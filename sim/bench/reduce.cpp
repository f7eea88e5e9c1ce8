// Cost of the executor per simulated thread: a 1024-thread block sums its values with warp
// shuffles and shared memory; per shared-memory access: 256 threads reread a tile between
// barriers; and per global-memory access: 256 threads read a strided slice of a buffer that
// every block reads, and store their sum. Built as the module is (memory and race checks
// compiled in). Blocks run one at a time on the calling thread, so the figures do not depend on
// the machine's other work. The checks are set through the environment (VXSIM_LANE_ORDER,
// VXSIM_BARRIER_CHECK, VXSIM_TIMEOUT_MS, VXSIM_RACECHECK, VXSIM_GLOBAL_RACECHECK, ...);
// bench/simulator.py runs this once per setting.
//
//   vxsim_bench [blocks] [launches] [repeats]
//       -> prints ns per thread of the sum, the sum, ns per shared access of the tile and ns per
//          global access of the slices
#include <cuda_runtime.h>
#include <vxsim.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

__global__ void block_sum(const int* in, int* out) {
    VXSIM_SHARED(int, partial, [32]);
    const unsigned t = threadIdx.x, lane = t % 32, warp = t / 32;
    int v = in[blockIdx.x * blockDim.x + t];
    for (int d = 16; d > 0; d /= 2) v += __shfl_xor_sync(0xffffffffu, v, d);
    if (lane == 0) partial[warp] = v;
    __syncthreads();
    if (warp == 0) {
        v = lane < blockDim.x / 32 ? partial[lane] : 0;
        for (int d = 16; d > 0; d /= 2) v += __shfl_xor_sync(0xffffffffu, v, d);
        if (lane == 0) out[blockIdx.x] = v;
    }
}

constexpr int kTileThreads = 256, kTileRounds = 8, kTileReads = 8;

// Per round: one store and kTileReads loads of a shared tile, between two barriers.
__global__ void tile_rereads(const float* in, float* out) {
    VXSIM_SHARED(float, tile, [kTileThreads]);
    const unsigned t = threadIdx.x;
    float v = in[blockIdx.x * blockDim.x + t];
    for (int r = 0; r < kTileRounds; ++r) {
        tile[t] = v;
        __syncthreads();
        v = 0;
        for (int k = 0; k < kTileReads; ++k) v += tile[(t + 33u * unsigned(k)) % kTileThreads];
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + t] = v;
}

// Best ns per shared access of `launches` launches of the tile kernel over `blocks` blocks.
double tile_ns_per_access(int blocks, int launches, int repeats) {
    const size_t n = size_t(blocks) * kTileThreads;
    float *in = nullptr, *out = nullptr;
    if (cudaMalloc(&in, n * sizeof(float)) != cudaSuccess ||
        cudaMalloc(&out, n * sizeof(float)) != cudaSuccess)
        return -1;
    cudaMemset(in, 0, n * sizeof(float));
    double best = 1e300;
    for (int r = 0; r <= repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int l = 0; l < launches; ++l)
            ::vxsim::launch_kernel("tile_rereads", tile_rereads, dim3(blocks), dim3(kTileThreads), 0,
                                   nullptr, in, out);
        if (cudaDeviceSynchronize() != cudaSuccess) return -1;
        auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                      .count();
        const double accesses = double(launches) * double(n) * kTileRounds * (1 + kTileReads);
        if (r > 0) best = std::min(best, ns / accesses);
    }
    cudaFree(in);
    cudaFree(out);
    return best;
}

constexpr int kSliceThreads = 256, kSliceLoads = 16;

// Each thread loads kSliceLoads words of a buffer that every block reads, then stores one.
__global__ void global_slices(const float* in, float* out) {
    const unsigned t = threadIdx.x;
    float s = 0;
    for (int k = 0; k < kSliceLoads; ++k) s += in[t + unsigned(k) * kSliceThreads];
    out[blockIdx.x * blockDim.x + t] = s;
}

// Best ns per global access of `launches` launches of the slice kernel over `blocks` blocks.
double global_ns_per_access(int blocks, int launches, int repeats) {
    const size_t n = size_t(blocks) * kSliceThreads;
    float *in = nullptr, *out = nullptr;
    if (cudaMalloc(&in, size_t(kSliceThreads) * kSliceLoads * sizeof(float)) != cudaSuccess ||
        cudaMalloc(&out, n * sizeof(float)) != cudaSuccess)
        return -1;
    cudaMemset(in, 0, size_t(kSliceThreads) * kSliceLoads * sizeof(float));
    double best = 1e300;
    for (int r = 0; r <= repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int l = 0; l < launches; ++l)
            ::vxsim::launch_kernel("global_slices", global_slices, dim3(blocks),
                                   dim3(kSliceThreads), 0, nullptr, in, out);
        if (cudaDeviceSynchronize() != cudaSuccess) return -1;
        auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                      .count();
        const double accesses = double(launches) * double(n) * (kSliceLoads + 1);
        if (r > 0) best = std::min(best, ns / accesses);
    }
    cudaFree(in);
    cudaFree(out);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 16;
    const int launches = argc > 2 ? std::atoi(argv[2]) : 10;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    const int threads = 1024;
    const size_t n = size_t(blocks) * threads;
    std::vector<int> h(n);
    for (size_t i = 0; i < n; ++i) h[i] = int(i % 7);
    int *in = nullptr, *out = nullptr;
    if (cudaMalloc(&in, n * sizeof(int)) != cudaSuccess ||
        cudaMalloc(&out, blocks * sizeof(int)) != cudaSuccess)
        return 1;
    cudaMemcpy(in, h.data(), n * sizeof(int), cudaMemcpyHostToDevice);
    vxsim_set_block_order(1, 0);

    double best = 1e300;
    for (int r = 0; r <= repeats; ++r) {  // the first round warms the fiber pool
        auto t0 = std::chrono::steady_clock::now();
        for (int l = 0; l < launches; ++l)
            ::vxsim::launch_kernel("block_sum", block_sum, dim3(blocks), dim3(threads), 0,
                                   nullptr, in, out);
        if (cudaDeviceSynchronize() != cudaSuccess) {
            std::fprintf(stderr, "launch failed: %s\n", vxsim_counters_json());
            return 1;
        }
        auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                      .count();
        if (r > 0) best = std::min(best, ns / (double(launches) * double(n)));
    }
    std::vector<int> sums(blocks);
    cudaMemcpy(sums.data(), out, blocks * sizeof(int), cudaMemcpyDeviceToHost);
    long long total = 0;
    for (int s : sums) total += s;
    long long expect = 0;
    for (int v : h) expect += v;
    const double tile = tile_ns_per_access(blocks, launches, repeats);
    std::printf("%.1f %lld %.2f %.2f\n", best, total, tile,
                global_ns_per_access(blocks, launches, repeats));
    return total == expect ? 0 : 2;
}
