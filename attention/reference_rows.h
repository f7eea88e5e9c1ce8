// The row arithmetic of the attention references, a few query rows at a time. Every sum keeps
// the order of the plain loops (ascending d for a score, ascending j for an output element,
// one rounding per product and per addition); only independent sums run side by side: each
// SIMD lane carries one key's dot product, and the weighted sum runs four output elements at
// once. SSE2 only, so every x86-64 host gives the same bits.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace vardomix::attn {

// The 16-bit element types a reference reads as they are, widened exactly as they are loaded.
struct Half {
    uint16_t bits;
};
struct BFloat {
    uint16_t bits;
};

namespace detail {

// Elements p[0..3] as floats.
inline __m128 widen4(const float* p) { return _mm_loadu_ps(p); }

inline __m128i load4_bits(const uint16_t* p) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_setzero_si128());
}

// bfloat16 is the upper half of a float.
inline __m128 widen4(const BFloat* p) {
    return _mm_castsi128_ps(_mm_slli_epi32(load4_bits(&p->bits), 16));
}

// float16: normal numbers and inf/NaN by rebiasing the exponent (NaN payloads kept), subnormal
// ones as integer * 2^-24 from normal operands only, so a flush-to-zero mode cannot touch them.
inline __m128 widen4(const Half* p) {
    const __m128i h = load4_bits(&p->bits);
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
    const __m128i em = _mm_and_si128(h, _mm_set1_epi32(0x7fff));
    const __m128i rebias = _mm_set1_epi32((127 - 15) << 23);
    const __m128i infnan = _mm_cmpgt_epi32(em, _mm_set1_epi32(0x7bff));
    __m128i bits = _mm_add_epi32(_mm_slli_epi32(em, 13), rebias);
    bits = _mm_add_epi32(bits, _mm_and_si128(infnan, rebias));
    const __m128i subnormal = _mm_cmplt_epi32(em, _mm_set1_epi32(0x0400));
    const __m128 small = _mm_mul_ps(_mm_cvtepi32_ps(em), _mm_set1_ps(0x1p-24f));
    bits = _mm_or_si128(_mm_andnot_si128(subnormal, bits),
                        _mm_and_si128(subnormal, _mm_castps_si128(small)));
    return _mm_castsi128_ps(_mm_or_si128(bits, sign));
}

// Query rows that share one pass over the keys (and each loaded key tile).
constexpr int kRowsPerPass = 4;

// One float in every lane of a 16-byte vector.
struct alignas(16) Broadcast {
    float lane[4];
};

// The rows of one pass: query row r, its key count len[r] and its output row. Scores and
// broadcast copies of the queries live here so that a call allocates them once.
struct RowPass {
    int nrows = 0;
    const float* q[kRowsPerPass];
    int64_t len[kRowsPerPass];
    float* out[kRowsPerPass];
    std::vector<Broadcast> qb;           // qb[r * dim + d]: q[r][d]
    std::vector<float> s[kRowsPerPass];  // scores, then weights

    void add(const float* qrow, int64_t n, float* orow) {
        q[nrows] = qrow;
        len[nrows] = n;
        out[nrows] = orow;
        ++nrows;
    }
    int64_t longest() const {
        int64_t n = 0;
        for (int r = 0; r < nrows; ++r) n = std::max(n, len[r]);
        return n;
    }
};

// s[r][j] = (sum_d q_r[d] * k_j[d]) * scale for j < n, NK groups of four keys per step.
// `key(j)` points at key row j (float or 16-bit); lanes past n repeat a valid row and are
// dropped.
template <int R, int NK, class Key>
void score_tiles(RowPass& p, int dim, int64_t n, float scale, Key key) {
    using E = std::remove_cv_t<std::remove_pointer_t<decltype(key(0))>>;
    const __m128 sc = _mm_set1_ps(scale);
    const Broadcast* qb = p.qb.data();
    for (int64_t j0 = 0; j0 < n; j0 += 4 * NK) {
        const E* rows[4 * NK];
        const E* next[4 * NK];
        for (int i = 0; i < 4 * NK; ++i) {
            rows[i] = key(j0 + i < n ? j0 + i : j0);
            next[i] = key(std::min(j0 + 4 * NK + i, n - 1));
        }
        __m128 acc[R][NK];
        for (int r = 0; r < R; ++r)
            for (int g = 0; g < NK; ++g) acc[r][g] = _mm_setzero_ps();
        for (int d = 0; d < dim; d += 4) {
            // Each lane walks its own row, a pattern the hardware prefetcher does not follow:
            // the next step's rows are fetched while this step computes.
            if (d % 16 == 0) {
                for (int i = 0; i < 4 * NK; ++i)
                    _mm_prefetch(reinterpret_cast<const char*>(next[i] + d), _MM_HINT_T0);
            }
            __m128 t[NK][4];
            for (int g = 0; g < NK; ++g) {
                for (int c = 0; c < 4; ++c) t[g][c] = widen4(rows[4 * g + c] + d);
                _MM_TRANSPOSE4_PS(t[g][0], t[g][1], t[g][2], t[g][3]);
            }
            // t[g][c] now holds element d + c of keys 4g .. 4g + 3.
            for (int r = 0; r < R; ++r) {
                const Broadcast* qr = qb + static_cast<size_t>(r) * dim + d;
                for (int c = 0; c < 4; ++c) {
                    const __m128 qc = _mm_load_ps(qr[c].lane);
                    for (int g = 0; g < NK; ++g)
                        acc[r][g] = _mm_add_ps(acc[r][g], _mm_mul_ps(qc, t[g][c]));
                }
            }
        }
        const int64_t kept = std::min<int64_t>(4 * NK, n - j0);
        for (int r = 0; r < R; ++r) {
            alignas(16) float lane[4 * NK];
            for (int g = 0; g < NK; ++g) _mm_store_ps(lane + 4 * g, _mm_mul_ps(acc[r][g], sc));
            std::copy(lane, lane + kept, p.s[r].data() + j0);
        }
    }
}

// Softmax of s[0..n) in place: m from -inf by fmaxf, S = sum of expf(s_j - m) ascending,
// w_j = expf(s_j - m) / S.
inline void softmax_in_place(float* s, int64_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < n; ++j) m = fmaxf(m, s[j]);
    float sum = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
        s[j] = expf(s[j] - m);
        sum = sum + s[j];
    }
    for (int64_t j = 0; j < n; ++j) s[j] = s[j] / sum;
}

// out_r[d] = w_rj * v_j[d] + out_r[d] over j ascending, for W * 4 elements d0.. of every row,
// the running sums held in registers over the value rows [j0, j1).
template <int R, int W, class E>
void weigh_chunk(RowPass& p, int d0, int64_t j0, int64_t j1, const E* const* vrow,
                 const E* const* next) {
    __m128 acc[R][W];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < W; ++c) acc[r][c] = _mm_loadu_ps(p.out[r] + d0 + 4 * c);
    for (int64_t j = j0; j < j1; ++j) {
        const E* vj = vrow[j - j0];
        if (d0 % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(next[j - j0] + d0), _MM_HINT_T0);
        __m128 vv[W];
        for (int c = 0; c < W; ++c) vv[c] = widen4(vj + d0 + 4 * c);
        for (int r = 0; r < R; ++r) {
            if (j >= p.len[r]) continue;
            const __m128 w = _mm_set1_ps(p.s[r][static_cast<size_t>(j)]);
            for (int c = 0; c < W; ++c) acc[r][c] = _mm_add_ps(_mm_mul_ps(w, vv[c]), acc[r][c]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < W; ++c) _mm_storeu_ps(p.out[r] + d0 + 4 * c, acc[r][c]);
}

// Value rows a tile of the weighted sum walks per chunk of elements (the next tile's rows are
// fetched meanwhile: a walk across rows is a pattern the hardware prefetcher does not follow).
constexpr int64_t kValueTile = 32;

template <int R, class Value>
void weigh_tiles(RowPass& p, int dim, int64_t n, Value value) {
    using E = std::remove_cv_t<std::remove_pointer_t<decltype(value(0))>>;
    const E* vrow[kValueTile];
    const E* next[kValueTile];
    for (int64_t j0 = 0; j0 < n; j0 += kValueTile) {
        const int64_t j1 = std::min(n, j0 + kValueTile);
        for (int64_t j = j0; j < j1; ++j) {
            vrow[j - j0] = value(j);
            next[j - j0] = value(std::min(j + kValueTile, n - 1));
        }
        int d0 = 0;
        for (; d0 + 8 <= dim; d0 += 8) weigh_chunk<R, 2>(p, d0, j0, j1, vrow, next);
        if (d0 < dim) weigh_chunk<R, 1>(p, d0, j0, j1, vrow, next);
    }
}

// One pass: scores of every row against its keys, softmax, then out_r[d] += w_rj * v_j[d]
// for j ascending; a row of no keys keeps its zeros. `key(j)` and `value(j)` give the first
// element of key and value row j.
template <class Key, class Value>
void attend_rows(RowPass& p, int dim, float scale, Key key, Value value) {
    const int64_t n = p.longest();
    if (n == 0) return;
    p.qb.resize(static_cast<size_t>(p.nrows) * dim);
    for (int r = 0; r < p.nrows; ++r) {
        for (int d = 0; d < dim; ++d) {
            Broadcast& b = p.qb[static_cast<size_t>(r) * dim + d];
            std::fill(b.lane, b.lane + 4, p.q[r][d]);
        }
        // Room for a whole last step of keys.
        p.s[r].resize(static_cast<size_t>(n));
    }
    switch (p.nrows) {
        case 1: score_tiles<1, 2>(p, dim, n, scale, key); break;
        case 2: score_tiles<2, 2>(p, dim, n, scale, key); break;
        case 3: score_tiles<3, 1>(p, dim, n, scale, key); break;
        default: score_tiles<4, 1>(p, dim, n, scale, key); break;
    }
    for (int r = 0; r < p.nrows; ++r) softmax_in_place(p.s[r].data(), p.len[r]);
    switch (p.nrows) {
        case 1: weigh_tiles<1>(p, dim, n, value); break;
        case 2: weigh_tiles<2>(p, dim, n, value); break;
        case 3: weigh_tiles<3>(p, dim, n, value); break;
        default: weigh_tiles<4>(p, dim, n, value); break;
    }
}

// Float copies of one key/value slab.
struct Widened {
    std::vector<float> k, v;
};

template <class Row>
const float* widen_rows(std::vector<float>& buf, int64_t n, int dim, Row row) {
    buf.resize(static_cast<size_t>(n) * dim);
    for (int64_t j = 0; j < n; ++j) {
        const auto* src = row(j);
        float* dst = buf.data() + static_cast<size_t>(j) * dim;
        for (int d = 0; d < dim; d += 4) _mm_storeu_ps(dst + d, widen4(src + d));
    }
    return buf.data();
}

// Runs passes(key, value), every pass of one slab, over its rows [0, n). A 16-bit slab that
// more than one pass reads is widened once first rather than in each pass.
template <class Key, class Value, class Passes>
void over_slab(Widened& scratch, int64_t n, int dim, int64_t npasses, Key key, Value value,
               Passes passes) {
    using E = std::remove_cv_t<std::remove_pointer_t<decltype(key(0))>>;
    if constexpr (!std::is_same_v<E, float>) {
        if (npasses > 1 && n > 0) {
            const float* kp = widen_rows(scratch.k, n, dim, key);
            const float* vp = widen_rows(scratch.v, n, dim, value);
            passes([kp, dim](int64_t j) { return kp + j * dim; },
                   [vp, dim](int64_t j) { return vp + j * dim; });
            return;
        }
    }
    passes(key, value);
}

}  // namespace detail
}  // namespace vardomix::attn
