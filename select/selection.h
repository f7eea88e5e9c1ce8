// Pieces shared by every GPU selection and sampling path: the 64-bit selection key, the
// process-wide workspace with its fixed layout, the device argument records, the radix-select
// pipeline entry and the pinned argument ring.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vardomix {

// ---- selection key --------------------------------------------------------------------------
// (ordered value bits << 32) | ~index: one unsigned comparison orders by value descending, ties
// to the lower index; -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.

__host__ __device__ __forceinline__ uint32_t float_bits(float v) {
#if defined(__CUDA_ARCH__)
    return __float_as_uint(v);
#else
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
#endif
}

__host__ __device__ __forceinline__ float bits_float(uint32_t b) {
#if defined(__CUDA_ARCH__)
    return __uint_as_float(b);
#else
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
#endif
}

__host__ __device__ __forceinline__ uint32_t ordered_bits(float v) {
    const uint32_t b = float_bits(v);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

__host__ __device__ __forceinline__ float ordered_to_float(uint32_t ord) {
    return bits_float((ord & 0x80000000u) ? (ord & 0x7FFFFFFFu) : ~ord);
}

__host__ __device__ __forceinline__ unsigned long long make_key(float v, long long index) {
    return (static_cast<unsigned long long>(ordered_bits(v)) << 32) |
           static_cast<unsigned long long>(~static_cast<uint32_t>(index));
}

__host__ __device__ __forceinline__ float key_value(unsigned long long key) {
    return ordered_to_float(static_cast<uint32_t>(key >> 32));
}

__host__ __device__ __forceinline__ long long key_index(unsigned long long key) {
    return static_cast<long long>(static_cast<int32_t>(~static_cast<uint32_t>(key)));
}

// ---- workspace layout (64-bit words) --------------------------------------------------------

constexpr int64_t kHeaderWords = 273;
constexpr int64_t kHistWord = 0;
constexpr int64_t kTicketWord = 256;
constexpr int64_t kAboveCountWord = 257;
constexpr int64_t kEqualCountWord = 258;
constexpr int64_t kPrefixWord = 259;
constexpr int64_t kRemainingWord = 260;
constexpr int64_t kSelectStateWord = 261;
constexpr int64_t kCandCountWord = 262;
constexpr int64_t kTokenWord = 263;
constexpr int64_t kMaxOrdWord = 264;
constexpr int64_t kTotalMassWord = 265;
constexpr int64_t kWindowMassWord = 266;
constexpr int64_t kStopRoundWord = 267;
constexpr int64_t kArgmaxKeyWord = 268;
constexpr int64_t kArgmaxTicketWord = 269;
constexpr int64_t kSumEdWord = 270;
constexpr int64_t kSumDWord = 271;
constexpr int64_t kSumD2Word = 272;
static_assert(kSumD2Word + 1 == kHeaderWords, "header ends after sum_d2");

constexpr int64_t kMaxCandidates = 1024;
constexpr int64_t kCandidatesWord = kHeaderWords;                    // 273
constexpr int64_t kKeysAWord = kCandidatesWord + kMaxCandidates;     // 1297
constexpr int64_t kToppPartialWords = 512;                           // 1024 floats
constexpr int64_t kSelArgsWords = 5;
static_assert(kKeysAWord == 1297, "keys_a follows the candidates");

// Regions after the two key buffers of f words each.
__host__ __device__ constexpr int64_t keys_b_word(int64_t f) { return kKeysAWord + f; }
__host__ __device__ constexpr int64_t topp_partials_word(int64_t f) { return kKeysAWord + 2 * f; }
__host__ __device__ constexpr int64_t sel_args_word(int64_t f) {
    return topp_partials_word(f) + kToppPartialWords;
}
__host__ __device__ constexpr int64_t decode_bitmap_word(int64_t f) {
    return sel_args_word(f) + kSelArgsWords;
}
// A single-row request ends exactly after sel_args.
__host__ __device__ constexpr int64_t single_row_request(int64_t f) { return 2 * f + 1541; }
static_assert(sel_args_word(1) == 2 * 1 + 1809, "sel_args placement");
static_assert(kHeaderWords + single_row_request(8) == decode_bitmap_word(8),
              "a single-row request ends after sel_args");

// ---- batched layout: R row regions of S words, then nine per-row arrays --------------------
// A region has the single-row layout up to and including the two key buffers of e words. The
// ninth array, the rows' counts of unmasked tokens, follows sum_d2 so that one readback
// brings both for every row.

__host__ __device__ constexpr int64_t batch_stride(int64_t e) { return kKeysAWord + 2 * e; }
__host__ __device__ constexpr int64_t batch_half(int64_t rows) { return (rows + 1) / 2; }  // W

// Byte offsets of the per-row arrays from the first of them, at word rows * S.
struct BatchArrayOffsets {
    int64_t seed, token, window_mass, total_mass, active, sum_ed, sum_d, sum_d2, live, end;
};
__host__ __device__ constexpr BatchArrayOffsets batch_array_offsets(int64_t rows) {
    const int64_t r = rows, w = batch_half(rows);
    return BatchArrayOffsets{0,          8 * r,          16 * r,         16 * r + 8 * w, 16 * r + 16 * w,
                             16 * r + 24 * w, 16 * r + 32 * w, 24 * r + 32 * w, 32 * r + 32 * w,
                             32 * r + 40 * w};
}
__host__ __device__ constexpr int64_t batch_request(int64_t rows, int64_t e) {
    return rows * batch_stride(e) + 4 * (rows + batch_half(rows)) + batch_half(rows);
}
static_assert(batch_stride(1) == 2 * 1 + 1297, "row stride");
static_assert(batch_array_offsets(3).sum_d2 == 24 * 3 + 32 * 2 && batch_array_offsets(3).end == 32 * 5 + 8 * 2,
              "per-row arrays");
static_assert(batch_array_offsets(32).end == 8 * (4 * (32 + 16) + 16), "the arrays fill 4 (R + W) + W words");
static_assert(batch_array_offsets(1).sum_d % 8 == 0 && batch_array_offsets(7).sum_d % 8 == 0,
              "the float64 arrays start on a word");
static_assert(batch_array_offsets(5).live == batch_array_offsets(5).sum_d2 + 8 * 5, "the counts follow sum_d2");
static_assert(batch_request(2, 1024) == 2 * (2 * 1024 + 1297) + 4 * 3 + 1, "batched request");

// ---- device argument records ----------------------------------------------------------------

struct SelArgs {
    const float* x;
    float* out_vals;
    long long* out_idx;
    int* out_count;
    float p;
};
static_assert(sizeof(SelArgs) <= kSelArgsWords * 8, "SelArgs fits its reserved words");
static_assert(offsetof(SelArgs, p) == 32, "SelArgs field order");

struct PenCtx {
    const unsigned long long* bitmap;
    float penalty;
    int enabled;
};

struct PenCtxB {
    const unsigned long long* bitmap;
    float penalty;
    int enabled;
    int words_per_row;
};

inline PenCtx inactive_penalty() { return PenCtx{nullptr, 1.0f, 0}; }

// ---- seed_uniform ---------------------------------------------------------------------------
// One SplitMix64 output step; the top 53 bits scaled into [0, 1) as a double, then rounded to
// float32 (so 1.0 is possible). No state survives a call.
__host__ __device__ __forceinline__ float seed_uniform(unsigned long long seed) {
    unsigned long long z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53);
}

// ---- host entries shared with the sampling drivers ------------------------------------------

// Smallest power of two >= v (1 for v <= 1), in 64 bits.
inline int64_t pow2_at_least(int64_t v) {
    int64_t f = 1;
    while (f < v) f <<= 1;
    return f;
}

// The sorts take their power-of-two size as an int and index it in 32 bits, so a window of
// more than 2^30 keys (a size of 2^31) cannot be sorted.
constexpr int64_t kMaxSortKeys = int64_t(1) << 30;

// The sort size of a window of v keys. A pass takes it before it allocates or launches
// anything, so a window the sort cannot hold is never launched: refused as an argument in a
// call's first pass, as a failure of the call once earlier passes have run (`grown`).
inline int window_sort_size(int64_t v, bool grown) {
    const int64_t f = pow2_at_least(v);
    if (f > kMaxSortKeys) {
        constexpr const char* text = "candidate window must have at most 2^30 values";
        if (grown) throw std::runtime_error(text);
        throw std::invalid_argument(text);
    }
    return static_cast<int>(f);
}

unsigned long long* acquire_selection_workspace(int64_t request_words);

void enqueue_selection(SelArgs* args, unsigned long long* ws, int n, int k, int f, bool topp,
                       cudaStream_t stream, const SelArgs* host_args, PenCtx pen);

unsigned long long* sort_selected_keys(unsigned long long* ws, int k, int f, cudaStream_t stream);

void upload_sel_args(cudaStream_t stream, SelArgs* device_slot, const float* x, float* out_vals,
                     long long* out_idx, int* out_count, float p);

void select_graph_launch(const float* x, float* out_vals, long long* out_idx, int* out_count,
                         int n, int k, float p, cudaStream_t stream);

}  // namespace vardomix
