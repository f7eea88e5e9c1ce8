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
#include <vector>

namespace vardomix::attn::detail {

// Query rows that share one pass over the keys (and each loaded key tile).
constexpr int kRowsPerPass = 4;
// Value rows fetched ahead of the weighted sum (a paged cache jumps between blocks).
constexpr int64_t kValuesAhead = 4;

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
// `key(j)` is key row j's first element; lanes past n repeat a valid row and are dropped.
template <int R, int NK, class Key>
void score_tiles(RowPass& p, int dim, int64_t n, float scale, Key key) {
    const __m128 sc = _mm_set1_ps(scale);
    const Broadcast* qb = p.qb.data();
    for (int64_t j0 = 0; j0 < n; j0 += 4 * NK) {
        const float* rows[4 * NK];
        const float* next[4 * NK];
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
                for (int c = 0; c < 4; ++c) t[g][c] = _mm_loadu_ps(rows[4 * g + c] + d);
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
    for (int64_t j = 0; j < n; ++j) {
        const float* vj = value(j);
        const float* ahead = value(std::min(j + kValuesAhead, n - 1));
        for (int d = 0; d < dim; d += 16) _mm_prefetch(reinterpret_cast<const char*>(ahead + d), _MM_HINT_T0);
        for (int r = 0; r < p.nrows; ++r) {
            if (j >= p.len[r]) continue;
            const __m128 w = _mm_set1_ps(p.s[r][static_cast<size_t>(j)]);
            float* o = p.out[r];
            for (int d = 0; d < dim; d += 4) {
                const __m128 prod = _mm_mul_ps(w, _mm_loadu_ps(vj + d));
                _mm_storeu_ps(o + d, _mm_add_ps(prod, _mm_loadu_ps(o + d)));
            }
        }
    }
}

}  // namespace vardomix::attn::detail
