// __half and __nv_bfloat16: conversions in every rounding direction, single rounding of the
// arithmetic, NaN and signed-zero rules of comparisons and min/max, integer conversions.
// References are computed here from the formats' definitions, not from the headers' helpers.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

// One 16-bit format as the tests see it: its layout, bit access and conversions under test.
struct HalfOps {
    using T = __half;
    using T2 = __half2;
    static constexpr int M = 10, E = 5;
    static uint16_t bits(T v) { return __half_as_ushort(v); }
    static T of_bits(uint16_t b) { return __ushort_as_half(b); }
    static float widen(T v) { return __half2float(v); }
    static T rn(float f) { return __float2half_rn(f); }
    static T rz(float f) { return __float2half_rz(f); }
    static T rd(float f) { return __float2half_rd(f); }
    static T ru(float f) { return __float2half_ru(f); }
    static T from_double(double d) { return __double2half(d); }
};
struct Bf16Ops {
    using T = __nv_bfloat16;
    using T2 = __nv_bfloat162;
    static constexpr int M = 7, E = 8;
    static uint16_t bits(T v) { return __bfloat16_as_ushort(v); }
    static T of_bits(uint16_t b) { return __ushort_as_bfloat16(b); }
    static float widen(T v) { return __bfloat162float(v); }
    static T rn(float f) { return __float2bfloat16_rn(f); }
    static T rz(float f) { return __float2bfloat16_rz(f); }
    static T rd(float f) { return __float2bfloat16_rd(f); }
    static T ru(float f) { return __float2bfloat16_ru(f); }
    static T from_double(double d) { return __double2bfloat16(d); }
};

template <class Ops>
constexpr uint16_t inf_bits() {
    return static_cast<uint16_t>(((1u << Ops::E) - 1u) << Ops::M);
}

// The value of a non-negative bit pattern by the format's definition; the infinity pattern
// decodes as 2^(emax+1), the value an unbounded exponent would give it.
template <class Ops>
double value_of(uint16_t b) {
    constexpr int bias = (1 << (Ops::E - 1)) - 1;
    const int exp = b >> Ops::M;
    const int mant = b & ((1 << Ops::M) - 1);
    if (exp == 0) return std::ldexp(mant, 1 - bias - Ops::M);
    return std::ldexp((1 << Ops::M) + mant, exp - bias - Ops::M);
}

// Round-to-nearest-even of an exactly known double by search over the format's values.
template <class Ops>
uint16_t reference_round(double x) {
    static const std::vector<double> table = [] {
        std::vector<double> t;
        for (uint32_t b = 0; b <= inf_bits<Ops>(); ++b) t.push_back(value_of<Ops>(b));
        return t;
    }();
    const uint16_t sign = std::signbit(x) ? 0x8000u : 0u;
    const double a = std::fabs(x);
    if (a >= table.back()) return sign | inf_bits<Ops>();
    const size_t hi = std::lower_bound(table.begin(), table.end(), a) - table.begin();
    if (table[hi] == a) return sign | static_cast<uint16_t>(hi);
    const size_t lo = hi - 1;
    const double dlo = a - table[lo], dhi = table[hi] - a;
    size_t pick = dlo < dhi ? lo : (dhi < dlo ? hi : (lo % 2 == 0 ? lo : hi));
    return sign | static_cast<uint16_t>(pick);
}

template <class Ops>
class SixteenBit : public ::testing::Test {};
using Formats = ::testing::Types<HalfOps, Bf16Ops>;
TYPED_TEST_SUITE(SixteenBit, Formats);

TYPED_TEST(SixteenBit, EveryBitPatternWidensExactlyAndNarrowsBack) {
    using Ops = TypeParam;
    for (uint32_t b = 0; b < 0x10000u; ++b) {
        const auto v = Ops::of_bits(static_cast<uint16_t>(b));
        const float f = Ops::widen(v);
        const uint16_t mag = b & 0x7fffu;
        if (mag > inf_bits<Ops>()) {
            ASSERT_TRUE(std::isnan(f)) << std::hex << b;
            ASSERT_EQ(Ops::bits(Ops::rn(f)) & 0x7fffu, 0x7fffu) << std::hex << b;
            continue;
        }
        const double expect = mag == inf_bits<Ops>() ? INFINITY : value_of<Ops>(mag);
        ASSERT_EQ(static_cast<double>(f), (b & 0x8000u) ? -expect : expect) << std::hex << b;
        ASSERT_EQ(std::signbit(f), (b & 0x8000u) != 0) << std::hex << b;
        ASSERT_EQ(Ops::bits(Ops::rn(f)), b) << std::hex << b;
    }
}

// Between every pair of neighbouring finite values (and between the largest one and the
// overflow threshold): the exact midpoint goes to the even neighbour, anything off it to the
// nearer one, and the directed modes to the neighbour in their direction. Mirrored for negatives.
TYPED_TEST(SixteenBit, FloatNarrowingRoundsEveryIntervalCorrectly) {
    using Ops = TypeParam;
    for (uint16_t lo = 0; lo < inf_bits<Ops>(); ++lo) {
        const uint16_t hi = lo + 1;
        const double vlo = value_of<Ops>(lo), vhi = value_of<Ops>(hi);
        const float mid = static_cast<float>((vlo + vhi) / 2);  // exact: float is wide enough
        ASSERT_EQ((vlo + vhi) / 2, static_cast<double>(mid));
        const float below = std::nextafter(mid, 0.0f), above = std::nextafter(mid, INFINITY);
        const uint16_t even = (lo % 2 == 0) ? lo : hi;
        for (int s = 0; s < 2; ++s) {
            const float sg = s ? -1.0f : 1.0f;
            const uint16_t sb = s ? 0x8000u : 0u;
            ASSERT_EQ(Ops::bits(Ops::rn(sg * mid)), sb | even) << lo;
            ASSERT_EQ(Ops::bits(Ops::rn(sg * below)), sb | lo) << lo;
            ASSERT_EQ(Ops::bits(Ops::rn(sg * above)), sb | hi) << lo;
            // Directed modes at the midpoint; the largest finite value saturates instead of
            // reaching infinity when rounding towards zero.
            const uint16_t toward_zero = sb | lo, away = sb | hi;
            ASSERT_EQ(Ops::bits(Ops::rz(sg * mid)), toward_zero) << lo;
            ASSERT_EQ(Ops::bits(Ops::ru(sg * mid)), s ? toward_zero : away) << lo;
            ASSERT_EQ(Ops::bits(Ops::rd(sg * mid)), s ? away : toward_zero) << lo;
        }
    }
}

TYPED_TEST(SixteenBit, SpecialValuesNarrowAsTheDeviceDoes) {
    using Ops = TypeParam;
    const uint16_t inf = inf_bits<Ops>(), max_finite = inf - 1;
    const float huge = std::numeric_limits<float>::max();
    struct Case {
        float in;
        uint16_t rn, rz, rd, ru;
    };
    const Case cases[] = {
        {0.0f, 0, 0, 0, 0},
        {-0.0f, 0x8000, 0x8000, 0x8000, 0x8000},
        {INFINITY, inf, inf, inf, inf},
        {-INFINITY, uint16_t(0x8000 | inf), uint16_t(0x8000 | inf), uint16_t(0x8000 | inf),
         uint16_t(0x8000 | inf)},
        {huge, inf, max_finite, max_finite, inf},
        {-huge, uint16_t(0x8000 | inf), uint16_t(0x8000 | max_finite), uint16_t(0x8000 | inf),
         uint16_t(0x8000 | max_finite)},
        // The smallest float rounds to zero or the smallest subnormal by direction.
        {std::ldexp(1.0f, -149), 0, 0, 0, 1},
        {-std::ldexp(1.0f, -149), 0x8000, 0x8000, 0x8001, 0x8000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ops::bits(Ops::rn(c.in)), c.rn) << c.in;
        EXPECT_EQ(Ops::bits(Ops::rz(c.in)), c.rz) << c.in;
        EXPECT_EQ(Ops::bits(Ops::rd(c.in)), c.rd) << c.in;
        EXPECT_EQ(Ops::bits(Ops::ru(c.in)), c.ru) << c.in;
    }
    // Any NaN (either sign, any payload) becomes the canonical quiet NaN.
    for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fa5a5a5u}) {
        EXPECT_EQ(Ops::bits(Ops::rn(std::bit_cast<float>(nan))), 0x7fffu) << std::hex << nan;
        EXPECT_EQ(Ops::bits(Ops::from_double(std::bit_cast<float>(nan))), 0x7fffu);
    }
}

// A double just above a 16-bit tie must not be rounded to float first: that lands on the tie
// and sends it to the even side.
TYPED_TEST(SixteenBit, DoubleNarrowingRoundsOnce) {
    using Ops = TypeParam;
    const double tie = 1.0 + std::ldexp(1.0, -(Ops::M + 1));
    const double just_above = tie + std::ldexp(1.0, -40);
    ASSERT_EQ(static_cast<double>(static_cast<float>(just_above)), tie);
    EXPECT_EQ(Ops::bits(Ops::from_double(just_above)), reference_round<Ops>(just_above));
    EXPECT_EQ(Ops::bits(Ops::from_double(just_above)), Ops::bits(Ops::rn(1.0f)) + 1);
    EXPECT_EQ(Ops::bits(Ops::from_double(tie)), Ops::bits(Ops::rn(1.0f)));
}

// Operand pairs spread over the range, plus the interesting corners.
template <class Ops>
std::vector<std::pair<uint16_t, uint16_t>> operand_pairs(int exp_spread) {
    std::mt19937 rng(1234);
    std::vector<std::pair<uint16_t, uint16_t>> out;
    constexpr int bias = (1 << (Ops::E - 1)) - 1;
    auto draw = [&]() {
        const int exp =
            std::clamp(bias + int(rng() % (2 * exp_spread + 1)) - exp_spread, 0, (1 << Ops::E) - 2);
        const uint16_t mant = rng() & ((1u << Ops::M) - 1u);
        const uint16_t sign = (rng() & 1) ? 0x8000u : 0u;
        return static_cast<uint16_t>(sign | (exp << Ops::M) | mant);
    };
    for (int i = 0; i < 200000; ++i) out.emplace_back(draw(), draw());
    const uint16_t inf = inf_bits<Ops>();
    const uint16_t corners[] = {0,
                                0x8000,
                                1,
                                0x8001,
                                uint16_t(inf - 1),
                                uint16_t(0x8000 | (inf - 1)),
                                uint16_t(1u << Ops::M),
                                inf,
                                uint16_t(0x8000 | inf)};
    for (uint16_t a : corners)
        for (uint16_t b : corners) out.emplace_back(a, b);
    return out;
}

// Sums, differences and products are exact in double for these operands, so the reference is
// one rounding of the exact result.
TYPED_TEST(SixteenBit, ArithmeticIsRoundedOnceToNearestEven) {
    using Ops = TypeParam;
    using T = typename Ops::T;
    for (auto [ab, bb] : operand_pairs<Ops>(Ops::E == 5 ? 15 : 20)) {
        const T a = Ops::of_bits(ab), b = Ops::of_bits(bb);
        const double x = Ops::widen(a), y = Ops::widen(b);
        if (std::isinf(x) || std::isinf(y)) continue;
        ASSERT_EQ(Ops::bits(__hadd(a, b)), reference_round<Ops>(x + y)) << ab << " " << bb;
        ASSERT_EQ(Ops::bits(__hsub(a, b)), reference_round<Ops>(x - y)) << ab << " " << bb;
        ASSERT_EQ(Ops::bits(__hmul(a, b)), reference_round<Ops>(x * y)) << ab << " " << bb;
        ASSERT_EQ(Ops::bits(a + b), Ops::bits(__hadd(a, b)));
        ASSERT_EQ(Ops::bits(a * b), Ops::bits(__hmul(a, b)));
    }
}

// The quotient is not exact in double: check that the result's neighbouring midpoints bracket
// a/b, by exact products (a midpoint times b fits in a double).
TYPED_TEST(SixteenBit, DivisionIsCorrectlyRounded) {
    using Ops = TypeParam;
    using T = typename Ops::T;
    for (auto [ab, bb] : operand_pairs<Ops>(Ops::E == 5 ? 6 : 20)) {
        ab &= 0x7fffu;
        bb &= 0x7fffu;
        const T a = Ops::of_bits(ab), b = Ops::of_bits(bb);
        const double x = Ops::widen(a), y = Ops::widen(b);
        if (y == 0.0 || x == 0.0 || std::isinf(x) || std::isinf(y)) continue;
        const uint16_t q = Ops::bits(__hdiv(a, b));
        ASSERT_EQ(q, Ops::bits(a / b));
        const double v = value_of<Ops>(q);
        const double lo_mid = q == 0 ? 0.0 : (value_of<Ops>(q - 1) + v) / 2;
        // lo_mid <= x/y <= hi_mid, with a tie allowed only on the side that keeps q even. For an
        // overflow, lo_mid is the overflow threshold and there is no upper bound.
        ASSERT_TRUE(lo_mid * y < x || (lo_mid * y == x && q % 2 == 0)) << ab << " " << bb;
        if (q == inf_bits<Ops>()) continue;
        const double hi_mid = (value_of<Ops>(q + 1) + v) / 2;
        ASSERT_TRUE(x < hi_mid * y || (hi_mid * y == x && q % 2 == 0)) << ab << " " << bb;
    }
}

// The fused multiply-add rounds the exact a*b + c once. Rounding through float first fails the
// first row (the float sum is a float tie), rounding through double fails the second (the double
// sum is a 16-bit tie).
TEST(HalfFma, RoundsTheExactResultOnce) {
    const __half a = 3.0f, b = std::ldexp(683.0f, -11), c = std::ldexp(1.0f, -24);
    // a*b = 1 + 2^-11, the tie between 1 and 1 + 2^-10; c lifts it above.
    EXPECT_EQ(__half_as_ushort(__hfma(a, b, c)), 0x3c01u);
    EXPECT_EQ(__half_as_ushort(__hfma(a, b, __float2half(0.0f))), 0x3c00u);
    EXPECT_EQ(__half_as_ushort(__hfma(a, b, __hneg(c))), 0x3c00u);
}

TEST(Bf16Fma, RoundsTheExactResultOnce) {
    // a*b = 261/256, the tie between 260/256 and 262/256; 2^-100 lifts it above, far below
    // double's reach at this magnitude.
    const __nv_bfloat16 a = 9.0f, b = 29.0f / 256.0f, c = std::ldexp(1.0f, -100);
    EXPECT_EQ(__bfloat16_as_ushort(__hfma(a, b, c)), 0x3f83u);
    EXPECT_EQ(__bfloat16_as_ushort(__hfma(a, b, __float2bfloat16(0.0f))), 0x3f82u);
    EXPECT_EQ(__bfloat16_as_ushort(__hfma(a, b, __hneg(c))), 0x3f82u);
}

TYPED_TEST(SixteenBit, FmaMatchesTheExactResultOnRandomOperands) {
    using Ops = TypeParam;
    using T = typename Ops::T;
    const auto pairs = operand_pairs<Ops>(Ops::E == 5 ? 7 : 8);
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const T a = Ops::of_bits(pairs[i].first), b = Ops::of_bits(pairs[i].second);
        const T c = Ops::of_bits(pairs[i + 1].first);
        const double x = Ops::widen(a), y = Ops::widen(b), z = Ops::widen(c);
        if (std::isinf(x) || std::isinf(y) || std::isinf(z)) continue;
        // The product is exact; the spread keeps the sum exact too (the corners need not be).
        const double p = x * y, s = p + z;
        const double err = (p - (s - (s - p))) + (z - (s - p));
        if (err != 0.0) continue;
        ASSERT_EQ(Ops::bits(__hfma(a, b, c)), reference_round<Ops>(s)) << i;
    }
}

TYPED_TEST(SixteenBit, NanAndSignedZeroRules) {
    using Ops = TypeParam;
    using T = typename Ops::T;
    const T nan = Ops::of_bits(0x7fff), one = Ops::rn(1.0f), two = Ops::rn(2.0f);
    const T pz = Ops::rn(0.0f), nz = Ops::rn(-0.0f);
    // max/min skip one NaN, return the canonical NaN for two, and put +0 above -0.
    EXPECT_EQ(Ops::bits(__hmax(nan, one)), Ops::bits(one));
    EXPECT_EQ(Ops::bits(__hmin(one, nan)), Ops::bits(one));
    EXPECT_EQ(Ops::bits(__hmax(Ops::of_bits(0xffc1), nan)), 0x7fffu);
    EXPECT_EQ(Ops::bits(__hmax(nz, pz)), 0x0000u);
    EXPECT_EQ(Ops::bits(__hmax(pz, nz)), 0x0000u);
    EXPECT_EQ(Ops::bits(__hmin(pz, nz)), 0x8000u);
    EXPECT_EQ(Ops::bits(__hmin(nz, pz)), 0x8000u);
    EXPECT_EQ(Ops::bits(__hmax(one, two)), Ops::bits(two));
    // The _nan forms propagate it.
    EXPECT_EQ(Ops::bits(__hmax_nan(nan, one)), 0x7fffu);
    EXPECT_EQ(Ops::bits(__hmin_nan(one, nan)), 0x7fffu);
    // Ordered comparisons are false with a NaN, unordered ones true; != is unordered.
    struct Cmp {
        bool (*f)(T, T);
        bool with_nan, one_two;
    };
    const Cmp cmps[] = {{__heq, false, false}, {__hne, false, true},  {__hlt, false, true},
                        {__hle, false, true},  {__hgt, false, false}, {__hge, false, false},
                        {__hequ, true, false}, {__hneu, true, true},  {__hltu, true, true},
                        {__hleu, true, true},  {__hgtu, true, false}, {__hgeu, true, false}};
    for (size_t i = 0; i < std::size(cmps); ++i) {
        EXPECT_EQ(cmps[i].f(nan, one), cmps[i].with_nan) << i;
        EXPECT_EQ(cmps[i].f(one, nan), cmps[i].with_nan) << i;
        EXPECT_EQ(cmps[i].f(one, two), cmps[i].one_two) << i;
    }
    EXPECT_TRUE(nan != nan);
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(pz == nz);
    EXPECT_TRUE(__hisnan(nan));
    EXPECT_FALSE(__hisnan(Ops::of_bits(inf_bits<Ops>())));
    EXPECT_EQ(__hisinf(Ops::of_bits(inf_bits<Ops>())), 1);
    EXPECT_EQ(__hisinf(Ops::of_bits(0x8000 | inf_bits<Ops>())), -1);
    EXPECT_EQ(__hisinf(two), 0);
    // Negation and absolute value touch only the sign bit.
    EXPECT_EQ(Ops::bits(__hneg(pz)), 0x8000u);
    EXPECT_EQ(Ops::bits(-one), 0x8000u | Ops::bits(one));
    EXPECT_EQ(Ops::bits(__habs(Ops::of_bits(0x8000 | inf_bits<Ops>()))), inf_bits<Ops>());
    // Saturating forms clamp to [0, 1] and send NaN to +0; relu keeps NaN canonical.
    const T half_v = Ops::rn(0.75f);
    EXPECT_EQ(Ops::bits(__hadd_sat(half_v, half_v)), Ops::bits(one));
    EXPECT_EQ(Ops::bits(__hsub_sat(one, two)), 0u);
    EXPECT_EQ(Ops::bits(__hmul_sat(nan, one)), 0u);
    EXPECT_EQ(Ops::bits(__hfma_sat(half_v, one, pz)), Ops::bits(half_v));
    EXPECT_EQ(Ops::bits(__hfma_relu(one, -two, one)), 0u);
    EXPECT_EQ(Ops::bits(__hfma_relu(nan, one, one)), 0x7fffu);
}

TYPED_TEST(SixteenBit, PairOperationsWorkLaneByLane) {
    using Ops = TypeParam;
    using T = typename Ops::T;
    using T2 = typename Ops::T2;
    const T a = Ops::rn(1.5f), b = Ops::rn(-3.25f), c = Ops::rn(0.1f), nan = Ops::of_bits(0x7fff);
    const T2 p(a, b), q(c, nan), r(b, a);
    auto same = [](T2 v, T x, T y) {
        return Ops::bits(v.x) == Ops::bits(x) && Ops::bits(v.y) == Ops::bits(y);
    };
    EXPECT_TRUE(same(__hadd2(p, q), __hadd(a, c), __hadd(b, nan)));
    EXPECT_TRUE(same(__hmul2(p, r), __hmul(a, b), __hmul(b, a)));
    EXPECT_TRUE(same(__hfma2(p, r, q), __hfma(a, b, c), __hfma(b, a, nan)));
    EXPECT_TRUE(same(__h2div(p, r), __hdiv(a, b), __hdiv(b, a)));
    EXPECT_TRUE(same(p - r, __hsub(a, b), __hsub(b, a)));
    EXPECT_TRUE(same(__hmax2(p, q), __hmax(a, c), b));
    EXPECT_TRUE(same(__hneg2(p), __hneg(a), __hneg(b)));
    // Comparison forms: values, masks (low lane in the low half), and both-lanes booleans.
    EXPECT_TRUE(same(__hlt2(p, r), Ops::rn(0.0f), Ops::rn(1.0f)));
    EXPECT_EQ(__hlt2_mask(p, r), 0xffff0000u);
    EXPECT_EQ(__hgt2_mask(p, q), 0x0000ffffu);  // lane y is unordered
    EXPECT_EQ(__hgtu2_mask(p, q), 0xffffffffu);
    EXPECT_FALSE(__hbgt2(p, r));
    EXPECT_TRUE(__hbne2(p, r));
    EXPECT_TRUE(p == p);
    EXPECT_FALSE(q == q);  // a NaN lane is never equal
    EXPECT_FALSE(q != q);  // != too needs both lanes: only the NaN lane differs
    EXPECT_TRUE(T2(nan, nan) != T2(nan, nan));
    EXPECT_TRUE(same(__hisnan2(q), Ops::rn(0.0f), Ops::rn(1.0f)));
}

TEST(HalfPairs, PackingHelpersKeepLaneOrder) {
    const __half2 p = __floats2half2_rn(1.0f, 2.0f);
    EXPECT_EQ(__low2float(p), 1.0f);
    EXPECT_EQ(__high2float(p), 2.0f);
    const float2 f = __half22float2(__lowhigh2highlow(p));
    EXPECT_EQ(f.x, 2.0f);
    EXPECT_EQ(f.y, 1.0f);
    const __half2 q = __halves2half2(__high2half(p), __low2half(p));
    EXPECT_EQ(__half2float(q.x), 2.0f);
    const __half2_raw raw = p;
    EXPECT_EQ(raw.x, 0x3c00u);
    EXPECT_EQ(raw.y, 0x4000u);
    EXPECT_EQ(__half2float(__lows2half2(p, q).y), 2.0f);
    EXPECT_EQ(__half2float(__highs2half2(p, q).y), 1.0f);
    EXPECT_EQ(__half2float(__float22half2_rn(make_float2(3.0f, 4.0f)).y), 4.0f);
}

TEST(Bf16Pairs, PackingHelpersKeepLaneOrder) {
    const __nv_bfloat162 p = __floats2bfloat162_rn(1.0f, 2.0f);
    EXPECT_EQ(__low2float(p), 1.0f);
    EXPECT_EQ(__high2float(p), 2.0f);
    const float2 f = __bfloat1622float2(__lowhigh2highlow(p));
    EXPECT_EQ(f.x, 2.0f);
    EXPECT_EQ(f.y, 1.0f);
    const __nv_bfloat162_raw raw = p;
    EXPECT_EQ(raw.x, 0x3f80u);
    EXPECT_EQ(raw.y, 0x4000u);
    EXPECT_EQ(__bfloat162float(__halves2bfloat162(__high2bfloat16(p), __low2bfloat16(p)).x), 2.0f);
}

// Integer conversions: rounding direction, saturation, NaN, and the constructors' rounding of
// integers too wide for the format.
TEST(SixteenBitIntegers, ConvertWithTheDevicesSaturationRules) {
    const __half nan = __ushort_as_half(0x7fff), inf = CUDART_INF_FP16;
    struct Case {
        float in;
        int rn, rz, rd, ru;
    };
    const Case cases[] = {
        {2.5f, 2, 2, 2, 3},       {3.5f, 4, 3, 3, 4},  {-2.5f, -2, -2, -3, -2},
        {-2.75f, -3, -2, -3, -2}, {0.25f, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        const __half h = c.in;
        EXPECT_EQ(__half2int_rn(h), c.rn) << c.in;
        EXPECT_EQ(__half2int_rz(h), c.rz) << c.in;
        EXPECT_EQ(__half2int_rd(h), c.rd) << c.in;
        EXPECT_EQ(__half2int_ru(h), c.ru) << c.in;
        EXPECT_EQ(static_cast<int>(h), c.rz) << c.in;  // C++ conversion truncates
        const __nv_bfloat16 b = c.in;
        EXPECT_EQ(__bfloat162int_rn(b), c.rn) << c.in;
        EXPECT_EQ(__bfloat162int_rd(b), c.rd) << c.in;
    }
    EXPECT_EQ(__half2int_rn(nan), 0);
    EXPECT_EQ(__half2uint_rn(nan), 0u);
    EXPECT_EQ(__half2ll_rn(nan), INT64_MIN);
    EXPECT_EQ(__half2ull_rn(nan), 0x8000000000000000ull);
    EXPECT_EQ(__half2int_rn(inf), INT32_MAX);
    EXPECT_EQ(__half2int_rn(__hneg(inf)), INT32_MIN);
    EXPECT_EQ(__half2short_rn(__float2half(65504.0f)), 32767);
    EXPECT_EQ(__half2ushort_rn(__float2half(-1.0f)), 0);
    EXPECT_EQ(__half2uchar_rz(__float2half(300.0f)), 255);
    EXPECT_EQ(__half2char_rz(__float2half(-300.0f)), -128);
    EXPECT_EQ(__bfloat162int_rn(__float2bfloat16(3e9f)), INT32_MAX);
    EXPECT_EQ(__bfloat162ll_rn(__float2bfloat16(-1e30f)), INT64_MIN);
    EXPECT_EQ(static_cast<unsigned>(__float2half(-7.0f)), 0u);
    EXPECT_FALSE(static_cast<bool>(__float2half(-0.0f)));
    EXPECT_TRUE(static_cast<bool>(__ushort_as_half(1)));
    // From integers: ties to even, overflow to infinity or the largest value by direction.
    EXPECT_EQ(__half2float(__int2half_rn(2049)), 2048.0f);
    EXPECT_EQ(__half2float(__int2half_rn(2051)), 2052.0f);
    EXPECT_EQ(__half2float(__int2half_ru(2049)), 2050.0f);
    EXPECT_EQ(__half2float(__int2half_rd(-2049)), -2050.0f);
    EXPECT_EQ(__half_as_ushort(__int2half_rn(65520)), 0x7c00u);
    EXPECT_EQ(__half_as_ushort(__int2half_rz(70000)), 0x7bffu);
    EXPECT_EQ(__half2float(__half(100000ull)), INFINITY);
    EXPECT_EQ(__half2float(__half(-7)), -7.0f);
    // 2^62 + 2^54 + 1 is above the bfloat16 tie at 2^62 + 2^54: a conversion through double
    // would drop the 1 and round the tie to even.
    const long long wide = (1ll << 62) + (1ll << 54) + 1;
    EXPECT_EQ(__bfloat162float(__ll2bfloat16_rn(wide)),
              std::ldexp(1.0f, 62) + std::ldexp(1.0f, 55));
    EXPECT_EQ(__bfloat162float(__ll2bfloat16_rn(wide - 1)), std::ldexp(1.0f, 62));
    EXPECT_EQ(__bfloat162float(__ull2bfloat16_rz(~0ull)), std::ldexp(255.0f, 56));
}

TEST(SixteenBitTypes, BehaveLikeBuiltinsInStructsAndOperators) {
    static_assert(std::is_trivially_copyable_v<__half2> && sizeof(__half2) == 4);
    static_assert(std::is_trivially_copyable_v<__nv_bfloat162> && alignof(__nv_bfloat162) == 4);
    __half h;  // default construction leaves storage alone (trivial), assignment rounds
    h = 0.1f;
    EXPECT_EQ(__half_as_ushort(h), 0x2e66u);
    h += __half(1.0f);
    ++h;
    EXPECT_EQ(__half2float(h), __half2float(__float2half(2.1f)));
    __half post = h--;
    EXPECT_EQ(__half2float(post) - 1.0f, __half2float(h));
    const float widened = h;  // implicit conversion, as in CUDA
    EXPECT_EQ(widened, __half2float(h));
    const double d = h;  // through float (a promotion beats the integer conversions)
    EXPECT_EQ(d, static_cast<double>(widened));
    __nv_bfloat16 b = 3.0;
    b *= __nv_bfloat16(0.5f);
    EXPECT_EQ(static_cast<float>(b), 1.5f);
    EXPECT_EQ(static_cast<float>(__nv_bfloat16(__half(1.5f))), 1.5f);
    EXPECT_EQ(static_cast<float>(__half(__nv_bfloat16(65536.0f * 4))), INFINITY);
    EXPECT_EQ(__half_as_ushort(CUDART_MAX_NORMAL_FP16), 0x7bffu);
    EXPECT_EQ(__bfloat162float(CUDART_ONE_BF16), 1.0f);
    EXPECT_EQ(__half2float(hsqrt(__float2half(2.0f))), __half2float(__float2half(std::sqrt(2.0f))));
    EXPECT_EQ(__half2float(hfloor(__float2half(-1.5f))), -2.0f);
    EXPECT_EQ(__bfloat162float(h2exp(__float2bfloat162_rn(0.0f)).y), 1.0f);
}

// Atomic adds by several host threads lose no update (the totals stay exactly representable).
TEST(SixteenBitAtomics, ConcurrentAddsAreAllApplied) {
    __half counter = 0.0f;
    __nv_bfloat162 pair = __floats2bfloat162_rn(0.0f, 0.0f);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) atomicAdd(&counter, __half(1.0f));
            for (int i = 0; i < 32; ++i) atomicAdd(&pair, __floats2bfloat162_rn(1.0f, 2.0f));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(__half2float(counter), 2000.0f);
    EXPECT_EQ(__low2float(pair), 128.0f);
    EXPECT_EQ(__high2float(pair), 256.0f);
}

}  // namespace
