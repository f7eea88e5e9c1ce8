// IEEE half precision of the simulator: __half and __half2 with CUDA's conversions, arithmetic,
// comparisons and operators. Every operation is computed exactly (or in double, where the one
// extra rounding is provably harmless) and rounded once to nearest-even, as the hardware's fp16
// units round; NaN results are the canonical 0x7fff.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "vxsim_device.h"
#include "vxsim_math.h"
#include "vxsim_types.h"

// Supplies the encode/decode and arithmetic templates in vxsim::f16 that both __half and
// __nv_bfloat16 use, parameterised by a traits specialization giving each type's raw struct, pair
// type, mantissa and exponent widths, infinity pattern and widening function. Values exist only as
// 16 bits: bits() and from_bits() move them through the raw struct, to_float widens them, and
// from_double, from_ll and from_ull narrow them with a chosen rounding mode through vxsim::fp.
// Arithmetic widens both operands, computes in double and narrows once. max, min, relu and
// saturate screen NaN by bit pattern and then compare the widened floats. The __half and __half2
// types, their aliases, constants and conversion functions follow, and vxsim_16bit.inc is then
// expanded for __half.
struct alignas(2) __half_raw {
    unsigned short x;
};
// The fields are x then y, matching __half2's member order.
struct alignas(4) __half2_raw {
    unsigned short x;
    unsigned short y;
};

// This forward declaration lets __half declare its explicit constructor from bfloat16, whose body
// cuda_bf16.h supplies.
struct __nv_bfloat16;

namespace vxsim {
namespace f16 {

// Bit-level encode/decode shared by __half and __nv_bfloat16 (M mantissa bits, E exponent bits).
template <int M, int E>
inline float decode(uint16_t b) {
    // The bias is 15 when E is 5 and 127 when E is 8.
    constexpr int bias = (1 << (E - 1)) - 1;
    // The sign moves from bit 15 to float's bit 31.
    const uint32_t sign = static_cast<uint32_t>(b & 0x8000u) << 16;
    const int exp = (b >> M) & ((1 << E) - 1);
    const uint32_t mant = b & ((1u << M) - 1u);
    // An all-ones exponent is infinity when the mantissa is zero, which keeps its sign, and NaN
    // otherwise.
    if (exp == (1 << E) - 1) {
        // The device drops the sign and payload of a NaN on widening.
        return std::bit_cast<float>(mant ? 0x7fffffffu : (sign | 0x7f800000u));
    }
    // A zero exponent means zero or a subnormal of value mant × 2^(1−bias−M); for half, 0x0001
    // gives 2^(1−15−10) = 2^-24, a normal float.
    if (exp == 0) {
        const float mag = static_cast<float>(mant) * std::ldexp(1.0f, 1 - bias - M);  // exact
        // When mag is +0 and sign is set, negating yields -0.0f, so the zero's sign survives.
        return sign ? -mag : mag;
    }
    // A normal value is re-biased and its mantissa is left-aligned in float's 23 bits; e.g. half
    // 0x3c00 has exp 15, giving 15 − 15 + 127 = 127 with mantissa 0, which is 1.0f.
    return std::bit_cast<float>(sign | (static_cast<uint32_t>(exp - bias + 127) << 23) |
                                (mant << (23 - M)));
}

// The primary template is only declared, so using these helpers with a type that has no
// specialization fails to compile.
template <class T>
struct traits;

template <class T>
inline uint16_t bits(T v) {
    // The conversion to T's raw struct is the public route to the protected bits.
    return static_cast<typename traits<T>::raw>(v).x;
}
template <class T>
inline T from_bits(uint16_t b) {
    // r is filled field by field, then T is built from it by T's raw constructor.
    typename traits<T>::raw r;
    r.x = b;
    return T(r);
}
template <class T>
inline float to_float(T v) {
    return traits<T>::to_float(bits(v));
}
template <class T>
inline T from_double(double x, Round mode = Round::nearest) {
    return from_bits<T>(static_cast<uint16_t>(
        fp::narrow_double<traits<T>::mant_bits, traits<T>::exp_bits>(x, mode)));
}
template <class T>
inline T from_ll(long long v, Round mode) {
    return from_bits<T>(
        static_cast<uint16_t>(fp::narrow_int<traits<T>::mant_bits, traits<T>::exp_bits>(v, mode)));
}
template <class T>
inline T from_ull(unsigned long long v, Round mode) {
    return from_bits<T>(
        static_cast<uint16_t>(fp::narrow_uint<traits<T>::mant_bits, traits<T>::exp_bits>(v, mode)));
}
template <class T>
inline T canonical_nan() {
    // This is the same 0x7fff that CUDART_NAN_FP16 and CUDART_NAN_BF16 build, with the sign clear.
    return from_bits<T>(0x7fffu);
}
template <class T>
inline bool is_nan(T v) {
    // Masking off the sign leaves the magnitude, which exceeds the infinity pattern only when the
    // exponent is all ones and the mantissa is nonzero; e.g. half 0xfc01 masks to 0x7c01 > 0x7c00
    // and is NaN, while 0x7c00 is infinity.
    return (bits(v) & 0x7fffu) > traits<T>::inf_bits;
}

// Sums, products and quotients of two 16-bit values rounded in double and then to 16 bits equal
// the single correctly rounded result, since double carries more than twice their precision.
template <class T>
inline T add(T a, T b) {
    // Widening float to double is exact, so the only roundings are the double operation and the
    // final narrowing.
    return from_double<T>(static_cast<double>(to_float(a)) + to_float(b));
}
template <class T>
inline T sub(T a, T b) {
    return from_double<T>(static_cast<double>(to_float(a)) - to_float(b));
}
template <class T>
inline T mul(T a, T b) {
    return from_double<T>(static_cast<double>(to_float(a)) * to_float(b));
}
template <class T>
inline T div(T a, T b) {
    return from_double<T>(static_cast<double>(to_float(a)) / to_float(b));
}
// a*b + c rounded once: the product is exact in double; the sum is rounded to odd, which the
// final rounding to 16 bits cannot turn into a wrong tie.
template <class T>
inline T fma(T a, T b, T c) {
    // Two 16-bit significands have at most 11 + 11 = 22 bits, well within double's 53, so p is
    // exact.
    const double p = static_cast<double>(to_float(a)) * to_float(b);
    double s, e;
    // two_sum splits p + c into the rounded double s and the part e that rounding dropped, so s +
    // e is the exact sum.
    fp::two_sum(p, to_float(c), s, e);
    // When the sum was inexact and s has an even last bit, s steps one ulp toward e so the last
    // bit becomes odd and marks the dropped part; an already odd s stays, and infinities and NaN
    // skip the step.
    if (std::isfinite(s) && e != 0.0 && (std::bit_cast<uint64_t>(s) & 1u) == 0)
        s = std::nextafter(s, e > 0.0 ? INFINITY : -INFINITY);
    return from_double<T>(s);
}
// Clamp to [+0, 1]; NaN gives +0.
template <class T>
inline T saturate(T v) {
    const float f = to_float(v);
    // !(f > 0) is true for negatives, both zeros and NaN, so each of them gives +0.
    if (!(f > 0.0f)) return from_bits<T>(0);
    // Values below 1 are returned with their bits unchanged, while 1 and above, including
    // +infinity, become exactly 1.
    return f < 1.0f ? v : from_double<T>(1.0);
}
template <class T>
inline T relu(T v) {
    // NaN is checked first because the comparison below is false for it and would return v with
    // its payload.
    if (is_nan(v)) return canonical_nan<T>();
    // -0 is not below 0, so it passes through as -0.
    return to_float(v) < 0.0f ? from_bits<T>(0) : v;
}
template <class T>
inline T neg(T v) {
    // Only the sign bit flips, so NaN and infinity are handled without rounding.
    return from_bits<T>(bits(v) ^ 0x8000u);
}
template <class T>
inline T abs(T v) {
    // Clearing the sign bit turns -0 into +0, and a NaN keeps its payload.
    return from_bits<T>(bits(v) & 0x7fffu);
}
// max/min ignore one NaN operand, give the canonical NaN for two, and order +0 above -0.
template <class T>
inline T max(T a, T b) {
    const bool na = is_nan(a), nb = is_nan(b);
    if (na && nb) return canonical_nan<T>();
    if (na) return b;
    if (nb) return a;
    const float fa = to_float(a), fb = to_float(b);
    // Equal values are either zeros of opposite signs or identical bits: a negative a returns b,
    // so max(-0, +0) is +0, and max(+0, -0) keeps a, which is +0.
    if (fa == fb) return std::signbit(fa) ? b : a;
    return fa > fb ? a : b;
}
template <class T>
inline T min(T a, T b) {
    const bool na = is_nan(a), nb = is_nan(b);
    if (na && nb) return canonical_nan<T>();
    if (na) return b;
    if (nb) return a;
    const float fa = to_float(a), fb = to_float(b);
    // This mirrors max: min(+0, -0) returns b, which is -0, and min(-0, +0) keeps a, which is -0.
    if (fa == fb) return std::signbit(fa) ? a : b;
    return fa < fb ? a : b;
}
template <class T>
inline T max_nan(T a, T b) {
    // Unlike max, a single NaN operand already gives the canonical NaN.
    if (is_nan(a) || is_nan(b)) return canonical_nan<T>();
    return max(a, b);
}
template <class T>
inline T min_nan(T a, T b) {
    if (is_nan(a) || is_nan(b)) return canonical_nan<T>();
    return min(a, b);
}
template <class T, class F>
inline T apply_float(T v, F f) {
    // f runs on the widened float, and its result goes to double and is narrowed once with nearest
    // rounding.
    return from_double<T>(static_cast<double>(f(to_float(v))));
}
template <class I>
inline I truncate_to(float f) {
    // The integer conversion operators of both 16-bit types pass their float value here for
    // round-toward-zero conversion through vxsim::fp.
    return fp::to_int<I>(f, Round::zero);
}
// Read-modify-write by compare-and-swap on the 16-bit object itself.
template <class T, class Op>
inline T atomic_update(T* address, Op op) {
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>;
    return ::vxsim::atomic_update<T, Bits>(address, op);
}

}  // namespace f16
}  // namespace vxsim

// These forward declarations let the traits specialization name __half2 as its pair before the
// types are defined.
struct __half;
struct __half2;

template <>
struct vxsim::f16::traits<__half> {
    using raw = __half_raw;
    using pair = __half2;
    static constexpr int mant_bits = 10;
    static constexpr int exp_bits = 5;
    static constexpr uint16_t inf_bits = 0x7c00u;
    // Half widening goes through decode, which replaces any NaN with the canonical float NaN,
    // unlike bfloat16's plain bit shift.
    static float to_float(uint16_t b) { return decode<10, 5>(b); }
};

// Like __nv_bfloat16, it holds 16 bits in protected __x, reached through the raw struct.
struct alignas(2) __half {
protected:
    unsigned short __x;

public:
    __half() = default;
    constexpr __half(const __half_raw& r) : __x(r.x) {}
    __half& operator=(const __half_raw& r) {
        __x = r.x;
        return *this;
    }
    constexpr operator __half_raw() const { return __half_raw{__x}; }
    // The body needs the complete __nv_bfloat16, so cuda_bf16.h defines it.
    explicit inline __half(const __nv_bfloat16 v);  // defined by cuda_bf16.h

    // The value is narrowed once with nearest-even; e.g. 2049.0f lies halfway between 2048 and
    // 2050 and rounds to 2048, whose mantissa is even.
    __half(float f) : __x(vxsim::f16::bits(vxsim::f16::from_double<__half>(f))) {}
    __half(double f) : __x(vxsim::f16::bits(vxsim::f16::from_double<__half>(f))) {}
    __half& operator=(float f) { return *this = __half(f); }
    __half& operator=(double f) { return *this = __half(f); }
    inline operator float() const;

    // Every integer width funnels into the long long or unsigned long long constructor; e.g. 4098
    // lies halfway between 4096 and 4100 and nearest-even gives 4096.
    __half(short v) : __half(static_cast<long long>(v)) {}
    __half(unsigned short v) : __half(static_cast<unsigned long long>(v)) {}
    __half(int v) : __half(static_cast<long long>(v)) {}
    __half(unsigned int v) : __half(static_cast<unsigned long long>(v)) {}
    __half(long v) : __half(static_cast<long long>(v)) {}
    __half(unsigned long v) : __half(static_cast<unsigned long long>(v)) {}
    __half(long long v)
        : __x(vxsim::f16::bits(vxsim::f16::from_ll<__half>(v, vxsim::Round::nearest))) {}
    __half(unsigned long long v)
        : __x(vxsim::f16::bits(vxsim::f16::from_ull<__half>(v, vxsim::Round::nearest))) {}
    __half& operator=(short v) { return *this = __half(v); }
    __half& operator=(unsigned short v) { return *this = __half(v); }
    __half& operator=(int v) { return *this = __half(v); }
    __half& operator=(unsigned int v) { return *this = __half(v); }
    __half& operator=(long long v) { return *this = __half(v); }
    __half& operator=(unsigned long long v) { return *this = __half(v); }

    // Conversions to integers truncate, saturate, and map NaN as the device's cvt.rzi does.
    operator signed char() const { return vxsim::f16::truncate_to<signed char>(*this); }
    // truncate_to takes a float, so *this reaches it through operator float, which is exact.
    operator unsigned char() const { return vxsim::f16::truncate_to<unsigned char>(*this); }
    operator char() const { return vxsim::f16::truncate_to<char>(*this); }
    operator short() const { return vxsim::f16::truncate_to<short>(*this); }
    operator unsigned short() const { return vxsim::f16::truncate_to<unsigned short>(*this); }
    operator int() const { return vxsim::f16::truncate_to<int>(*this); }
    operator unsigned int() const { return vxsim::f16::truncate_to<unsigned int>(*this); }
    operator long() const { return vxsim::f16::truncate_to<long>(*this); }
    operator unsigned long() const { return vxsim::f16::truncate_to<unsigned long>(*this); }
    operator long long() const { return vxsim::f16::truncate_to<long long>(*this); }
    operator unsigned long long() const {
        return vxsim::f16::truncate_to<unsigned long long>(*this);
    }
    // This tests bits rather than value: both zeros are false and any NaN is true.
    constexpr operator bool() const { return (__x & 0x7fffu) != 0; }
};

// x is the low element and y the high one, in the same order as __half2_raw.
struct alignas(4) __half2 {
    __half x;
    __half y;

    __half2() = default;
    constexpr __half2(const __half& a, const __half& b) : x(a), y(b) {}
    constexpr __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
    __half2& operator=(const __half2_raw& r) { return *this = __half2(r); }
    operator __half2_raw() const {
        return __half2_raw{static_cast<__half_raw>(x).x, static_cast<__half_raw>(y).x};
    }
};

// These checks pin the 2- and 4-byte layout that raw conversion and atomic_update's word-size
// choice depend on.
static_assert(sizeof(__half) == 2 && alignof(__half) == 2);
static_assert(sizeof(__half2) == 4 && alignof(__half2) == 4);
static_assert(std::is_trivially_copyable_v<__half> && std::is_trivially_copyable_v<__half2>);
static_assert(std::is_trivially_default_constructible_v<__half>);

// It is defined after the class because to_float needs the complete type.
inline __half::operator float() const { return vxsim::f16::to_float(*this); }

typedef __half half;
typedef __half2 half2;
typedef __half __nv_half;
typedef __half2 __nv_half2;
typedef __half_raw __nv_half_raw;
typedef __half2_raw __nv_half2_raw;
typedef __half nv_half;
typedef __half2 nv_half2;

// 0x7bff is one step below infinity's 0x7c00: exp 30 and mantissa 1023 give (1 + 1023/1024) × 2^15
// = 65504.
#define CUDART_INF_FP16 __ushort_as_half(static_cast<unsigned short>(0x7c00u))
#define CUDART_NAN_FP16 __ushort_as_half(static_cast<unsigned short>(0x7fffu))
#define CUDART_MIN_DENORM_FP16 __ushort_as_half(static_cast<unsigned short>(0x0001u))
#define CUDART_MAX_NORMAL_FP16 __ushort_as_half(static_cast<unsigned short>(0x7bffu))
#define CUDART_NEG_ZERO_FP16 __ushort_as_half(static_cast<unsigned short>(0x8000u))
#define CUDART_ZERO_FP16 __ushort_as_half(static_cast<unsigned short>(0x0000u))
#define CUDART_ONE_FP16 __ushort_as_half(static_cast<unsigned short>(0x3c00u))

// Conversions.
inline float __half2float(__half a) { return vxsim::f16::to_float(a); }
// The float widens to double exactly, so nearest-even happens once; __float2half_rn gives the same
// result.
inline __half __float2half(float a) { return vxsim::f16::from_double<__half>(a); }
inline __half __float2half_rn(float a) { return vxsim::f16::from_double<__half>(a); }
// e.g. 1 + 2^-11 lies halfway between 1 and 1 + 2^-10, so it becomes 1 under zero, down and
// nearest-even but 1 + 2^-10 under up.
inline __half __float2half_rz(float a) {
    return vxsim::f16::from_double<__half>(a, vxsim::Round::zero);
}
inline __half __float2half_rd(float a) {
    return vxsim::f16::from_double<__half>(a, vxsim::Round::down);
}
inline __half __float2half_ru(float a) {
    return vxsim::f16::from_double<__half>(a, vxsim::Round::up);
}
inline __half __double2half(double a) { return vxsim::f16::from_double<__half>(a); }
// Both lanes get the same once-rounded value.
inline __half2 __float2half2_rn(float a) { return __half2(__float2half(a), __float2half(a)); }
inline __half2 __floats2half2_rn(float a, float b) {
    return __half2(__float2half(a), __float2half(b));
}
inline __half2 __float22half2_rn(float2 a) { return __half2(__float2half(a.x), __float2half(a.y)); }
inline float2 __half22float2(__half2 a) {
    return make_float2(__half2float(a.x), __half2float(a.y));
}
// Low means x and high means y.
inline float __low2float(__half2 a) { return __half2float(a.x); }
inline float __high2float(__half2 a) { return __half2float(a.y); }
inline __half __low2half(__half2 a) { return a.x; }
inline __half __high2half(__half2 a) { return a.y; }
inline __half2 __low2half2(__half2 a) { return __half2(a.x, a.x); }
inline __half2 __high2half2(__half2 a) { return __half2(a.y, a.y); }
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline __half2 __halves2half2(__half a, __half b) { return __half2(a, b); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
// This swaps the lanes, so (x, y) becomes (y, x).
inline __half2 __lowhigh2highlow(__half2 a) { return __half2(a.y, a.x); }
inline __half2 make_half2(__half x, __half y) { return __half2(x, y); }
inline unsigned short __half_as_ushort(__half h) { return vxsim::f16::bits(h); }
// The cast wraps, so 0x8000 (-0) becomes -32768.
inline short __half_as_short(__half h) { return static_cast<short>(vxsim::f16::bits(h)); }
inline __half __ushort_as_half(unsigned short b) { return vxsim::f16::from_bits<__half>(b); }
inline __half __short_as_half(short b) {
    return vxsim::f16::from_bits<__half>(static_cast<unsigned short>(b));
}

// vxsim_16bit.inc is expanded with these macros for __half; they are undefined afterwards so
// cuda_bf16.h can expand the same file for bfloat16.
#define VXSIM_16BIT_TYPE __half
#define VXSIM_16BIT_PAIR __half2
#define VXSIM_16BIT_NAME half
#include "vxsim_16bit.inc"
#undef VXSIM_16BIT_TYPE
#undef VXSIM_16BIT_PAIR
#undef VXSIM_16BIT_NAME
