// Vectorized single-precision exponential for the CPU references, bit for bit the host math
// library's expf.
//
// Why it is exact: each lane evaluates e^x in double precision (x = (n/N) ln2 + r, a table of
// 2^(j/N) and a short Taylor polynomial in r: relative error below 2e-13, about 4e-6 of a float
// ulp) and rounds that to float. The library's expf is within 0.502 ulp of the true value, so
// wherever the double lies farther than 0.0022 ulp from a midpoint between two floats (its low
// 29 mantissa bits say where it lies) only one float is within that bound, and it is the one
// the double rounds to. Every other lane goes to std::exp: results near a midpoint or just
// above a power of two (the float below is only half an ulp away there), and inputs whose
// result would be subnormal or overflow, or that are NaN or infinite. Checked once against
// std::exp for all 2^32 inputs on each of the three paths.
//
// Three builds of the same loop (AVX-512, AVX2 with FMA, and the SSE2 baseline), chosen once at
// run time; the fallback rule makes them agree with each other and with std::exp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <type_traits>

#include <immintrin.h>

// Vectors wider than the baseline pass between functions that are all inlined into one
// compiled for their width; GCC's note about their calling convention does not apply. Not
// popped: the templates are instantiated at the end of the including file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vardomix::cpu {

// The number of lanes a lambda handed to map_exp is called for.
template <int W>
using Width = std::integral_constant<int, W>;

namespace detail {

// GCC drops a vector_size that depends on a template parameter, so each width is spelled out.
template <int W>
struct Lanes;

#define VX_CPU_LANES(W)                                                 \
    template <>                                                         \
    struct Lanes<W> {                                                   \
        typedef double D __attribute__((vector_size(8 * W)));           \
        typedef float F __attribute__((vector_size(4 * W)));            \
        typedef uint64_t U __attribute__((vector_size(8 * W)));         \
        typedef int64_t S __attribute__((vector_size(8 * W)));          \
    };
VX_CPU_LANES(2)
VX_CPU_LANES(4)
VX_CPU_LANES(8)
#undef VX_CPU_LANES

// Multiply-add of the polynomial. The two vector forms carry their targets and are inlined
// once the loop that calls them has been compiled for the same target.
inline Lanes<2>::D fused(Lanes<2>::D a, Lanes<2>::D b, Lanes<2>::D c) { return a * b + c; }

__attribute__((target("avx2,fma"))) inline Lanes<4>::D fused(Lanes<4>::D a, Lanes<4>::D b,
                                                             Lanes<4>::D c) {
    return _mm256_fmadd_pd(a, b, c);
}

__attribute__((target("avx512f,avx512dq"))) inline Lanes<8>::D fused(Lanes<8>::D a,
                                                                    Lanes<8>::D b,
                                                                    Lanes<8>::D c) {
    return _mm512_fmadd_pd(a, b, c);
}

// float <-> double of all lanes in one instruction (the generic conversion goes by halves).
inline Lanes<2>::D widen(Lanes<2>::F v) { return __builtin_convertvector(v, Lanes<2>::D); }
inline Lanes<2>::F narrow(Lanes<2>::D v) { return __builtin_convertvector(v, Lanes<2>::F); }

__attribute__((target("avx2,fma"))) inline Lanes<4>::D widen(Lanes<4>::F v) {
    return _mm256_cvtps_pd((__m128)v);
}
__attribute__((target("avx2,fma"))) inline Lanes<4>::F narrow(Lanes<4>::D v) {
    return (Lanes<4>::F)_mm256_cvtpd_ps(v);
}

__attribute__((target("avx512f,avx512dq"))) inline Lanes<8>::D widen(Lanes<8>::F v) {
    return _mm512_cvtps_pd((__m256)v);
}
__attribute__((target("avx512f,avx512dq"))) inline Lanes<8>::F narrow(Lanes<8>::D v) {
    return (Lanes<8>::F)_mm512_cvtpd_ps(v);
}

// The lanes whose sign bit is set, as the low W bits; like fused, each form carries its target.
inline unsigned negative_lanes(Lanes<2>::S v) { return _mm_movemask_pd((__m128d)v); }

__attribute__((target("avx2,fma"))) inline unsigned negative_lanes(Lanes<4>::S v) {
    return _mm256_movemask_pd((__m256d)v);
}

__attribute__((target("avx512f,avx512dq"))) inline unsigned negative_lanes(Lanes<8>::S v) {
    return _mm512_movepi64_mask((__m512i)v);
}

// Below -87.33 e^x is no longer a normal float; above 88.72 it overflows.
constexpr double kLowest = -87.33000183105469;  // both floats
constexpr double kHighest = 88.72000122070312;
constexpr int64_t kLowestBits = 0x4055D51EC0000000;  // -kLowest as a double's bits
constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
constexpr double kInvLn2 = 0x1.71547652b82fep0;
constexpr double kLn2Hi = 0x1.62e42fefa2000p-1;  // 40 bits: n * kLn2Hi / 16 is exact
constexpr double kLn2Lo = 0x1.9ef35793c7673p-41;
// A float's ulp is 2^29 in the low bits of a double of the same binade, its half ulp 2^28.
constexpr uint64_t kHalfUlp = uint64_t{1} << 28;
constexpr uint64_t kNear = 0x120000;  // 0.0022 of a float ulp
constexpr uint64_t kPowerNear = uint64_t{1} << 21;  // 0.0039 of one
constexpr uint64_t kLow29 = (uint64_t{1} << 29) - 1;
constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;

// 2^(j/16), rounded to double.
constexpr double kExp2Sixteenths[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0,
};

// 1/k! for k = 7 down to 0.
constexpr double kTaylor[8] = {
    0x1.a01a01a01a01ap-13, 0x1.6c16c16c16c17p-10, 0x1.1111111111111p-7, 0x1.5555555555555p-5,
    0x1.5555555555555p-3,  0x1.0000000000000p-1,  0x1.0000000000000p+0, 0x1.0000000000000p+0,
};

// W lanes look up 2^(j/N) among N = 2W entries (one two-register shuffle), which leaves
// |r| <= ln2 / 2N; the degree keeps the polynomial's error below 1e-13 of the value.
template <int W>
struct Reduction {
    static constexpr int kLog2N = W == 8 ? 4 : W == 4 ? 3 : 2;
    static constexpr int kN = 1 << kLog2N;
    static constexpr int kDegree = W == 8 ? 5 : W == 4 ? 6 : 7;
};

template <int W>
struct Chunk {
    typename Lanes<W>::F y;
    unsigned undecided;  // bit l set: lane l needs std::exp
};

// The lanes whose double result yd (bits) is within kNear of a midpoint between two floats
// or just above a power of two (where the float below lies only half an ulp away), or whose
// input xd lies outside [kLowest, kHighest] or is NaN.
template <int W>
__attribute__((always_inline)) inline unsigned undecided_by_minima(typename Lanes<W>::U bits,
                                                                   typename Lanes<W>::D xd) {
    using U = typename Lanes<W>::U;
    using S = typename Lanes<W>::S;
    // Each term is negative where it refuses the lane. Only minima, no comparison masks:
    // those would be lowered lane by lane before the target is known.
    const S midpoint = (S)((bits + (kHalfUlp + kNear)) & kLow29) - (2 * kNear + 1);
    const S power = (S)(bits & kMantissa) - kPowerNear;
    // |x| <= -kLowest by the magnitude's bits, so that NaN and infinities fail too.
    U xbits;
    std::memcpy(&xbits, &xd, sizeof xbits);
    const S range = kLowestBits - (S)(xbits & ~kSign);
    S score = midpoint < power ? midpoint : power;
    score = score < range ? score : range;
    return negative_lanes(score);
}

inline unsigned undecided(Lanes<2>::U bits, Lanes<2>::D xd) {
    return undecided_by_minima<2>(bits, xd);
}

__attribute__((target("avx2,fma"))) inline unsigned undecided(Lanes<4>::U bits, Lanes<4>::D xd) {
    return undecided_by_minima<4>(bits, xd);
}

// The same tests as comparisons into mask registers.
__attribute__((target("avx512f,avx512dq"))) inline unsigned undecided(Lanes<8>::U bits,
                                                                      Lanes<8>::D xd) {
    const __m512i b = (__m512i)bits;
    const __m512i place = _mm512_and_si512(
        _mm512_add_epi64(b, _mm512_set1_epi64(kHalfUlp + kNear)), _mm512_set1_epi64(kLow29));
    const __mmask8 midpoint = _mm512_cmple_epu64_mask(place, _mm512_set1_epi64(2 * kNear));
    const __mmask8 power =
        _mm512_testn_epi64_mask(b, _mm512_set1_epi64(kMantissa & ~(kPowerNear - 1)));
    const __mmask8 low = _mm512_cmp_pd_mask(xd, _mm512_set1_pd(kLowest), _CMP_NGE_UQ);
    const __mmask8 high = _mm512_cmp_pd_mask(xd, _mm512_set1_pd(kHighest), _CMP_NLE_UQ);
    return midpoint | power | low | high;
}

template <int W>
__attribute__((always_inline)) inline Chunk<W> exp_lanes(typename Lanes<W>::F x) {
    using D = typename Lanes<W>::D;
    using U = typename Lanes<W>::U;
    using R = Reduction<W>;
    D lo_table, hi_table;
    for (int l = 0; l < W; ++l) {
        lo_table[l] = kExp2Sixteenths[l * (16 / R::kN)];
        hi_table[l] = kExp2Sixteenths[(l + W) * (16 / R::kN)];
    }
    const D xd = widen(x);
    // x = (n / N) ln2 + r with n an integer, so e^x = 2^(n div N) * 2^((n mod N) / N) * e^r.
    const D shifted = fused(xd, D{} + kInvLn2 * R::kN, D{} + kShifter);
    const D n = shifted - kShifter;
    const D r = fused(n, D{} - kLn2Lo / R::kN, fused(n, D{} - kLn2Hi / R::kN, xd));
    D p = D{} + kTaylor[7 - R::kDegree];
    for (int i = 8 - R::kDegree; i < 8; ++i) p = fused(p, r, D{} + kTaylor[i]);
    U nbits;
    std::memcpy(&nbits, &shifted, sizeof nbits);
    const D table = __builtin_shuffle(lo_table, hi_table, nbits & (R::kN - 1));
    // 2^(n div N) put straight into the exponent field (n's bits sit at the bottom of nbits).
    const U scale_bits = ((nbits >> R::kLog2N) + 1023) << 52;
    D scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    const D yd = (table * scale) * p;
    U bits;
    std::memcpy(&bits, &yd, sizeof bits);
    return {narrow(yd), undecided(bits, xd)};
}

// Blocks of 64 lanes: the exponentials first, then std::exp for the few lanes marked (one
// branch per block, not per vector), then post, vector by vector, each vector's inputs read
// before its output is stored.
template <int W, class Arg, class Post>
__attribute__((always_inline)) inline void map_loop(size_t n, float* out, Arg& arg, Post& post) {
    using F = typename Lanes<W>::F;
    constexpr size_t kBlock = 64;
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        float e[kBlock];
        uint64_t marked = 0;
        for (size_t j = 0; j < kBlock; j += W) {
            const Chunk<W> c = exp_lanes<W>(arg(i + j, Width<W>{}));
            std::memcpy(e + j, &c.y, sizeof c.y);
            marked |= uint64_t{c.undecided} << j;
        }
        while (marked != 0) [[unlikely]] {
            const int l = __builtin_ctzll(marked);
            e[l] = std::exp(arg(i + l, Width<1>{}));
            marked &= marked - 1;
        }
        for (size_t j = 0; j < kBlock; j += W) {
            F v;
            std::memcpy(&v, e + j, sizeof v);
            v = post(i + j, Width<W>{}, v);
            std::memcpy(out + i + j, &v, sizeof v);
        }
    }
    for (; i < n; ++i) out[i] = post(i, Width<1>{}, std::exp(arg(i, Width<1>{})));
}

// flatten: the caller's lambdas are compiled for the same target as the loop around them.
template <class Arg, class Post>
__attribute__((target("avx512f,avx512dq"), flatten)) void map_avx512(size_t n, float* out,
                                                                     Arg& arg, Post& post) {
    map_loop<8>(n, out, arg, post);
}

template <class Arg, class Post>
__attribute__((target("avx2,fma"), flatten)) void map_avx2(size_t n, float* out, Arg& arg,
                                                          Post& post) {
    map_loop<4>(n, out, arg, post);
}

template <class Arg, class Post>
__attribute__((flatten)) void map_baseline(size_t n, float* out, Arg& arg, Post& post) {
    map_loop<2>(n, out, arg, post);
}

enum class Isa { kBaseline, kAvx2, kAvx512 };

inline Isa detect_isa() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
        return Isa::kAvx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::kAvx2;
    return Isa::kBaseline;
}

}  // namespace detail

// Lanes of W floats (a plain float for W = 1), and their unaligned loads.
template <int W>
using Floats = typename detail::Lanes<W>::F;

template <int W>
inline Floats<W> load(Width<W>, const float* p) {
    Floats<W> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float load(Width<1>, const float* p) { return *p; }

// For i < n: out[i] = post(i, w, e) with e = std::exp(arg(i, w)), bit for bit, where w is a
// Width<W> and arg and post take and return W lanes from index i (what is left after the last
// whole block of 64 goes one at a time, W = 1). post's result for i..i+W-1 is stored after arg
// and post have read them, so out may be one of the inputs.
template <class Arg, class Post>
void map_exp(size_t n, float* out, Arg arg, Post post) {
    static const detail::Isa isa = detail::detect_isa();
    switch (isa) {
        case detail::Isa::kAvx512: detail::map_avx512(n, out, arg, post); break;
        case detail::Isa::kAvx2: detail::map_avx2(n, out, arg, post); break;
        default: detail::map_baseline(n, out, arg, post); break;
    }
}

// x[i] = x[i] * c, except that a NaN x[i] stays as it is: of two NaN operands one product
// instruction returns its first, but the compiler may swap a product's operands, so the
// select says which one is meant.
inline void scale_f32(float* x, size_t n, float c) {
    const __m128 cv = _mm_set1_ps(c);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        const __m128 nan = _mm_cmpunord_ps(v, v);
        _mm_storeu_ps(x + i, _mm_or_ps(_mm_and_ps(nan, v), _mm_andnot_ps(nan, _mm_mul_ps(v, cv))));
    }
    for (; i < n; ++i) x[i] = x[i] != x[i] ? x[i] : x[i] * c;
}

// The largest of x[0..n) by `x > m`, from m = -inf: a NaN is never taken, and which zero a
// maximum of zero is depends on the order (nothing that subtracts it can tell).
inline float max_f32(const float* x, size_t n) {
    __m128 m[4];
    for (__m128& v : m) v = _mm_set1_ps(-INFINITY);
    size_t i = 0;
    // maxps(x, m) is x > m ? x : m, lane by lane.
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 4; ++k) m[k] = _mm_max_ps(_mm_loadu_ps(x + i + 4 * k), m[k]);
    }
    float lanes[16];
    for (int k = 0; k < 4; ++k) _mm_storeu_ps(lanes + 4 * k, m[k]);
    float best = -INFINITY;
    for (float v : lanes) {
        if (v > best) best = v;
    }
    for (; i < n; ++i) {
        if (x[i] > best) best = x[i];
    }
    return best;
}

}  // namespace vardomix::cpu


