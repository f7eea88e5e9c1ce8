// Device side of sampling: the whole-row statistics, the window weights, the prefix walk
// and the eight tail kernels that draw a token or report a miss.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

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
        s += weight_against(scaled_value(x, i, scale, pen), m);
    }
    const float total = block_sum(s, warp_sum_buf);
    if (threadIdx.x == 0) atomicAdd(reinterpret_cast<float*>(ws + kTotalMassWord), total);
}

// Z, the sum of e*d, of d and of d*d. A masked token is left out of every sum and of the
// count, as if it were not in the row (its e*d would be 0 * -inf); against a +inf maximum the
// +inf tokens count with d = 0.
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
        if (masked_against(v, m)) continue;
        const float d = m == INFINITY ? 0.0f : __fsub_rn(v, m);
        const float e = weight_of(d);
        se += e;
        sed = __fmaf_rn(e, d, sed);
        sd += d;
        sd2 = __fmaf_rn(d, d, sd2);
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
        w[j] = weight_against(key_value(keys[j]), a0);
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

// Masked tokens sort after every live one. Tail-free and locally-typical look at
// neighbouring weights, so they see only the live part of the window; a window that reaches a
// masked token holds every live token and needs no growth. A row whose every token is masked
// has no live part and is sampled literally, as by the other methods and the CPU references.
// Returns whether the window is final and shrinks f to its live part.
__device__ __forceinline__ bool live_window(const unsigned long long* keys, int& f, int n) {
    int live = f;
    const float top = key_value(keys[0]);
    if (top != -INFINITY)
        while (live > 1 && masked_against(key_value(keys[live - 1]), top)) --live;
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

}  // namespace vardomix
