// Prefill attention: every query row of a prompt against the keys of its sequence, all of
// them or, causal, those up to its own row. A block takes BM query rows of one (sequence,
// head), TPR threads per row, and walks the keys in tiles of BN rows through dynamic shared
// memory; the tier (BM, BN, TPR) is chosen by dim so a thread holds at most 8 chunks of a row
// and the shared memory stays within 48 KiB.
#pragma once

#include "attention/decode.cuh"
#include "attention/layout.h"
#include "module/common.h"
#include "module/device.h"

#include <cstdint>

namespace vardomix {

namespace attn {

constexpr int kPrefillThreads = 256;
constexpr int kRowChunks = 8;
constexpr float kLog2e = 1.44269502f;

template <int BM, int BN, int TPR>
struct PrefillTier {
    static constexpr int bm = BM;
    static constexpr int bn = BN;
    static constexpr int tpr = TPR;
    static_assert(BM * TPR == kPrefillThreads);
    static_assert(TPR <= kWarpLanes && kWarpLanes % TPR == 0, "a row's threads share a warp");
};
using PrefillTier0 = PrefillTier<64, 16, 4>;
using PrefillTier1 = PrefillTier<32, 8, 8>;
using PrefillTier2 = PrefillTier<16, 4, 16>;

inline size_t prefill_smem_bytes(int bm, int bn, int dim) {
    return static_cast<size_t>(bm + 2 * bn) * static_cast<size_t>(dim) * sizeof(float);
}
static_assert((64 + 2 * 16) * 128 * 4 == 49152 && (32 + 2 * 8) * 256 * 4 == 49152 &&
              (16 + 2 * 4) * 512 * 4 == 49152);

// Rows first .. first + n - 1 of a [.., seq, dim] slab into a float tile at stride dim; rows
// at or past seq become zeros.
template <class T>
__device__ __forceinline__ void copy_tile(float* tile, const T* src, int64_t slab, int first,
                                          int n, int seq, int dim) {
    const int nc = dim / kChunk;
    for (int idx = static_cast<int>(threadIdx.x); idx < n * nc; idx += kPrefillThreads) {
        const int r = idx / nc;
        const int c = idx % nc;
        const int i = first + r;
        const float4 val =
            i < seq ? load4(src + element_offset(slab + i, dim, int64_t{c} * kChunk)) : zero4();
        reinterpret_cast<float4*>(tile + r * dim)[c] = val;
    }
}

}  // namespace attn

namespace {

// The key loop runs over the tile's keys below the block's limit for every thread, so the
// warps stay converged through the row's butterfly: a thread whose row is past seq, or whose
// causal limit lies before the key, adds a zero partial sum and leaves its state unchanged.
// Two blocks per multiprocessor: the compiler would otherwise take just over 128 registers
// and halve the occupancy for nothing.
template <int BM, int BN, int TPR, class T>
__global__ void __launch_bounds__(attn::kPrefillThreads, 2) attn_prefill_kernel(const T* __restrict__ q, const T* __restrict__ k,
                                    const T* __restrict__ v, T* __restrict__ out, int hq, int hkv,
                                    int seq, int dim, int nqt, int causal) {
    float* sq = VX_DYNAMIC_SMEM(float);
    float* sk = sq + BM * dim;
    float* sv = sk + BN * dim;
    const int x = static_cast<int>(blockIdx.x);
    const int t = x % nqt;
    const int h = (x / nqt) % hq;
    const int b = x / (nqt * hq);
    const int kvh = attn::kv_head(h, hq / hkv);
    const int nc = dim / attn::kChunk;
    const int row0 = t * BM;
    const float scale = attn::decode_scale(dim);
    const int64_t q_slab = attn::slab_row(b, h, hq, seq, 0);
    const int64_t kv_slab = attn::slab_row(b, kvh, hkv, seq, 0);

    attn::copy_tile(sq, q, q_slab, row0, BM, seq, dim);
    __syncthreads();

    const int r = static_cast<int>(threadIdx.x) / TPR;
    const int u = static_cast<int>(threadIdx.x) % TPR;
    const int i = row0 + r;
    const bool live = i < seq;
    float4 qr[attn::kRowChunks];
    float4 acc[attn::kRowChunks];
#pragma unroll
    for (int c = 0; c < attn::kRowChunks; ++c) {
        const int chunk = u + c * TPR;
        qr[c] = live && chunk < nc ? reinterpret_cast<const float4*>(sq + r * dim)[chunk]
                                   : attn::zero4();
        acc[c] = attn::zero4();
    }
    float m = -CUDART_INF_F;
    float l = 0.0f;
    const int limit = !live ? 0 : (causal ? i + 1 : seq);
    const int kend = causal ? (row0 + BM < seq ? row0 + BM : seq) : seq;

    for (int kt = 0; kt < kend; kt += BN) {
        attn::copy_tile(sk, k, kv_slab, kt, BN, seq, dim);
        attn::copy_tile(sv, v, kv_slab, kt, BN, seq, dim);
        __syncthreads();
        const int jend = kt + BN < kend ? kt + BN : kend;
        for (int j = kt; j < jend; ++j) {
            const bool active = j < limit;
            const float* kr = sk + (j - kt) * dim;
            float part = 0.0f;
            if (active) {
#pragma unroll
                for (int c = 0; c < attn::kRowChunks; ++c) {
                    const int chunk = u + c * TPR;
                    if (chunk < nc) part += attn::dot4(qr[c], reinterpret_cast<const float4*>(kr)[chunk]);
                }
            }
#pragma unroll
            for (int off = TPR / 2; off > 0; off >>= 1) {
                part += __shfl_xor_sync(attn::kFullMask, part, off);
            }
            if (!active) continue;
            const attn::SoftmaxStep step = attn::softmax_step(
                m, scale * part, [](float x) { return ex2_approx(attn::kLog2e * x); });
            l = l * step.corr + step.p;
            const float* vr = sv + (j - kt) * dim;
#pragma unroll
            for (int c = 0; c < attn::kRowChunks; ++c) {
                const int chunk = u + c * TPR;
                if (chunk < nc) {
                    acc[c] = attn::scale_add4(acc[c], step.corr, step.p,
                                              reinterpret_cast<const float4*>(vr)[chunk]);
                }
            }
            m = step.m;
        }
        // The next tile overwrites this one.
        __syncthreads();
    }

    if (!live) return;
#pragma unroll
    for (int c = 0; c < attn::kRowChunks; ++c) {
        const int chunk = u + c * TPR;
        if (chunk < nc) {
            attn::store4(out + attn::element_offset(q_slab + i, dim, int64_t{chunk} * attn::kChunk),
                         attn::div4(acc[c], l));
        }
    }
}

}  // namespace

namespace attn {

template <class Tier, class T>
void launch_prefill_tier(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv,
                         int seq, int dim, bool causal, cudaStream_t stream) {
    const int nqt = static_cast<int>((int64_t{seq} + Tier::bm - 1) / Tier::bm);
    VX_LAUNCH((attn_prefill_kernel<Tier::bm, Tier::bn, Tier::tpr, T>),
              dim3(static_cast<unsigned>(nqt * batch * hq)), dim3(kPrefillThreads),
              prefill_smem_bytes(Tier::bm, Tier::bn, dim), stream, q, k, v, out, hq, hkv, seq,
              dim, nqt, causal ? 1 : 0);
}

}  // namespace attn

template <class T>
void launch_attention_prefill(const T* q, const T* k, const T* v, T* out, int batch, int hq,
                              int hkv, int seq, int dim, bool causal, cudaStream_t stream) {
    attn::check_attention_shapes(batch, hq, hkv, seq, dim);
    if (batch == 0 || seq == 0) return;
    if (dim <= 128) {
        attn::launch_prefill_tier<attn::PrefillTier0>(q, k, v, out, batch, hq, hkv, seq, dim,
                                                      causal, stream);
    } else if (dim <= 256) {
        attn::launch_prefill_tier<attn::PrefillTier1>(q, k, v, out, batch, hq, hkv, seq, dim,
                                                      causal, stream);
    } else {
        attn::launch_prefill_tier<attn::PrefillTier2>(q, k, v, out, batch, hq, hkv, seq, dim,
                                                      causal, stream);
    }
    check_cuda_error("attention prefill kernel launch");
}

}  // namespace vardomix
