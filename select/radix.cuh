// Device side of the radix-select pipeline: the key of a (penalised, scaled) value, the
// last-block ticket, the bitonic sort, the eight radix rounds, the finalize, the emit and
// its sort-and-count twin, the chunk sort and merge levels, the decode and the top-p count.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

constexpr int kThreads = 256;
constexpr int kMaxGrid = 1024;

__host__ __device__ __forceinline__ long long lmin(long long a, long long b) { return a < b ? a : b; }
__host__ __device__ __forceinline__ long long lmax(long long a, long long b) { return a > b ? a : b; }

__host__ __device__ __forceinline__ int clamp_grid(int64_t blocks) {
    return static_cast<int>(blocks < 1 ? 1 : (blocks > kMaxGrid ? kMaxGrid : blocks));
}

// The value the key encodes: penalised when the context says so, then scaled. A value that is
// neither keeps its bits: any arithmetic on a NaN gives the canonical NaN on a GPU, which would
// lose its payload and move a negative NaN above +inf.
__device__ __forceinline__ float scaled_value(const float* x, long long i, float scale,
                                              const PenCtx& pen) {
    float v = x[i];
    if (pen.enabled && ((pen.bitmap[i >> 6] >> (i & 63)) & 1ull)) {
        v = v > 0.0f ? __fdiv_rn(v, pen.penalty) : __fmul_rn(v, pen.penalty);
    }
    return scale == 1.0f ? v : __fmul_rn(v, scale);
}

__device__ __forceinline__ float log2e() { return bits_float(0x3FB8AA3Bu); }

// Base-2 weight of a value d below the maximum.
__device__ __forceinline__ float weight_of(float d) { return ex2_approx(__fmul_rn(d, log2e())); }

// A token that takes no part in a row's distribution: a -inf score is a masked token, and when
// the maximum m is +inf the +inf tokens share all the mass, so every other token is masked too.
__device__ __forceinline__ bool masked_against(float v, float m) {
    return v == -INFINITY || (m == INFINITY && v != INFINITY);
}

// The weight of v against the maximum m. With m = +inf, v - m is NaN or -inf: the +inf tokens
// get weight 1 each instead, and the others none.
__device__ __forceinline__ float weight_against(float v, float m) {
    if (m == INFINITY) return v == INFINITY ? 1.0f : 0.0f;
    return weight_of(__fsub_rn(v, m));
}

__device__ __forceinline__ unsigned long long key_at(const float* x, long long i, float scale,
                                                     const PenCtx& pen) {
    return make_key(scaled_value(x, i, scale, pen), i);
}

// The blocks that work on one row: the whole grid for the single-row kernels, B blocks of it
// for the per-row kernels. Every row-wise body takes its block's place from here, so a row
// sampled in a batch and alone goes through the same code.
struct RowBlocks {
    long long index;
    long long count;
};

__device__ __forceinline__ RowBlocks grid_blocks() {
    return RowBlocks{static_cast<long long>(blockIdx.x), static_cast<long long>(gridDim.x)};
}

// Last-block ticket: every block publishes its writes, then one thread draws a ticket; the
// block that draws blocks - 1 goes on. Returns true in every thread of that block.
__device__ __forceinline__ bool take_last_block_ticket(unsigned long long* ticket, bool* flag,
                                                       long long blocks) {
    __threadfence();
    __syncthreads();
    if (threadIdx.x == 0) {
        *flag = atomicAdd(ticket, 1ull) == static_cast<unsigned long long>(blocks) - 1;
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

// The header words a round starts from and its row, read by one thread for the whole block:
// a round after the one that found the bin reads nothing else, and would otherwise cost
// every warp a request per word.
struct RoundHead {
    const float* x;
    unsigned long long state, remaining, prefix;
};

// open_row for a single-row launch: the row is args->x and always takes part.
__device__ __forceinline__ auto args_row(const SelArgs* args) {
    return [args](const float** x) {
        *x = args->x;
        return true;
    };
}

// One radix round over bits [8 round, 8 round + 8) of the keys that match the prefix so far.
// open_row(&x) sets the row and tells whether it takes part; only thread 0 calls it.
template <class OpenRow>
__device__ void select_round(OpenRow open_row, unsigned long long* ws, int n, int round, unsigned long long k,
                             float scale, const PenCtx& pen, RowBlocks blk, unsigned long long* sh_hist,
                             RoundHead* sh_head, bool* sh_last) {
    const int shift = 8 * round;
    const unsigned long long mask = round == 7 ? 0ull : (~0ull << (shift + 8));
    const unsigned lane = threadIdx.x & 31u;
    if (threadIdx.x == 0) {
        RoundHead h{nullptr, 1ull, 0ull, 0ull};  // a closed row has nothing to do
        if (open_row(&h.x)) h.state = ws[kSelectStateWord];  // nonzero: an earlier round found the bin
        if (h.state == 0) {
            h.remaining = round == 7 ? k : ws[kRemainingWord];
            h.prefix = ws[kPrefixWord];
        }
        *sh_head = h;
    }
    sh_hist[threadIdx.x] = 0;
    __syncthreads();
    if (sh_head->state != 0) return;
    const float* x = sh_head->x;
    const unsigned long long remaining = sh_head->remaining;
    const unsigned long long prefix = sh_head->prefix;
    const long long stride = blk.count * kThreads;
    // The loop runs warp-uniformly so that every lane takes part in the digit match.
    for (long long base = blk.index * kThreads; base < n; base += stride) {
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

    if (!take_last_block_ticket(&ws[kTicketWord], sh_last, blk.count)) return;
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

__global__ void select_round_kernel(const SelArgs* args, unsigned long long* ws, int n, int round,
                                    unsigned long long k, float scale, PenCtx pen) {
    VX_SHARED(unsigned long long, sh_hist, [256]);
    VX_SHARED(RoundHead, sh_head);
    VX_SHARED(bool, sh_last);
    select_round(args_row(args), ws, n, round, k, scale, pen, grid_blocks(), sh_hist, &sh_head, &sh_last);
}

// The header words the finalize starts from and its row, read by one thread for the block as
// the rounds read theirs.
struct FinalizeHead {
    const float* x;
    unsigned long long state, stop_round, prefix;
};

// Gathers the final bin and fixes the k-th largest key as the threshold. open_row as for
// select_round.
template <class OpenRow>
__device__ void select_finalize(OpenRow open_row, unsigned long long* ws, int n, float scale,
                                const PenCtx& pen, RowBlocks blk, unsigned long long* sk,
                                FinalizeHead* sh_head, bool* sh_last) {
    if (threadIdx.x == 0) {
        FinalizeHead h{nullptr, 2ull, 0ull, 0ull};  // a closed row has nothing to do
        if (open_row(&h.x)) h.state = ws[kSelectStateWord];
        if (h.state != 0 && h.state != 2) {
            h.stop_round = ws[kStopRoundWord];
            h.prefix = ws[kPrefixWord];
        }
        *sh_head = h;
    }
    __syncthreads();
    const unsigned long long state = sh_head->state;
    if (state == 2) return;
    if (state == 0) {
        if (blk.index == 0 && threadIdx.x == 0) ws[kSelectStateWord] = 2;
        return;
    }
    const float* x = sh_head->x;
    const unsigned long long mask = ~0ull << (8 * sh_head->stop_round);
    const unsigned long long prefix = sh_head->prefix;
    const long long stride = blk.count * kThreads;
    for (long long i = blk.index * kThreads + threadIdx.x; i < n; i += stride) {
        const unsigned long long key = key_at(x, i, scale, pen);
        if ((key & mask) == prefix) {
            const unsigned long long slot = atomicAdd(&ws[kCandCountWord], 1ull);
            if (slot < static_cast<unsigned long long>(kMaxCandidates)) ws[kCandidatesWord + slot] = key;
        }
    }
    if (!take_last_block_ticket(&ws[kTicketWord], sh_last, blk.count)) return;
    volatile unsigned long long* vws = ws;
    const int count = static_cast<int>(lmin(static_cast<long long>(vws[kCandCountWord]), kMaxCandidates));
    const int size = pow2_ge_device(count);
    for (int i = threadIdx.x; i < size; i += kThreads) sk[i] = i < count ? vws[kCandidatesWord + i] : 0ull;
    bitonic_sort_desc(sk, size);
    if (threadIdx.x == 0) {
        // remaining is at least 1 after a complete set of rounds; a header that they did not
        // fill (a failed launch before this one) must not index outside the sorted bin.
        const unsigned long long r = vws[kRemainingWord];
        ws[kPrefixWord] = r >= 1 && r <= static_cast<unsigned long long>(size) ? sk[r - 1] : 0ull;
        ws[kRemainingWord] = 1;
        ws[kSelectStateWord] = 2;
        ws[kTicketWord] = 0;
    }
}

__global__ void select_finalize_kernel(const SelArgs* args, unsigned long long* ws, int n,
                                       float scale, PenCtx pen) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    VX_SHARED(FinalizeHead, sh_head);
    VX_SHARED(bool, sh_last);
    select_finalize(args_row(args), ws, n, scale, pen, grid_blocks(), sk, &sh_head, &sh_last);
}

// The row and the threshold words of an emit, read by thread 0 for the block at its first tile.
struct EmitHead {
    const float* x;
    unsigned long long threshold, remaining;
};

// Writes the k winning keys into keys_a: those above the threshold in any order, then the
// ones equal to it (after finalize exactly one, the threshold itself, in the last slot).
// row_x() gives the row.
template <class RowX>
__device__ void emit_selected(RowX row_x, unsigned long long* ws, int n, int k, float scale,
                              const PenCtx& pen, RowBlocks blk, unsigned long long* sh_keys, int* sh_cnt,
                              unsigned long long* sh_base, EmitHead* sh_head) {
    unsigned long long* keys_a = ws + kKeysAWord;
    if (k == n) {
        const float* x = row_x();
        const long long stride = blk.count * kThreads;
        for (long long i = blk.index * kThreads + threadIdx.x; i < n; i += stride) {
            keys_a[i] = key_at(x, i, scale, pen);
        }
        return;
    }
    const long long tiles = (static_cast<long long>(n) + kThreads - 1) / kThreads;
    for (long long t = blk.index; t < tiles; t += blk.count) {
        if (threadIdx.x == 0) {
            *sh_cnt = 0;
            if (t == blk.index) *sh_head = EmitHead{row_x(), ws[kPrefixWord], ws[kRemainingWord]};
        }
        __syncthreads();
        const float* x = sh_head->x;
        const unsigned long long threshold = sh_head->threshold;
        const unsigned long long r = sh_head->remaining;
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
    VX_SHARED(EmitHead, sh_head);
    emit_selected([&] { return args->x; }, ws, n, k, scale, pen, grid_blocks(), sh_keys, &sh_cnt, &sh_base,
                  &sh_head);
}

// The last block's copy of the k <= 1024 emitted keys, sorted descending in shared memory.
__device__ void sort_emitted(unsigned long long* ws, int k, unsigned long long* sk) {
    volatile unsigned long long* keys_a = ws + kKeysAWord;
    const int size = pow2_ge_device(k);
    for (int i = threadIdx.x; i < size; i += kThreads) sk[i] = i < k ? keys_a[i] : 0ull;
    bitonic_sort_desc(sk, size);
}

struct WindowDraw {
    int chosen;  // window position drawn, -1 when the window does not cover the nucleus
    int kept;
    float mass;
};

// Top-p over the sorted window sk[0, k): the weights relative to its maximum, until they
// reach the target (p of the row's total mass), then the draw among them. One thread.
__device__ WindowDraw topp_window_draw(const unsigned long long* sk, int k, int n, float target,
                                       unsigned long long seed) {
    const float vtop = key_value(sk[0]);
    float w = 0.0f;
    int c = 0;
    bool reached = false;
    while (c < k) {
        w += weight_against(key_value(sk[c]), vtop);
        ++c;
        if (w >= target) {
            reached = true;
            break;
        }
    }
    if (!reached && k < n) return WindowDraw{-1, c, w};
    const float r = w * seed_uniform(seed);
    int chosen = c - 1;
    float run = 0.0f;
    for (int j = 0; j < c; ++j) {
        run += weight_against(key_value(sk[j]), vtop);
        if (run >= r) {
            chosen = j;
            break;
        }
    }
    return WindowDraw{chosen, c, w};
}

// k <= 1024: emit, then the last block sorts the window, writes it out and counts or samples.
__global__ void emit_finish_kernel(const SelArgs* args, unsigned long long* ws, int n, int k,
                                   float scale, unsigned long long seed, int sample, PenCtx pen) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    VX_SHARED(unsigned long long, sh_keys, [kThreads]);
    VX_SHARED(int, sh_cnt);
    VX_SHARED(unsigned long long, sh_base);
    VX_SHARED(bool, sh_last);
    VX_SHARED(EmitHead, sh_head);
    emit_selected([&] { return args->x; }, ws, n, k, scale, pen, grid_blocks(), sh_keys, &sh_cnt, &sh_base,
                  &sh_head);
    if (!take_last_block_ticket(&ws[kTicketWord], &sh_last, gridDim.x)) return;
    sort_emitted(ws, k, sk);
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
    const float target = p * reinterpret_cast<volatile float*>(ws + kTotalMassWord)[0];
    const WindowDraw d = topp_window_draw(sk, k, n, target, seed);
    if (d.chosen < 0) {
        reinterpret_cast<float*>(ws + kWindowMassWord)[0] = d.mass;
        return;  // the window does not cover the nucleus: token stays at the driver's -1
    }
    reinterpret_cast<int*>(ws + kTokenWord)[0] = static_cast<int>(key_index(sk[d.chosen]));
    if (args->out_count) *args->out_count = d.kept;
}

// Sorts chunk c (1024 positions) of keys in place, padding past k with key 0.
__device__ void sort_chunk(unsigned long long* keys, int k, int f, long long c, unsigned long long* sk) {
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

__global__ void chunk_sort_kernel(unsigned long long* keys, int k, int f) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    for (long long c = blockIdx.x; c * kMaxCandidates < f; c += gridDim.x) sort_chunk(keys, k, f, c, sk);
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

// merge_split over the runs in global memory, by one warp: halving steps until at most 32
// candidate splits remain, then one candidate per lane, so that the last steps' loads of A and
// B are two coalesced requests instead of ten one-word ones. The test holds up to the split and
// fails past it (descending runs), so the lanes that pass it count the steps up to the split.
__device__ __forceinline__ long long warp_merge_split(long long l, long long lo, long long hi,
                                                      const unsigned long long* A,
                                                      const unsigned long long* B) {
    while (hi - lo > 32) {
        const long long mid = (lo + hi + 1) / 2;
        if (A[mid - 1] > B[l - mid]) lo = mid;
        else hi = mid - 1;
    }
    const long long c = lo + 1 + static_cast<long long>(threadIdx.x & 31u);
    const bool from_a = c <= hi && A[c - 1] > B[l - c];
    return lo + __popc(__ballot_sync(0xffffffffu, from_a));
}

// Tile t of a merge level: 256 outputs of the merge of a pair of descending runs of w keys.
// Warp 0 finds where the tile starts in the pair for the whole block.
__device__ void merge_tile(const unsigned long long* src, unsigned long long* dst, long long w, long long t,
                           unsigned long long* sA, unsigned long long* sB, long long* sh_split) {
    const long long o = t * kThreads;
    const long long pair = o / (2 * w);
    const long long l = o - pair * 2 * w;
    const unsigned long long* A = src + pair * 2 * w;
    const unsigned long long* B = A + w;
    if (threadIdx.x < 32) {
        const long long split = warp_merge_split(l, lmax(l - w, 0), lmin(l, w), A, B);
        if (threadIdx.x == 0) *sh_split = split;
    }
    __syncthreads();
    const long long a = *sh_split;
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

// Merges pairs of descending runs of `width` keys, 256 outputs per tile.
__global__ void merge_level_kernel(const unsigned long long* src, unsigned long long* dst, int f,
                                   int width) {
    VX_SHARED(unsigned long long, sA, [kThreads]);
    VX_SHARED(unsigned long long, sB, [kThreads]);
    VX_SHARED(long long, sh_split);
    const long long tiles = f / kThreads;
    for (long long t = blockIdx.x; t < tiles; t += gridDim.x) merge_tile(src, dst, width, t, sA, sB, &sh_split);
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

}  // namespace vardomix
