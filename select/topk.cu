// GPU selection pipeline: the shared workspace, the radix-select / emit / sort kernels, the
// pinned argument ring and the cached selection graphs; argmax, topk and topp in their three
// layers; the single-row samplers' statistics, tail kernels, drivers and GPU functions.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"
#include "select/checks.h"
#include "select/selection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vardomix {

namespace {

constexpr int kThreads = 256;
constexpr int kMaxGrid = 1024;

__host__ __device__ __forceinline__ long long lmin(long long a, long long b) { return a < b ? a : b; }
__host__ __device__ __forceinline__ long long lmax(long long a, long long b) { return a > b ? a : b; }

__host__ __device__ __forceinline__ int clamp_grid(int64_t blocks) {
    return static_cast<int>(blocks < 1 ? 1 : (blocks > kMaxGrid ? kMaxGrid : blocks));
}

// The value the key encodes: penalised when the context says so, then scaled.
__device__ __forceinline__ float scaled_value(const float* x, long long i, float scale,
                                              const PenCtx& pen) {
    float v = x[i];
    if (pen.enabled && ((pen.bitmap[i >> 6] >> (i & 63)) & 1ull)) {
        v = v > 0.0f ? v / pen.penalty : v * pen.penalty;
    }
    return v * scale;
}

__device__ __forceinline__ unsigned long long key_at(const float* x, long long i, float scale,
                                                     const PenCtx& pen) {
    return make_key(scaled_value(x, i, scale, pen), i);
}

// Last-block ticket: every block publishes its writes, then one thread draws a ticket; the
// block that draws blocks - 1 goes on. Returns true in every thread of that block.
__device__ __forceinline__ bool take_last_block_ticket(unsigned long long* ticket, bool* flag) {
    __threadfence();
    __syncthreads();
    if (threadIdx.x == 0) {
        *flag = atomicAdd(ticket, 1ull) == static_cast<unsigned long long>(gridDim.x) - 1;
    }
    __syncthreads();
    const bool last = *flag;
    if (last) __threadfence();  // see what the other blocks published
    return last;
}

// Descending bitonic sort of s keys (a power of two) in shared memory by 256 threads.
__device__ void bitonic_sort_desc(unsigned long long* key, int s) {
    for (int stage = 2; stage <= s; stage <<= 1) {
        for (int j = stage >> 1; j > 0; j >>= 1) {
            __syncthreads();
            for (int i = threadIdx.x; i < s; i += kThreads) {
                const int l = i ^ j;
                if (l > i && l < s) {
                    const unsigned long long a = key[i], b = key[l];
                    const bool up = (i & stage) == 0;
                    if ((up && a < b) || (!up && a > b)) {
                        key[i] = b;
                        key[l] = a;
                    }
                }
            }
        }
    }
    __syncthreads();
}

__device__ __forceinline__ int pow2_ge_device(int v) {
    int s = 1;
    while (s < v) s <<= 1;
    return s;
}

__global__ void set_args_kernel(SelArgs* args, const float* x, float* out_vals, long long* out_idx,
                                int* out_count, float p) {
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        args->x = x;
        args->out_vals = out_vals;
        args->out_idx = out_idx;
        args->out_count = out_count;
        args->p = p;
    }
}

// One radix round over bits [8 round, 8 round + 8) of the keys that match the prefix so far.
__global__ void select_round_kernel(const SelArgs* args, unsigned long long* ws, int n, int round,
                                    unsigned long long k, float scale, PenCtx pen) {
    VX_SHARED(unsigned long long, sh_hist, [256]);
    VX_SHARED(bool, sh_last);
    if (ws[kSelectStateWord] != 0) return;  // an earlier round found the candidate bin
    const int shift = 8 * round;
    const unsigned long long remaining = round == 7 ? k : ws[kRemainingWord];
    const unsigned long long mask = round == 7 ? 0ull : (~0ull << (shift + 8));
    const unsigned long long prefix = ws[kPrefixWord];
    const float* x = args->x;
    const unsigned lane = threadIdx.x & 31u;

    sh_hist[threadIdx.x] = 0;
    __syncthreads();
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    // The loop runs warp-uniformly so that every lane takes part in the digit match.
    for (long long base = static_cast<long long>(blockIdx.x) * kThreads; base < n; base += stride) {
        const long long i = base + threadIdx.x;
        int digit = 256;  // no digit: out of range or outside the prefix
        if (i < n) {
            const unsigned long long key = key_at(x, i, scale, pen);
            if ((key & mask) == prefix) digit = static_cast<int>((key >> shift) & 255ull);
        }
        const unsigned group = __match_any_sync(0xffffffffu, digit);
        if (digit < 256 && lane == static_cast<unsigned>(__ffs(group) - 1)) {
            atomicAdd(&sh_hist[digit], static_cast<unsigned long long>(__popc(group)));
        }
    }
    __syncthreads();
    if (sh_hist[threadIdx.x] != 0) atomicAdd(&ws[kHistWord + threadIdx.x], sh_hist[threadIdx.x]);

    if (!take_last_block_ticket(&ws[kTicketWord], &sh_last)) return;
    volatile unsigned long long* hist = ws + kHistWord;
    sh_hist[threadIdx.x] = hist[threadIdx.x];
    __syncthreads();
    if (threadIdx.x == 0) {
        unsigned long long c = 0;
        for (int b = 255; b >= 0; --b) {
            const unsigned long long h = sh_hist[b];
            if (c + h >= remaining) {
                ws[kPrefixWord] = prefix | (static_cast<unsigned long long>(b) << shift);
                ws[kRemainingWord] = remaining - c;
                ws[kStopRoundWord] = static_cast<unsigned long long>(round);
                if (h <= static_cast<unsigned long long>(kMaxCandidates)) ws[kSelectStateWord] = 1;
                break;
            }
            c += h;
        }
    }
    hist[threadIdx.x] = 0;
    if (threadIdx.x == 0) ws[kTicketWord] = 0;
}

// Gathers the final bin and fixes the k-th largest key as the threshold.
__global__ void select_finalize_kernel(const SelArgs* args, unsigned long long* ws, int n,
                                       float scale, PenCtx pen) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    VX_SHARED(bool, sh_last);
    const unsigned long long state = ws[kSelectStateWord];
    if (state == 2) return;
    if (state == 0) {
        if (blockIdx.x == 0 && threadIdx.x == 0) ws[kSelectStateWord] = 2;
        return;
    }
    const unsigned long long mask = ~0ull << (8 * ws[kStopRoundWord]);
    const unsigned long long prefix = ws[kPrefixWord];
    const float* x = args->x;
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    for (long long i = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; i < n;
         i += stride) {
        const unsigned long long key = key_at(x, i, scale, pen);
        if ((key & mask) == prefix) {
            const unsigned long long slot = atomicAdd(&ws[kCandCountWord], 1ull);
            if (slot < static_cast<unsigned long long>(kMaxCandidates)) ws[kCandidatesWord + slot] = key;
        }
    }
    if (!take_last_block_ticket(&ws[kTicketWord], &sh_last)) return;
    volatile unsigned long long* vws = ws;
    const int count = static_cast<int>(lmin(static_cast<long long>(vws[kCandCountWord]), kMaxCandidates));
    const int size = pow2_ge_device(count);
    for (int i = threadIdx.x; i < size; i += kThreads) sk[i] = i < count ? vws[kCandidatesWord + i] : 0ull;
    bitonic_sort_desc(sk, size);
    if (threadIdx.x == 0) {
        const unsigned long long r = vws[kRemainingWord];
        ws[kPrefixWord] = sk[r - 1];
        ws[kRemainingWord] = 1;
        ws[kSelectStateWord] = 2;
        ws[kTicketWord] = 0;
    }
}

// Writes the k winning keys into keys_a: those above the threshold in any order, then the
// ones equal to it (after finalize exactly one, the threshold itself, in the last slot).
__device__ void emit_selected(const SelArgs* args, unsigned long long* ws, int n, int k, float scale,
                              const PenCtx& pen, unsigned long long* sh_keys, int* sh_cnt,
                              unsigned long long* sh_base) {
    unsigned long long* keys_a = ws + kKeysAWord;
    const float* x = args->x;
    if (k == n) {
        const long long stride = static_cast<long long>(gridDim.x) * kThreads;
        for (long long i = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; i < n;
             i += stride) {
            keys_a[i] = key_at(x, i, scale, pen);
        }
        return;
    }
    const unsigned long long threshold = ws[kPrefixWord];
    const unsigned long long r = ws[kRemainingWord];
    const long long tiles = (static_cast<long long>(n) + kThreads - 1) / kThreads;
    for (long long t = blockIdx.x; t < tiles; t += gridDim.x) {
        if (threadIdx.x == 0) *sh_cnt = 0;
        __syncthreads();
        const long long i = t * kThreads + threadIdx.x;
        if (i < n) {
            const unsigned long long key = key_at(x, i, scale, pen);
            if (key > threshold) {
                sh_keys[atomicAdd(sh_cnt, 1)] = key;
            } else if (key == threshold && r > 0) {
                const unsigned long long s = atomicAdd(&ws[kEqualCountWord], 1ull);
                if (s < r) keys_a[static_cast<unsigned long long>(k) - r + s] = key;
            }
        }
        __syncthreads();
        const int c = *sh_cnt;
        if (c > 0) {
            if (threadIdx.x == 0) *sh_base = atomicAdd(&ws[kAboveCountWord], static_cast<unsigned long long>(c));
            __syncthreads();
            const unsigned long long dst = *sh_base + threadIdx.x;
            if (static_cast<int>(threadIdx.x) < c && dst < static_cast<unsigned long long>(k)) {
                keys_a[dst] = sh_keys[threadIdx.x];
            }
        }
        __syncthreads();  // the tile buffer and its count are reused by the next tile
    }
}

__global__ void emit_kernel(const SelArgs* args, unsigned long long* ws, int n, int k, float scale,
                            PenCtx pen) {
    VX_SHARED(unsigned long long, sh_keys, [kThreads]);
    VX_SHARED(int, sh_cnt);
    VX_SHARED(unsigned long long, sh_base);
    emit_selected(args, ws, n, k, scale, pen, sh_keys, &sh_cnt, &sh_base);
}

// k <= 1024: emit, then the last block sorts the window, writes it out and counts or samples.
__global__ void emit_finish_kernel(const SelArgs* args, unsigned long long* ws, int n, int k,
                                   float scale, unsigned long long seed, int sample, PenCtx pen) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    VX_SHARED(unsigned long long, sh_keys, [kThreads]);
    VX_SHARED(int, sh_cnt);
    VX_SHARED(unsigned long long, sh_base);
    VX_SHARED(bool, sh_last);
    emit_selected(args, ws, n, k, scale, pen, sh_keys, &sh_cnt, &sh_base);
    if (!take_last_block_ticket(&ws[kTicketWord], &sh_last)) return;
    volatile unsigned long long* keys_a = ws + kKeysAWord;
    const int size = pow2_ge_device(k);
    for (int i = threadIdx.x; i < size; i += kThreads) sk[i] = i < k ? keys_a[i] : 0ull;
    bitonic_sort_desc(sk, size);
    float* out_vals = args->out_vals;
    long long* out_idx = args->out_idx;
    for (int i = threadIdx.x; i < k; i += kThreads) {
        if (out_vals) out_vals[i] = key_value(sk[i]);
        if (out_idx) out_idx[i] = key_index(sk[i]);
    }
    if (threadIdx.x != 0) return;
    ws[kTicketWord] = 0;
    const float p = args->p;
    if (!sample) {
        if (p > 0.0f) {  // a NaN p counts as not > 0
            float sum = 0.0f;
            int count = k;
            for (int i = 0; i < k; ++i) {
                sum += key_value(sk[i]);
                if (sum >= p) {
                    count = i + 1;
                    break;
                }
            }
            *args->out_count = count;
        }
        return;
    }
    // Sampling mode: the window's weights relative to its maximum, until they reach p of the
    // row's total mass.
    const float kLog2e = bits_float(0x3FB8AA3Bu);
    const float vtop = key_value(sk[0]);
    const float target = p * reinterpret_cast<volatile float*>(ws + kTotalMassWord)[0];
    float w = 0.0f;
    int c = 0;
    bool reached = false;
    while (c < k) {
        w += ex2_approx((key_value(sk[c]) - vtop) * kLog2e);
        ++c;
        if (w >= target) {
            reached = true;
            break;
        }
    }
    if (!reached && k < n) {
        reinterpret_cast<float*>(ws + kWindowMassWord)[0] = w;
        return;  // the window does not cover the nucleus: token stays at the driver's -1
    }
    const float r = w * seed_uniform(seed);
    int chosen = c - 1;
    float run = 0.0f;
    for (int j = 0; j < c; ++j) {
        run += ex2_approx((key_value(sk[j]) - vtop) * kLog2e);
        if (run >= r) {
            chosen = j;
            break;
        }
    }
    reinterpret_cast<int*>(ws + kTokenWord)[0] = static_cast<int>(key_index(sk[chosen]));
    if (args->out_count) *args->out_count = c;
}

// Sorts chunks of 1024 positions of keys_a in place (padding past k with key 0).
__global__ void chunk_sort_kernel(unsigned long long* keys, int k, int f) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    for (long long c = blockIdx.x; c * kMaxCandidates < f; c += gridDim.x) {
        const long long start = c * kMaxCandidates;
        const int len = static_cast<int>(lmin(f - start, kMaxCandidates));
        for (int i = threadIdx.x; i < len; i += kThreads) {
            const long long g = start + i;
            sk[i] = g < k ? keys[g] : 0ull;
        }
        bitonic_sort_desc(sk, len);
        for (int i = threadIdx.x; i < len; i += kThreads) keys[start + i] = sk[i];
        __syncthreads();
    }
}

// How many of the first l merged outputs come from A (A wins only when strictly greater).
template <class GetA, class GetB>
__device__ __forceinline__ long long merge_split(long long l, long long lo, long long hi, GetA a,
                                                 GetB b) {
    while (lo < hi) {
        const long long mid = (lo + hi + 1) / 2;
        if (a(mid - 1) > b(l - mid)) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// Merges pairs of descending runs of `width` keys, 256 outputs per tile.
__global__ void merge_level_kernel(const unsigned long long* src, unsigned long long* dst, int f,
                                   int width) {
    VX_SHARED(unsigned long long, sA, [kThreads]);
    VX_SHARED(unsigned long long, sB, [kThreads]);
    const long long w = width;
    const long long tiles = f / kThreads;
    for (long long t = blockIdx.x; t < tiles; t += gridDim.x) {
        const long long o = t * kThreads;
        const long long pair = o / (2 * w);
        const long long l = o - pair * 2 * w;
        const unsigned long long* A = src + pair * 2 * w;
        const unsigned long long* B = A + w;
        const long long a = merge_split(
            l, lmax(l - w, 0), lmin(l, w), [&](long long i) { return A[i]; },
            [&](long long i) { return B[i]; });
        const long long b = l - a;
        const int j = threadIdx.x;
        sA[j] = a + j < w ? A[a + j] : 0ull;
        sB[j] = b + j < w ? B[b + j] : 0ull;
        __syncthreads();
        const long long aj = merge_split(
            j, 0, j, [&](long long i) { return sA[i]; }, [&](long long i) { return sB[i]; });
        const long long bj = j - aj;
        dst[o + j] = (aj < kThreads && (bj > kThreads - 1 || sA[aj] > sB[bj])) ? sA[aj] : sB[bj];
        __syncthreads();
    }
}

__global__ void decode_kernel(const SelArgs* args, const unsigned long long* keys, int k) {
    float* out_vals = args->out_vals;
    long long* out_idx = args->out_idx;
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    for (long long i = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; i < k;
         i += stride) {
        if (out_vals) out_vals[i] = key_value(keys[i]);
        if (out_idx) out_idx[i] = key_index(keys[i]);
    }
}

// Block b sums the values of keys[b m, b m + m) in a fixed order: per thread, per warp, then
// the eight warps in order.
__global__ void topp_partial_kernel(const unsigned long long* keys, float* partials, int k, int m) {
    VX_SHARED(float, sh_warp, [kThreads / 32]);
    const long long begin = static_cast<long long>(blockIdx.x) * m;
    const long long end = lmin(begin + m, k);
    float s = 0.0f;
    for (long long i = begin + threadIdx.x; i < end; i += kThreads) s += key_value(keys[i]);
    for (int off = 16; off > 0; off >>= 1) s += __shfl_down_sync(0xffffffffu, s, off);
    if ((threadIdx.x & 31u) == 0) sh_warp[threadIdx.x / 32] = s;
    __syncthreads();
    if (threadIdx.x == 0) {
        float total = 0.0f;
        for (int wi = 0; wi < kThreads / 32; ++wi) total += sh_warp[wi];
        partials[blockIdx.x] = total;
    }
}

// Finds the block where the running sum crosses p, then walks its keys one by one. When the
// walk falls short of p by rounding, it goes on into the following blocks.
__global__ void topp_crossing_kernel(const SelArgs* args, const unsigned long long* keys,
                                     const float* partials, int k, int m, int h) {
    VX_SHARED(float, sh_p, [kMaxGrid]);
    for (int b = threadIdx.x; b < h; b += kThreads) sh_p[b] = partials[b];
    __syncthreads();
    if (threadIdx.x != 0) return;
    const float p = args->p;
    float s = 0.0f;
    int b = 0;
    while (b < h && !(s + sh_p[b] >= p)) s += sh_p[b++];
    int count = k;
    if (b < h) {
        for (long long i = static_cast<long long>(b) * m; i < k; ++i) {
            s += key_value(keys[i]);
            if (s >= p) {
                count = static_cast<int>(i + 1);
                break;
            }
        }
    }
    *args->out_count = count;
}

}  // namespace

// ---- argmax kernels (visible to the whole module) -------------------------------------------

__device__ __forceinline__ unsigned long long raw_key(const float* x, long long i) {
    return make_key(x[i], i);
}

__device__ __forceinline__ unsigned long long block_max_key(unsigned long long v,
                                                            unsigned long long* warp_best) {
    for (int off = 16; off > 0; off >>= 1) {
        const unsigned long long o = __shfl_down_sync(0xffffffffu, v, off);
        v = o > v ? o : v;
    }
    if ((threadIdx.x & 31u) == 0) warp_best[threadIdx.x / 32] = v;
    __syncthreads();
    unsigned long long best = 0;
    if (threadIdx.x == 0) {
        for (int wi = 0; wi < kThreads / 32; ++wi) best = warp_best[wi] > best ? warp_best[wi] : best;
    }
    return best;
}

__global__ void argmax_kernel(const float* x, unsigned long long* best, unsigned int* ticket, int n,
                              int* out) {
    VX_SHARED(unsigned long long, warp_best, [kThreads / 32]);
    unsigned long long v = 0;
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    for (long long i = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; i < n;
         i += stride) {
        const unsigned long long key = raw_key(x, i);
        v = key > v ? key : v;
    }
    const unsigned long long bmax = block_max_key(v, warp_best);
    if (threadIdx.x != 0) return;
    atomicMax(best, bmax);
    __threadfence();
    if (atomicAdd(ticket, 1u) == gridDim.x - 1) {
        __threadfence();
        const unsigned long long b = *reinterpret_cast<volatile unsigned long long*>(best);
        out[0] = static_cast<int>(~static_cast<uint32_t>(b));
        *best = 0;
        *ticket = 0;
    }
}

__global__ void argmax_b_kernel(const float* x, unsigned long long* best, unsigned int* ticket, int n,
                                int blocks_per_row, long long* out) {
    VX_SHARED(unsigned long long, warp_best, [kThreads / 32]);
    const long long row = blockIdx.x / blocks_per_row;
    const int part = static_cast<int>(blockIdx.x % blocks_per_row);
    const float* xr = x + row * n;
    unsigned long long v = 0;
    const long long stride = static_cast<long long>(kThreads) * blocks_per_row;
    for (long long i = static_cast<long long>(part) * kThreads + threadIdx.x; i < n; i += stride) {
        const unsigned long long key = raw_key(xr, i);
        v = key > v ? key : v;
    }
    const unsigned long long bmax = block_max_key(v, warp_best);
    if (threadIdx.x != 0) return;
    atomicMax(&best[row], bmax);
    __threadfence();
    if (atomicAdd(&ticket[row], 1u) == static_cast<unsigned>(blocks_per_row) - 1) {
        __threadfence();
        const unsigned long long b = reinterpret_cast<volatile unsigned long long*>(best)[row];
        out[row] = static_cast<long long>(~static_cast<uint32_t>(b));
        best[row] = 0;
        ticket[row] = 0;
    }
}

// ---- sampling: row statistics, window weights and tail kernels ------------------------------

namespace {

__device__ __forceinline__ float log2e() { return bits_float(0x3FB8AA3Bu); }

// Base-2 weight of a value d below the maximum.
__device__ __forceinline__ float weight_of(float d) { return ex2_approx(__fmul_rn(d, log2e())); }

// Count of the row's unmasked tokens, kept in the otherwise unused high half of the sum_ed word.
__device__ __forceinline__ unsigned int* live_count_slot(unsigned long long* ws) {
    return reinterpret_cast<unsigned int*>(ws + kSumEdWord) + 1;
}

__device__ __forceinline__ float row_max(const unsigned long long* ws) {
    return ordered_to_float(static_cast<uint32_t>(reinterpret_cast<const volatile unsigned long long*>(ws)[kMaxOrdWord]));
}

__device__ __forceinline__ float warp_sum(float v) {
    for (int off = 16; off > 0; off >>= 1) v += __shfl_down_sync(0xffffffffu, v, off);
    return v;
}

// Block sum in a fixed order: per thread, per warp by shuffles, then the eight warps in order.
__device__ __forceinline__ float block_sum(float v, float* warp_buf) {
    v = warp_sum(v);
    if ((threadIdx.x & 31u) == 0) warp_buf[threadIdx.x / 32] = v;
    __syncthreads();
    float total = 0.0f;
    if (threadIdx.x == 0)
        for (int wi = 0; wi < kThreads / 32; ++wi) total += warp_buf[wi];
    return total;
}

__global__ void expmax_kernel(const float* x, unsigned long long* ws, int n, float scale, PenCtx pen) {
    VX_SHARED(unsigned long long, warp_best, [kThreads / 32]);
    unsigned long long best = 0;
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    for (long long i = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; i < n; i += stride) {
        const unsigned long long o = ordered_bits(scaled_value(x, i, scale, pen));
        best = o > best ? o : best;
    }
    for (int off = 16; off > 0; off >>= 1) {
        const unsigned long long o = __shfl_down_sync(0xffffffffu, best, off);
        best = o > best ? o : best;
    }
    if ((threadIdx.x & 31u) == 0) warp_best[threadIdx.x / 32] = best;
    __syncthreads();
    if (threadIdx.x == 0) {
        unsigned long long b = 0;
        for (int wi = 0; wi < kThreads / 32; ++wi) b = warp_best[wi] > b ? warp_best[wi] : b;
        atomicMax(&ws[kMaxOrdWord], b);
    }
}

__global__ void exptotal_kernel(const float* x, unsigned long long* ws, int n, float scale, PenCtx pen) {
    VX_SHARED(float, warp_sum_buf, [kThreads / 32]);
    const float m = row_max(ws);
    float s = 0.0f;
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    for (long long i = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; i < n; i += stride) {
        s += weight_of(__fsub_rn(scaled_value(x, i, scale, pen), m));
    }
    const float total = block_sum(s, warp_sum_buf);
    if (threadIdx.x == 0) atomicAdd(reinterpret_cast<float*>(ws + kTotalMassWord), total);
}

// Z, the sum of e*d, of d and of d*d. A value of -inf is a masked token: it is left out of
// every sum and of the count, as if it were not in the row (its e*d would be 0 * -inf).
__global__ void mass_stats_kernel(const float* x, unsigned long long* ws, int n, float scale, PenCtx pen) {
    VX_SHARED(float, warp_total, [kThreads / 32]);
    VX_SHARED(float, warp_s, [kThreads / 32]);
    VX_SHARED(float, warp_s1, [kThreads / 32]);
    VX_SHARED(float, warp_s2, [kThreads / 32]);
    const float m = row_max(ws);
    float se = 0.0f, sed = 0.0f, sd = 0.0f, sd2 = 0.0f;
    unsigned int live = 0;
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    for (long long i = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; i < n; i += stride) {
        const float v = scaled_value(x, i, scale, pen);
        if (v == -INFINITY) continue;
        const float d = __fsub_rn(v, m);
        const float e = weight_of(d);
        se += e;
        sed = fmaf(e, d, sed);
        sd += d;
        sd2 = fmaf(d, d, sd2);
        ++live;
    }
    const float t_e = block_sum(se, warp_total);
    const float t_ed = block_sum(sed, warp_s);
    const float t_d = block_sum(sd, warp_s1);
    const float t_d2 = block_sum(sd2, warp_s2);
    for (int off = 16; off > 0; off >>= 1) live += __shfl_down_sync(0xffffffffu, live, off);
    if ((threadIdx.x & 31u) == 0 && live != 0) atomicAdd(live_count_slot(ws), live);
    if (threadIdx.x == 0) {
        atomicAdd(reinterpret_cast<float*>(ws + kTotalMassWord), t_e);
        atomicAdd(reinterpret_cast<float*>(ws + kSumEdWord), t_ed);
        atomicAdd(reinterpret_cast<double*>(ws + kSumDWord), static_cast<double>(t_d));
        atomicAdd(reinterpret_cast<double*>(ws + kSumD2Word), static_cast<double>(t_d2));
    }
}

__global__ void exp_window_kernel(const unsigned long long* keys, float* w, int f) {
    const float a0 = key_value(keys[0]);
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    for (long long j = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; j < f; j += stride) {
        w[j] = weight_of(__fsub_rn(key_value(keys[j]), a0));
    }
}

// ---- the prefix walk shared by top-p, top-k, min-p, top-a, n-sigma and eta

enum PrefixRule : int {
    kStopAtTarget = 0,    // after adding w_j: S_j >= param keeps j + 1
    kKeepAll = 1,         // no boundary (top-k)
    kStopBelowWeight = 2  // before adding w_j: w_j < param keeps max(j, 1)
};

struct PrefixCut {
    int kept;       // m
    float mass;     // sum of the kept weights
    float total;    // S_(f-1) when no boundary was found
    bool boundary;
    int checkpoints;
};

// Checkpoints: the running sum at the end of every group of v chunks of 32 weights, so the
// draw can binary-search to the right group and walk at most v chunks.
__device__ PrefixCut prefix_pass(const float* w, int f, PrefixRule rule, float param, float* cps, int v) {
    PrefixCut cut{f, 0.0f, 0.0f, false, 0};
    const int group = 32 * v;
    float s = 0.0f;
    for (int j = 0; j < f; ++j) {
        const float wj = w[j];
        if (rule == kStopBelowWeight && wj < param) {
            cut.kept = j > 1 ? j : 1;
            cut.mass = j > 0 ? s : 0.0f;
            cut.boundary = true;
            return cut;
        }
        s += wj;
        if (rule == kStopAtTarget && s >= param) {
            cut.kept = j + 1;
            cut.mass = s;
            cut.boundary = true;
            return cut;
        }
        if ((j + 1) % group == 0) cps[cut.checkpoints++] = s;
    }
    cut.mass = s;
    cut.total = s;
    return cut;
}

__device__ int prefix_draw(const float* w, int kept, float r, const float* cps, int checkpoints, int v) {
    int start = 0;
    float s = 0.0f;
    if (checkpoints > 0 && cps[0] < r) {
        int lo = 0, hi = checkpoints - 1, last = 0;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            if (cps[mid] < r) {
                last = mid;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        start = (last + 1) * 32 * v;
        s = cps[last];
    }
    for (int j = start; j < kept; ++j) {
        s += w[j];
        if (s >= r) return j;
    }
    return kept - 1;
}

// Masked (-inf) tokens sort after every live one. Tail-free and locally-typical look at
// neighbouring weights, so they see only the live part of the window; a window that reaches a
// masked token holds every live token and needs no growth. Returns whether the window is
// final and shrinks f to its live part.
__device__ __forceinline__ bool live_window(const unsigned long long* keys, int& f, int n) {
    int live = f;
    while (live > 1 && key_value(keys[live - 1]) == -INFINITY) --live;
    const bool final_window = f == n || live < f;
    f = live;
    return final_window;
}

__device__ __forceinline__ int checkpoint_stride(int f) {
    const int chunks = (f + 31) / 32;
    return (chunks + 8191) / 8192;
}

__device__ __forceinline__ float header_float(const unsigned long long* ws, long long word) {
    return reinterpret_cast<const volatile float*>(ws + word)[0];
}

__device__ __forceinline__ double header_double(const unsigned long long* ws, long long word) {
    return reinterpret_cast<const volatile double*>(ws + word)[0];
}

// Shared frame of the prefix tails: the rule's cut, a miss or the draw.
__device__ void prefix_tail(const unsigned long long* keys, const float* w, unsigned long long* ws, int* token,
                            int* count, int f, int n, PrefixRule rule, float param, unsigned long long seed) {
    float* cps = VX_DYNAMIC_SMEM(float);
    const int v = checkpoint_stride(f);
    const PrefixCut cut = prefix_pass(w, f, rule, param, cps, v);
    if (!cut.boundary && f < n && rule != kKeepAll) {
        reinterpret_cast<float*>(ws + kWindowMassWord)[0] = cut.total;
        return;
    }
    const float r = __fmul_rn(cut.mass, seed_uniform(seed));
    const int j = prefix_draw(w, cut.kept, r, cps, cut.checkpoints, v);
    *token = static_cast<int>(key_index(keys[j]));
    if (count) *count = cut.kept;
}

__global__ void sample_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws,
                                     int f, int n, float p, unsigned long long seed, int* token, int* count) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const float target = __fmul_rn(header_float(ws, kTotalMassWord), p);
    prefix_tail(keys, w, ws, token, count, f, n, kStopAtTarget, target, seed);
}

}  // namespace

__global__ void sample_topk_serial_kernel(const unsigned long long* keys, const float* w, int* token, int k,
                                          unsigned long long seed) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    prefix_tail(keys, w, nullptr, token, nullptr, k, k, kKeepAll, 0.0f, seed);
}

__global__ void sample_minp_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws,
                                          int* token, int f, int n, float min_p, unsigned long long seed) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    prefix_tail(keys, w, ws, token, nullptr, f, n, kStopBelowWeight, min_p, seed);
}

__global__ void sample_topa_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws,
                                          int* token, int f, int n, float top_a, unsigned long long seed) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const float thr = __fdiv_rn(top_a, header_float(ws, kTotalMassWord));
    prefix_tail(keys, w, ws, token, nullptr, f, n, kStopBelowWeight, thr, seed);
}

__global__ void sample_nsigma_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws,
                                            int* token, int f, int n, float nsigma, unsigned long long seed) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    // Masked tokens are not part of the row's spread: the mean is over the live count.
    const double live = static_cast<double>(*static_cast<volatile unsigned int*>(live_count_slot(ws)));
    const double mean = header_double(ws, kSumDWord) / live;
    const double var = header_double(ws, kSumD2Word) / live - mean * mean;
    const double sd = sqrt(var > 0.0 ? var : 0.0);
    const float thr = expf(__fsub_rn(static_cast<float>(mean), __fmul_rn(static_cast<float>(sd), nsigma)));
    prefix_tail(keys, w, ws, token, nullptr, f, n, kStopBelowWeight, thr, seed);
}

__global__ void sample_eta_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws,
                                         int* token, int f, int n, float eta, unsigned long long seed) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const float z = header_float(ws, kTotalMassWord);
    const float h = __fsub_rn(logf(z), __fdiv_rn(header_float(ws, kSumEdWord), z));
    const float e = expf(-h);
    const float thr = __fmul_rn(z, __fmul_rn(e < 1.0f ? e : 1.0f, eta));
    prefix_tail(keys, w, ws, token, nullptr, f, n, kStopBelowWeight, thr, seed);
}

__global__ void sample_tfs_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws,
                                         int* token, int f, int n, float z, unsigned long long seed) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const bool whole = live_window(keys, f, n);
    auto second_diff = [&](int j) {
        return fabsf(__fsub_rn(__fsub_rn(__fadd_rn(w[j + 1], w[j + 1]), w[j]), w[j + 2]));
    };
    int m = f;
    if (f >= 3) {
        float dmax = 0.0f;
        for (int j = 0; j + 2 < f; ++j) {
            const float d = second_diff(j);
            if (d > dmax) dmax = d;  // a NaN never raises it
        }
        if (dmax > 0.0f) {
            const float thr = __fmul_rn(__fsub_rn(1.0f, z), dmax);
            for (int j = 0; j + 2 < f; ++j) {
                if (second_diff(j) < thr) {
                    m = j + 2;
                    break;
                }
            }
        }
    }
    float mass = 0.0f;
    for (int j = 0; j < m; ++j) mass += w[j];
    if (m == f && !whole) {
        reinterpret_cast<float*>(ws + kWindowMassWord)[0] = mass;
        return;
    }
    const float r = __fmul_rn(mass, seed_uniform(seed));
    float s = 0.0f;
    int chosen = m - 1;
    for (int j = 0; j < m; ++j) {
        s += w[j];
        if (s >= r) {
            chosen = j;
            break;
        }
    }
    *token = static_cast<int>(key_index(keys[chosen]));
}

__global__ void sample_typical_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws,
                                             int* token, int f, int n, float typical, unsigned long long seed) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const bool whole = live_window(keys, f, n);
    const float z = header_float(ws, kTotalMassWord);
    const float o = __fdiv_rn(header_float(ws, kSumEdWord), z);
    auto dev = [&](int j) { return fabsf(__fsub_rn(logf(w[j]), o)); };
    int best = 0;
    float best_dev = dev(0);
    for (int j = 1; j < f; ++j) {
        const float d = dev(j);
        if (d < best_dev) {
            best = j;
            best_dev = d;
        }
    }
    const float target = __fmul_rn(z, typical);
    float mass = w[best];
    int lo = best, hi = best;
    auto miss = [&] {
        reinterpret_cast<float*>(ws + kWindowMassWord)[0] = mass;
    };
    if (!whole && hi == f - 1) return miss();
    while (mass < target) {
        const bool has_left = lo > 0, has_right = hi < f - 1;
        if (!has_left && !has_right) break;
        const bool left = has_left && (!has_right || dev(lo - 1) <= dev(hi + 1));
        if (left) {
            mass += w[--lo];
        } else {
            mass += w[++hi];
            if (!whole && hi == f - 1) return miss();
        }
    }
    const float r = __fmul_rn(mass, seed_uniform(seed));
    float s = 0.0f;
    int chosen = -1, last_live = -1;
    for (int j = lo; j <= hi; ++j) {
        if (w[j] != 0.0f) last_live = j;
        s += w[j];
        if (s >= r) {
            chosen = j;
            break;
        }
    }
    // The run's mass was added in walk order and the draw adds in position order; when rounding
    // leaves r unreached, fall back to the last token with weight rather than a masked one.
    if (chosen < 0) chosen = last_live >= 0 ? last_live : hi;
    *token = static_cast<int>(key_index(keys[chosen]));
}

// ---- workspace ------------------------------------------------------------------------------

namespace {

struct SelectionWorkspace {
    unsigned long long* ptr = nullptr;
    int64_t words = 0;
    std::mutex mu;
};

SelectionWorkspace& selection_workspace() {
    static SelectionWorkspace ws;  // its memory lives until the process ends
    return ws;
}

}  // namespace

unsigned long long* acquire_selection_workspace(int64_t request_words) {
    SelectionWorkspace& ws = selection_workspace();
    std::lock_guard<std::mutex> lock(ws.mu);
    const int64_t need = request_words + kHeaderWords;
    if (ws.words >= need) return ws.ptr;
    const size_t bytes = static_cast<size_t>(need) * sizeof(unsigned long long);
    void* fresh = nullptr;
    if (cudaMalloc(&fresh, bytes) != cudaSuccess) throw_cuda_error("selection workspace alloc failed");
    // The fill runs on the legacy stream, which does not order work on non-blocking streams;
    // wait for it so no later user can see the buffer before it is zero.
    if (cudaMemset(fresh, 0, bytes) != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) {
        const cudaError_t err = cudaGetLastError();
        (void)cudaFree(fresh);
        throw std::runtime_error(std::string("selection workspace zeroing failed: ") +
                                 cudaGetErrorString(err));
    }
    if (ws.ptr != nullptr) (void)cudaFree(ws.ptr);
    ws.ptr = static_cast<unsigned long long*>(fresh);
    ws.words = need;
    return ws.ptr;
}

// ---- pipeline -------------------------------------------------------------------------------

namespace {

// Grid of the kernels that walk the whole row.
int whole_row_grid(int n) { return clamp_grid((static_cast<int64_t>(n) + 1023) / 1024); }

// The eight radix rounds and the finalize that isolate the k largest scaled values.
void enqueue_radix_rounds(const SelArgs* args, unsigned long long* ws, int n, int k, float scale,
                          PenCtx pen, cudaStream_t stream) {
    const int grid = whole_row_grid(n);
    for (int round = 7; round >= 0; --round) {
        VX_LAUNCH(select_round_kernel, dim3(grid), dim3(kThreads), 0, stream, args, ws, n, round,
                  static_cast<unsigned long long>(k), scale, pen);
    }
    VX_LAUNCH(select_finalize_kernel, dim3(grid), dim3(kThreads), 0, stream, args, ws, n, scale, pen);
}

}  // namespace

unsigned long long* sort_selected_keys(unsigned long long* ws, int k, int f, cudaStream_t stream) {
    unsigned long long* keys_a = ws + kKeysAWord;
    unsigned long long* keys_b = ws + keys_b_word(f);
    const int chunks = static_cast<int>((static_cast<int64_t>(f) + kMaxCandidates - 1) / kMaxCandidates);
    VX_LAUNCH(chunk_sort_kernel, dim3(chunks), dim3(kThreads), 0, stream, keys_a, k, f);
    check_cuda_error("selection chunk sort launch");
    unsigned long long* src = keys_a;
    unsigned long long* dst = keys_b;
    for (int64_t width = kMaxCandidates; width < f; width *= 2) {
        const int grid = clamp_grid(f / kThreads);
        VX_LAUNCH(merge_level_kernel, dim3(grid), dim3(kThreads), 0, stream, src, dst, f,
                  static_cast<int>(width));
        check_cuda_error("selection merge launch");
        std::swap(src, dst);
    }
    return src;
}

void enqueue_selection(SelArgs* args, unsigned long long* ws, int n, int k, int f, bool topp,
                       cudaStream_t stream, const SelArgs* host_args, PenCtx pen) {
    if (host_args != nullptr) {
        VX_LAUNCH(set_args_kernel, dim3(1), dim3(32), 0, stream, args, host_args->x,
                  host_args->out_vals, host_args->out_idx, host_args->out_count, host_args->p);
    }
    (void)cudaMemsetAsync(ws, 0, kHeaderWords * sizeof(unsigned long long), stream);
    const int d = whole_row_grid(n);
    enqueue_radix_rounds(args, ws, n, k, 1.0f, pen, stream);
    check_cuda_error("selection round launch");
    if (k <= kMaxCandidates) {
        VX_LAUNCH(emit_finish_kernel, dim3(d), dim3(kThreads), 0, stream, args, ws, n, k, 1.0f, 0ull,
                  0, pen);
        check_cuda_error("selection emit+finish launch");
        return;
    }
    VX_LAUNCH(emit_kernel, dim3(d), dim3(kThreads), 0, stream, args, ws, n, k, 1.0f, pen);
    unsigned long long* sorted = sort_selected_keys(ws, k, f, stream);
    VX_LAUNCH(decode_kernel, dim3(clamp_grid((static_cast<int64_t>(k) + 1023) / 1024)), dim3(kThreads),
              0, stream, args, sorted, k);
    check_cuda_error("selection decode launch");
    if (topp) {
        const int h = clamp_grid((static_cast<int64_t>(k) + kThreads - 1) / kThreads);
        const int m = static_cast<int>((static_cast<int64_t>(k) + h - 1) / h);
        float* partials = reinterpret_cast<float*>(ws + topp_partials_word(f));
        VX_LAUNCH(topp_partial_kernel, dim3(h), dim3(kThreads), 0, stream, sorted, partials, k, m);
        VX_LAUNCH(topp_crossing_kernel, dim3(1), dim3(kThreads), 0, stream, args, sorted, partials, k,
                  m, h);
        check_cuda_error("selection nucleus count launch");
    }
}

// ---- argument ring --------------------------------------------------------------------------

namespace {

constexpr int kRingSlots = 32;

struct SelArgsRing {
    SelArgs* slots = nullptr;
    cudaEvent_t events[kRingSlots] = {};
    int created_events = 0;
    int cursor = 0;
    std::mutex mu;

    ~SelArgsRing() { release_sel_args_ring(); }

    void release_sel_args_ring() {
        if (slots != nullptr) (void)cudaFreeHost(slots);
        slots = nullptr;
        for (int i = 0; i < created_events; ++i) (void)cudaEventDestroy(events[i]);
        created_events = 0;
    }

    // A failed initialization leaves the ring as it was, to be tried again by the next upload.
    void ensure_ready() {
        if (slots == nullptr) {
            void* p = nullptr;
            if (cudaHostAlloc(&p, kRingSlots * sizeof(SelArgs), cudaHostAllocDefault) != cudaSuccess) {
                throw_cuda_error("pinned arg ring alloc failed");
            }
            slots = static_cast<SelArgs*>(p);
        }
        while (created_events < kRingSlots) {
            if (cudaEventCreate(&events[created_events]) != cudaSuccess) {
                (void)cudaGetLastError();
                throw std::runtime_error("arg ring event create failed");
            }
            ++created_events;
        }
    }
};

SelArgsRing& sel_args_ring() {
    static SelArgsRing ring;
    return ring;
}

}  // namespace

void upload_sel_args(cudaStream_t stream, SelArgs* device_slot, const float* x, float* out_vals,
                     long long* out_idx, int* out_count, float p) {
    SelArgsRing& ring = sel_args_ring();
    std::lock_guard<std::mutex> lock(ring.mu);
    ring.ensure_ready();
    const int slot = ring.cursor;
    ring.cursor = (ring.cursor + 1) % kRingSlots;
    const cudaError_t q = cudaEventQuery(ring.events[slot]);
    if (q == cudaErrorNotReady) {
        (void)cudaEventSynchronize(ring.events[slot]);  // the copy of 32 uploads ago is still queued
    } else if (q != cudaSuccess) {
        (void)cudaGetLastError();
    }
    ring.slots[slot] = SelArgs{x, out_vals, out_idx, out_count, p};
    if (cudaMemcpyAsync(device_slot, &ring.slots[slot], sizeof(SelArgs), cudaMemcpyHostToDevice,
                        stream) != cudaSuccess ||
        cudaEventRecord(ring.events[slot], stream) != cudaSuccess) {
        throw_cuda_error("selection args upload failed");
    }
}

// ---- selection graph cache ------------------------------------------------------------------

namespace {

using SelGraphKey = std::tuple<int, int, int, uint64_t>;
constexpr size_t kMaxGraphs = 64;

struct SelectionGraphCache {
    std::map<SelGraphKey, cudaGraphExec_t> graphs;
    cudaStream_t capture_stream = nullptr;
    std::mutex mu;
};

SelectionGraphCache& selection_graph_cache() {
    static SelectionGraphCache cache;  // only the map is released at exit
    return cache;
}

template <class Body>
cudaGraphExec_t get_selection_graph(const SelGraphKey& key, const Body& body) {
    SelectionGraphCache& cache = selection_graph_cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.graphs.find(key);
    if (it != cache.graphs.end()) return it->second;
    if (cache.graphs.size() >= kMaxGraphs) {
        for (auto& entry : cache.graphs) (void)cudaGraphExecDestroy(entry.second);
        cache.graphs.clear();
    }
    if (cache.capture_stream == nullptr &&
        cudaStreamCreate(&cache.capture_stream) != cudaSuccess) {
        cache.capture_stream = nullptr;
        throw_cuda_error("capture stream create failed");
    }
    cudaStream_t s = cache.capture_stream;
    if (cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
        throw_cuda_error("graph capture begin failed");
    }
    try {
        body(s);
    } catch (...) {
        // End the capture so the next miss can capture again; the partial graph is dropped.
        cudaGraph_t partial = nullptr;
        (void)cudaStreamEndCapture(s, &partial);
        if (partial != nullptr) (void)cudaGraphDestroy(partial);
        (void)cudaGetLastError();
        throw;
    }
    cudaGraph_t graph = nullptr;
    if (cudaStreamEndCapture(s, &graph) != cudaSuccess || graph == nullptr) {
        throw_cuda_error("graph capture end failed");
    }
    cudaGraphExec_t exec = nullptr;
    if (cudaGraphInstantiate(&exec, graph, 0) != cudaSuccess || exec == nullptr) {
        const cudaError_t err = cudaGetLastError();
        (void)cudaGraphDestroy(graph);
        throw std::runtime_error(std::string("graph instantiate failed: ") + cudaGetErrorString(err));
    }
    (void)cudaGraphDestroy(graph);
    cache.graphs.emplace(key, exec);
    return exec;
}

}  // namespace

void select_graph_launch(const float* x, float* out_vals, long long* out_idx, int* out_count, int n,
                         int k, float p, cudaStream_t stream) {
    const int64_t f = k >= 2 ? pow2_at_least(k) : 1;
    unsigned long long* ws = acquire_selection_workspace(single_row_request(f));
    SelArgs* args = reinterpret_cast<SelArgs*>(ws + sel_args_word(f));
    const bool topp = p > 0.0f;
    if (stream_is_capturing(stream)) {
        // Recorded into the caller's graph, arguments included; the cache is not involved.
        const SelArgs host{x, out_vals, out_idx, out_count, p};
        enqueue_selection(args, ws, n, k, static_cast<int>(f), topp, stream, &host, inactive_penalty());
        return;
    }
    upload_sel_args(stream, args, x, out_vals, out_idx, out_count, p);
    const SelGraphKey key{n, k, topp ? 1 : 0, reinterpret_cast<uint64_t>(ws)};
    auto selection_capture_body = [&](cudaStream_t s) {
        enqueue_selection(args, ws, n, k, static_cast<int>(f), topp, s, nullptr, inactive_penalty());
    };
    cudaGraphExec_t graph = get_selection_graph(key, selection_capture_body);
    if (cudaGraphLaunch(graph, stream) != cudaSuccess) throw_cuda_error("selection graph launch failed");
}

// ---- host entries ---------------------------------------------------------------------------

void launch_argmax(const float* x, int n, int* out, cudaStream_t stream) {
    if (n <= 0) return;
    unsigned long long* ws = acquire_selection_workspace(0);
    const unsigned blocks = static_cast<unsigned>((static_cast<int64_t>(n) + kThreads - 1) / kThreads);
    VX_LAUNCH(argmax_kernel, dim3(blocks), dim3(kThreads), 0, stream, x, ws + kArgmaxKeyWord,
              reinterpret_cast<unsigned int*>(ws + kArgmaxTicketWord), n, out);
    check_cuda_error("argmax kernel launch");
}

void launch_argmax_batched(const float* x, int rows, int n, long long* out, cudaStream_t stream) {
    if (rows <= 0 || n <= 0) return;
    const int64_t per_row = std::min<int64_t>((static_cast<int64_t>(n) + kThreads - 1) / kThreads, kMaxGrid);
    const int64_t grid = static_cast<int64_t>(rows) * per_row;
    if (grid > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("argmax_batched: rows * blocks per row exceeds the grid limit");
    }
    unsigned long long* ws = acquire_selection_workspace(2 * static_cast<int64_t>(rows));
    unsigned long long* keys = ws + kHeaderWords;
    (void)cudaMemsetAsync(keys, 0, static_cast<size_t>(rows) * 16, stream);
    VX_LAUNCH(argmax_b_kernel, dim3(static_cast<unsigned>(grid)), dim3(kThreads), 0, stream, x, keys,
              reinterpret_cast<unsigned int*>(keys + rows), n, static_cast<int>(per_row), out);
    check_cuda_error("batch argmax launch");
}

void launch_topk(const float* x, float* vals, long long* idxs, int n, int k, cudaStream_t stream) {
    if (k > 0 && n > 0) select_graph_launch(x, vals, idxs, nullptr, n, k, 0.0f, stream);
}

void launch_topp_select(const float* x, float* vals, long long* idxs, int n, float p, int* count,
                        cudaStream_t stream) {
    if (n > 0) {
        select_graph_launch(x, vals, idxs, count, n, n, p, stream);
        return;
    }
    if (count != nullptr) {
        static const int kZero = 0;
        if (cudaMemcpyAsync(count, &kZero, sizeof kZero, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
            throw_cuda_error("topp zero-count upload failed");
        }
    }
}

// ---- single-row sampling drivers ------------------------------------------------------------

namespace {

enum class Method { TopP, MinP, TopA, NSigma, Tfs, Eta, Typical };

struct MethodTexts {
    const char* param_range;    // argument check
    const char* mass_label;     // launch check after the statistics
    const char* selection_label;
    const char* tail_label;
    const char* kernel_failed;
    const char* readback;
    const char* not_covered;
    const char* mass_failed;    // threshold growth: synchronize before reading the statistics
    const char* stats_readback;
    const char* window_readback;
};

const MethodTexts& texts(Method m) {
    static const MethodTexts kTexts[] = {
        {"p must be in (0, 1]", "sample round launch", nullptr, "sample tail launch", "sample kernel failed: ",
         "sample result readback failed", "sample nucleus not covered", nullptr, nullptr, nullptr},
        {"min_p must be in (0, 1]", "minp mass launch", "minp selection launch", "minp tail launch",
         "min-p kernel failed: ", "min-p readback failed", "min-p nucleus not covered", "min-p mass failed: ",
         "min-p total readback failed", "min-p mass readback failed"},
        {"top_a must be in (0, 1]", "top-a mass launch", "top-a selection launch", "top-a tail launch",
         "top-a kernel failed: ", "top-a readback failed", "top-a nucleus not covered", "top-a mass failed: ",
         "top-a total readback failed", "top-a mass readback failed"},
        {"nsigma must be > 0", "nsigma mass launch", "nsigma selection launch", "nsigma tail launch",
         "nsigma kernel failed: ", "nsigma readback failed", "nsigma nucleus not covered", "nsigma mass failed: ",
         "nsigma mass readback failed", "nsigma mass readback failed"},
        {"z must be in (0, 1]", "tfs mass launch", "tfs selection launch", "tfs tail launch", "tfs kernel failed: ",
         "tfs readback failed", "tfs nucleus not covered", nullptr, nullptr, nullptr},
        {"eta must be in (0, 1]", "eta mass launch", "eta selection launch", "eta tail launch", "eta kernel failed: ",
         "eta readback failed", "eta nucleus not covered", "eta mass failed: ", "eta mass readback failed",
         "eta mass readback failed"},
        {"typical must be in (0, 1]", "typical mass launch", "typical selection launch", "typical tail launch",
         "typical kernel failed: ", "typical readback failed", "typical nucleus not covered", nullptr, nullptr,
         nullptr},
    };
    return kTexts[static_cast<int>(m)];
}

// The parameter tests, for the double a body receives and the float an entry receives.
template <class T>
bool in_unit_interval(T v) {
    return v > T(0) && v <= T(1);
}

template <class T>
bool param_in_range(Method m, T v) {
    return m == Method::NSigma ? v > T(0) : in_unit_interval(v);
}

void check_sample_args(int n, Method m, float param, float t) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (!param_in_range(m, param)) throw std::invalid_argument(texts(m).param_range);
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

// Dynamic shared memory of a prefix tail: one float per checkpoint.
size_t checkpoint_bytes(int f) {
    const int64_t chunks = (static_cast<int64_t>(f) + 31) / 32;
    const int64_t v = (chunks + 8191) / 8192;
    return static_cast<size_t>(4 * ((chunks + v - 1) / v));
}

// Next window after a miss: n when the need reaches it, else a power of two, at most n.
int window_for_need(int64_t need, int n) {
    if (need >= n) return n;
    return static_cast<int>(std::min<int64_t>(pow2_at_least(need), n));
}

// ceil(x) + 1 as a need, or nothing when the ceiling is not a usable 64-bit count.
int64_t need_from(double x, int f) {
    const int64_t grow = 8 * static_cast<int64_t>(f);
    const double c = std::ceil(x);
    if (!std::isfinite(c) || c >= 9.2233720368547758e18) return grow;
    return std::max<int64_t>(grow, static_cast<int64_t>(c) + 1);
}

void read_word(void* dst, const unsigned long long* src, size_t bytes, const char* what) {
    if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(what);
    }
}

float low_float(unsigned long long word) {
    return bits_float(static_cast<uint32_t>(word));
}

double as_double(unsigned long long word) {
    double d;
    std::memcpy(&d, &word, sizeof d);
    return d;
}

void synchronize_or_throw(const char* what) {
    const cudaError_t err = cudaDeviceSynchronize();
    if (err != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(std::string(what) + cudaGetErrorString(err));
    }
}

// The statistics the threshold rules need for growing the window, read once per call.
struct RowStats {
    bool read = false;
    double z = 0, sum_ed = 0, sum_d = 0, sum_d2 = 0, live = 0;
};

}  // namespace

int next_topp_window(int f, int n, float p, const unsigned long long* ws) {
    unsigned long long words[2];
    read_word(words, ws + kTotalMassWord, sizeof words, "sample mass readback failed");
    const double z = low_float(words[0]);
    const double m = low_float(words[1]);
    double e = static_cast<double>(p) * z;
    if (m > 0 && m < e) e = ((static_cast<double>(f) * p) * z) / m;
    return window_for_need(need_from(e, f), n);
}

namespace {

// The workspace of a pass, cleared on the stream, with the token preset to -1 and the argument
// record uploaded.
struct Pass {
    unsigned long long* ws;
    SelArgs* args;
    int* token;
};

Pass begin_pass(int64_t g, const float* x, float p, bool check_preset, cudaStream_t stream) {
    unsigned long long* ws = acquire_selection_workspace(single_row_request(g));
    (void)cudaMemsetAsync(ws, 0, kHeaderWords * sizeof(unsigned long long), stream);
    static const int kNoToken = -1;
    int* token = reinterpret_cast<int*>(ws + kTokenWord);
    if (cudaMemcpyAsync(token, &kNoToken, sizeof kNoToken, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
        (void)cudaGetLastError();
        if (check_preset) throw std::runtime_error("token preset upload failed");
    }
    SelArgs* args = reinterpret_cast<SelArgs*>(ws + sel_args_word(g));
    upload_sel_args(stream, args, x, nullptr, nullptr, nullptr, p);
    return Pass{ws, args, token};
}

// The window's keys in descending order and their weights, in the other key buffer.
struct Window {
    unsigned long long* keys;
    float* w;
};

Window enqueue_window(const SelArgs* args, unsigned long long* ws, int n, int f, int64_t g, float scale,
                      const char* selection_label, cudaStream_t stream) {
    VX_LAUNCH(emit_kernel, dim3(whole_row_grid(n)), dim3(kThreads), 0, stream, args, ws, n, f, scale,
              inactive_penalty());
    if (selection_label != nullptr) check_cuda_error(selection_label);
    unsigned long long* keys = sort_selected_keys(ws, f, static_cast<int>(g), stream);
    unsigned long long* other = keys == ws + kKeysAWord ? ws + keys_b_word(g) : ws + kKeysAWord;
    float* w = reinterpret_cast<float*>(other);
    VX_LAUNCH(exp_window_kernel, dim3(clamp_grid((static_cast<int64_t>(f) + 1023) / 1024)), dim3(kThreads), 0,
              stream, keys, w, f);
    return Window{keys, w};
}

// Waits for the pass and reads its token back (-1 on a miss).
int finish_pass(const int* token, const char* kernel_failed, const char* readback) {
    synchronize_or_throw(kernel_failed);
    int result = -1;
    read_word(&result, reinterpret_cast<const unsigned long long*>(token), sizeof result, readback);
    return result;
}

// One pass over a window of f candidates; returns the token or -1 on a miss.
int sample_pass(Method method, const float* x, int n, int f, float param, float scale, unsigned long long seed,
                cudaStream_t stream, unsigned long long** ws_out) {
    const MethodTexts& tx = texts(method);
    const int64_t g = pow2_at_least(f);
    const Pass pass = begin_pass(g, x, method == Method::TopP ? param : 0.0f, true, stream);
    unsigned long long* ws = pass.ws;
    int* token = pass.token;
    SelArgs* args = pass.args;
    *ws_out = ws;
    const int grid = whole_row_grid(n);
    const PenCtx pen = inactive_penalty();
    if (f != n) enqueue_radix_rounds(args, ws, n, f, scale, pen, stream);
    switch (method) {
        case Method::MinP:
            break;  // its statistics are needed only to grow the window
        case Method::NSigma:
        case Method::Eta:
        case Method::Typical:
            VX_LAUNCH(expmax_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
            VX_LAUNCH(mass_stats_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
            check_cuda_error(tx.mass_label);
            break;
        default:
            VX_LAUNCH(expmax_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
            VX_LAUNCH(exptotal_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
            check_cuda_error(tx.mass_label);
            break;
    }
    if (method == Method::TopP && f < n && f <= kMaxCandidates) {
        // Emit, sort and the top-p draw in one kernel.
        VX_LAUNCH(emit_finish_kernel, dim3(grid), dim3(kThreads), 0, stream, args, ws, n, f, scale, seed, 1, pen);
        check_cuda_error("sample emit+finish launch");
    } else {
        const Window win = enqueue_window(args, ws, n, f, g, scale, method == Method::TopP ? nullptr : tx.selection_label,
                                          stream);
        unsigned long long* keys = win.keys;
        float* w = win.w;
        const size_t smem = checkpoint_bytes(f);
        switch (method) {
            case Method::TopP:
                VX_LAUNCH(sample_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, f, n, param, seed, token,
                          static_cast<int*>(nullptr));
                break;
            case Method::MinP:
                VX_LAUNCH(sample_minp_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n, param,
                          seed);
                break;
            case Method::TopA:
                VX_LAUNCH(sample_topa_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n, param,
                          seed);
                break;
            case Method::NSigma:
                VX_LAUNCH(sample_nsigma_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n,
                          param, seed);
                break;
            case Method::Tfs:
                VX_LAUNCH(sample_tfs_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n, param,
                          seed);
                break;
            case Method::Eta:
                VX_LAUNCH(sample_eta_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n, param,
                          seed);
                break;
            case Method::Typical:
                VX_LAUNCH(sample_typical_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n,
                          param, seed);
                break;
        }
        check_cuda_error(tx.tail_label);
    }
    return finish_pass(token, tx.kernel_failed, tx.readback);
}

// Threshold growth of min-p, top-a, n-sigma and eta after a miss.
int next_threshold_window(Method method, const float* x, int n, int f, float param, float scale,
                          const unsigned long long* ws, cudaStream_t stream, RowStats& st) {
    const MethodTexts& tx = texts(method);
    if (!st.read) {
        if (method == Method::MinP) {
            const int grid = whole_row_grid(n);
            unsigned long long* wsm = const_cast<unsigned long long*>(ws);
            VX_LAUNCH(expmax_kernel, dim3(grid), dim3(kThreads), 0, stream, x, wsm, n, scale, inactive_penalty());
            VX_LAUNCH(exptotal_kernel, dim3(grid), dim3(kThreads), 0, stream, x, wsm, n, scale, inactive_penalty());
            check_cuda_error(tx.mass_label);
        }
        synchronize_or_throw(tx.mass_failed);
        unsigned long long word = 0;
        read_word(&word, ws + kTotalMassWord, 8, tx.stats_readback);
        st.z = low_float(word);
        if (method == Method::NSigma) {
            read_word(&word, ws + kSumDWord, 8, tx.stats_readback);
            st.sum_d = as_double(word);
            read_word(&word, ws + kSumD2Word, 8, tx.stats_readback);
            st.sum_d2 = as_double(word);
            read_word(&word, ws + kSumEdWord, 8, tx.stats_readback);
            st.live = static_cast<double>(static_cast<uint32_t>(word >> 32));
        } else if (method == Method::Eta) {
            read_word(&word, ws + kSumEdWord, 8, tx.stats_readback);
            st.sum_ed = low_float(word);
        }
        st.read = true;
    }
    unsigned long long word = 0;
    read_word(&word, ws + kWindowMassWord, 8, tx.window_readback);
    const double mass = low_float(word);
    double thr = param;
    switch (method) {
        case Method::TopA:
            thr = param / st.z;
            break;
        case Method::NSigma: {
            const double mean = st.sum_d / st.live;
            const double sd = std::sqrt(std::max(st.sum_d2 / st.live - mean * mean, 0.0));
            thr = std::exp(mean - sd * param);
            break;
        }
        case Method::Eta:
            thr = (std::min(1.0, std::exp(-(std::log(st.z) - st.sum_ed / st.z))) * param) * st.z;
            break;
        default:
            break;
    }
    int64_t need = 8 * static_cast<int64_t>(f);
    if (st.z > 0 && st.z - mass > 0) need = need_from((st.z - mass) / thr + f, f);
    return window_for_need(need, n);
}

int64_t run_sampler(Method method, const float* x, int n, float param, float t, unsigned long long seed,
                    cudaStream_t stream) {
    check_sample_args(n, method, param, t);
    const float scale = 1.0f / t;
    int f = std::min(n, static_cast<int>(kMaxCandidates));
    RowStats stats;
    for (;;) {
        unsigned long long* ws = nullptr;
        const int token = sample_pass(method, x, n, f, param, scale, seed, stream, &ws);
        if (token >= 0) return token;
        if (f == n) throw std::runtime_error(texts(method).not_covered);
        switch (method) {
            case Method::TopP:
                f = next_topp_window(f, n, param, ws);
                break;
            case Method::Tfs:
            case Method::Typical:
                f = static_cast<int>(std::min<int64_t>(8 * static_cast<int64_t>(f), n));
                break;
            default:
                f = next_threshold_window(method, x, n, f, param, scale, ws, stream, stats);
                break;
        }
    }
}

}  // namespace

int64_t launch_sample_topp(const float* x, int n, float p, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::TopP, x, n, p, t, seed, s);
}
int64_t launch_sample_minp(const float* x, int n, float min_p, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::MinP, x, n, min_p, t, seed, s);
}
int64_t launch_sample_topa(const float* x, int n, float top_a, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::TopA, x, n, top_a, t, seed, s);
}
int64_t launch_sample_nsigma(const float* x, int n, float nsigma, float t, unsigned long long seed,
                             cudaStream_t s) {
    return run_sampler(Method::NSigma, x, n, nsigma, t, seed, s);
}
int64_t launch_sample_tfs(const float* x, int n, float z, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::Tfs, x, n, z, t, seed, s);
}
int64_t launch_sample_eta(const float* x, int n, float eta, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::Eta, x, n, eta, t, seed, s);
}
int64_t launch_sample_typical(const float* x, int n, float typical, float t, unsigned long long seed,
                              cudaStream_t s) {
    return run_sampler(Method::Typical, x, n, typical, t, seed, s);
}

int64_t launch_sample_topk(const float* x, int n, int k, float t, unsigned long long seed, cudaStream_t stream) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (k <= 0) throw std::invalid_argument("k must be >= 1");
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
    k = std::min(k, n);
    const int64_t g = pow2_at_least(k);
    // The tail always writes a token, so a failed preset is not checked; a missing token is
    // reported below.
    const Pass pass = begin_pass(g, x, 0.0f, false, stream);
    const float scale = 1.0f / t;
    enqueue_radix_rounds(pass.args, pass.ws, n, k, scale, inactive_penalty(), stream);
    check_cuda_error("sample topk round launch");
    const Window win = enqueue_window(pass.args, pass.ws, n, k, g, scale, nullptr, stream);
    VX_LAUNCH(sample_topk_serial_kernel, dim3(1), dim3(32), checkpoint_bytes(k), stream, win.keys, win.w,
              pass.token, k, seed);
    check_cuda_error("sample topk tail launch");
    const int result = finish_pass(pass.token, "sample topk kernel failed: ", "sample topk readback failed");
    if (result < 0) throw std::runtime_error("sample topk produced no token");
    return result;
}

// ---- CPU references -------------------------------------------------------------------------

struct TopkResult {
    std::vector<float> vals;
    std::vector<int64_t> idxs;
};

int64_t argmax_ref(const std::vector<float>& values) {
    if (values.empty()) throw std::invalid_argument("argmax of empty vector");
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] > values[best]) best = i;
    return static_cast<int64_t>(best);
}

std::vector<int64_t> argmax_batched_ref(const std::vector<float>& values, int rows, int n) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("argmax of empty vector");
    if (values.size() < static_cast<size_t>(rows) * static_cast<size_t>(n)) {
        throw std::invalid_argument("x size must be at least rows * n");
    }
    std::vector<int64_t> out(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const float* row = values.data() + static_cast<size_t>(r) * n;
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (row[i] > row[best]) best = i;
        out[r] = best;
    }
    return out;
}

// Position j takes the lowest index not yet taken unless a later one is strictly greater.
TopkResult topk_ref(const std::vector<float>& values, int64_t k) {
    if (k < 0) throw std::invalid_argument("k must be >= 0");
    if (k > static_cast<int64_t>(values.size())) throw std::invalid_argument("k must not exceed x.size()");
    TopkResult r;
    r.vals.reserve(static_cast<size_t>(k));
    r.idxs.reserve(static_cast<size_t>(k));
    std::vector<char> taken(values.size(), 0);
    size_t first_free = 0;
    for (int64_t j = 0; j < k; ++j) {
        while (taken[first_free]) ++first_free;
        size_t best = first_free;
        for (size_t i = first_free + 1; i < values.size(); ++i)
            if (!taken[i] && values[i] > values[best]) best = i;
        taken[best] = 1;
        r.vals.push_back(values[best]);
        r.idxs.push_back(static_cast<int64_t>(best));
    }
    return r;
}

TopkResult topp_ref(const std::vector<float>& values, float p) {
    if (!(p > 0.0f && p <= 1.0f)) throw std::invalid_argument("p must be in (0, 1]");
    TopkResult r = topk_ref(values, static_cast<int64_t>(values.size()));
    float sum = 0.0f;
    size_t keep = r.vals.size();
    for (size_t i = 0; i < r.vals.size(); ++i) {
        sum += r.vals[i];
        if (sum >= p) {
            keep = i + 1;
            break;
        }
    }
    r.vals.resize(keep);
    r.idxs.resize(keep);
    return r;
}

// ---- Python bodies --------------------------------------------------------------------------

namespace {

// The staged forms hold element counts in 32 bits for their host entries.
int staged_count(const F32Array& x, const char* what) {
    if (x.size() > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(std::string(what) + " input is too large");
    }
    return static_cast<int>(x.size());
}

void check_p(double p) {
    const float pf = static_cast<float>(p);
    if (!in_unit_interval(p) || !in_unit_interval(pf)) throw std::invalid_argument("p must be in (0, 1]");
}

int64_t argmax_cpu_py(const F32Array& x) {
    if (x.ndim() != 1) throw std::invalid_argument("argmax expects 1-D input");
    return argmax_ref(to_vector_f32(x));
}

int64_t argmax_py(const F32Array& x) {
    if (x.ndim() != 1) throw std::invalid_argument("argmax expects 1-D input");
    if (x.size() == 0) throw std::invalid_argument("argmax of empty input");
    const int n = staged_count(x, "argmax");
    DeviceBuffer d_x(static_cast<uint64_t>(n) * sizeof(float));
    DeviceBuffer d_out(sizeof(int));
    copy_to_device(d_x, x.data(), static_cast<size_t>(n) * sizeof(float));
    launch_argmax(d_x.as<float>(), n, d_out.as<int>(), nullptr);
    int result = 0;
    copy_to_host(&result, d_out, sizeof result);
    check_sync("argmax kernel");
    return result;
}

void argmax_launch_py(const DeviceAddress& x, const DeviceAddress& out, int n, uint64_t stream) {
    const uint64_t xp = to_device_ptr(x);
    const uint64_t op = to_device_ptr(out);
    launch_argmax(device_ptr<const float>(xp), n, device_ptr<int>(op), as_stream(stream));
}

void check_argmax_batched(const F32Array& x, int rows, int n) {
    if (x.ndim() != 2) throw std::invalid_argument("argmax_batched expects 2-D input");
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("argmax of empty input");
    if (x.shape(0) != rows || x.shape(1) != n) throw std::invalid_argument("x shape must be [rows, n]");
}

py::array_t<int64_t> argmax_batched_cpu_py(const F32Array& x, int rows, int n) {
    check_argmax_batched(x, rows, n);
    return to_numpy_i64(argmax_batched_ref(to_vector_f32(x), rows, n));
}

py::array_t<int64_t> argmax_batched_py(const F32Array& x, int rows, int n) {
    check_argmax_batched(x, rows, n);
    py::array_t<int64_t> out(std::vector<py::ssize_t>{rows});
    if (rows == 0) return out;
    const uint64_t x_bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(n) * sizeof(float);
    const uint64_t out_bytes = static_cast<uint64_t>(rows) * sizeof(int64_t);
    DeviceBuffer d_x(x_bytes);
    DeviceBuffer d_out(out_bytes);
    copy_to_device(d_x, x.data(), x_bytes);
    launch_argmax_batched(d_x.as<float>(), rows, n, d_out.as<long long>(), nullptr);
    copy_to_host(out.mutable_data(), d_out, out_bytes);
    check_sync("argmax batched kernel");
    return out;
}

void argmax_batched_launch_py(const DeviceAddress& x, int rows, int n, const DeviceAddress& out,
                              uint64_t stream) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("argmax of empty input");
    const uint64_t xp = to_device_ptr(x);
    const uint64_t op = to_device_ptr(out);
    launch_argmax_batched(device_ptr<const float>(xp), rows, n, device_ptr<long long>(op), as_stream(stream));
}

py::tuple topk_result(const TopkResult& r) {
    return py::make_tuple(to_numpy_f32(r.vals, {static_cast<int64_t>(r.vals.size())}), to_numpy_i64(r.idxs));
}

void check_topk(const F32Array& x, int k) {
    if (x.ndim() != 1) throw std::invalid_argument("topk expects 1-D input");
    if (k < 0 || static_cast<py::ssize_t>(k) > x.size()) throw std::invalid_argument("k must be in [0, n]");
}

py::tuple topk_cpu_py(const F32Array& x, int k) {
    check_topk(x, k);
    return topk_result(topk_ref(to_vector_f32(x), k));
}

py::tuple topk_py(const F32Array& x, int k) {
    check_topk(x, k);
    py::array_t<float> vals(std::vector<py::ssize_t>{k});
    py::array_t<int64_t> idxs(std::vector<py::ssize_t>{k});
    if (k == 0) return py::make_tuple(vals, idxs);
    const int n = staged_count(x, "topk");
    DeviceBuffer d_x(static_cast<uint64_t>(n) * sizeof(float));
    DeviceBuffer d_vals(static_cast<uint64_t>(k) * sizeof(float));
    DeviceBuffer d_idxs(static_cast<uint64_t>(k) * sizeof(int64_t));
    copy_to_device(d_x, x.data(), static_cast<size_t>(n) * sizeof(float));
    launch_topk(d_x.as<float>(), d_vals.as<float>(), d_idxs.as<long long>(), n, k, nullptr);
    copy_to_host(vals.mutable_data(), d_vals, static_cast<size_t>(k) * sizeof(float));
    copy_to_host(idxs.mutable_data(), d_idxs, static_cast<size_t>(k) * sizeof(int64_t));
    check_sync("topk kernel");
    return py::make_tuple(vals, idxs);
}

void topk_launch_py(const DeviceAddress& x, const DeviceAddress& vals, const DeviceAddress& idxs, int n,
                    int k, uint64_t stream) {
    if (n <= 0) throw std::invalid_argument("topk of empty input");
    if (k <= 0 || k > n) throw std::invalid_argument("k must be within [1, n]");
    const uint64_t ip = to_device_ptr(idxs);
    const uint64_t vp = to_device_ptr(vals);
    const uint64_t xp = to_device_ptr(x);
    launch_topk(device_ptr<const float>(xp), device_ptr<float>(vp), device_ptr<long long>(ip), n, k,
                as_stream(stream));
}

py::tuple topp_cpu_py(const F32Array& probs, double p) {
    if (!in_unit_interval(p)) throw std::invalid_argument("p must be in (0, 1]");
    if (probs.ndim() != 1) throw std::invalid_argument("topp expects 1-D input");
    return topk_result(topp_ref(to_vector_f32(probs), static_cast<float>(p)));
}

py::tuple topp_py(const F32Array& probs, double p) {
    check_p(p);
    if (probs.ndim() != 1) throw std::invalid_argument("topp expects 1-D input");
    if (probs.size() == 0) {
        return py::make_tuple(py::array_t<float>(std::vector<py::ssize_t>{0}),
                              py::array_t<int64_t>(std::vector<py::ssize_t>{0}));
    }
    const int n = staged_count(probs, "topp");
    const size_t fbytes = static_cast<size_t>(n) * sizeof(float);
    const size_t ibytes = static_cast<size_t>(n) * sizeof(int64_t);
    DeviceBuffer d_x(fbytes);
    DeviceBuffer d_vals(fbytes);
    DeviceBuffer d_idxs(ibytes);
    DeviceBuffer d_count(sizeof(int));
    copy_to_device(d_x, probs.data(), fbytes);
    launch_topp_select(d_x.as<float>(), d_vals.as<float>(), d_idxs.as<long long>(), n, static_cast<float>(p),
                       d_count.as<int>(), nullptr);
    int count = 0;
    copy_to_host(&count, d_count, sizeof count);
    check_sync("topp kernels");
    py::array_t<float> vals(std::vector<py::ssize_t>{count});
    py::array_t<int64_t> idxs(std::vector<py::ssize_t>{count});
    if (count > 0) {
        copy_to_host(vals.mutable_data(), d_vals, static_cast<size_t>(count) * sizeof(float));
        copy_to_host(idxs.mutable_data(), d_idxs, static_cast<size_t>(count) * sizeof(int64_t));
    }
    return py::make_tuple(vals, idxs);
}

void topp_select_launch_py(const DeviceAddress& x, const DeviceAddress& vals, const DeviceAddress& idxs,
                           int n, double p, const DeviceAddress& count, uint64_t stream) {
    if (n <= 0) throw std::invalid_argument("topp of empty input");
    check_p(p);
    const uint64_t cp = to_device_ptr(count);
    const uint64_t ip = to_device_ptr(idxs);
    const uint64_t vp = to_device_ptr(vals);
    const uint64_t xp = to_device_ptr(x);
    launch_topp_select(device_ptr<const float>(xp), device_ptr<float>(vp), device_ptr<long long>(ip), n,
                       static_cast<float>(p), device_ptr<int>(cp), as_stream(stream));
}

}  // namespace

// ---- single-row sampling: staged and launch bodies ------------------------------------------

namespace {

using SampleEntry = int64_t (*)(const float*, int, float, float, unsigned long long, cudaStream_t);

struct SampleMethod {
    Method method;
    SampleEntry entry;
    const char* staged_label;
};

void check_sample_body(Method m, double param, double t) {
    if (!param_in_range(m, param)) throw std::invalid_argument(texts(m).param_range);
    if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
}

// The staged forms hold the row in a device copy; its length must fit the entries' 32-bit n.
int staged_row(const F32Array& logits) {
    if (logits.size() > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("logits must have fewer than 2^31 entries");
    }
    return static_cast<int>(logits.size());
}

template <class Run>
int64_t staged_sample(const F32Array& logits, const char* label, Run run) {
    const int n = staged_row(logits);
    if (n == 0) throw std::invalid_argument("sample of empty logits");
    const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(float);
    DeviceBuffer d_x(bytes);
    copy_to_device(d_x, logits.data(), bytes);
    const int64_t token = run(d_x.as<float>(), n);
    check_sync(label);
    return token;
}

template <Method M, SampleEntry Entry>
int64_t sample_staged_py(const F32Array& logits, double param, double t, uint64_t seed, const char* label) {
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
    check_sample_body(M, param, t);
    return staged_sample(logits, label, [&](const float* x, int n) {
        return Entry(x, n, static_cast<float>(param), static_cast<float>(t), seed, nullptr);
    });
}

template <Method M, SampleEntry Entry>
int64_t sample_launch_py(py::handle x, int n, double param, double t, uint64_t seed, uint64_t stream) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    check_sample_body(M, param, t);
    const uint64_t xp = to_device_ptr(x);
    return Entry(device_ptr<const float>(xp), n, static_cast<float>(param), static_cast<float>(t), seed,
                 as_stream(stream));
}

int64_t sample_topk_py(const F32Array& logits, int k, double t, uint64_t seed) {
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
    if (k <= 0) throw std::invalid_argument("k must be >= 1");
    if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
    return staged_sample(logits, "sample topk kernel", [&](const float* x, int n) {
        return launch_sample_topk(x, n, k, static_cast<float>(t), seed, nullptr);
    });
}

int64_t sample_topk_launch_py(const DeviceAddress& x, int n, int k, double t, uint64_t seed, uint64_t stream) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (k <= 0) throw std::invalid_argument("k must be >= 1");
    if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
    const uint64_t xp = to_device_ptr(x);
    return launch_sample_topk(device_ptr<const float>(xp), n, k, static_cast<float>(t), seed, as_stream(stream));
}

// Registers the staged and launch forms of one method.
template <Method M, SampleEntry Entry>
void register_sampler(Registry& reg, const char* staged, const char* launch, const char* label,
                      const char* param, const char* row_arg) {
    reg.def(
        staged,
        [label](const F32Array& logits, double p, double t, uint64_t seed) {
            return sample_staged_py<M, Entry>(logits, p, t, seed, label);
        },
        py::arg("logits"), py::arg(param), py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def(
        launch,
        [](const DeviceAddress& x, int n, double p, double t, uint64_t seed, uint64_t stream) {
            return sample_launch_py<M, Entry>(x, n, p, t, seed, stream);
        },
        py::arg(row_arg), py::arg("n"), py::arg(param), py::arg("t") = 1.0, py::arg("seed") = 0,
        py::arg("stream") = 0);
}

}  // namespace

void register_single_row_samplers(Registry& reg) {
    register_sampler<Method::TopP, launch_sample_topp>(reg, "sample_topp", "sample_topp_launch", "sample kernel",
                                                       "p", "logits");
    register_sampler<Method::MinP, launch_sample_minp>(reg, "sample_minp", "sample_minp_launch",
                                                       "sample minp kernel", "min_p", "x");
    register_sampler<Method::TopA, launch_sample_topa>(reg, "sample_topa", "sample_topa_launch",
                                                       "sample top-a kernel", "top_a", "x");
    register_sampler<Method::NSigma, launch_sample_nsigma>(reg, "sample_nsigma", "sample_nsigma_launch",
                                                           "sample nsigma kernel", "nsigma", "x");
    register_sampler<Method::Tfs, launch_sample_tfs>(reg, "sample_tfs", "sample_tfs_launch", "sample tfs kernel",
                                                     "z", "x");
    register_sampler<Method::Eta, launch_sample_eta>(reg, "sample_eta", "sample_eta_launch", "sample eta kernel",
                                                     "eta", "x");
    register_sampler<Method::Typical, launch_sample_typical>(reg, "sample_typical", "sample_typical_launch",
                                                             "sample typical kernel", "typical", "x");
    reg.def("sample_topk", &sample_topk_py, py::arg("logits"), py::arg("k"), py::arg("t") = 1.0,
            py::arg("seed") = 0);
    reg.def("sample_topk_launch", &sample_topk_launch_py, py::arg("x"), py::arg("n"), py::arg("k"),
            py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
}

void register_topk(Registry& reg) {
    register_single_row_samplers(reg);
    reg.def("argmax_cpu", &argmax_cpu_py, py::arg("x"));
    reg.def("argmax", &argmax_py, py::arg("x"));
    reg.def("argmax_batched_cpu", &argmax_batched_cpu_py, py::arg("x"), py::arg("rows"), py::arg("n"));
    reg.def("argmax_batched", &argmax_batched_py, py::arg("x"), py::arg("rows"), py::arg("n"));
    reg.def("argmax_batched_launch", &argmax_batched_launch_py, py::arg("x"), py::arg("rows"), py::arg("n"),
            py::arg("out"), py::arg("stream") = 0);
    reg.def("topk_cpu", &topk_cpu_py, py::arg("x"), py::arg("k"));
    reg.def("topk", &topk_py, py::arg("x"), py::arg("k"));
    reg.def("topp_cpu", &topp_cpu_py, py::arg("probs"), py::arg("p"));
    reg.def("topp", &topp_py, py::arg("probs"), py::arg("p"));
    reg.def("topk_launch", &topk_launch_py, py::arg("x"), py::arg("vals"), py::arg("idxs"), py::arg("n"),
            py::arg("k"), py::arg("stream") = 0);
    reg.def("topp_select_launch", &topp_select_launch_py, py::arg("x"), py::arg("vals"), py::arg("idxs"),
            py::arg("n"), py::arg("p"), py::arg("count"), py::arg("stream") = 0);
    reg.def("argmax_launch", &argmax_launch_py, py::arg("x"), py::arg("out"), py::arg("n"),
            py::arg("stream") = 0);
}

}  // namespace vardomix
