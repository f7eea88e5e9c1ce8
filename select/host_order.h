// The host side of the selection and sampling references: the descending order of float
// values as sortable keys, a stable radix sort of (key, index) items, the best m items of a row
// in one pass, and the vector scans those build on (AVX2, or the SSE2 baseline, chosen at run
// time). Host-only; every result is the one the plain passes over the row give.
#pragma once

#include "module/cpu_math.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace vardomix::host_order {

// ---- keys and items -------------------------------------------------------------------------

// Ascending key order is descending value order, +0 and -0 on one key. Not for NaN. A
// negative value keeps its bits (more negative, larger key); a positive one has its 31 low
// bits flipped. Branch-free, so that a row of mixed signs converts on vector lanes.
inline uint32_t descending_key(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits = bits == 0x80000000u ? 0u : bits;
    const uint32_t negative = static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31);
    return bits ^ (~negative & 0x7FFFFFFFu);
}

// The value of a key (a zero comes back as +0).
inline float key_value(uint32_t key) {
    const uint32_t ascending = ~key;
    const uint32_t bits = (ascending & 0x80000000u) ? (ascending & 0x7FFFFFFFu) : ~ascending;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// key << 32 | index: ascending items are descending values, equal values by index.
using Item = uint64_t;

inline Item make_item(float v, size_t index) {
    return (static_cast<Item>(descending_key(v)) << 32) | static_cast<uint32_t>(index);
}
inline uint32_t item_index(Item it) { return static_cast<uint32_t>(it); }
inline float item_value(Item it) { return key_value(static_cast<uint32_t>(it >> 32)); }

// Items of a row are indexed in 32 bits.
constexpr size_t kMaxItemRow = std::numeric_limits<uint32_t>::max();

// Sorts the n items at `items` whose indices ascend, with `spare` room for n more; returns
// where the sorted items are (one of the two). A stable sort by key is the order of the whole
// items, so three counting passes over the key's 11, 11 and 10 bit digits do it (a digit every
// item shares is skipped). Few items go to a comparison sort of the same order.
inline Item* sort_items(Item* items, size_t n, Item* spare) {
    if (n <= 512) {
        std::sort(items, items + n);
        return items;
    }
    constexpr int kShift[3] = {32, 43, 54};
    constexpr uint32_t kMask[3] = {0x7FF, 0x7FF, 0x3FF};
    uint32_t count[3][2048] = {};
    for (size_t j = 0; j < n; ++j) {
        const Item it = items[j];
        ++count[0][(it >> 32) & 0x7FF];
        ++count[1][(it >> 43) & 0x7FF];
        ++count[2][it >> 54];
    }
    for (int pass = 0; pass < 3; ++pass) {
        uint32_t* c = count[pass];
        const int shift = kShift[pass];
        const uint32_t mask = kMask[pass];
        if (c[(items[0] >> shift) & mask] == n) continue;
        uint32_t sum = 0;
        for (uint32_t d = 0; d <= mask; ++d) {
            const uint32_t here = c[d];
            c[d] = sum;
            sum += here;
        }
        for (size_t j = 0; j < n; ++j) {
            const Item it = items[j];
            spare[c[(it >> shift) & mask]++] = it;
        }
        std::swap(items, spare);
    }
    return items;
}

inline void sort_items(std::vector<Item>& items, std::vector<Item>& spare) {
    spare.resize(items.size());
    if (sort_items(items.data(), items.size(), spare.data()) != items.data()) items.swap(spare);
}

// Every c * x[i] as an item into out[0..n), for rows without NaN products.
inline void fill_items(const float* __restrict x, size_t n, float c, Item* __restrict out) {
    for (size_t i = 0; i < n; ++i) out[i] = make_item(c * x[i], i);
}

// ---- per-call arrays ------------------------------------------------------------------------

// An array of n entries that the caller writes before it reads them, so left unfilled; freed
// with its owner, before the call that made it returns or throws.
template <class T>
std::unique_ptr<T[]> uninitialized(size_t n) {
    return std::make_unique_for_overwrite<T[]>(n);
}

// ---- vector scans ---------------------------------------------------------------------------

namespace detail {

// Bit l: c * x[l] > t (Strict) or >= t, for 64 values; NaN products fail both.
template <bool Strict>
__attribute__((target("avx2"))) uint64_t above_avx2(const float* x, float c, float t) {
    const __m256 cv = _mm256_set1_ps(c);
    const __m256 tv = _mm256_set1_ps(t);
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) {
        const __m256 v = _mm256_mul_ps(cv, _mm256_loadu_ps(x + 8 * k));
        const __m256 m = _mm256_cmp_ps(v, tv, Strict ? _CMP_GT_OQ : _CMP_GE_OQ);
        bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(m))) << (8 * k);
    }
    return bits;
}

template <bool Strict>
uint64_t above_sse2(const float* x, float c, float t) {
    const __m128 cv = _mm_set1_ps(c);
    const __m128 tv = _mm_set1_ps(t);
    uint64_t bits = 0;
    for (int k = 0; k < 16; ++k) {
        const __m128 v = _mm_mul_ps(cv, _mm_loadu_ps(x + 4 * k));
        const __m128 m = Strict ? _mm_cmpgt_ps(v, tv) : _mm_cmpge_ps(v, tv);
        bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_ps(m))) << (4 * k);
    }
    return bits;
}

// The first index of the largest value above -inf among x[0..n), n < 2^31; -1 if there is
// none. NaN is never taken. Each lane keeps the first of its own largest values (a later one
// replaces it only when strictly greater), then the lanes' largest, the lowest index on a tie.
struct Best {
    float value;
    int64_t index;
};

inline Best merge_lanes(const float* values, const int32_t* at, int lanes, Best b) {
    for (int l = 0; l < lanes; ++l) {
        if (at[l] < 0) continue;
        if (values[l] > b.value || (values[l] == b.value && at[l] < b.index)) b = {values[l], at[l]};
    }
    return b;
}

inline Best finish_scalar(const float* x, int64_t from, int64_t n, Best b) {
    for (int64_t i = from; i < n; ++i) {
        if (x[i] > b.value) b = {x[i], i};
    }
    return b;
}

__attribute__((target("avx2"))) inline Best argmax_avx2(const float* x, int64_t n) {
    __m256 v[4];
    __m256i at[4], idx[4];
    for (int k = 0; k < 4; ++k) {
        v[k] = _mm256_set1_ps(-INFINITY);
        at[k] = _mm256_set1_epi32(-1);
        idx[k] = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(8 * k));
    }
    const __m256i step = _mm256_set1_epi32(32);
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            const __m256 y = _mm256_loadu_ps(x + i + 8 * k);
            const __m256 m = _mm256_cmp_ps(y, v[k], _CMP_GT_OQ);
            v[k] = _mm256_blendv_ps(v[k], y, m);
            at[k] = _mm256_blendv_epi8(at[k], idx[k], _mm256_castps_si256(m));
            idx[k] = _mm256_add_epi32(idx[k], step);
        }
    }
    float values[32];
    int32_t where[32];
    for (int k = 0; k < 4; ++k) {
        _mm256_storeu_ps(values + 8 * k, v[k]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(where + 8 * k), at[k]);
    }
    return finish_scalar(x, i, n, merge_lanes(values, where, 32, {-INFINITY, -1}));
}

inline Best argmax_sse2(const float* x, int64_t n) {
    __m128 v[4];
    __m128i at[4], idx[4];
    for (int k = 0; k < 4; ++k) {
        v[k] = _mm_set1_ps(-INFINITY);
        at[k] = _mm_set1_epi32(-1);
        idx[k] = _mm_add_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(4 * k));
    }
    const __m128i step = _mm_set1_epi32(16);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 4; ++k) {
            const __m128 y = _mm_loadu_ps(x + i + 4 * k);
            const __m128 m = _mm_cmpgt_ps(y, v[k]);
            const __m128i mi = _mm_castps_si128(m);
            v[k] = _mm_or_ps(_mm_and_ps(m, y), _mm_andnot_ps(m, v[k]));
            at[k] = _mm_or_si128(_mm_and_si128(mi, idx[k]), _mm_andnot_si128(mi, at[k]));
            idx[k] = _mm_add_epi32(idx[k], step);
        }
    }
    float values[16];
    int32_t where[16];
    for (int k = 0; k < 4; ++k) {
        _mm_storeu_ps(values + 4 * k, v[k]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(where + 4 * k), at[k]);
    }
    return finish_scalar(x, i, n, merge_lanes(values, where, 16, {-INFINITY, -1}));
}

// The largest of the products c * x[i] that are not NaN (-inf if none), and whether some
// product is NaN or -inf.
struct Extremes {
    float max;
    bool nan;
    bool neg_inf;
};

__attribute__((target("avx2"))) inline Extremes extremes_avx2(const float* x, size_t n, float c) {
    const __m256 cv = _mm256_set1_ps(c);
    const __m256 neg_inf = _mm256_set1_ps(-INFINITY);
    __m256 m[2] = {neg_inf, neg_inf};
    __m256 nan = _mm256_setzero_ps(), low = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 2; ++k) {
            const __m256 s = _mm256_mul_ps(cv, _mm256_loadu_ps(x + i + 8 * k));
            m[k] = _mm256_max_ps(s, m[k]);  // s > m ? s : m: a NaN s keeps m
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(s, s, _CMP_UNORD_Q));
            low = _mm256_or_ps(low, _mm256_cmp_ps(s, neg_inf, _CMP_EQ_OQ));
        }
    }
    float lanes[16];
    _mm256_storeu_ps(lanes, m[0]);
    _mm256_storeu_ps(lanes + 8, m[1]);
    Extremes e{-INFINITY, _mm256_movemask_ps(nan) != 0, _mm256_movemask_ps(low) != 0};
    for (float v : lanes) e.max = v > e.max ? v : e.max;
    for (; i < n; ++i) {
        const float s = c * x[i];
        if (s > e.max) e.max = s;
        e.nan |= s != s;
        e.neg_inf |= s == -INFINITY;
    }
    return e;
}

inline Extremes extremes_sse2(const float* x, size_t n, float c) {
    const __m128 cv = _mm_set1_ps(c);
    const __m128 neg_inf = _mm_set1_ps(-INFINITY);
    __m128 m[2] = {neg_inf, neg_inf};
    __m128 nan = _mm_setzero_ps(), low = _mm_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 2; ++k) {
            const __m128 s = _mm_mul_ps(cv, _mm_loadu_ps(x + i + 4 * k));
            m[k] = _mm_max_ps(s, m[k]);
            nan = _mm_or_ps(nan, _mm_cmpunord_ps(s, s));
            low = _mm_or_ps(low, _mm_cmpeq_ps(s, neg_inf));
        }
    }
    float lanes[8];
    _mm_storeu_ps(lanes, m[0]);
    _mm_storeu_ps(lanes + 4, m[1]);
    Extremes e{-INFINITY, _mm_movemask_ps(nan) != 0, _mm_movemask_ps(low) != 0};
    for (float v : lanes) e.max = v > e.max ? v : e.max;
    for (; i < n; ++i) {
        const float s = c * x[i];
        if (s > e.max) e.max = s;
        e.nan |= s != s;
        e.neg_inf |= s == -INFINITY;
    }
    return e;
}

// The largest w[i] (weights: not negative, not NaN) whose c * x[i] < t; 0 if none.
__attribute__((target("avx2"))) inline float max_below_avx2(const float* x, const float* w, size_t n, float c,
                                                             float t) {
    const __m256 cv = _mm256_set1_ps(c);
    const __m256 tv = _mm256_set1_ps(t);
    __m256 m[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 2; ++k) {
            const __m256 s = _mm256_mul_ps(cv, _mm256_loadu_ps(x + i + 8 * k));
            const __m256 below = _mm256_cmp_ps(s, tv, _CMP_LT_OQ);
            m[k] = _mm256_max_ps(_mm256_and_ps(below, _mm256_loadu_ps(w + i + 8 * k)), m[k]);
        }
    }
    float lanes[16];
    _mm256_storeu_ps(lanes, m[0]);
    _mm256_storeu_ps(lanes + 8, m[1]);
    float best = 0.0f;
    for (float v : lanes) best = v > best ? v : best;
    for (; i < n; ++i) {
        if (c * x[i] < t && w[i] > best) best = w[i];
    }
    return best;
}

inline float max_below_sse2(const float* x, const float* w, size_t n, float c, float t) {
    const __m128 cv = _mm_set1_ps(c);
    const __m128 tv = _mm_set1_ps(t);
    __m128 m[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 2; ++k) {
            const __m128 s = _mm_mul_ps(cv, _mm_loadu_ps(x + i + 4 * k));
            const __m128 below = _mm_cmplt_ps(s, tv);
            m[k] = _mm_max_ps(_mm_and_ps(below, _mm_loadu_ps(w + i + 4 * k)), m[k]);
        }
    }
    float lanes[8];
    _mm_storeu_ps(lanes, m[0]);
    _mm_storeu_ps(lanes + 4, m[1]);
    float best = 0.0f;
    for (float v : lanes) best = v > best ? v : best;
    for (; i < n; ++i) {
        if (c * x[i] < t && w[i] > best) best = w[i];
    }
    return best;
}

// How many c * x[i] >= t (NaN products are not). Each lane adds its compare masks (-1 a hit)
// over at most 2^24 blocks, which its 32 bits hold, before they join the total.
__attribute__((target("avx2"))) inline size_t count_at_least_avx2(const float* x, size_t n, float c, float t) {
    const __m256 cv = _mm256_set1_ps(c);
    const __m256 tv = _mm256_set1_ps(t);
    size_t m = 0, i = 0;
    while (i + 32 <= n) {
        const size_t end = i + std::min((n - i) / 32, size_t{1} << 24) * 32;
        __m256i hits[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                           _mm256_setzero_si256()};
        for (; i < end; i += 32) {
            for (int k = 0; k < 4; ++k) {
                const __m256 v = _mm256_mul_ps(cv, _mm256_loadu_ps(x + i + 8 * k));
                hits[k] = _mm256_add_epi32(hits[k], _mm256_castps_si256(_mm256_cmp_ps(v, tv, _CMP_GE_OQ)));
            }
        }
        int32_t lanes[32];
        for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 8 * k), hits[k]);
        for (int32_t l : lanes) m += static_cast<size_t>(-static_cast<int64_t>(l));
    }
    for (; i < n; ++i) m += c * x[i] >= t;
    return m;
}

inline size_t count_at_least_sse2(const float* x, size_t n, float c, float t) {
    const __m128 cv = _mm_set1_ps(c);
    const __m128 tv = _mm_set1_ps(t);
    size_t m = 0, i = 0;
    while (i + 16 <= n) {
        const size_t end = i + std::min((n - i) / 16, size_t{1} << 24) * 16;
        __m128i hits[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (; i < end; i += 16) {
            for (int k = 0; k < 4; ++k) {
                const __m128 v = _mm_mul_ps(cv, _mm_loadu_ps(x + i + 4 * k));
                hits[k] = _mm_add_epi32(hits[k], _mm_castps_si128(_mm_cmpge_ps(v, tv)));
            }
        }
        int32_t lanes[16];
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4 * k), hits[k]);
        for (int32_t l : lanes) m += static_cast<size_t>(-static_cast<int64_t>(l));
    }
    for (; i < n; ++i) m += c * x[i] >= t;
    return m;
}

inline bool has_avx2() {
    static const bool avx2 = cpu::detail::detect_isa() != cpu::detail::Isa::kBaseline;
    return avx2;
}

}  // namespace detail

using detail::Extremes;

inline Extremes extremes(const float* x, size_t n, float c) {
    return detail::has_avx2() ? detail::extremes_avx2(x, n, c) : detail::extremes_sse2(x, n, c);
}

inline float max_weight_below(const float* x, const float* w, size_t n, float c, float t) {
    return detail::has_avx2() ? detail::max_below_avx2(x, w, n, c, t) : detail::max_below_sse2(x, w, n, c, t);
}

// The first index of the largest value, where a later value replaces the best only when it is
// strictly greater: x[0] when it is NaN, and NaN is never taken. n >= 1.
inline int64_t first_argmax(const float* x, size_t n) {
    if (x[0] != x[0]) return 0;
    // Lane indices are 32-bit: rows beyond 2^30 go in chunks, a later chunk winning only with
    // a strictly greater value.
    constexpr size_t kChunk = size_t{1} << 30;
    detail::Best best{-INFINITY, -1};
    for (size_t from = 0; from < n; from += kChunk) {
        const int64_t len = static_cast<int64_t>(std::min(kChunk, n - from));
        const detail::Best b = detail::has_avx2() ? detail::argmax_avx2(x + from, len)
                                                  : detail::argmax_sse2(x + from, len);
        if (b.index >= 0 && b.value > best.value) best = {b.value, static_cast<int64_t>(from) + b.index};
    }
    // Nothing above -inf: x[0] is -inf, and nothing replaces it.
    return best.index < 0 ? 0 : best.index;
}

// Calls visit(i) for each i in [from, n) with c * x[i] > t (Strict) or >= t, in ascending
// order. visit may lower t (through the reference) for the values after the current block of
// 64, which are then tested against the new bound.
template <bool Strict, class Visit>
void for_each_above(const float* x, size_t from, size_t n, float c, const float& t, Visit visit) {
    using Mask = uint64_t (*)(const float*, float, float);
    static const Mask mask = detail::has_avx2() ? detail::above_avx2<Strict> : detail::above_sse2<Strict>;
    size_t i = from;
    for (; i + 64 <= n; i += 64) {
        uint64_t bits = mask(x + i, c, t);
        while (bits != 0) {
            visit(i + static_cast<size_t>(__builtin_ctzll(bits)));
            bits &= bits - 1;
        }
    }
    for (; i < n; ++i) {
        const float v = c * x[i];
        if (Strict ? v > t : v >= t) visit(i);
    }
}

// The items of every c * x[i] >= t into out (room for n), indices ascending; their count.
inline size_t items_at_least(const float* x, size_t n, float c, float t, Item* out) {
    size_t m = 0;
    for_each_above<false>(x, 0, n, c, t, [&](size_t i) { out[m++] = make_item(c * x[i], i); });
    return m;
}

// How many c * x[i] >= t among x[from..n): the count items_at_least gives.
inline size_t count_at_least(const float* x, size_t from, size_t n, float c, float t) {
    return detail::has_avx2() ? detail::count_at_least_avx2(x + from, n - from, c, t)
                              : detail::count_at_least_sse2(x + from, n - from, c, t);
}

// Items at the start of an array with room for as many again after them (a sort's spare).
struct ItemArray {
    std::unique_ptr<Item[]> data;
    size_t size = 0;
    Item* items() const { return data.get(); }
    Item* spare() const { return data.get() + size; }
};

// The items of every c * x[i] >= t, indices ascending. A bound near the maximum keeps a few of
// a long row: they are found in one pass into an array of a few thousand. Past that, the rest
// of the row is counted, and the array made for the count.
inline ItemArray items_at_least(const float* x, size_t n, float c, float t) {
    constexpr size_t kFew = 4096, kChunk = 1024;
    ItemArray a{uninitialized<Item>(2 * std::min(n, kFew))};
    const auto add = [&](size_t i) { a.data[a.size++] = make_item(c * x[i], i); };
    size_t i = 0;
    for (; i < n && a.size + kChunk <= kFew; i += kChunk) {
        for_each_above<false>(x, i, std::min(n, i + kChunk), c, t, add);
    }
    if (i < n) {
        std::unique_ptr<Item[]> few = std::move(a.data);
        a.data = uninitialized<Item>(2 * (a.size + count_at_least(x, i, n, c, t)));
        std::copy(few.get(), few.get() + a.size, a.data.get());
        few.reset();
        for_each_above<false>(x, i, n, c, t, add);
    }
    return a;
}

// The m smallest items (the m largest values, the lower index first among equal ones) of the
// products c * x[i] that are not NaN, and not -inf unless keep_neg_inf; sorted. All of them
// when there are fewer. One pass: a buffer of candidates better than the m-th best so far,
// cut back to m whenever it fills; an equal value later in the row is never better.
inline std::vector<Item> best_items(const float* x, size_t n, float c, size_t m, bool keep_neg_inf) {
    std::vector<Item> buf;
    if (m == 0) return buf;
    const size_t cap = std::max<size_t>(2 * m, m + 1024);
    buf.reserve(cap);
    size_t i = 0;
    for (; i < n && buf.size() < m; ++i) {
        const float v = c * x[i];
        if (v != v || (!keep_neg_inf && v == -INFINITY)) continue;
        buf.push_back(make_item(v, i));
    }
    if (buf.size() == m && i < n) {
        float worst = item_value(*std::max_element(buf.begin(), buf.end()));
        const auto cut = [&] {
            std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m - 1), buf.end());
            buf.resize(m);
            worst = item_value(buf[m - 1]);
        };
        for_each_above<true>(x, i, n, c, worst, [&](size_t j) {
            buf.push_back(make_item(c * x[j], j));
            if (buf.size() == cap) cut();
        });
        if (buf.size() > m) cut();
    }
    std::sort(buf.begin(), buf.end());
    return buf;
}

}  // namespace vardomix::host_order
