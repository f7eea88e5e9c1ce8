// Decode attention over a contiguous cache: one query row per (sequence, query head) against
// the first lens[b] cache rows. Either one block per query row (single pass), or the rows of
// every (sequence, key/value head) cut into up to 32 splits whose partial softmax states land
// in a cached float workspace and are merged by a reduce kernel. The paged decode shares the
// warp key loop, the block merge, the workspace cache, the split count and the reduce.
#pragma once

#include "attention/layout.h"
#include "module/common.h"
#include "module/device.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <math_constants.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <type_traits>

namespace vardomix {

namespace attn {

constexpr int kDecodeThreads = 256;
constexpr int kWarpLanes = 32;
constexpr int kDecodeWarps = kDecodeThreads / kWarpLanes;
// Lane l owns chunks l, l + 32, l + 64, l + 96 of a row: four chunks cover dim 512.
constexpr int kLaneChunks = kMaxDim / (kChunk * kWarpLanes);
constexpr unsigned kFullMask = 0xffffffffu;
static_assert(kLaneChunks == 4);

constexpr int kSplitMinRows = 512;
constexpr int kMinRowsPerSplit = 256;
constexpr int kMaxSplits = 32;
constexpr int kBlocksPerSm = 4;
constexpr int kFallbackSmCount = 28;
static_assert(kMaxSplits <= kWarpLanes, "the reduce holds one split's (m, l) per lane");

// Sixteen heads' accumulators (256 floats a lane at dim 512) cannot live in registers, so
// above eight heads each warp takes G / 8 whole heads over every key of the split instead of
// every eighth key for all heads, and the block stages K/V tiles in shared memory so that each
// cached row still comes from global memory once.
template <int G>
constexpr bool kHeadsAcrossWarps = G > kDecodeWarps;
// Floats of one staged tile (K or V): eight rows at dim 512.
constexpr int kKvTileFloats = 8 * kMaxDim;

// Static shared floats of a split block: the per-warp accumulator slots of the block merge,
// or the K and V tiles when the heads are spread across warps.
template <int G>
constexpr int kSplitSharedFloats =
    kHeadsAcrossWarps<G> ? 2 * kKvTileFloats : kDecodeWarps * kMaxDim;

// Blocks per multiprocessor the split kernels are compiled for: the state of one or two
// heads per lane fits three or two blocks' worth of registers; four and eight hold more.
constexpr int split_min_blocks(int group) {
    return group == 1 ? 3 : (group == 2 || group > kDecodeWarps) ? 2 : 1;
}

// -- four-element loads and stores, widened to and rounded from float ---------------------

__device__ __forceinline__ float4 load4(const float* p) {
    return __ldg(reinterpret_cast<const float4*>(p));
}
__device__ __forceinline__ float4 load4(const __half* p) {
    const uint2 r = __ldg(reinterpret_cast<const uint2*>(p));
    return make_float4(__half2float(__ushort_as_half(static_cast<unsigned short>(r.x))),
                       __half2float(__ushort_as_half(static_cast<unsigned short>(r.x >> 16))),
                       __half2float(__ushort_as_half(static_cast<unsigned short>(r.y))),
                       __half2float(__ushort_as_half(static_cast<unsigned short>(r.y >> 16))));
}
__device__ __forceinline__ float4 load4(const __nv_bfloat16* p) {
    const uint2 r = __ldg(reinterpret_cast<const uint2*>(p));
    return make_float4(
        __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(r.x))),
        __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(r.x >> 16))),
        __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(r.y))),
        __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(r.y >> 16))));
}

__device__ __forceinline__ void store4(float* p, float4 v) { *reinterpret_cast<float4*>(p) = v; }
__device__ __forceinline__ void store4(__half* p, float4 v) {
    const unsigned a = __half_as_ushort(__float2half_rn(v.x));
    const unsigned b = __half_as_ushort(__float2half_rn(v.y));
    const unsigned c = __half_as_ushort(__float2half_rn(v.z));
    const unsigned d = __half_as_ushort(__float2half_rn(v.w));
    *reinterpret_cast<uint2*>(p) = make_uint2(a | (b << 16), c | (d << 16));
}
__device__ __forceinline__ void store4(__nv_bfloat16* p, float4 v) {
    const unsigned a = __bfloat16_as_ushort(__float2bfloat16_rn(v.x));
    const unsigned b = __bfloat16_as_ushort(__float2bfloat16_rn(v.y));
    const unsigned c = __bfloat16_as_ushort(__float2bfloat16_rn(v.z));
    const unsigned d = __bfloat16_as_ushort(__float2bfloat16_rn(v.w));
    *reinterpret_cast<uint2*>(p) = make_uint2(a | (b << 16), c | (d << 16));
}

__device__ __forceinline__ float4 zero4() { return make_float4(0.0f, 0.0f, 0.0f, 0.0f); }

__device__ __forceinline__ float dot4(float4 a, float4 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

// acc*c + p*v, element by element.
__device__ __forceinline__ float4 scale_add4(float4 acc, float c, float p, float4 v) {
    return make_float4(acc.x * c + p * v.x, acc.y * c + p * v.y, acc.z * c + p * v.z,
                       acc.w * c + p * v.w);
}

__device__ __forceinline__ float4 div4(float4 a, float l) {
    return make_float4(__fdiv_rn(a.x, l), __fdiv_rn(a.y, l), __fdiv_rn(a.z, l), __fdiv_rn(a.w, l));
}

// 1 / sqrt(dim), each step correctly rounded.
__device__ __forceinline__ float decode_scale(int dim) {
    return __frcp_rn(__fsqrt_rn(static_cast<float>(dim)));
}

// Every lane of the warp must call: the loops around it are warp-uniform.
__device__ __forceinline__ float warp_sum(float x) {
    for (int off = 16; off > 0; off >>= 1) x += __shfl_down_sync(kFullMask, x, off);
    return __shfl_sync(kFullMask, x, 0);
}

// -- per-lane state of G query heads, the warp key loop and the block merge ---------------

// With eight heads the query chunks and the accumulators together would pass the 255
// registers of a thread; the group's query rows then wait in sm_acc, which the block does
// not need before the merge (8 rows of up to 512 floats fill it exactly).
template <int G>
constexpr bool kQueryInShared = G == 8;
static_assert(8 * kMaxDim <= kDecodeWarps * kMaxDim, "eight query rows of dim 512 fit in sm_acc");

template <int G>
struct HeadState {
    float4 q[kQueryInShared<G> ? 1 : G][kLaneChunks];
    float4 acc[G][kLaneChunks];
    float m[G];
    float l[G];
};

__device__ __forceinline__ bool owns(int lane, int c, int nc) { return lane + c * kWarpLanes < nc; }

// Query rows first_row .. first_row + G - 1 of q, widened, in registers or in sm_q;
// accumulators cleared.
template <int G, class T>
__device__ __forceinline__ void load_heads(HeadState<G>& st, const T* q, int64_t first_row,
                                           int dim, int nc, int lane, float* sm_q) {
    if constexpr (kQueryInShared<G>) {
        for (int n = static_cast<int>(threadIdx.x); n < G * nc; n += kDecodeThreads) {
            reinterpret_cast<float4*>(sm_q + (n / nc) * dim)[n % nc] =
                load4(q + element_offset(first_row + n / nc, dim, int64_t{n % nc} * kChunk));
        }
        __syncthreads();
    }
#pragma unroll
    for (int g = 0; g < G; ++g) {
#pragma unroll
        for (int c = 0; c < kLaneChunks; ++c) {
            if constexpr (!kQueryInShared<G>) {
                st.q[g][c] = owns(lane, c, nc)
                                 ? load4(q + element_offset(first_row + g, dim,
                                                            int64_t{lane + c * kWarpLanes} * kChunk))
                                 : zero4();
            }
            st.acc[g][c] = zero4();
        }
        st.m[g] = -CUDART_INF_F;
        st.l[g] = 0.0f;
    }
}

template <int G>
__device__ __forceinline__ float4 query_chunk(const HeadState<G>& st, const float* sm_q, int g,
                                              int c, int lane, int dim) {
    if constexpr (kQueryInShared<G>) {
        return reinterpret_cast<const float4*>(sm_q + g * dim)[lane + c * kWarpLanes];
    } else {
        return st.q[g][c];
    }
}

// One online-softmax step for score s against the running maximum m: the new maximum, the
// factor corr of the old l and acc, and the weight p of the key (l*corr + p, acc*corr + p*v).
struct SoftmaxStep {
    float m;
    float corr;
    float p;
};

// A score of -inf weighs 0. Once some score is finite, exp(-inf - m) is 0 already; before
// that m is still -inf and exp(-inf - -inf) would be NaN, so that step keeps m and l, and acc
// takes only 0 * v, NaN where v is NaN or infinite, as in the two-pass softmax. A NaN score
// is not -inf: it still makes the state NaN.
template <class Exp>
__device__ __forceinline__ SoftmaxStep softmax_step(float m, float s, Exp exp_of) {
    const float m_new = fmaxf(m, s);
    const bool masked = s == -CUDART_INF_F && m == -CUDART_INF_F;
    return {m_new, masked ? 1.0f : exp_of(m - m_new), masked ? 0.0f : exp_of(s - m_new)};
}

// One key, whose K and V chunks the lane holds, folded into the online softmax of each of
// the G heads in ascending order, each head with its own warp sum.
template <int G>
__device__ __forceinline__ void attend_key(HeadState<G>& st, const float* sm_q,
                                           const float4 (&kc)[kLaneChunks],
                                           const float4 (&vc)[kLaneChunks], int dim, int nc,
                                           int lane, float scale) {
#pragma unroll
    for (int g = 0; g < G; ++g) {
        float part = 0.0f;
#pragma unroll
        for (int c = 0; c < kLaneChunks; ++c) {
            if (owns(lane, c, nc)) part += dot4(query_chunk<G>(st, sm_q, g, c, lane, dim), kc[c]);
        }
        const SoftmaxStep step =
            softmax_step(st.m[g], scale * warp_sum(part), [](float x) { return expf(x); });
        st.l[g] = st.l[g] * step.corr + step.p;
#pragma unroll
        for (int c = 0; c < kLaneChunks; ++c) {
            st.acc[g][c] = scale_add4(st.acc[g][c], step.corr, step.p, vc[c]);
        }
        st.m[g] = step.m;
    }
}

// The warp takes keys begin + warp, begin + warp + 8, ... below end; row_of(j) is the flat
// cache row of key j. Each K and V chunk is loaded once for all G heads.
template <int G, class T, class RowOf>
__device__ __forceinline__ void attend_keys(HeadState<G>& st, const float* sm_q, const T* k,
                                            const T* v, int64_t begin, int64_t end, int dim,
                                            int nc, int warp, int lane, float scale,
                                            RowOf row_of) {
    for (int64_t j = begin + warp; j < end; j += kDecodeWarps) {
        const int64_t base = element_offset(row_of(j), dim, 0);
        float4 kc[kLaneChunks];
        float4 vc[kLaneChunks];
#pragma unroll
        for (int c = 0; c < kLaneChunks; ++c) {
            const int64_t e = base + int64_t{lane + c * kWarpLanes} * kChunk;
            kc[c] = owns(lane, c, nc) ? load4(k + e) : zero4();
            vc[c] = owns(lane, c, nc) ? load4(v + e) : zero4();
        }
        attend_key<G>(st, sm_q, kc, vc, dim, nc, lane, scale);
    }
}

struct Merged {
    float m;
    float l;
    float4 acc[kLaneChunks];
};

// Merges head g's eight warp states through shared memory; the result is valid in warp 0.
// A warp counts when its l is not 0: a NaN score leaves l NaN, and testing l > 0 here would
// drop that warp and give a finite output for a NaN input. A warp whose l is 0 saw no key or
// only keys of score -inf; it adds just 0 * acc, after the others, which keeps a NaN that a
// value row of such a key left there and changes nothing else.
template <int G>
__device__ __forceinline__ Merged merge_warps(const HeadState<G>& st, int g, float* sm_acc,
                                              float* sm_ml, int dim_chunks, int warp, int lane) {
    if (lane == 0) {
        sm_ml[2 * warp] = st.m[g];
        sm_ml[2 * warp + 1] = st.l[g];
    }
#pragma unroll
    for (int c = 0; c < kLaneChunks; ++c) {
        const int chunk = lane + c * kWarpLanes;
        if (chunk < dim_chunks) {
            reinterpret_cast<float4*>(sm_acc + warp * kMaxDim)[chunk] = st.acc[g][c];
        }
    }
    __syncthreads();
    Merged r{};
    if (warp == 0) {
        float big = -CUDART_INF_F;
        for (int w = 0; w < kDecodeWarps; ++w) {
            if (sm_ml[2 * w + 1] != 0.0f) big = fmaxf(big, sm_ml[2 * w]);
        }
        r.m = big;
        r.l = 0.0f;
#pragma unroll
        for (int c = 0; c < kLaneChunks; ++c) r.acc[c] = zero4();
        for (int w = 0; w < kDecodeWarps; ++w) {
            const float lw = sm_ml[2 * w + 1];
            if (lw == 0.0f) continue;
            const float e = expf(sm_ml[2 * w] - big);
            r.l += lw * e;
#pragma unroll
            for (int c = 0; c < kLaneChunks; ++c) {
                const int chunk = lane + c * kWarpLanes;
                if (chunk < dim_chunks) {
                    r.acc[c] = scale_add4(r.acc[c], 1.0f, e,
                                          reinterpret_cast<const float4*>(sm_acc + w * kMaxDim)[chunk]);
                }
            }
        }
        for (int w = 0; w < kDecodeWarps; ++w) {
            if (sm_ml[2 * w + 1] != 0.0f) continue;
#pragma unroll
            for (int c = 0; c < kLaneChunks; ++c) {
                const int chunk = lane + c * kWarpLanes;
                if (chunk < dim_chunks) {
                    r.acc[c] = scale_add4(r.acc[c], 1.0f, 0.0f,
                                          reinterpret_cast<const float4*>(sm_acc + w * kMaxDim)[chunk]);
                }
            }
        }
    }
    return r;
}

template <class T>
__device__ __forceinline__ void write_zero_row(T* out, int64_t row, int dim, int nc) {
    for (int n = static_cast<int>(threadIdx.x); n < nc; n += kDecodeThreads) {
        store4(out + element_offset(row, dim, int64_t{n} * kChunk), zero4());
    }
}

__device__ __forceinline__ int64_t split_begin(int s, int chunk) { return int64_t{s} * chunk; }

// The l a split stores. A split whose keys all scored -inf ends with l = 0 like an empty one
// and stores -0 instead: the reduce skips both, and still tells a row of -inf scores only,
// 0 / 0 as in the two-pass softmax, from a row of no keys, which is 0.
__device__ __forceinline__ float split_l(float l, bool saw_keys) {
    return saw_keys && l == 0.0f ? -0.0f : l;
}
__device__ __forceinline__ bool split_saw_only_masked_keys(float l) {
    return __float_as_uint(l) == 0x80000000u;
}

// (m, l) of partial row r in one 8-byte store rather than a sector moved for each word.
__device__ __forceinline__ void store_split_ml(float* ml, int64_t r, float m, float l) {
    reinterpret_cast<float2*>(ml)[r] = make_float2(m, l);
}

// Split block (b, kvh, s) with the G heads spread across warps: warp w owns heads
// w*H .. w*H + H - 1 (H = G / 8) over every key of [begin, end), so its softmax state is the
// heads' whole partial state and needs no block merge. The block copies K/V tiles of whole
// rows into sm_kv, one barrier before a tile is read and one before it is overwritten.
template <int G, class T, class RowOf>
__device__ __forceinline__ void split_block_heads_across_warps(
    const T* q, const T* k, const T* v, float* ml, float* part, int64_t first_q_row,
    int64_t begin, int64_t end, int64_t r0, int dim, float* sm_kv, RowOf row_of) {
    constexpr int H = G / kDecodeWarps;
    static_assert(H * kDecodeWarps == G);
    const int warp = static_cast<int>(threadIdx.x) / kWarpLanes;
    const int lane = static_cast<int>(threadIdx.x) % kWarpLanes;
    const int nc = dim / kChunk;
    float* sm_k = sm_kv;
    float* sm_v = sm_kv + kKvTileFloats;
    HeadState<H> st;
    load_heads<H>(st, q, first_q_row + warp * H, dim, nc, lane, nullptr);
    const float scale = decode_scale(dim);
    const int tile_rows = kKvTileFloats / dim;
    // begin and end are the block's, so every thread takes every barrier below.
    for (int64_t t0 = begin; t0 < end; t0 += tile_rows) {
        const int n_rows = static_cast<int>(end - t0 < tile_rows ? end - t0 : tile_rows);
        for (int n = static_cast<int>(threadIdx.x); n < n_rows * nc; n += kDecodeThreads) {
            const int r = n / nc;
            const int64_t e = element_offset(row_of(t0 + r), dim, int64_t{n % nc} * kChunk);
            reinterpret_cast<float4*>(sm_k + r * dim)[n % nc] = load4(k + e);
            reinterpret_cast<float4*>(sm_v + r * dim)[n % nc] = load4(v + e);
        }
        __syncthreads();
        for (int r = 0; r < n_rows; ++r) {
            float4 kc[kLaneChunks];
            float4 vc[kLaneChunks];
#pragma unroll
            for (int c = 0; c < kLaneChunks; ++c) {
                const int chunk = lane + c * kWarpLanes;
                kc[c] = owns(lane, c, nc) ? reinterpret_cast<const float4*>(sm_k + r * dim)[chunk]
                                          : zero4();
                vc[c] = owns(lane, c, nc) ? reinterpret_cast<const float4*>(sm_v + r * dim)[chunk]
                                          : zero4();
            }
            attend_key<H>(st, nullptr, kc, vc, dim, nc, lane, scale);
        }
        __syncthreads();
    }
#pragma unroll
    for (int i = 0; i < H; ++i) {
        const int64_t r = r0 + warp * H + i;
        if (lane == 0) {
            store_split_ml(ml, r, st.m[i], split_l(st.l[i], begin < end));
        }
#pragma unroll
        for (int c = 0; c < kLaneChunks; ++c) {
            if (owns(lane, c, nc)) {
                store4(part + element_offset(r, dim, int64_t{lane + c * kWarpLanes} * kChunk),
                       st.acc[i][c]);
            }
        }
    }
}

// Split block (b, kvh, s) with every warp on every eighth key for all G heads, merged per head.
template <int G, class T, class RowOf>
__device__ __forceinline__ void split_block_warps_across_keys(
    const T* q, const T* k, const T* v, float* ml, float* part, int64_t first_q_row,
    int64_t begin, int64_t end, int64_t r0, int dim, float* sm_acc, float* sm_ml, RowOf row_of) {
    const int warp = static_cast<int>(threadIdx.x) / kWarpLanes;
    const int lane = static_cast<int>(threadIdx.x) % kWarpLanes;
    const int nc = dim / kChunk;
    HeadState<G> st;
    load_heads<G>(st, q, first_q_row, dim, nc, lane, sm_acc);
    attend_keys<G>(st, sm_acc, k, v, begin, end, dim, nc, warp, lane, decode_scale(dim), row_of);
    // The merge overwrites the query rows that slower warps may still be reading.
    if constexpr (kQueryInShared<G>) __syncthreads();
#pragma unroll
    for (int g = 0; g < G; ++g) {
        const Merged mg = merge_warps<G>(st, g, sm_acc, sm_ml, nc, warp, lane);
        if (warp == 0) {
            const int64_t r = r0 + g;
            if (lane == 0) {
                store_split_ml(ml, r, mg.m, split_l(mg.l, begin < end));
            }
#pragma unroll
            for (int c = 0; c < kLaneChunks; ++c) {
                if (owns(lane, c, nc)) {
                    store4(part + element_offset(r, dim, int64_t{lane + c * kWarpLanes} * kChunk),
                           mg.acc[c]);
                }
            }
        }
        // The next head reuses sm_acc and sm_ml.
        __syncthreads();
    }
}

// Split block (b, kvh, s) over keys [begin, end): partial rows r0 .. r0 + G - 1 of ml and part.
// sm_acc holds kSplitSharedFloats<G> floats.
template <int G, class T, class RowOf>
__device__ __forceinline__ void split_block(const T* q, const T* k, const T* v, float* ml,
                                            float* part, int64_t first_q_row, int64_t begin,
                                            int64_t end, int64_t r0, int dim, float* sm_acc,
                                            float* sm_ml, RowOf row_of) {
    if constexpr (kHeadsAcrossWarps<G>) {
        split_block_heads_across_warps<G>(q, k, v, ml, part, first_q_row, begin, end, r0, dim,
                                          sm_acc, row_of);
    } else {
        split_block_warps_across_keys<G>(q, k, v, ml, part, first_q_row, begin, end, r0, dim,
                                         sm_acc, sm_ml, row_of);
    }
}

}  // namespace attn

namespace {

template <class T>
__global__ void attn_decode_kernel(const T* __restrict__ q, const T* __restrict__ k,
                                   const T* __restrict__ v, const int32_t* __restrict__ lens,
                                   T* __restrict__ out, int hq, int hkv, int rows, int dim) {
    VX_SHARED(float, sm_acc, [attn::kDecodeWarps * attn::kMaxDim]);
    VX_SHARED(float, sm_ml, [attn::kDecodeWarps * 2]);
    const int x = static_cast<int>(blockIdx.x);
    const int b = x / hq;
    const int h = x % hq;
    const int nc = dim / attn::kChunk;
    const int64_t row = attn::slab_row(b, h, hq, 1, 0);
    const int len = lens != nullptr ? __ldg(lens + b) : rows;
    if (len == 0) {
        attn::write_zero_row(out, row, dim, nc);
        return;
    }
    const int kvh = attn::kv_head(h, hq / hkv);
    const int warp = static_cast<int>(threadIdx.x) / attn::kWarpLanes;
    const int lane = static_cast<int>(threadIdx.x) % attn::kWarpLanes;
    attn::HeadState<1> st;
    attn::load_heads<1>(st, q, row, dim, nc, lane, nullptr);
    attn::attend_keys<1>(st, nullptr, k, v, 0, len, dim, nc, warp, lane, attn::decode_scale(dim),
                         [&](int64_t j) { return attn::slab_row(b, kvh, hkv, rows, j); });
    const attn::Merged mg = attn::merge_warps<1>(st, 0, sm_acc, sm_ml, nc, warp, lane);
    if (warp != 0) return;
#pragma unroll
    for (int c = 0; c < attn::kLaneChunks; ++c) {
        if (attn::owns(lane, c, nc)) {
            attn::store4(out + attn::element_offset(row, dim, int64_t{lane + c * attn::kWarpLanes} *
                                                                  attn::kChunk),
                         attn::div4(mg.acc[c], mg.l));
        }
    }
}

template <int G, class T>
__global__ void __launch_bounds__(attn::kDecodeThreads, attn::split_min_blocks(G)) attn_split_kernel(const T* __restrict__ q, const T* __restrict__ k,
                                  const T* __restrict__ v, const int32_t* __restrict__ lens,
                                  float* __restrict__ ml, float* __restrict__ part, int hq,
                                  int hkv, int rows, int dim, int nsplit, int chunk) {
    VX_SHARED(float, sm_acc, [attn::kSplitSharedFloats<G>]);
    VX_SHARED(float, sm_ml, [attn::kDecodeWarps * 2]);
    const int x = static_cast<int>(blockIdx.x);
    const int s = x % nsplit;
    const int kvh = (x / nsplit) % hkv;
    const int b = x / (nsplit * hkv);
    const int64_t len = lens != nullptr ? __ldg(lens + b) : rows;
    const int64_t begin = attn::split_begin(s, chunk);
    const int64_t end = len < begin + chunk ? len : begin + chunk;
    attn::split_block<G>(q, k, v, ml, part, attn::slab_row(b, kvh * G, hq, 1, 0), begin, end,
                         attn::partial_row(b, kvh, hkv, nsplit, s, G, 0), dim, sm_acc, sm_ml,
                         [&](int64_t j) { return attn::slab_row(b, kvh, hkv, rows, j); });
}

// Merges the nsplit partial rows of query head (b, h). A split counts unless l <= 0, so a
// NaN l is carried; for the same reason the row is written as A / L whenever some split
// counted (testing L > 0 would turn a NaN into zeros). A split that saw -inf scores only
// (l = -0) is skipped too, but then the row is 0 / 0, NaN, rather than zeros when no split
// counted, and its 0 * part is added last, so that the other splits' sums keep their bits.
template <class T>
__global__ void attn_reduce_kernel(const float* __restrict__ ml, const float* __restrict__ part,
                                   T* __restrict__ out, int hq, int hkv, int dim, int G,
                                   int nsplit) {
    const int x = static_cast<int>(blockIdx.x);
    const int b = x / hq;
    const int h = x % hq;
    const int kvh = h / G;
    const int g = h % G;
    const int nc = dim / attn::kChunk;
    const int lane = static_cast<int>(threadIdx.x) % attn::kWarpLanes;
    const bool first_warp = threadIdx.x < attn::kWarpLanes;
    // Past the first warp only threads below nc write (zeros); no barrier follows.
    if (!first_warp && static_cast<int>(threadIdx.x) - lane >= nc) return;
    // This lane's c-th chunk of partial row r.
    const auto partial_chunk = [&](int64_t r, int c) {
        return attn::load4(part + attn::element_offset(r, dim, int64_t{lane + c * attn::kWarpLanes} *
                                                                   attn::kChunk));
    };
    // Lane s holds (m, l) of split s, read in one request instead of two broadcasts a split.
    const float2 split_ml =
        lane < nsplit ? __ldg(reinterpret_cast<const float2*>(ml) +
                              attn::partial_row(b, kvh, hkv, nsplit, lane, G, g))
                      : make_float2(-CUDART_INF_F, 0.0f);
    float big = -CUDART_INF_F;
    float total = 0.0f;
    bool kept = false;
    bool masked = false;
    float4 acc[attn::kLaneChunks];
#pragma unroll
    for (int c = 0; c < attn::kLaneChunks; ++c) acc[c] = attn::zero4();
    for (int s = 0; s < nsplit; ++s) {
        const int64_t r = attn::partial_row(b, kvh, hkv, nsplit, s, G, g);
        const float ms = __shfl_sync(attn::kFullMask, split_ml.x, s);
        const float ls = __shfl_sync(attn::kFullMask, split_ml.y, s);
        if (ls <= 0.0f) {
            masked = masked || attn::split_saw_only_masked_keys(ls);
            continue;
        }
        float a = 0.0f;
        float c_s = 1.0f;
        if (!kept) {
            big = ms;
            total = ls;
        } else {
            const float m_new = fmaxf(big, ms);
            a = expf(big - m_new);
            c_s = expf(ms - m_new);
            total = total * a + ls * c_s;
            big = m_new;
        }
        if (first_warp) {
#pragma unroll
            for (int c = 0; c < attn::kLaneChunks; ++c) {
                if (attn::owns(lane, c, nc)) {
                    const float4 p = partial_chunk(r, c);
                    acc[c] = kept ? attn::scale_add4(acc[c], a, c_s, p) : p;
                }
            }
        }
        kept = true;
    }
    const int64_t row = attn::slab_row(b, h, hq, 1, 0);
    if (!kept && !masked) {
        attn::write_zero_row(out, row, dim, nc);
        return;
    }
    if (!first_warp) return;
    for (int s = 0; masked && s < nsplit; ++s) {
        const int64_t r = attn::partial_row(b, kvh, hkv, nsplit, s, G, g);
        if (!attn::split_saw_only_masked_keys(__shfl_sync(attn::kFullMask, split_ml.y, s))) continue;
#pragma unroll
        for (int c = 0; c < attn::kLaneChunks; ++c) {
            if (attn::owns(lane, c, nc)) acc[c] = attn::scale_add4(acc[c], 1.0f, 0.0f, partial_chunk(r, c));
        }
    }
#pragma unroll
    for (int c = 0; c < attn::kLaneChunks; ++c) {
        if (attn::owns(lane, c, nc)) {
            attn::store4(out + attn::element_offset(row, dim, int64_t{lane + c * attn::kWarpLanes} *
                                                                  attn::kChunk),
                         attn::div4(acc[c], total));
        }
    }
}

}  // namespace

// -- host side: workspace cache, multiprocessor count, split count, host entry -------------

struct DecodeWorkspaceKey {
    int32_t rows_of_pairs;  // batch * hkv
    int32_t nsplit;
    int32_t group;
    int32_t dim;
    bool operator<(const DecodeWorkspaceKey& o) const {
        return std::tie(rows_of_pairs, nsplit, group, dim) <
               std::tie(o.rows_of_pairs, o.nsplit, o.group, o.dim);
    }
};

struct DecodeWorkspace {
    float* ml = nullptr;
    float* part = nullptr;
};

// Device memory of an entry is never freed; at exit only the map itself goes.
inline std::map<DecodeWorkspaceKey, DecodeWorkspace>& decode_workspace_cache() {
    static std::map<DecodeWorkspaceKey, DecodeWorkspace> cache;
    return cache;
}

inline std::mutex& decode_workspace_mutex() {
    static std::mutex m;
    return m;
}

// Queried once for the process; a failed query counts as 28 multiprocessors.
inline int device_sm_count() {
    static const int count = [] {
        int device = 0;
        int n = 0;
        if (cudaGetDevice(&device) != cudaSuccess ||
            cudaDeviceGetAttribute(&n, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
            (void)cudaGetLastError();
            return attn::kFallbackSmCount;
        }
        return n;
    }();
    return count;
}

// About four blocks per multiprocessor over all (sequence, kv head, split) triples, no split
// planned below 256 rows, at most 32.
inline int decode_split_count(int batch, int hkv, int rows, int sm_count) {
    if (rows < attn::kSplitMinRows) return 1;
    const int64_t pairs = std::max<int64_t>(int64_t{batch} * hkv, 1);
    const int64_t target = (int64_t{attn::kBlocksPerSm} * sm_count) / pairs;
    if (target <= 1) return 1;
    const int64_t per = std::max<int64_t>((rows + target - 1) / target, attn::kMinRowsPerSplit);
    return static_cast<int>(std::min<int64_t>((rows + per - 1) / per, attn::kMaxSplits));
}

namespace attn {

inline bool split_group_supported(int group) {
    return group == 1 || group == 2 || group == 4 || group == 8 || group == 16;
}

// Both halves or neither: a failed allocation is cleared and any half already made freed.
inline bool allocate_decode_workspace(const DecodeWorkspaceKey& key, DecodeWorkspace& ws) {
    const int64_t partial_rows = int64_t{key.nsplit} * key.group * key.rows_of_pairs;
    void* ml = nullptr;
    void* part = nullptr;
    if (cudaMalloc(&ml, static_cast<size_t>(partial_rows * 2 * sizeof(float))) != cudaSuccess) {
        (void)cudaGetLastError();
        return false;
    }
    if (cudaMalloc(&part, static_cast<size_t>(partial_rows * key.dim * sizeof(float))) !=
        cudaSuccess) {
        (void)cudaGetLastError();
        (void)cudaFree(ml);
        return false;
    }
    ws = {static_cast<float*>(ml), static_cast<float*>(part)};
    return true;
}

enum class WorkspaceLookup { Ready, Capturing, NoMemory };

// The split workspace of `key`, made on first use and kept. Nothing is allocated under capture:
// the allocation would break the capture.
inline WorkspaceLookup acquire_decode_workspace(const DecodeWorkspaceKey& key, cudaStream_t stream,
                                                DecodeWorkspace& ws) {
    std::lock_guard<std::mutex> lock(decode_workspace_mutex());
    auto& cache = decode_workspace_cache();
    const auto it = cache.find(key);
    if (it != cache.end()) {
        ws = it->second;
        return WorkspaceLookup::Ready;
    }
    if (stream_is_capturing(stream)) return WorkspaceLookup::Capturing;
    if (!allocate_decode_workspace(key, ws)) return WorkspaceLookup::NoMemory;
    cache.emplace(key, ws);
    return WorkspaceLookup::Ready;
}

inline int split_chunk(int rows, int nsplit) {
    return static_cast<int>((int64_t{rows} + nsplit - 1) / nsplit);
}

// Calls f(std::integral_constant<int, G>) for a supported group size.
template <class F>
void with_group(int group, F&& f) {
    switch (group) {
        case 1: f(std::integral_constant<int, 1>{}); break;
        case 2: f(std::integral_constant<int, 2>{}); break;
        case 4: f(std::integral_constant<int, 4>{}); break;
        case 8: f(std::integral_constant<int, 8>{}); break;
        case 16: f(std::integral_constant<int, 16>{}); break;
        default: break;
    }
}

template <class T>
void launch_decode_reduce(const DecodeWorkspace& ws, T* out, int batch, int hq, int hkv, int dim,
                          int group, int nsplit, cudaStream_t stream) {
    VX_LAUNCH(attn_reduce_kernel<T>, dim3(static_cast<unsigned>(batch * hq)),
              dim3(kDecodeThreads), 0, stream, ws.ml, ws.part, out, hq, hkv, dim, group, nsplit);
    check_cuda_error("attention reduce kernel launch");
}

template <class T>
void launch_decode_single(const T* q, const T* k, const T* v, const int32_t* lens, T* out,
                          int batch, int hq, int hkv, int t_seq, int dim, cudaStream_t stream) {
    VX_LAUNCH(attn_decode_kernel<T>, dim3(static_cast<unsigned>(batch * hq)),
              dim3(kDecodeThreads), 0, stream, q, k, v, lens, out, hq, hkv, t_seq, dim);
    check_cuda_error("attention decode kernel launch");
}

}  // namespace attn

template <class T>
void launch_attention_decode(const T* q, const T* k, const T* v, const int32_t* lens, T* out,
                             int batch, int hq, int hkv, int t_seq, int dim, cudaStream_t stream) {
    const int group = attn::check_attention_shapes(batch, hq, hkv, t_seq, dim);
    if (batch == 0) return;
    const int nsplit = attn::split_group_supported(group)
                           ? decode_split_count(batch, hkv, t_seq, device_sm_count())
                           : 1;
    if (nsplit <= 1) {
        attn::launch_decode_single(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
        return;
    }
    const DecodeWorkspaceKey key{batch * hkv, nsplit, group, dim};
    DecodeWorkspace ws;
    // Without a workspace the single pass gives the same result.
    if (attn::acquire_decode_workspace(key, stream, ws) != attn::WorkspaceLookup::Ready) {
        attn::launch_decode_single(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
        return;
    }
    const int chunk = attn::split_chunk(t_seq, nsplit);
    attn::with_group(group, [&](auto g) {
        VX_LAUNCH((attn_split_kernel<decltype(g)::value, T>),
                  dim3(static_cast<unsigned>(nsplit * batch * hkv)), dim3(attn::kDecodeThreads), 0,
                  stream, q, k, v, lens, ws.ml, ws.part, hq, hkv, t_seq, dim, nsplit, chunk);
    });
    check_cuda_error("attention split kernel launch");
    attn::launch_decode_reduce(ws, out, batch, hq, hkv, dim, group, nsplit, stream);
}

}  // namespace vardomix
