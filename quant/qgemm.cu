// Int8 GEMM and GEMV: Y (m x n, float32) = scale * A (m x k, int8) * B^T, with B n x k and row j
// of B holding the weights of output column j. Products accumulate exactly in 32 bits and are
// scaled once at the end, per tensor (sa * sb) or per output column (sa * sb[j]).

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

#include <mma.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vardomix {

namespace {

namespace wmma = nvcuda::wmma;

constexpr int kFrag = 16;  // the int8 tensor-core tile: 16 x 16 x 16
constexpr int kGemvBlock = 256;
constexpr int kGemvColumnsPerBlock = kGemvBlock / 32;
constexpr int64_t kMaxWork = int64_t(1) << 38;

template <bool PER_CHANNEL>
__device__ __forceinline__ float scaled_output(int acc, const float* scales, int64_t col, float alpha) {
    if constexpr (PER_CHANNEL) {
        return (scales[col] * alpha) * static_cast<float>(acc);
    } else {
        return static_cast<float>(acc) * alpha;
    }
}

// Shared tiles are stored in 16-byte k-slices, [BK / 16][rows][16], rather than as plain rows:
// a fragment then starts on a 256-byte boundary (tensor-core loads need 256-bit alignment, which
// a 16-byte step along a [rows][BK] row would break), and a copy chunk of at most 16 bytes never
// straddles two slices.
template <int ROWS>
__device__ __forceinline__ int tile_offset(int row, int byte) {
    return (byte / kFrag) * ROWS * kFrag + row * kFrag + byte % kFrag;
}

// Rows at or beyond `rows` are skipped and keep the zeros the block wrote at its start.
// With 16-byte copies each warp takes 8 rows by 4 slices: a row's 64 bytes fill whole sectors
// of the global read, and the 8 lanes of a shared-memory phase write 8 consecutive rows of one
// slice, 8 distinct groups of 4 banks (walking along each row instead puts a phase's 4 slices,
// ROWS * 16 bytes apart, in the same 4 banks). The narrower copies serve misaligned operands,
// whose rows never start on a sector, so they keep whole rows together for the global read.
template <int W, int ROWS, int BK, int THREADS>
__device__ __forceinline__ void load_tile_async(int8_t* stage, const int8_t* src, int64_t row0, int rows,
                                                int k, int64_t k0) {
    constexpr int kChunksPerRow = BK / W;
    constexpr int kRowsPerWarp = 8;
    constexpr int kRowBlocks = ROWS / kRowsPerWarp;
    for (int c = threadIdx.x; c < ROWS * kChunksPerRow; c += THREADS) {
        int row, byte;
        if constexpr (W == 16) {
            static_assert(THREADS % 32 == 0 && ROWS % kRowsPerWarp == 0 && kChunksPerRow % 4 == 0,
                          "16-byte chunks are dealt in whole 8 x 4 warp blocks");
            const int lane = c % 32;
            const int block = c / 32;
            row = (block % kRowBlocks) * kRowsPerWarp + lane % kRowsPerWarp;
            byte = ((block / kRowBlocks) * 4 + lane / kRowsPerWarp) * W;
        } else {
            row = c / kChunksPerRow;
            byte = (c % kChunksPerRow) * W;
        }
        if (row0 + row >= rows) continue;
        cp_async<W>(stage + tile_offset<ROWS>(row, byte), src + (row0 + row) * k + k0 + byte);
    }
}

// Writes every byte of the stage: the matrix where it lies inside `rows` and `valid` columns,
// zero elsewhere.
template <int ROWS, int BK, int THREADS>
__device__ __forceinline__ void load_tile_bytes(int8_t* stage, const int8_t* src, int64_t row0, int rows,
                                                int k, int64_t k0, int valid) {
    for (int i = threadIdx.x; i < ROWS * BK; i += THREADS) {
        const int row = i / BK;
        const int col = i % BK;
        const bool inside = row0 + row < rows && col < valid;
        stage[tile_offset<ROWS>(row, col)] = inside ? __ldg(src + (row0 + row) * k + k0 + col) : int8_t(0);
    }
}

template <int BM, int BN, int FRAG_M, int FRAG_N>
struct WarpTiles {
    wmma::fragment<wmma::accumulator, kFrag, kFrag, kFrag, int> acc[FRAG_M][FRAG_N];
    int row;  // first tile row of this warp's block of the output tile
    int col;

    __device__ __forceinline__ void multiply(const int8_t* a_stage, const int8_t* b_stage, int slices) {
        for (int s = 0; s < slices; ++s) {
            wmma::fragment<wmma::matrix_a, kFrag, kFrag, kFrag, signed char, wmma::row_major> a[FRAG_M];
            wmma::fragment<wmma::matrix_b, kFrag, kFrag, kFrag, signed char, wmma::col_major> b[FRAG_N];
            for (int fm = 0; fm < FRAG_M; ++fm) {
                wmma::load_matrix_sync(a[fm], a_stage + tile_offset<BM>(row + fm * kFrag, s * kFrag), kFrag);
            }
            for (int fn = 0; fn < FRAG_N; ++fn) {
                wmma::load_matrix_sync(b[fn], b_stage + tile_offset<BN>(col + fn * kFrag, s * kFrag), kFrag);
            }
            for (int fm = 0; fm < FRAG_M; ++fm)
                for (int fn = 0; fn < FRAG_N; ++fn) wmma::mma_sync(acc[fm][fn], a[fm], b[fn], acc[fm][fn]);
        }
    }
};

template <int W, int BM, int BN, int BK, int THREADS, class Tiles>
__device__ __forceinline__ void accumulate_pipelined(Tiles& tiles, int8_t* as, int8_t* bs, const int8_t* A,
                                                     const int8_t* B, int64_t row0, int64_t col0, int m,
                                                     int n, int k) {
    const int full = k / BK;
    const int rest = k - full * BK;
    auto load = [&](int t, int s) {
        load_tile_async<W, BM, BK, THREADS>(as + s * BM * BK, A, row0, m, k, int64_t(t) * BK);
        load_tile_async<W, BN, BK, THREADS>(bs + s * BN * BK, B, col0, n, k, int64_t(t) * BK);
    };
    // With k below one tile there is no tile 0: loading it would read past A and B and race
    // the element loads of the remainder into the same stage.
    if (full > 0) {
        load(0, 0);
        cp_async_commit();
    }
    for (int t = 0; t < full; ++t) {
        if (t + 1 < full) {
            load(t + 1, (t + 1) % 2);
            cp_async_commit();
            cp_async_wait<1>();
        } else {
            cp_async_wait<0>();
        }
        __syncthreads();  // every thread's copies of tile t have landed
        tiles.multiply(as + (t % 2) * BM * BK, bs + (t % 2) * BN * BK, BK / kFrag);
        __syncthreads();  // stage t % 2 is free for tile t + 2
    }
    if (rest > 0) {
        load_tile_bytes<BM, BK, THREADS>(as, A, row0, m, k, int64_t(full) * BK, rest);
        load_tile_bytes<BN, BK, THREADS>(bs, B, col0, n, k, int64_t(full) * BK, rest);
        __syncthreads();
        tiles.multiply(as, bs, (rest + kFrag - 1) / kFrag);
    }
}

template <int BM, int BN, int BK, int FRAG_M, int FRAG_N, int THREADS, bool PER_CHANNEL>
__global__ void __launch_bounds__(THREADS)
    qgemm_pipe_kernel(const int8_t* A, const int8_t* B, const float* scales, float* Y, int m, int n, int k,
                      float alpha) {
    constexpr int kWarpRows = BM / (kFrag * FRAG_M);
    constexpr int kWarpCols = BN / (kFrag * FRAG_N);
    static_assert(kWarpRows * kWarpCols * 32 == THREADS, "one warp per block of fragments");
    static_assert(BK % kFrag == 0 && BK % 16 == 0, "stages hold whole 16-byte slices");
    constexpr int kStageBytes = 2 * (BM + BN) * BK;

    unsigned char* smem = VX_DYNAMIC_SMEM(unsigned char);
    int8_t* as = reinterpret_cast<int8_t*>(smem);
    int8_t* bs = as + 2 * BM * BK;
    int* cs = reinterpret_cast<int*>(smem + kStageBytes);

    // Consecutive blocks walk down a group of up to four block rows before moving right, so the
    // blocks resident together share their B tiles in L2.
    const int64_t gx = gridDim.x;
    const int64_t gy = gridDim.y;
    const int64_t id = int64_t(blockIdx.y) * gx + blockIdx.x;
    const int64_t group = id / (4 * gx);
    const int64_t rows_in_group = gy - 4 * group < 4 ? gy - 4 * group : 4;
    const int64_t row0 = (4 * group + id % rows_in_group) * BM;
    const int64_t col0 = ((id - 4 * gx * group) / rows_in_group) * BN;

    for (int i = threadIdx.x; i < kStageBytes / 4; i += THREADS) reinterpret_cast<int*>(smem)[i] = 0;
    __syncthreads();

    const int warp = threadIdx.x / 32;
    WarpTiles<BM, BN, FRAG_M, FRAG_N> tiles;
    tiles.row = kFrag * FRAG_M * (warp % kWarpRows);
    tiles.col = kFrag * FRAG_N * (warp / kWarpRows);
    for (int fm = 0; fm < FRAG_M; ++fm)
        for (int fn = 0; fn < FRAG_N; ++fn) wmma::fill_fragment(tiles.acc[fm][fn], 0);

    // The widest copy that keeps every row start aligned: k and both bases decide it.
    const uintptr_t base = reinterpret_cast<uintptr_t>(A) | reinterpret_cast<uintptr_t>(B);
    const auto aligned = [&](int w) { return k % w == 0 && base % w == 0; };
    if (aligned(16)) {
        accumulate_pipelined<16, BM, BN, BK, THREADS>(tiles, as, bs, A, B, row0, col0, m, n, k);
    } else if (aligned(8)) {
        accumulate_pipelined<8, BM, BN, BK, THREADS>(tiles, as, bs, A, B, row0, col0, m, n, k);
    } else if (aligned(4)) {
        accumulate_pipelined<4, BM, BN, BK, THREADS>(tiles, as, bs, A, B, row0, col0, m, n, k);
    } else {
        for (int64_t k0 = 0; k0 < k; k0 += BK) {
            const int valid = k - k0 < BK ? static_cast<int>(k - k0) : BK;
            load_tile_bytes<BM, BK, THREADS>(as, A, row0, m, k, k0, valid);
            load_tile_bytes<BN, BK, THREADS>(bs, B, col0, n, k, k0, valid);
            __syncthreads();
            tiles.multiply(as, bs, (valid + kFrag - 1) / kFrag);
            __syncthreads();
        }
    }

    // The accumulator tile holds each 16 x 16 fragment whole, in row-major order of fragments:
    // rows 16 ints apart put a store's neighbouring rows in the other half of the banks, where
    // rows BN apart would all share one half; and reading the tile in order gives each warp two
    // 64-byte row pieces of Y.
    constexpr int kFragCols = BN / kFrag;
    constexpr int kFragInts = kFrag * kFrag;
    for (int fm = 0; fm < FRAG_M; ++fm) {
        for (int fn = 0; fn < FRAG_N; ++fn) {
            const int frag = (tiles.row / kFrag + fm) * kFragCols + tiles.col / kFrag + fn;
            wmma::store_matrix_sync(cs + frag * kFragInts, tiles.acc[fm][fn], kFrag, wmma::mem_row_major);
        }
    }
    __syncthreads();
    for (int idx = threadIdx.x; idx < BM * BN; idx += THREADS) {
        const int frag = idx / kFragInts;
        const int within = idx % kFragInts;
        const int64_t row = row0 + (frag / kFragCols) * kFrag + within / kFrag;
        const int64_t col = col0 + (frag % kFragCols) * kFrag + within % kFrag;
        if (row < m && col < n) Y[row * n + col] = scaled_output<PER_CHANNEL>(cs[idx], scales, col, alpha);
    }
}

// One warp per output column. The column index is 64-bit so that no n in range can wrap it.
template <bool PER_CHANNEL>
__global__ void __launch_bounds__(kGemvBlock)
    qgemv_kernel(const int8_t* A, const int8_t* B, const float* scales, float* Y, int n, int k, float alpha) {
    const uint64_t j = (uint64_t(blockIdx.x) * blockDim.x + threadIdx.x) / 32;
    if (j >= static_cast<uint64_t>(n)) return;  // whole warps leave together
    const int lane = threadIdx.x % 32;
    const int8_t* b = B + j * static_cast<uint64_t>(k);
    const int k4 = k & ~3;
    const bool words = k > 3 && reinterpret_cast<uintptr_t>(A) % 4 == 0 && reinterpret_cast<uintptr_t>(b) % 4 == 0;
    // Unsigned so that a sum beyond 32 bits wraps instead of being undefined.
    unsigned acc = 0;
    if (words) {
        const int* aw = reinterpret_cast<const int*>(A);
        const int* bw = reinterpret_cast<const int*>(b);
        for (int p = lane; p < k4 / 4; p += 32) acc = static_cast<unsigned>(__dp4a(__ldg(aw + p), __ldg(bw + p), int(acc)));
    }
    for (int p = (words ? k4 : 0) + lane; p < k; p += 32) {
        acc += static_cast<unsigned>(int(__ldg(A + p)) * int(__ldg(b + p)));
    }
    for (int offset = 16; offset > 0; offset /= 2) acc += __shfl_down_sync(0xffffffffu, acc, offset);
    if (lane == 0) Y[j] = scaled_output<PER_CHANNEL>(static_cast<int>(acc), scales, static_cast<int64_t>(j), alpha);
}

struct QgemmConfig {
    int tile, bk, threads, frag_m, frag_n;
};

// The autotuner's candidates, tried and cached by row index.
constexpr QgemmConfig qgemm_configs[3] = {
    {64, 64, 256, 2, 1},
    {64, 128, 256, 2, 1},
    {128, 64, 512, 2, 2},
};

constexpr int stage_bytes(int tile, int bk) { return 2 * (tile + tile) * bk + 4 * tile * tile; }
static_assert(stage_bytes(64, 64) == 32768 && stage_bytes(64, 128) == 49152 && stage_bytes(128, 64) == 98304,
              "shared-memory footprints of the three tilings");
constexpr int kLargeTileSmem = stage_bytes(128, 64);

template <bool PER_CHANNEL>
const void* large_tile_kernel() {
    return reinterpret_cast<const void*>(&qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, PER_CHANNEL>);
}

// The 128 tiling needs more dynamic shared memory than a kernel gets by default. The raised
// limit belongs to the device context while the tuner's choice is kept for the process, and
// the runtime says nothing when a cudaDeviceReset or a switch of device leaves a context
// without it; a per-device flag would still claim it after a reset. So it is raised before
// every launch of the tile: a host call with no wait and no allocation, legal during capture.
template <bool PER_CHANNEL>
cudaError_t raise_large_tile_limit() {
    return cudaFuncSetAttribute(large_tile_kernel<PER_CHANNEL>(), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                kLargeTileSmem);
}

unsigned blocks_for(int extent, int tile) { return static_cast<unsigned>((int64_t(extent) + tile - 1) / tile); }

dim3 grid_for(const QgemmConfig& cfg, int m, int n) { return dim3(blocks_for(n, cfg.tile), blocks_for(m, cfg.tile)); }

template <bool PER_CHANNEL>
void enqueue_config(const QgemmConfig& cfg, const int8_t* A, const int8_t* B, const float* scales, float* Y,
                    int m, int n, int k, float alpha, dim3 grid, cudaStream_t stream) {
    const float* s = PER_CHANNEL ? scales : nullptr;
    if (cfg.tile == 128) {
        if (raise_large_tile_limit<PER_CHANNEL>() != cudaSuccess) return;  // its error is the launch's
        VX_LAUNCH((qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, PER_CHANNEL>), grid, dim3(cfg.threads),
                  stage_bytes(128, 64), stream, A, B, s, Y, m, n, k, alpha);
    } else if (cfg.bk == 128) {
        VX_LAUNCH((qgemm_pipe_kernel<64, 64, 128, 2, 1, 256, PER_CHANNEL>), grid, dim3(cfg.threads),
                  stage_bytes(64, 128), stream, A, B, s, Y, m, n, k, alpha);
    } else {
        VX_LAUNCH((qgemm_pipe_kernel<64, 64, 64, 2, 1, 256, PER_CHANNEL>), grid, dim3(cfg.threads),
                  stage_bytes(64, 64), stream, A, B, s, Y, m, n, k, alpha);
    }
}

// Never throws; the caller reads the launch's status from the CUDA error state.
cudaError_t launch_qgemm_config(const QgemmConfig& cfg, bool per_channel, const int8_t* A, const int8_t* B,
                                const float* scales, float* Y, int m, int n, int k, float alpha, dim3 grid,
                                cudaStream_t stream) {
    if (per_channel) {
        enqueue_config<true>(cfg, A, B, scales, Y, m, n, k, alpha, grid, stream);
    } else {
        enqueue_config<false>(cfg, A, B, scales, Y, m, n, k, alpha, grid, stream);
    }
    return cudaPeekAtLastError();
}

using TuneKey = std::tuple<int, int, int, bool>;

std::mutex qgemm_tune_mutex;

std::map<TuneKey, int>& qgemm_tune_cache() {
    static std::map<TuneKey, int> cache;
    return cache;
}

constexpr int kWarmups = 3;
constexpr int kTimed = 8;

// Times every tiling on the caller's operands and stream (3 warm-up and 8 timed launches each)
// and caches the strictly fastest per shape. Every trial writes the same complete product, so
// the caller's launch that follows leaves Y right. CUDA failures are absorbed: a tiling that
// fails is not chosen, and row 0 is the answer when none could be timed.
int tune_qgemm(const int8_t* A, const int8_t* B, const float* scales, float* Y, int m, int n, int k, float alpha,
               bool per_channel, cudaStream_t stream) {
    std::lock_guard<std::mutex> lock(qgemm_tune_mutex);
    auto& cache = qgemm_tune_cache();
    const TuneKey key{m, n, k, per_channel};
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    cudaEvent_t start = nullptr, stop = nullptr;
    if (cudaEventCreate(&start) != cudaSuccess || cudaEventCreate(&stop) != cudaSuccess) {
        if (start != nullptr) (void)cudaEventDestroy(start);
        (void)cudaGetLastError();
        return 0;  // not cached: the next call tries again
    }
    float best = 1e30f;
    int chosen = 0;
    for (int row = 0; row < 3; ++row) {
        const QgemmConfig& cfg = qgemm_configs[row];
        if (cfg.tile == 128) {
            const cudaError_t raised = per_channel ? raise_large_tile_limit<true>() : raise_large_tile_limit<false>();
            if (raised != cudaSuccess) {
                (void)cudaGetLastError();
                continue;
            }
        }
        const dim3 grid = grid_for(cfg, m, n);
        for (int i = 0; i < kWarmups; ++i) launch_qgemm_config(cfg, per_channel, A, B, scales, Y, m, n, k, alpha, grid, stream);
        (void)cudaEventRecord(start, stream);
        for (int i = 0; i < kTimed; ++i) launch_qgemm_config(cfg, per_channel, A, B, scales, Y, m, n, k, alpha, grid, stream);
        (void)cudaEventRecord(stop, stream);
        (void)cudaEventSynchronize(stop);
        if (cudaGetLastError() != cudaSuccess) continue;
        float ms = 0.0f;
        if (cudaEventElapsedTime(&ms, start, stop) != cudaSuccess) {
            (void)cudaGetLastError();
            continue;
        }
        if (ms < best) {  // strictly: ties keep the earlier row, a NaN never wins
            best = ms;
            chosen = row;
        }
    }
    (void)cudaEventDestroy(start);
    (void)cudaEventDestroy(stop);
    (void)cudaGetLastError();
    cache.emplace(key, chosen);
    return chosen;
}

uint32_t dot_wrapping(const int8_t* a, const int8_t* b, int k) {
    uint32_t acc = 0;
    for (int p = 0; p < k; ++p) acc += static_cast<uint32_t>(int32_t(a[p]) * int32_t(b[p]));
    return acc;
}

void check_operand_sizes(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int m, int n, int k) {
    if (a.size() < static_cast<uint64_t>(int64_t(m) * k) || b.size() < static_cast<uint64_t>(int64_t(n) * k)) {
        throw std::invalid_argument("qgemm operand size mismatch");
    }
}

// One entry for both scalings; `scales` is null for the per-tensor product.
void launch_qgemm_any(const int8_t* A, const int8_t* B, const float* scales, float* Y, int m, int n, int k,
                      float alpha, bool per_channel, cudaStream_t stream) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        if (cudaMemsetAsync(Y, 0, static_cast<size_t>(int64_t(m) * n * 4), stream) != cudaSuccess) {
            throw_cuda_error("qgemm zero-fill failed");
        }
        return;
    }
    if (m == 1) {
        const dim3 grid(blocks_for(n, kGemvColumnsPerBlock));
        if (per_channel) {
            VX_LAUNCH(qgemv_kernel<true>, grid, dim3(kGemvBlock), 0, stream, A, B, scales, Y, n, k, alpha);
        } else {
            VX_LAUNCH(qgemv_kernel<false>, grid, dim3(kGemvBlock), 0, stream, A, B, nullptr, Y, n, k, alpha);
        }
        check_cuda_error(per_channel ? "qgemv per-channel kernel launch" : "qgemv kernel launch");
        return;
    }
    // Under capture nothing may synchronize, so the fixed tiling runs and the cache is left alone.
    const int row = stream_is_capturing(stream) ? 0 : tune_qgemm(A, B, scales, Y, m, n, k, alpha, per_channel, stream);
    const QgemmConfig& cfg = qgemm_configs[row];
    launch_qgemm_config(cfg, per_channel, A, B, scales, Y, m, n, k, alpha, grid_for(cfg, m, n), stream);
    check_cuda_error(per_channel ? "qgemm pipe per-channel kernel launch" : "qgemm pipe kernel launch");
}

}  // namespace

void check_qgemm_dims(int m, int n, int k) {
    if (m < 0 || n < 0 || k < 0) throw std::invalid_argument("m, n, k must be >= 0");
    // m * n fits in 64 bits; the product with k is compared without forming it.
    const int64_t mn = int64_t(m) * n;
    if (k > 0 && mn > kMaxWork / k) throw std::invalid_argument("qgemm operands too large");
}

std::vector<float> qgemm_ref(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int m, int n, int k, float sa,
                             float sb) {
    check_qgemm_dims(m, n, k);
    check_operand_sizes(a, b, m, n, k);
    const float alpha = sa * sb;
    std::vector<float> y(static_cast<size_t>(int64_t(m) * n));
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            const int32_t acc = static_cast<int32_t>(dot_wrapping(&a[i * k], &b[j * k], k));
            y[i * n + j] = static_cast<float>(acc) * alpha;
        }
    return y;
}

std::vector<float> qgemm_perchannel_ref(const std::vector<int8_t>& a, const std::vector<int8_t>& b,
                                        const std::vector<float>& sb, int m, int n, int k, float sa) {
    check_qgemm_dims(m, n, k);
    check_operand_sizes(a, b, m, n, k);
    if (sb.size() != static_cast<size_t>(n)) throw std::invalid_argument("per-channel scale vector must have n entries");
    std::vector<float> y(static_cast<size_t>(int64_t(m) * n));
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            const int32_t acc = static_cast<int32_t>(dot_wrapping(&a[i * k], &b[j * k], k));
            y[i * n + j] = (sa * sb[j]) * static_cast<float>(acc);
        }
    return y;
}

void launch_qgemm(const int8_t* A, const int8_t* B, float* Y, int m, int n, int k, float sa, float sb,
                  cudaStream_t stream) {
    check_qgemm_dims(m, n, k);
    launch_qgemm_any(A, B, nullptr, Y, m, n, k, sa * sb, false, stream);
}

void launch_qgemm_perchannel(const int8_t* A, const int8_t* B, const float* scales, float* Y, int m, int n, int k,
                             float sa, cudaStream_t stream) {
    check_qgemm_dims(m, n, k);
    if (scales == nullptr) throw std::invalid_argument("per-channel scale vector is required");
    launch_qgemm_any(A, B, scales, Y, m, n, k, sa, true, stream);
}

namespace {

void check_exact_sizes(const I8Array& a, const I8Array& b, int m, int n, int k) {
    if (element_count(a) != int64_t(m) * k || element_count(b) != int64_t(n) * k) {
        throw std::invalid_argument("qgemm operand size mismatch");
    }
}

std::vector<int8_t> host_values(const I8Array& a) { return std::vector<int8_t>(a.data(), a.data() + a.size()); }

py::array_t<float> qgemm_cpu_py(const I8Array& a, const I8Array& b, int m, int n, int k, float sa, float sb) {
    check_exact_sizes(a, b, m, n, k);
    return to_numpy_f32(qgemm_ref(host_values(a), host_values(b), m, n, k, sa, sb), {m, n});
}

py::array_t<float> qgemm_perchannel_cpu_py(const I8Array& a, const I8Array& b, const F32Array& sb, int m, int n, int k,
                                           float sa) {
    check_exact_sizes(a, b, m, n, k);
    if (element_count(sb) != n) throw std::invalid_argument("per-channel scale vector must have n entries");
    const std::vector<float> scales(sb.data(), sb.data() + sb.size());
    return to_numpy_f32(qgemm_perchannel_ref(host_values(a), host_values(b), scales, m, n, k, sa), {m, n});
}

// The staged product; `scales` is read only by the per-channel form. A negative dimension that
// still passes the size test is refused by the dimension check, before any CUDA call.
py::array_t<float> staged_qgemm(const I8Array& a, const I8Array& b, bool per_channel, const float* scales, int m,
                                int n, int k, float sa, float sb) {
    check_exact_sizes(a, b, m, n, k);
    check_qgemm_dims(m, n, k);
    DeviceBuffer d_a(static_cast<uint64_t>(a.size()));
    DeviceBuffer d_b(static_cast<uint64_t>(b.size()));
    copy_to_device(d_a, a.data(), static_cast<size_t>(a.size()));
    copy_to_device(d_b, b.data(), static_cast<size_t>(b.size()));
    const size_t out_bytes = static_cast<size_t>(int64_t(m) * n) * sizeof(float);
    DeviceBuffer d_y(out_bytes);
    if (m > 0 && n > 0) {
        if (per_channel) {
            launch_qgemm_perchannel(d_a.as<int8_t>(), d_b.as<int8_t>(), scales, d_y.as<float>(), m, n, k, sa, nullptr);
        } else {
            launch_qgemm(d_a.as<int8_t>(), d_b.as<int8_t>(), d_y.as<float>(), m, n, k, sa, sb, nullptr);
        }
    }
    py::array_t<float> out(std::vector<py::ssize_t>{m, n});
    if (out_bytes > 0) copy_to_host(out.mutable_data(), d_y, out_bytes);
    check_sync(per_channel ? "qgemm per-channel kernel" : "qgemm kernel");
    return out;
}

py::array_t<float> qgemm_py(const I8Array& a, const I8Array& b, int m, int n, int k, float sa, float sb) {
    return staged_qgemm(a, b, false, nullptr, m, n, k, sa, sb);
}

py::array_t<float> qgemm_perchannel_py(const I8Array& a, const I8Array& b, const F32Array& sb, int m, int n, int k,
                                       float sa) {
    if (element_count(sb) != n) throw std::invalid_argument("per-channel scale vector must have n entries");
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    DeviceBuffer d_scales(bytes);
    copy_to_device(d_scales, sb.data(), bytes);
    return staged_qgemm(a, b, true, d_scales.as<float>(), m, n, k, sa, 1.0f);
}

void qgemm_launch_py(const DeviceAddress& a, const DeviceAddress& b, const DeviceAddress& y, int m, int n, int k,
                     float sa, float sb, uint64_t stream) {
    const uint64_t a_ptr = to_device_ptr(a);
    const uint64_t b_ptr = to_device_ptr(b);
    const uint64_t y_ptr = to_device_ptr(y);
    launch_qgemm(device_ptr<const int8_t>(a_ptr), device_ptr<const int8_t>(b_ptr), device_ptr<float>(y_ptr), m, n, k,
                 sa, sb, as_stream(stream));
}

void qgemm_perchannel_launch_py(const DeviceAddress& a, const DeviceAddress& b, const DeviceAddress& sb,
                                const DeviceAddress& y, int m, int n, int k, float sa, uint64_t stream) {
    const uint64_t a_ptr = to_device_ptr(a);
    const uint64_t b_ptr = to_device_ptr(b);
    const uint64_t sb_ptr = to_device_ptr(sb);
    const uint64_t y_ptr = to_device_ptr(y);
    launch_qgemm_perchannel(device_ptr<const int8_t>(a_ptr), device_ptr<const int8_t>(b_ptr),
                            device_ptr<const float>(sb_ptr), device_ptr<float>(y_ptr), m, n, k, sa, as_stream(stream));
}

}  // namespace

void register_qgemm(Registry& reg) {
    reg.def("qgemm_cpu", &qgemm_cpu_py, py::arg("a"), py::arg("b"), py::arg("m"), py::arg("n"), py::arg("k"),
            py::arg("sa"), py::arg("sb"));
    reg.def("qgemm", &qgemm_py, py::arg("a"), py::arg("b"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"),
            py::arg("sb"));
    reg.def("qgemm_launch", &qgemm_launch_py, py::arg("a"), py::arg("b"), py::arg("y"), py::arg("m"), py::arg("n"),
            py::arg("k"), py::arg("sa"), py::arg("sb"), py::arg("stream") = 0);
    reg.def("qgemm_perchannel_cpu", &qgemm_perchannel_cpu_py, py::arg("a"), py::arg("b"), py::arg("sb"), py::arg("m"),
            py::arg("n"), py::arg("k"), py::arg("sa"));
    reg.def("qgemm_perchannel", &qgemm_perchannel_py, py::arg("a"), py::arg("b"), py::arg("sb"), py::arg("m"),
            py::arg("n"), py::arg("k"), py::arg("sa"));
    reg.def("qgemm_perchannel_launch", &qgemm_perchannel_launch_py, py::arg("a"), py::arg("b"), py::arg("sb"),
            py::arg("y"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"), py::arg("stream") = 0);
}

}  // namespace vardomix
