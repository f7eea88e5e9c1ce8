// Device math and bit intrinsics of the simulator. Exact IEEE operations (fmaf, the __f*_rn family,
// the directed-rounding variants) are exact here too. The functions a GPU computes only within a
// documented error (expf, logf, tanhf, rsqrtf, __expf, ...) go through libvxsim: accurate by
// default, and in the approximate mode (VXSIM_APPROX, vxsim_set_approx) off by up to that error
// in kernel code.
#pragma once

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
// The C++ <math.h> and <stdlib.h> put the float overloads (exp(float), abs(float), isnan, ...) in
// the global namespace, where CUDA device code finds them unqualified.
#include <math.h>
#include <stdlib.h>

namespace vxsim {

// The approximate functions (sim/src/approx.cpp): the C library's value, except in kernel code
// while the approximate mode is on.
namespace approx {
float exp(float x);
float exp2(float x);
float log(float x);
float log2(float x);
float tanh(float x);
float erf(float x);
float sin(float x);
float cos(float x);
void sincos(float x, float* s, float* c);
float pow(float x, float y);
float rsqrt(float x);
float fast_exp(float x);
float fast_log(float x);
float fast_divide(float x, float y);
float ex2(float x);  // the hardware's ex2.approx.f32
}  // namespace approx

enum class Round { nearest, zero, down, up };

namespace fp {

// Rounds mag * 2^exp2 (negative when `neg`) to a binary format with `M` stored mantissa bits and
// `E` exponent bits, with subnormals, overflow by the rounding direction and signed zero. Returns
// the format's bit pattern. Being exact for any 128-bit magnitude, it serves every conversion
// (float, double and 64-bit integers to half, bfloat16 and float) without double rounding.
template <int M, int E>
inline uint32_t narrow(bool neg, unsigned __int128 mag, int exp2, Round mode) {
    constexpr int bias = (1 << (E - 1)) - 1;
    constexpr int emin = 1 - bias;
    constexpr uint32_t inf_bits = ((1u << E) - 1u) << M;
    const uint32_t sign = neg ? (1u << (M + E)) : 0u;
    if (mag == 0) return sign;
    const uint64_t hi = static_cast<uint64_t>(mag >> 64);
    const int top =
        hi ? 127 - std::countl_zero(hi) : 63 - std::countl_zero(static_cast<uint64_t>(mag));
    const int e = top + exp2 < emin ? emin : top + exp2;
    const int shift = e - M - exp2;  // bits of mag below the result's last place
    unsigned __int128 n;
    bool above_half = false, at_half = false, inexact = false;
    if (shift <= 0) {
        n = mag << -shift;
    } else if (shift > 127) {
        n = 0;
        inexact = true;  // far below half of the smallest subnormal
    } else {
        n = mag >> shift;
        const unsigned __int128 rem = mag & ((static_cast<unsigned __int128>(1) << shift) - 1);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        inexact = rem != 0;
        above_half = rem > half;
        at_half = rem == half;
    }
    bool bump = false;
    switch (mode) {
        case Round::nearest: bump = above_half || (at_half && (n & 1)); break;
        case Round::zero: break;
        case Round::up: bump = inexact && !neg; break;
        case Round::down: bump = inexact && neg; break;
    }
    n += bump;
    // A carry out of the significand lands in the exponent field, as it should.
    const int64_t bits = (static_cast<int64_t>(e + bias - 1) << M) + static_cast<int64_t>(n);
    if (bits >= static_cast<int64_t>(inf_bits)) {
        const bool to_inf =
            mode == Round::nearest || (mode == Round::up && !neg) || (mode == Round::down && neg);
        return sign | (to_inf ? inf_bits : inf_bits - 1u);
    }
    return sign | static_cast<uint32_t>(bits);
}

// Rounds a double; NaN becomes the canonical quiet NaN of the target (all ones but the sign bit),
// as the device's conversions produce.
template <int M, int E>
inline uint32_t narrow_double(double x, Round mode) {
    const uint64_t b = std::bit_cast<uint64_t>(x);
    const bool neg = b >> 63;
    const int bexp = static_cast<int>((b >> 52) & 0x7ff);
    const uint64_t frac = b & ((uint64_t{1} << 52) - 1);
    constexpr uint32_t inf_bits = ((1u << E) - 1u) << M;
    if (bexp == 0x7ff) {
        if (frac != 0) return (1u << (M + E)) - 1u;
        return (neg ? (1u << (M + E)) : 0u) | inf_bits;
    }
    const uint64_t sig = bexp ? (frac | (uint64_t{1} << 52)) : frac;
    const int exp2 = (bexp ? bexp : 1) - 1075;
    return narrow<M, E>(neg, sig, exp2, mode);
}

template <int M, int E>
inline uint32_t narrow_int(long long v, Round mode) {
    const bool neg = v < 0;
    const uint64_t mag = neg ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return narrow<M, E>(neg, mag, 0, mode);
}

template <int M, int E>
inline uint32_t narrow_uint(unsigned long long v, Round mode) {
    return narrow<M, E>(false, v, 0, mode);
}

inline float float_bits(uint32_t b) { return std::bit_cast<float>(b); }

// A float result rounded to nearest, and the sign of (exact - result): the result in direction
// `mode`. An overflow to infinity from finite operands arrives here with the sign opposing it.
inline float adjust_directed(float r, int err_sign, Round mode) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (err_sign == 0 || mode == Round::nearest) return r;
    switch (mode) {
        case Round::zero:
            if ((err_sign < 0 && r > 0.0f) || (err_sign > 0 && r < 0.0f))
                return std::nextafter(r, 0.0f);
            return r;
        case Round::up: return err_sign > 0 ? std::nextafter(r, inf) : r;
        case Round::down: return err_sign < 0 ? std::nextafter(r, -inf) : r;
        default: return r;
    }
}

// exact = s + e with doubles s, e (|e| at most half an ulp of s): the float in direction `mode`.
// Rounding s to float gives one of the two floats around the exact value (a double rounding can
// only pick the wrong one of those two), and the sign of exact - r then says which way to step.
inline float round_sum_to_float(double s, double e, Round mode) {
    const float r = static_cast<float>(s);
    // s - r is exact: the two are within a float ulp of each other.
    const double t = (s - static_cast<double>(r)) + e;
    return adjust_directed(r, t > 0.0 ? 1 : (t < 0.0 ? -1 : 0), mode);
}

inline void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// x + y of float operands rounded in `mode`.
inline float add_directed(float x, float y, Round mode) {
    if (!std::isfinite(x) || !std::isfinite(y)) return x + y;
    double s, e;
    two_sum(x, y, s, e);
    if (s == 0.0 && e == 0.0) {
        // An exact zero sum of opposite signs is -0 only when rounding down.
        const bool both_pos_zero = x == 0.0f && y == 0.0f && !std::signbit(x) && !std::signbit(y);
        const bool both_neg_zero = x == 0.0f && y == 0.0f && std::signbit(x) && std::signbit(y);
        if (both_neg_zero || (mode == Round::down && !both_pos_zero)) return -0.0f;
        return 0.0f;
    }
    return round_sum_to_float(s, e, mode);
}

inline float mul_directed(float x, float y, Round mode) {
    if (!std::isfinite(x) || !std::isfinite(y)) return x * y;
    return round_sum_to_float(static_cast<double>(x) * static_cast<double>(y), 0.0, mode);
}

inline float fma_directed(float x, float y, float z, Round mode) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return std::fma(x, y, z);
    const double p = static_cast<double>(x) * static_cast<double>(y);  // exact
    double s, e;
    two_sum(p, z, s, e);
    if (s == 0.0 && e == 0.0) {
        const bool both_pos_zero = p == 0.0 && z == 0.0f && !std::signbit(p) && !std::signbit(z);
        const bool both_neg_zero = p == 0.0 && z == 0.0f && std::signbit(p) && std::signbit(z);
        if (both_neg_zero || (mode == Round::down && !both_pos_zero)) return -0.0f;
        return 0.0f;
    }
    return round_sum_to_float(s, e, mode);
}

// Float to integer as the device converts: rounded in `mode`, saturated to the type's range;
// NaN gives 0 for 32-bit and narrower types and the 0x8000... pattern for 64-bit ones.
template <class I>
inline I to_int(double x, Round mode) {
    static_assert(std::is_integral_v<I>);
    if (std::isnan(x)) {
        if constexpr (sizeof(I) == 8) return static_cast<I>(uint64_t{1} << 63);
        return I(0);
    }
    double r;
    switch (mode) {
        case Round::nearest: r = std::nearbyint(x); break;
        case Round::zero: r = std::trunc(x); break;
        case Round::down: r = std::floor(x); break;
        default: r = std::ceil(x); break;
    }
    constexpr int digits = std::numeric_limits<I>::digits;  // excluding the sign bit
    const double limit = std::ldexp(1.0, digits);           // exact power of two
    if (r >= limit) return std::numeric_limits<I>::max();
    if (std::is_signed_v<I> ? r < -limit : r < 0.0) return std::numeric_limits<I>::min();
    return static_cast<I>(r);
}

// 1/sqrt(x) correctly rounded. The double quotient is close enough that its rounding to float
// is correct for every positive float (checked exhaustively against exact integer midpoints).
inline float rsqrt_rn(float x) {
    if (std::isnan(x) || x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
    if (x == 0.0f) return std::copysign(std::numeric_limits<float>::infinity(), x);
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
}

}  // namespace fp
}  // namespace vxsim

// Kernels call the C library's approximate functions by their C names; these reach the
// simulator's instead. Host code in the same file gets the C library's values from them.
#define expf(...) ::vxsim::approx::exp(__VA_ARGS__)
#define exp2f(...) ::vxsim::approx::exp2(__VA_ARGS__)
#define logf(...) ::vxsim::approx::log(__VA_ARGS__)
#define log2f(...) ::vxsim::approx::log2(__VA_ARGS__)
#define tanhf(...) ::vxsim::approx::tanh(__VA_ARGS__)
#define erff(...) ::vxsim::approx::erf(__VA_ARGS__)
#define sinf(...) ::vxsim::approx::sin(__VA_ARGS__)
#define cosf(...) ::vxsim::approx::cos(__VA_ARGS__)
#define sincosf(...) ::vxsim::approx::sincos(__VA_ARGS__)
#define powf(...) ::vxsim::approx::pow(__VA_ARGS__)

// CUDA's unqualified non-standard math functions.
inline float rsqrtf(float x) { return ::vxsim::approx::rsqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float rcbrtf(float x) { return static_cast<float>(1.0 / std::cbrt(static_cast<double>(x))); }
inline float fdividef(float x, float y) { return x / y; }
// sin(pi x) and cos(pi x) after an exact reduction of x modulo 2, so integers give exact zeros.
inline float sinpif(float x) {
    const double r = std::fmod(static_cast<double>(x), 2.0);
    if (r == std::trunc(r)) return std::copysign(0.0f, x);
    return static_cast<float>(std::sin(M_PI * r));
}
inline float cospif(float x) {
    const double r = std::fmod(std::fabs(static_cast<double>(x)), 2.0);
    if (r == 0.5 || r == 1.5) return 0.0f;
    return static_cast<float>(std::cos(M_PI * r));
}
inline void sincospif(float x, float* s, float* c) {
    *s = sinpif(x);
    *c = cospif(x);
}
inline float normcdff(float x) {
    return static_cast<float>(0.5 * std::erfc(-static_cast<double>(x) * M_SQRT1_2));
}
inline double normcdf(double x) { return 0.5 * std::erfc(-x * M_SQRT1_2); }

// Integer min/max as CUDA's device headers define them; mixed signedness compares unsigned.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int umax(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long llmin(long long a, long long b) { return a < b ? a : b; }
inline long long llmax(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long ullmin(unsigned long long a, unsigned long long b) {
    return a < b ? a : b;
}
inline unsigned long long ullmax(unsigned long long a, unsigned long long b) {
    return a > b ? a : b;
}
#define VXSIM_MINMAX_PAIR(R, A, B)                                                            \
    inline R min(A a, B b) {                                                                  \
        return static_cast<R>(a) < static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); \
    }                                                                                         \
    inline R max(A a, B b) {                                                                  \
        return static_cast<R>(a) > static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); \
    }
VXSIM_MINMAX_PAIR(unsigned int, unsigned int, unsigned int)
VXSIM_MINMAX_PAIR(unsigned int, int, unsigned int)
VXSIM_MINMAX_PAIR(unsigned int, unsigned int, int)
VXSIM_MINMAX_PAIR(long, long, long)
VXSIM_MINMAX_PAIR(unsigned long, unsigned long, unsigned long)
VXSIM_MINMAX_PAIR(unsigned long, long, unsigned long)
VXSIM_MINMAX_PAIR(unsigned long, unsigned long, long)
VXSIM_MINMAX_PAIR(long long, long long, long long)
VXSIM_MINMAX_PAIR(unsigned long long, unsigned long long, unsigned long long)
VXSIM_MINMAX_PAIR(unsigned long long, long long, unsigned long long)
VXSIM_MINMAX_PAIR(unsigned long long, unsigned long long, long long)
#undef VXSIM_MINMAX_PAIR
// Floating-point min/max ignore a NaN operand, as fminf/fmaxf do.
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline double min(float a, double b) { return std::fmin(static_cast<double>(a), b); }
inline double max(float a, double b) { return std::fmax(static_cast<double>(a), b); }
inline double min(double a, float b) { return std::fmin(a, static_cast<double>(b)); }
inline double max(double a, float b) { return std::fmax(a, static_cast<double>(b)); }

// Fast-math intrinsics: accurate versions. In the approximate mode __expf, __logf and
// __fdividef take their own documented error; the others that rest on an approximate function
// take that function's, which lies within their own.
inline float __expf(float x) { return ::vxsim::approx::fast_exp(x); }
inline float __exp10f(float x) { return exp10f(x); }
inline float __logf(float x) { return ::vxsim::approx::fast_log(x); }
inline float __log2f(float x) { return log2f(x); }
inline float __log10f(float x) { return log10f(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __tanf(float x) { return tanf(x); }
inline void __sincosf(float x, float* s, float* c) { sincosf(x, s, c); }
inline float __fdividef(float x, float y) { return ::vxsim::approx::fast_divide(x, y); }

namespace vxsim::fp {
// A GPU's arithmetic returns the one canonical NaN, whatever the sign and payload of the NaN it
// was given; the host FPU would keep them.
inline float canonical_nan(float r) { return r != r ? std::bit_cast<float>(0x7FFFFFFFu) : r; }
}  // namespace vxsim::fp

// IEEE single-precision operations with explicit rounding.
inline float __fadd_rn(float x, float y) { return ::vxsim::fp::canonical_nan(x + y); }
inline float __fsub_rn(float x, float y) { return ::vxsim::fp::canonical_nan(x - y); }
inline float __fmul_rn(float x, float y) { return ::vxsim::fp::canonical_nan(x * y); }
inline float __fdiv_rn(float x, float y) { return ::vxsim::fp::canonical_nan(x / y); }
inline float __fmaf_rn(float x, float y, float z) { return ::vxsim::fp::canonical_nan(std::fma(x, y, z)); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __frsqrt_rn(float x) { return ::vxsim::fp::rsqrt_rn(x); }
#define VXSIM_DIRECTED(suffix, mode)                                                \
    inline float __fadd_##suffix(float x, float y) {                                \
        return ::vxsim::fp::canonical_nan(::vxsim::fp::add_directed(x, y, mode));   \
    }                                                                               \
    inline float __fsub_##suffix(float x, float y) {                                \
        return ::vxsim::fp::canonical_nan(::vxsim::fp::add_directed(x, -y, mode));  \
    }                                                                               \
    inline float __fmul_##suffix(float x, float y) {                                \
        return ::vxsim::fp::canonical_nan(::vxsim::fp::mul_directed(x, y, mode));   \
    }                                                                               \
    inline float __fmaf_##suffix(float x, float y, float z) {                       \
        return ::vxsim::fp::canonical_nan(::vxsim::fp::fma_directed(x, y, z, mode)); \
    }
VXSIM_DIRECTED(rz, ::vxsim::Round::zero)
VXSIM_DIRECTED(ru, ::vxsim::Round::up)
VXSIM_DIRECTED(rd, ::vxsim::Round::down)
#undef VXSIM_DIRECTED
inline double __dadd_rn(double x, double y) { return x + y; }
inline double __dsub_rn(double x, double y) { return x - y; }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __ddiv_rn(double x, double y) { return x / y; }
inline double __fma_rn(double x, double y, double z) { return std::fma(x, y, z); }

// Clamps to [+0, 1]; NaN gives +0.
inline float __saturatef(float x) {
    if (!(x > 0.0f)) return 0.0f;
    return x < 1.0f ? x : 1.0f;
}

// Conversions.
#define VXSIM_F2I(name, I, mode) \
    inline I name(float x) { return ::vxsim::fp::to_int<I>(x, mode); }
#define VXSIM_F2I_ALL(stem, I)                                 \
    VXSIM_F2I(__float2##stem##_rn, I, ::vxsim::Round::nearest) \
    VXSIM_F2I(__float2##stem##_rz, I, ::vxsim::Round::zero)    \
    VXSIM_F2I(__float2##stem##_rd, I, ::vxsim::Round::down)    \
    VXSIM_F2I(__float2##stem##_ru, I, ::vxsim::Round::up)
VXSIM_F2I_ALL(int, int)
VXSIM_F2I_ALL(uint, unsigned int)
VXSIM_F2I_ALL(ll, long long)
VXSIM_F2I_ALL(ull, unsigned long long)
#undef VXSIM_F2I_ALL
#undef VXSIM_F2I
inline int __double2int_rn(double x) {
    return ::vxsim::fp::to_int<int>(x, ::vxsim::Round::nearest);
}
inline int __double2int_rz(double x) { return ::vxsim::fp::to_int<int>(x, ::vxsim::Round::zero); }
inline long long __double2ll_rn(double x) {
    return ::vxsim::fp::to_int<long long>(x, ::vxsim::Round::nearest);
}

#define VXSIM_TO_FLOAT(name, T, how, mode) \
    inline float name(T x) { return ::vxsim::fp::float_bits(::vxsim::fp::how<23, 8>(x, mode)); }
#define VXSIM_TO_FLOAT_ALL(stem, T, how)                                 \
    VXSIM_TO_FLOAT(__##stem##2float_rn, T, how, ::vxsim::Round::nearest) \
    VXSIM_TO_FLOAT(__##stem##2float_rz, T, how, ::vxsim::Round::zero)    \
    VXSIM_TO_FLOAT(__##stem##2float_rd, T, how, ::vxsim::Round::down)    \
    VXSIM_TO_FLOAT(__##stem##2float_ru, T, how, ::vxsim::Round::up)
VXSIM_TO_FLOAT_ALL(int, int, narrow_int)
VXSIM_TO_FLOAT_ALL(uint, unsigned int, narrow_uint)
VXSIM_TO_FLOAT_ALL(ll, long long, narrow_int)
VXSIM_TO_FLOAT_ALL(ull, unsigned long long, narrow_uint)
VXSIM_TO_FLOAT_ALL(double, double, narrow_double)
#undef VXSIM_TO_FLOAT_ALL
#undef VXSIM_TO_FLOAT

// Reinterpretations.
constexpr float __int_as_float(int x) { return std::bit_cast<float>(x); }
constexpr int __float_as_int(float x) { return std::bit_cast<int>(x); }
constexpr float __uint_as_float(unsigned int x) { return std::bit_cast<float>(x); }
constexpr unsigned int __float_as_uint(float x) { return std::bit_cast<unsigned int>(x); }
constexpr double __longlong_as_double(long long x) { return std::bit_cast<double>(x); }
constexpr long long __double_as_longlong(double x) { return std::bit_cast<long long>(x); }
constexpr double __hiloint2double(int hi, int lo) {
    return std::bit_cast<double>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) |
                                 static_cast<uint32_t>(lo));
}
constexpr int __double2hiint(double x) {
    return static_cast<int>(static_cast<uint32_t>(std::bit_cast<uint64_t>(x) >> 32));
}
constexpr int __double2loint(double x) {
    return static_cast<int>(static_cast<uint32_t>(std::bit_cast<uint64_t>(x)));
}

// Bit manipulation.
constexpr int __popc(unsigned int x) { return std::popcount(x); }
constexpr int __popcll(unsigned long long x) { return std::popcount(x); }
constexpr int __clz(int x) { return std::countl_zero(static_cast<uint32_t>(x)); }
constexpr int __clzll(long long x) { return std::countl_zero(static_cast<uint64_t>(x)); }
constexpr int __ffs(int x) { return x == 0 ? 0 : std::countr_zero(static_cast<uint32_t>(x)) + 1; }
constexpr int __ffsll(long long x) {
    return x == 0 ? 0 : std::countr_zero(static_cast<uint64_t>(x)) + 1;
}
constexpr unsigned long long __brevll(unsigned long long x) {
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0f0f0f0f0f0f0f0full) | ((x & 0x0f0f0f0f0f0f0f0full) << 4);
    return __builtin_bswap64(x);
}
constexpr unsigned int __brev(unsigned int x) {
    return static_cast<unsigned int>(__brevll(x) >> 32);
}
// Byte n of the result is byte (s >> 4n) & 7 of the eight bytes y:x.
constexpr unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
    const uint64_t src = (static_cast<uint64_t>(y) << 32) | x;
    unsigned int r = 0;
    for (int n = 0; n < 4; ++n) {
        const unsigned sel = (s >> (4 * n)) & 7u;
        r |= static_cast<unsigned int>((src >> (8 * sel)) & 0xffu) << (8 * n);
    }
    return r;
}
constexpr unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
    const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
    return static_cast<unsigned int>((v << (shift & 31u)) >> 32);
}
constexpr unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
    const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
    return static_cast<unsigned int>((v << (shift < 32u ? shift : 32u)) >> 32);
}
constexpr unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
    const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
    return static_cast<unsigned int>(v >> (shift & 31u));
}
constexpr unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
    const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
    return static_cast<unsigned int>(v >> (shift < 32u ? shift : 32u));
}

// Integer arithmetic.
constexpr int __mulhi(int x, int y) {
    return static_cast<int>((static_cast<int64_t>(x) * y) >> 32);
}
constexpr unsigned int __umulhi(unsigned int x, unsigned int y) {
    return static_cast<unsigned int>((static_cast<uint64_t>(x) * y) >> 32);
}
constexpr long long __mul64hi(long long x, long long y) {
    return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
constexpr unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}
// The low 24 bits of each operand, as signed 24-bit integers; the low 32 bits of the product.
constexpr int __mul24(int x, int y) {
    const int64_t a = static_cast<int32_t>(static_cast<uint32_t>(x) << 8) >> 8;
    const int64_t b = static_cast<int32_t>(static_cast<uint32_t>(y) << 8) >> 8;
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(a * b)));
}
constexpr unsigned int __umul24(unsigned int x, unsigned int y) {
    return (x & 0xffffffu) * (y & 0xffffffu);
}
constexpr unsigned int __sad(int x, int y, unsigned int z) {
    const int64_t d = static_cast<int64_t>(x) - y;
    return static_cast<unsigned int>(d < 0 ? -d : d) + z;
}
constexpr unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) {
    return (x > y ? x - y : y - x) + z;
}
constexpr int __hadd(int x, int y) { return static_cast<int>((static_cast<int64_t>(x) + y) >> 1); }
constexpr int __rhadd(int x, int y) {
    return static_cast<int>((static_cast<int64_t>(x) + y + 1) >> 1);
}
constexpr unsigned int __uhadd(unsigned int x, unsigned int y) {
    return static_cast<unsigned int>((static_cast<uint64_t>(x) + y) >> 1);
}
constexpr unsigned int __urhadd(unsigned int x, unsigned int y) {
    return static_cast<unsigned int>((static_cast<uint64_t>(x) + y + 1) >> 1);
}
// Four-way byte dot product with 32-bit accumulate (wrapping, as the instruction does).
constexpr int __dp4a(int a, int b, int c) {
    uint32_t acc = static_cast<uint32_t>(c);
    for (int i = 0; i < 4; ++i) {
        const int32_t x = static_cast<int8_t>(static_cast<uint32_t>(a) >> (8 * i));
        const int32_t y = static_cast<int8_t>(static_cast<uint32_t>(b) >> (8 * i));
        acc += static_cast<uint32_t>(x * y);
    }
    return static_cast<int>(acc);
}
constexpr unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
    unsigned int acc = c;
    for (int i = 0; i < 4; ++i) acc += ((a >> (8 * i)) & 0xffu) * ((b >> (8 * i)) & 0xffu);
    return acc;
}

// Cache-hinted loads and stores: plain accesses here.
template <class T>
inline T __ldg(const T* p) {
    return *p;
}
template <class T>
inline T __ldca(const T* p) {
    return *p;
}
template <class T>
inline T __ldcg(const T* p) {
    return *p;
}
template <class T>
inline T __ldcs(const T* p) {
    return *p;
}
template <class T>
inline T __ldlu(const T* p) {
    return *p;
}
template <class T>
inline T __ldcv(const T* p) {
    return *p;
}
template <class T>
inline void __stwb(T* p, T v) {
    *p = v;
}
template <class T>
inline void __stcg(T* p, T v) {
    *p = v;
}
template <class T>
inline void __stcs(T* p, T v) {
    *p = v;
}
template <class T>
inline void __stwt(T* p, T v) {
    *p = v;
}
