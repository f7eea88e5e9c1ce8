// Row sums for the CPU references that round exactly as the references' scalar loops do.
//
// A reference sums each row in index order, s = s + t_0 + t_1 + ..., so one row's additions
// form a single dependent chain and a scalar loop waits on every one of them. Here up to
// kSumRows rows advance together instead, one row per SSE lane: each lane still adds its own
// row's terms one at a time in index order, so every row's sum is rounded exactly as before,
// while the rows' chains overlap.
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>

namespace vardomix {

// Four quads of four lanes: enough independent chains to hide the latency of an addition.
constexpr int kSumRows = 16;

// Pointers to the rows of a block: row k of `count` (1 to kSumRows) rows starting at row
// `first`. Lanes past the block read its last row again; their sums are not used.
inline void block_rows(const float* base, int64_t first, int count, int cols,
                       const float* rows[kSumRows]) {
    for (int k = 0; k < kSumRows; ++k) {
        rows[k] = base + (first + std::min(k, count - 1)) * static_cast<int64_t>(cols);
    }
}

// a + b with a as the first operand. Where both are NaN, SSE returns the first operand's
// payload; left to itself the compiler may put either operand first, so the references pin
// the order their scalar loops have been compiled with.
inline __m128 add_first(__m128 a, __m128 b) {
    __asm__("addps %1, %0" : "+x"(a) : "x"(b));
    return a;
}

inline float add_first(float a, float b) {
    __asm__("addss %1, %0" : "+x"(a) : "x"(b));
    return a;
}

// sums[k] = (((t(0) + t(1)) + t(2)) + ...) over the columns of lane k, starting from 0, for
// the 4 * QUADS lanes, the sum the first operand of each addition as in `s = s + t`.
// `values(k, i)` gives the four inputs at columns i..i+3 of lane k and `value(k, i)` the one at
// column i; `term` maps inputs to terms lane by lane.
template <int QUADS, class Values, class Value, class Term>
inline void quad_row_sums(int cols, const Values& values, const Value& value, const Term& term,
                          float* sums) {
    __m128 acc[QUADS];
    for (int q = 0; q < QUADS; ++q) acc[q] = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= cols; i += 4) {
        for (int q = 0; q < QUADS; ++q) {
            // Four columns of four rows, turned so that c_j holds column i + j of each row.
            __m128 c0 = values(4 * q, i);
            __m128 c1 = values(4 * q + 1, i);
            __m128 c2 = values(4 * q + 2, i);
            __m128 c3 = values(4 * q + 3, i);
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            acc[q] = add_first(acc[q], term(c0));
            acc[q] = add_first(acc[q], term(c1));
            acc[q] = add_first(acc[q], term(c2));
            acc[q] = add_first(acc[q], term(c3));
        }
    }
    for (; i < cols; ++i) {
        for (int q = 0; q < QUADS; ++q) {
            const __m128 c = _mm_setr_ps(value(4 * q, i), value(4 * q + 1, i),
                                         value(4 * q + 2, i), value(4 * q + 3, i));
            acc[q] = add_first(acc[q], term(c));
        }
    }
    for (int q = 0; q < QUADS; ++q) _mm_storeu_ps(sums + 4 * q, acc[q]);
}

// The sums of the first `count` lanes (1 to kSumRows), with no more quads than they fill.
template <class Values, class Value, class Term>
inline void row_sums(int count, int cols, const Values& values, const Value& value,
                     const Term& term, float sums[kSumRows]) {
    switch ((count + 3) / 4) {
        case 1: quad_row_sums<1>(cols, values, value, term, sums); break;
        case 2: quad_row_sums<2>(cols, values, value, term, sums); break;
        case 3: quad_row_sums<3>(cols, values, value, term, sums); break;
        default: quad_row_sums<4>(cols, values, value, term, sums); break;
    }
}

inline __m128 square(__m128 v) { return _mm_mul_ps(v, v); }

}  // namespace vardomix
