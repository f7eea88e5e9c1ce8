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
//   vxsim_bench memory own|halves|every
//       -> prints the race detector's memory per device byte a kernel touched, at the launch's
//          peak and still resident after it: 32 MB of floats, each thread its own (own); the
//          same as 16-bit halves (halves); 256 KB that every one of 64 blocks reads (every)
//   vxsim_bench memory lock
//       -> prints the seconds and the peak megabytes gained of a global spin lock taken 800
//          times by each of 4 blocks, then the megabytes still resident after that launch
#include <cuda_runtime.h>
#include <vxsim.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// ---- resident memory ----

size_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * 4096;
}

constexpr int kOwnThreads = 256;

// Each thread loads its word and stores it back, changed.
__global__ void own_words(float* x) {
    const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
    x[i] = x[i] * 2.0f + 1.0f;
}

// Each thread loads its two bfloat16 halves of a word apart (as 2-byte accesses), stores them.
__global__ void own_halves(unsigned short* x) {
    const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
    x[i] = static_cast<unsigned short>(x[i] + 1);
}

// Every block reads all of a buffer, a slice per thread, and stores one sum.
__global__ void every_block_reads(const float* x, size_t n, float* out) {
    float s = 0;
    for (size_t i = threadIdx.x; i < n; i += blockDim.x) s += x[i];
    out[blockIdx.x * blockDim.x + threadIdx.x] = s;
}

// The process's peak resident size since the last reset_peak(), in KiB.
long peak_kib() {
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        std::fclose(f);
    }
    return kib;
}

// Starts the peak over from the size resident now (Linux's clear_refs).
void reset_peak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Bytes gained per device byte that `run` touches in `bytes` of fresh device memory: at the
// launch's peak, and still resident once it ended. `run` goes once first on memory of its own,
// so that the workers' fibers have been down the same paths and what it writes besides has its
// cells.
template <class Run>
bool shadow_per_byte(size_t bytes, Run run, double* peak, double* left) {
    void *warm = nullptr, *p = nullptr;
    if (cudaMalloc(&warm, bytes) != cudaSuccess || cudaMalloc(&p, bytes) != cudaSuccess) return false;
    cudaMemset(warm, 0, bytes);
    cudaMemset(p, 0, bytes);
    run(warm);
    if (cudaDeviceSynchronize() != cudaSuccess) {
        std::fprintf(stderr, "launch failed: %s\n", vxsim_counters_json());
        return false;
    }
    reset_peak();
    const size_t before = resident_bytes();
    const long peak_before = peak_kib();
    run(p);
    if (cudaDeviceSynchronize() != cudaSuccess) {
        std::fprintf(stderr, "launch failed: %s\n", vxsim_counters_json());
        return false;
    }
    const size_t after = resident_bytes();
    *peak = double(std::max(peak_kib() - peak_before, 0L)) * 1024.0 / double(bytes);
    *left = double(after > before ? after - before : 0) / double(bytes);
    cudaFree(p);
    cudaFree(warm);
    return true;
}

// Lane 0 of each block takes a global spin lock `rounds` times and adds one under it.
__global__ void lock_rounds(int* lock, int* counter, int rounds) {
    if (threadIdx.x != 0) return;
    for (int r = 0; r < rounds; ++r) {
        while (atomicCAS(lock, 0, 1) != 0) {
        }
        __threadfence();
        counter[0] += 1;
        __threadfence();
        atomicExch(lock, 0);
    }
}

// Seconds, peak megabytes gained and megabytes still resident after the launch of lock_rounds.
bool lock_cost(double* seconds, double* grown, double* left) {
    int *lock = nullptr, *counter = nullptr;
    cudaMalloc(&lock, sizeof(int));
    cudaMalloc(&counter, sizeof(int));
    cudaMemset(lock, 0, sizeof(int));
    cudaMemset(counter, 0, sizeof(int));
    cudaDeviceSynchronize();
    reset_peak();
    const long peak_before = peak_kib();
    const size_t before = resident_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    ::vxsim::launch_kernel("lock_rounds", lock_rounds, dim3(4), dim3(32), 0, nullptr, lock, counter, 800);
    const cudaError_t e = cudaDeviceSynchronize();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int got = 0;
    cudaMemcpy(&got, counter, sizeof got, cudaMemcpyDeviceToHost);
    cudaFree(lock);
    cudaFree(counter);
    if (e != cudaSuccess || got != 4 * 800) {
        std::fprintf(stderr, "lock failed (%d of %d): %s\n", got, 4 * 800, vxsim_counters_json());
        return false;
    }
    *grown = double(std::max(peak_kib() - peak_before, 0L)) / 1024.0;
    const size_t after = resident_bytes();
    *left = double(after > before ? after - before : 0) / double(1 << 20);
    return true;
}

// One case of `vxsim_bench memory`; prints its two figures, or three for the lock.
int memory_report(const char* which) {
    constexpr size_t kBytes = size_t(32) << 20;
    constexpr size_t kShared = size_t(256) << 10;
    vxsim_set_block_order(0, 0);
    double a = 0, b = 0, c = 0;
    bool ok = false;
    const std::string w = which;
    if (w == "lock") {
        ok = lock_cost(&a, &b, &c);
        if (ok) std::printf("%.3f %.1f %.1f\n", a, b, c);
        return ok ? 0 : 1;
    }
    if (w == "own") {
        ok = shadow_per_byte(kBytes, [](void* p) {
            const unsigned blocks = unsigned(kBytes / sizeof(float) / kOwnThreads);
            ::vxsim::launch_kernel("own_words", own_words, dim3(blocks), dim3(kOwnThreads), 0, nullptr,
                                   static_cast<float*>(p));
        }, &a, &b);
    } else if (w == "halves") {
        ok = shadow_per_byte(kBytes, [](void* p) {
            const unsigned blocks = unsigned(kBytes / 2 / kOwnThreads);
            ::vxsim::launch_kernel("own_halves", own_halves, dim3(blocks), dim3(kOwnThreads), 0, nullptr,
                                   static_cast<unsigned short*>(p));
        }, &a, &b);
    } else if (w == "every") {
        float* out = nullptr;
        cudaMalloc(&out, 64 * 256 * sizeof(float));
        ok = shadow_per_byte(kShared, [out](void* p) {
            ::vxsim::launch_kernel("every_block_reads", every_block_reads, dim3(64), dim3(256), 0, nullptr,
                                   static_cast<const float*>(p), kShared / sizeof(float), out);
        }, &a, &b);
        cudaFree(out);
    } else {
        std::fprintf(stderr, "memory cases: own, halves, every, lock\n");
        return 2;
    }
    if (ok) std::printf("%.2f %.2f\n", a, b);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && !std::strcmp(argv[1], "memory")) return memory_report(argv[2]);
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
