// bfloat16 of the simulator: __nv_bfloat16 and __nv_bfloat162 with CUDA's conversions, arithmetic,
// comparisons and operators, rounded once to nearest-even like __half (see cuda_fp16.h).
#pragma once

#include "cuda_fp16.h"

// Defines the simulator's bfloat16 scalar and pair on top of the shared 16-bit templates in
// cuda_fp16.h. The traits specialization supplies a 7-bit mantissa, an 8-bit exponent, the
// infinity pattern and a widening that copies the bits into a float's upper half. Every
// constructor, conversion operator and free function goes through vxsim::f16's from_double,
// from_ll, from_ull, to_float and truncate_to, so all rounding is decided in one place. The raw
// structs carry bare bits, and converting to and from them is how bits() and from_bits() reach the
// protected field. The header then completes __half's constructor from bfloat16 and expands
// vxsim_16bit.inc with the bfloat16 macros.
struct alignas(2) __nv_bfloat16_raw {
    unsigned short x;
};
// The fields are x then y, the same order as __nv_bfloat162's members, and alignas(4) gives the
// pair a 32-bit word's alignment.
struct alignas(4) __nv_bfloat162_raw {
    unsigned short x;
    unsigned short y;
};

// These forward declarations let the traits specialization name __nv_bfloat162 as its pair before
// either type is defined.
struct __nv_bfloat16;
struct __nv_bfloat162;

template <>
struct vxsim::f16::traits<__nv_bfloat16> {
    using raw = __nv_bfloat16_raw;
    using pair = __nv_bfloat162;
    // The eight exponent bits match float's own, so narrowing a float changes precision rather
    // than exponent range, apart from rounding up past the largest finite value.
    static constexpr int mant_bits = 7;
    static constexpr int exp_bits = 8;
    // These are the magnitude bits of infinity; is_nan treats any larger magnitude as NaN, e.g.
    // 0x7f81.
    static constexpr uint16_t inf_bits = 0x7f80u;
    // Widening is exact and keeps a NaN's payload: the bits are the float's upper half.
    static float to_float(uint16_t b) {
        // Example: bits 0x3f80 become float bits 0x3f800000, which is 1.0f.
        return std::bit_cast<float>(static_cast<uint32_t>(b) << 16);
    }
};

// The only state is the 16 bits in __x; it is protected, so outside code reaches it through the
// raw conversions, as bits() and from_bits() do.
struct alignas(2) __nv_bfloat16 {
protected:
    unsigned short __x;

public:
    // Defaulting keeps the type trivial, as the static_asserts below require, so a
    // default-constructed value has indeterminate bits.
    __nv_bfloat16() = default;
    constexpr __nv_bfloat16(const __nv_bfloat16_raw& r) : __x(r.x) {}
    __nv_bfloat16& operator=(const __nv_bfloat16_raw& r) {
        __x = r.x;
        return *this;
    }
    constexpr operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{__x}; }
    // The value goes through float, and widening __half is exact, so the only rounding is from
    // float to bfloat16.
    explicit __nv_bfloat16(const __half v) : __nv_bfloat16(static_cast<float>(v)) {}

    // The float widens to double exactly and is narrowed once with nearest-even, and the resulting
    // object's bits are copied into __x.
    __nv_bfloat16(float f) : __x(vxsim::f16::bits(vxsim::f16::from_double<__nv_bfloat16>(f))) {}
    __nv_bfloat16(double f) : __x(vxsim::f16::bits(vxsim::f16::from_double<__nv_bfloat16>(f))) {}
    __nv_bfloat16& operator=(float f) { return *this = __nv_bfloat16(f); }
    __nv_bfloat16& operator=(double f) { return *this = __nv_bfloat16(f); }
    inline operator float() const;

    // Every integer width is widened to long long or unsigned long long so all integers share one
    // nearest-rounding path; e.g. 257 needs 9 significant bits, lies halfway between 256 and 258,
    // and the tie goes to the even mantissa, 256.
    __nv_bfloat16(short v) : __nv_bfloat16(static_cast<long long>(v)) {}
    __nv_bfloat16(unsigned short v) : __nv_bfloat16(static_cast<unsigned long long>(v)) {}
    __nv_bfloat16(int v) : __nv_bfloat16(static_cast<long long>(v)) {}
    __nv_bfloat16(unsigned int v) : __nv_bfloat16(static_cast<unsigned long long>(v)) {}
    __nv_bfloat16(long v) : __nv_bfloat16(static_cast<long long>(v)) {}
    __nv_bfloat16(unsigned long v) : __nv_bfloat16(static_cast<unsigned long long>(v)) {}
    __nv_bfloat16(long long v)
        : __x(vxsim::f16::bits(vxsim::f16::from_ll<__nv_bfloat16>(v, vxsim::Round::nearest))) {}
    __nv_bfloat16(unsigned long long v)
        : __x(vxsim::f16::bits(vxsim::f16::from_ull<__nv_bfloat16>(v, vxsim::Round::nearest))) {}
    __nv_bfloat16& operator=(short v) { return *this = __nv_bfloat16(v); }
    __nv_bfloat16& operator=(unsigned short v) { return *this = __nv_bfloat16(v); }
    __nv_bfloat16& operator=(int v) { return *this = __nv_bfloat16(v); }
    __nv_bfloat16& operator=(unsigned int v) { return *this = __nv_bfloat16(v); }
    __nv_bfloat16& operator=(long long v) { return *this = __nv_bfloat16(v); }
    __nv_bfloat16& operator=(unsigned long long v) { return *this = __nv_bfloat16(v); }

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
    // This tests bits rather than value: +0 (0x0000) and -0 (0x8000) are false, and any NaN is
    // true.
    constexpr operator bool() const { return (__x & 0x7fffu) != 0; }
};

// x is the low element and y the high one; __low2bfloat16 reads x and __high2bfloat16 reads y.
struct alignas(4) __nv_bfloat162 {
    __nv_bfloat16 x;
    __nv_bfloat16 y;

    __nv_bfloat162() = default;
    constexpr __nv_bfloat162(const __nv_bfloat16& a, const __nv_bfloat16& b) : x(a), y(b) {}
    constexpr __nv_bfloat162(const __nv_bfloat162_raw& r)
        : x(__nv_bfloat16_raw{r.x}), y(__nv_bfloat16_raw{r.y}) {}
    __nv_bfloat162& operator=(const __nv_bfloat162_raw& r) { return *this = __nv_bfloat162(r); }
    operator __nv_bfloat162_raw() const {
        return __nv_bfloat162_raw{static_cast<__nv_bfloat16_raw>(x).x,
                                  static_cast<__nv_bfloat16_raw>(y).x};
    }
};

// These checks pin the 2- and 4-byte layout that the raw structs and atomic_update's 16- or 32-bit
// word choice depend on.
static_assert(sizeof(__nv_bfloat16) == 2 && alignof(__nv_bfloat16) == 2);
static_assert(sizeof(__nv_bfloat162) == 4 && alignof(__nv_bfloat162) == 4);
static_assert(std::is_trivially_copyable_v<__nv_bfloat16> &&
              std::is_trivially_copyable_v<__nv_bfloat162>);
// Trivial default construction lets these values sit in uninitialised buffers and be byte-copied
// like the device types.
static_assert(std::is_trivially_default_constructible_v<__nv_bfloat16>);

// It is defined after the class because to_float needs the complete type to convert it to the raw
// struct.
inline __nv_bfloat16::operator float() const { return vxsim::f16::to_float(*this); }
// This completes the constructor declared in cuda_fp16.h; widening bfloat16 to float is exact, so
// the value is rounded once, to half precision.
inline __half::__half(const __nv_bfloat16 v) : __half(static_cast<float>(v)) {}

typedef __nv_bfloat16 nv_bfloat16;
typedef __nv_bfloat162 nv_bfloat162;

// These constants are built from bit patterns: infinity equals traits inf_bits, the NaN is the
// same 0x7fff that canonical_nan returns, and the largest normal, 0x7f7f, sits one step below
// infinity.
#define CUDART_INF_BF16 __ushort_as_bfloat16(static_cast<unsigned short>(0x7f80u))
#define CUDART_NAN_BF16 __ushort_as_bfloat16(static_cast<unsigned short>(0x7fffu))
// to_float shifts 0x0001 into float bits 0x00010000, which is 2^16 × 2^-149 = 2^-133.
#define CUDART_MIN_DENORM_BF16 __ushort_as_bfloat16(static_cast<unsigned short>(0x0001u))
#define CUDART_MAX_NORMAL_BF16 __ushort_as_bfloat16(static_cast<unsigned short>(0x7f7fu))
#define CUDART_NEG_ZERO_BF16 __ushort_as_bfloat16(static_cast<unsigned short>(0x8000u))
#define CUDART_ZERO_BF16 __ushort_as_bfloat16(static_cast<unsigned short>(0x0000u))
#define CUDART_ONE_BF16 __ushort_as_bfloat16(static_cast<unsigned short>(0x3f80u))

// Conversions.
inline float __bfloat162float(__nv_bfloat16 a) { return vxsim::f16::to_float(a); }
// The float widens to double exactly, so from_double's default nearest-even rounding is the only
// rounding; __float2bfloat16_rn gives the same result.
inline __nv_bfloat16 __float2bfloat16(float a) { return vxsim::f16::from_double<__nv_bfloat16>(a); }
inline __nv_bfloat16 __float2bfloat16_rn(float a) {
    return vxsim::f16::from_double<__nv_bfloat16>(a);
}
// The _rz, _rd and _ru forms pass zero, down and up to the same narrowing; e.g. 1 + 2^-9 becomes
// 1.0 under zero and down but 1.0078125 (1 + 2^-7) under up.
inline __nv_bfloat16 __float2bfloat16_rz(float a) {
    return vxsim::f16::from_double<__nv_bfloat16>(a, vxsim::Round::zero);
}
inline __nv_bfloat16 __float2bfloat16_rd(float a) {
    return vxsim::f16::from_double<__nv_bfloat16>(a, vxsim::Round::down);
}
inline __nv_bfloat16 __float2bfloat16_ru(float a) {
    return vxsim::f16::from_double<__nv_bfloat16>(a, vxsim::Round::up);
}
inline __nv_bfloat16 __double2bfloat16(double a) {
    return vxsim::f16::from_double<__nv_bfloat16>(a);
}
// Both lanes get the same once-rounded value.
inline __nv_bfloat162 __float2bfloat162_rn(float a) {
    return __nv_bfloat162(__float2bfloat16(a), __float2bfloat16(a));
}
inline __nv_bfloat162 __floats2bfloat162_rn(float a, float b) {
    return __nv_bfloat162(__float2bfloat16(a), __float2bfloat16(b));
}
inline __nv_bfloat162 __float22bfloat162_rn(float2 a) {
    return __nv_bfloat162(__float2bfloat16(a.x), __float2bfloat16(a.y));
}
inline float2 __bfloat1622float2(__nv_bfloat162 a) {
    return make_float2(__bfloat162float(a.x), __bfloat162float(a.y));
}
// Throughout these accessors, low means member x and high means member y.
inline float __low2float(__nv_bfloat162 a) { return __bfloat162float(a.x); }
inline float __high2float(__nv_bfloat162 a) { return __bfloat162float(a.y); }
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 a) { return a.x; }
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 a) { return a.y; }
inline __nv_bfloat162 __low2bfloat162(__nv_bfloat162 a) { return __nv_bfloat162(a.x, a.x); }
inline __nv_bfloat162 __high2bfloat162(__nv_bfloat162 a) { return __nv_bfloat162(a.y, a.y); }
inline __nv_bfloat162 __lows2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) {
    return __nv_bfloat162(a.x, b.x);
}
inline __nv_bfloat162 __highs2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) {
    return __nv_bfloat162(a.y, b.y);
}
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 a, __nv_bfloat16 b) {
    return __nv_bfloat162(a, b);
}
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 a) { return __nv_bfloat162(a, a); }
// This swaps the lanes, so (x, y) becomes (y, x).
inline __nv_bfloat162 __lowhigh2highlow(__nv_bfloat162 a) { return __nv_bfloat162(a.y, a.x); }
inline __nv_bfloat162 make_bfloat162(__nv_bfloat16 x, __nv_bfloat16 y) {
    return __nv_bfloat162(x, y);
}
// These bit reinterpretations do no rounding and keep NaN payloads.
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) { return vxsim::f16::bits(h); }
// The cast wraps, so a set sign bit gives a negative short: 0x8000 becomes -32768.
inline short __bfloat16_as_short(__nv_bfloat16 h) {
    return static_cast<short>(vxsim::f16::bits(h));
}
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short b) {
    return vxsim::f16::from_bits<__nv_bfloat16>(b);
}
// The cast back wraps the same way, so __short_as_bfloat16(__bfloat16_as_short(h)) has h's bits.
inline __nv_bfloat16 __short_as_bfloat16(short b) {
    return vxsim::f16::from_bits<__nv_bfloat16>(static_cast<unsigned short>(b));
}

// vxsim_16bit.inc is expanded with these three macros naming the scalar, the pair and the name
// fragment; they are undefined afterwards because cuda_fp16.h expands the same file with its own
// values.
#define VXSIM_16BIT_TYPE __nv_bfloat16
#define VXSIM_16BIT_PAIR __nv_bfloat162
#define VXSIM_16BIT_NAME bfloat16
#include "vxsim_16bit.inc"
#undef VXSIM_16BIT_TYPE
#undef VXSIM_16BIT_PAIR
#undef VXSIM_16BIT_NAME
