// Device side of sampling: the whole-row statistics, the window weights, the prefix walk
// and the eight tail kernels that draw a token or report a miss.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// Count of the row's unmasked tokens, kept in the otherwise unused high half of Z's word, so
// the 8-byte readback of Z brings it along.
__device__ __forceinline__ unsigned int* live_count_slot(unsigned long long* ws) {
    return reinterpret_cast<unsigned int*>(ws + kTotalMassWord) + 1;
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

// The row maximum's ordered bits, by one atomic maximum per block into the row's max_ord.
__device__ void expmax_block(const float* x, unsigned long long* ws, int n, float scale, const PenCtx& pen,
                             RowBlocks blk, unsigned long long* warp_best) {
    unsigned long long best = 0;
    const long long stride = blk.count * kThreads;
    for (long long i = blk.index * kThreads + threadIdx.x; i < n; i += stride) {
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

__global__ void expmax_kernel(const float* x, unsigned long long* ws, int n, float scale, PenCtx pen) {
    VX_SHARED(unsigned long long, warp_best, [kThreads / 32]);
    expmax_block(x, ws, n, scale, pen, grid_blocks(), warp_best);
}

// Z, the row's total mass against its maximum: the block's sum added to *total.
__device__ void exptotal_block(const float* x, const unsigned long long* ws, int n, float scale, const PenCtx& pen,
                               RowBlocks blk, float* warp_sum_buf, float* total_out) {
    const float m = row_max(ws);
    float s = 0.0f;
    const long long stride = blk.count * kThreads;
    for (long long i = blk.index * kThreads + threadIdx.x; i < n; i += stride) {
        s += weight_against(scaled_value(x, i, scale, pen), m);
    }
    const float total = block_sum(s, warp_sum_buf);
    if (threadIdx.x == 0) atomicAdd(total_out, total);
}

__global__ void exptotal_kernel(const float* x, unsigned long long* ws, int n, float scale, PenCtx pen) {
    VX_SHARED(float, warp_sum_buf, [kThreads / 32]);
    exptotal_block(x, ws, n, scale, pen, grid_blocks(), warp_sum_buf, reinterpret_cast<float*>(ws + kTotalMassWord));
}

// Where the mass statistics of a row go: the header slots, or the per-row arrays.
struct MassSums {
    float* total;
    float* sum_ed;
    double* sum_d;
    double* sum_d2;
    unsigned int* live;
};

// Z, the sum of e*d, of d and of d*d. A masked token is left out of every sum and of the
// count, as if it were not in the row (its e*d would be 0 * -inf); against a +inf maximum the
// +inf tokens count with d = 0.
__device__ void mass_stats_block(const float* x, unsigned long long* ws, int n, float scale, const PenCtx& pen,
                                 RowBlocks blk, float* warp_total, float* warp_s, float* warp_s1, float* warp_s2,
                                 const MassSums& out) {
    const float m = row_max(ws);
    float se = 0.0f, sed = 0.0f, sd = 0.0f, sd2 = 0.0f;
    unsigned int live = 0;
    const long long stride = blk.count * kThreads;
    for (long long i = blk.index * kThreads + threadIdx.x; i < n; i += stride) {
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
    if ((threadIdx.x & 31u) == 0 && live != 0) atomicAdd(out.live, live);
    if (threadIdx.x == 0) {
        atomicAdd(out.total, t_e);
        atomicAdd(out.sum_ed, t_ed);
        atomicAdd(out.sum_d, static_cast<double>(t_d));
        atomicAdd(out.sum_d2, static_cast<double>(t_d2));
    }
}

__global__ void mass_stats_kernel(const float* x, unsigned long long* ws, int n, float scale, PenCtx pen) {
    VX_SHARED(float, warp_total, [kThreads / 32]);
    VX_SHARED(float, warp_s, [kThreads / 32]);
    VX_SHARED(float, warp_s1, [kThreads / 32]);
    VX_SHARED(float, warp_s2, [kThreads / 32]);
    const MassSums out{reinterpret_cast<float*>(ws + kTotalMassWord), reinterpret_cast<float*>(ws + kSumEdWord),
                       reinterpret_cast<double*>(ws + kSumDWord), reinterpret_cast<double*>(ws + kSumD2Word),
                       live_count_slot(ws)};
    mass_stats_block(x, ws, n, scale, pen, grid_blocks(), warp_total, warp_s, warp_s1, warp_s2, out);
}

__device__ void exp_window_block(const unsigned long long* keys, float* w, int f, RowBlocks blk) {
    const float a0 = key_value(keys[0]);
    const long long stride = blk.count * kThreads;
    for (long long j = blk.index * kThreads + threadIdx.x; j < f; j += stride) {
        w[j] = weight_against(key_value(keys[j]), a0);
    }
}

__global__ void exp_window_kernel(const unsigned long long* keys, float* w, int f) {
    exp_window_block(keys, w, f, grid_blocks());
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
    // Adds w_j to the running sum; true once the rule has cut the window.
    auto take = [&](int j, float wj) {
        if (rule == kStopBelowWeight && wj < param) {
            cut.kept = j > 1 ? j : 1;
            cut.mass = j > 0 ? s : 0.0f;
            cut.boundary = true;
            return true;
        }
        s += wj;
        if (rule == kStopAtTarget && s >= param) {
            cut.kept = j + 1;
            cut.mass = s;
            cut.boundary = true;
            return true;
        }
        if ((j + 1) % group == 0) cps[cut.checkpoints++] = s;
        return false;
    };
    // The sum runs in window order on one thread; past a scalar prologue to a 16-byte boundary
    // it loads four weights at a time, the widest access a thread has.
    const int skew = static_cast<int>((reinterpret_cast<uintptr_t>(w) & 15) / 4);
    const int head = min(f, (4 - skew) & 3);
    int j = 0;
    for (; j < head; ++j)
        if (take(j, w[j])) return cut;
    for (; j + 4 <= f; j += 4) {
        const float4 q = *reinterpret_cast<const float4*>(w + j);
        if (take(j, q.x) || take(j + 1, q.y) || take(j + 2, q.z) || take(j + 3, q.w)) return cut;
    }
    for (; j < f; ++j)
        if (take(j, w[j])) return cut;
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

// What a tail reads of its row besides the window: the statistics and the seed. The
// single-row tails take them from the header, the per-row tails from the per-row arrays.
struct TailRow {
    float z;           // total mass
    float sum_ed;
    double sum_d;
    double sum_d2;
    unsigned int live; // unmasked tokens
    unsigned long long seed;
};

// A window position drawn, or (chosen < 0) a miss with the mass the driver grows by.
struct TailResult {
    int chosen;
    float window_mass;
    int kept;
};

__device__ __forceinline__ TailRow header_row(const unsigned long long* ws, unsigned long long seed) {
    return TailRow{header_float(ws, kTotalMassWord), header_float(ws, kSumEdWord), header_double(ws, kSumDWord),
                   header_double(ws, kSumD2Word),
                   *reinterpret_cast<const volatile unsigned int*>(live_count_slot(const_cast<unsigned long long*>(ws))),
                   seed};
}

// Shared frame of the prefix tails: the rule's cut, a miss or the draw.
__device__ TailResult prefix_tail(const float* w, int f, int n, PrefixRule rule, float param,
                                  unsigned long long seed) {
    float* cps = VX_DYNAMIC_SMEM(float);
    const int v = checkpoint_stride(f);
    const PrefixCut cut = prefix_pass(w, f, rule, param, cps, v);
    if (!cut.boundary && f < n && rule != kKeepAll) return TailResult{-1, cut.total, cut.kept};
    const float r = __fmul_rn(cut.mass, seed_uniform(seed));
    return TailResult{prefix_draw(w, cut.kept, r, cps, cut.checkpoints, v), 0.0f, cut.kept};
}

__device__ TailResult topp_tail(const float* w, int f, int n, float p, const TailRow& row) {
    return prefix_tail(w, f, n, kStopAtTarget, __fmul_rn(row.z, p), row.seed);
}

__device__ TailResult topk_tail(const float* w, int k, const TailRow& row) {
    return prefix_tail(w, k, k, kKeepAll, 0.0f, row.seed);
}

__device__ TailResult minp_tail(const float* w, int f, int n, float min_p, const TailRow& row) {
    return prefix_tail(w, f, n, kStopBelowWeight, min_p, row.seed);
}

__device__ TailResult topa_tail(const float* w, int f, int n, float top_a, const TailRow& row) {
    return prefix_tail(w, f, n, kStopBelowWeight, __fdiv_rn(top_a, row.z), row.seed);
}

__device__ TailResult nsigma_tail(const float* w, int f, int n, float nsigma, const TailRow& row) {
    // Masked tokens are not part of the row's spread: the mean is over the live count.
    const double live = static_cast<double>(row.live);
    // Each step rounded, as the host's growth rule computes it: no fused multiply-add.
    const double mean = row.sum_d / live;
    const double var = __dsub_rn(row.sum_d2 / live, __dmul_rn(mean, mean));
    const double sd = sqrt(var > 0.0 ? var : 0.0);
    const float thr = expf(__fsub_rn(static_cast<float>(mean), __fmul_rn(static_cast<float>(sd), nsigma)));
    return prefix_tail(w, f, n, kStopBelowWeight, thr, row.seed);
}

__device__ TailResult eta_tail(const float* w, int f, int n, float eta, const TailRow& row) {
    const float h = __fsub_rn(logf(row.z), __fdiv_rn(row.sum_ed, row.z));
    const float e = expf(-h);
    const float thr = __fmul_rn(row.z, __fmul_rn(e < 1.0f ? e : 1.0f, eta));
    return prefix_tail(w, f, n, kStopBelowWeight, thr, row.seed);
}

__device__ TailResult tfs_tail(const unsigned long long* keys, const float* w, int f, int n, float z,
                               const TailRow& row) {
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
    if (m == f && !whole) return TailResult{-1, mass, m};
    const float r = __fmul_rn(mass, seed_uniform(row.seed));
    float s = 0.0f;
    int chosen = m - 1;
    for (int j = 0; j < m; ++j) {
        s += w[j];
        if (s >= r) {
            chosen = j;
            break;
        }
    }
    return TailResult{chosen, 0.0f, m};
}

// The locally-typical run. The single-row tail misses as soon as the run reaches the window's
// end; the per-row tail (walk_on) walks on and decides at the end, so only the mass it stores
// for a miss differs, never a token.
__device__ TailResult typical_tail(const unsigned long long* keys, const float* w, int f, int n, float typical,
                                   const TailRow& row, bool walk_on) {
    const bool whole = live_window(keys, f, n);
    const float o = __fdiv_rn(row.sum_ed, row.z);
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
    const float target = __fmul_rn(row.z, typical);
    float mass = w[best];
    int lo = best, hi = best;
    if (!walk_on && !whole && hi == f - 1) return TailResult{-1, mass, 1};
    while (mass < target) {
        const bool has_left = lo > 0, has_right = hi < f - 1;
        if (!has_left && !has_right) break;
        const bool left = has_left && (!has_right || dev(lo - 1) <= dev(hi + 1));
        if (left) {
            mass += w[--lo];
        } else {
            mass += w[++hi];
            if (!walk_on && !whole && hi == f - 1) return TailResult{-1, mass, hi - lo + 1};
        }
    }
    if (walk_on && !whole && (hi == f - 1 || mass < target)) return TailResult{-1, mass, hi - lo + 1};
    const float r = __fmul_rn(mass, seed_uniform(row.seed));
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
    // leaves r unreached, fall back to the last token with weight: the run's end may have none.
    if (chosen < 0) chosen = last_live >= 0 ? last_live : hi;
    return TailResult{chosen, 0.0f, hi - lo + 1};
}

// The single-row tails store the token's index or the window's mass in the header.
__device__ __forceinline__ void store_tail(const TailResult& t, const unsigned long long* keys, unsigned long long* ws,
                                           int* token) {
    if (t.chosen < 0) reinterpret_cast<float*>(ws + kWindowMassWord)[0] = t.window_mass;
    else *token = static_cast<int>(key_index(keys[t.chosen]));
}

__global__ void sample_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws,
                                     int f, int n, float p, unsigned long long seed, int* token, int* count) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const TailResult t = topp_tail(w, f, n, p, header_row(ws, seed));
    store_tail(t, keys, ws, token);
    if (t.chosen >= 0 && count) *count = t.kept;
}

}  // namespace

__global__ void sample_topk_serial_kernel(const unsigned long long* keys, const float* w, int* token, int k,
                                          unsigned long long seed) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const TailResult t = topk_tail(w, k, TailRow{0.0f, 0.0f, 0.0, 0.0, 0u, seed});
    *token = static_cast<int>(key_index(keys[t.chosen]));
}

#define VX_SINGLE_ROW_TAIL(kernel, tail)                                                                    \
    __global__ void kernel(const unsigned long long* keys, const float* w, unsigned long long* ws, int* token, \
                           int f, int n, float param, unsigned long long seed) {                             \
        if (blockIdx.x != 0 || threadIdx.x != 0) return;                                                     \
        store_tail(tail, keys, ws, token);                                                                   \
    }

VX_SINGLE_ROW_TAIL(sample_minp_serial_kernel, minp_tail(w, f, n, param, header_row(ws, seed)))
VX_SINGLE_ROW_TAIL(sample_topa_serial_kernel, topa_tail(w, f, n, param, header_row(ws, seed)))
VX_SINGLE_ROW_TAIL(sample_nsigma_serial_kernel, nsigma_tail(w, f, n, param, header_row(ws, seed)))
VX_SINGLE_ROW_TAIL(sample_eta_serial_kernel, eta_tail(w, f, n, param, header_row(ws, seed)))
VX_SINGLE_ROW_TAIL(sample_tfs_serial_kernel, tfs_tail(keys, w, f, n, param, header_row(ws, seed)))
VX_SINGLE_ROW_TAIL(sample_typical_serial_kernel, typical_tail(keys, w, f, n, param, header_row(ws, seed), false))
#undef VX_SINGLE_ROW_TAIL

}  // namespace vardomix
