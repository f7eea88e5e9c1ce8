// Device math intrinsics: directed rounding against the host FPU's rounding modes, correct
// rounding of rsqrtf by exact integer arithmetic, the edge cases of the conversion and bit
// intrinsics as CUDA documents them, and the approximate mode of the functions a GPU computes
// only within a documented error.
#include <gtest/gtest.h>
#include <vxsim_math.h>

#include "sim_test_util.h"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The host FPU in a rounding mode. Operands pass through volatiles after the switch, which keeps
// the operation between the mode switches and out of constant folding.
struct HostRounding {
    int mode;
    template <class F>
    float run(F f, float a, float b, float c) const {
        std::fesetround(mode);
        volatile float x = a, y = b, z = c;
        volatile float r = f(x, y, z);
        std::fesetround(FE_TONEAREST);
        return r;
    }
    float add(float a, float b) const {
        return run([](float x, float y, float) { return x + y; }, a, b, 0);
    }
    float mul(float a, float b) const {
        return run([](float x, float y, float) { return x * y; }, a, b, 0);
    }
    float fma(float a, float b, float c) const {
        return run([](float x, float y, float z) { return std::fma(x, y, z); }, a, b, c);
    }
};

// Operands over the whole range, with cancellations, subnormals and overflows represented.
std::vector<float> operand_sample() {
    std::mt19937 rng(7);
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            kMax,
                            -kMax,
                            std::ldexp(1.0f, -149),
                            -std::ldexp(1.0f, -149),
                            std::ldexp(1.0f, -126),
                            3.0f,
                            1e-30f,
                            std::nextafter(1.0f, 2.0f),
                            std::nextafter(1.0f, 0.0f)};
    for (int i = 0; i < 3000; ++i) {
        const uint32_t sign = uint32_t(rng() & 1) << 31;
        const uint32_t exp = uint32_t((i % 3 == 0) ? rng() % 255 : 127 + (rng() % 61) - 30);
        v.push_back(std::bit_cast<float>(sign | (exp << 23) | (uint32_t(rng()) & 0x7fffffu)));
    }
    return v;
}

TEST(DirectedRounding, MatchesTheHostFpuInEveryMode) {
    struct Mode {
        const char* name;
        int fe;
        float (*add)(float, float);
        float (*sub)(float, float);
        float (*mul)(float, float);
        float (*fma)(float, float, float);
    };
    const Mode modes[] = {
        {"rz", FE_TOWARDZERO, __fadd_rz, __fsub_rz, __fmul_rz, __fmaf_rz},
        {"ru", FE_UPWARD, __fadd_ru, __fsub_ru, __fmul_ru, __fmaf_ru},
        {"rd", FE_DOWNWARD, __fadd_rd, __fsub_rd, __fmul_rd, __fmaf_rd},
        {"rn", FE_TONEAREST, __fadd_rn, __fsub_rn, __fmul_rn, __fmaf_rn},
    };
    const std::vector<float> ops = operand_sample();
    std::mt19937 rng(11);
    for (const Mode& m : modes) {
        const HostRounding host{m.fe};
        for (size_t i = 0; i < ops.size(); ++i) {
            const float a = ops[i], b = ops[(i * 7 + 3) % ops.size()], c = ops[rng() % ops.size()];
            ASSERT_EQ(bits(m.add(a, b)), bits(host.add(a, b))) << m.name << " " << a << " + " << b;
            ASSERT_EQ(bits(m.add(a, -a)), bits(host.add(a, -a))) << m.name << " " << a;
            ASSERT_EQ(bits(m.sub(a, b)), bits(host.add(a, -b))) << m.name << " " << a << " - " << b;
            ASSERT_EQ(bits(m.mul(a, b)), bits(host.mul(a, b))) << m.name << " " << a << " * " << b;
            ASSERT_EQ(bits(m.fma(a, b, c)), bits(host.fma(a, b, c)))
                << m.name << " fma " << a << " " << b << " " << c;
            // The product's low half cancels against c: the residual decides the rounding.
            const float p = a * b;
            ASSERT_EQ(bits(m.fma(a, b, -p)), bits(host.fma(a, b, -p))) << m.name << " " << a;
        }
    }
}

TEST(DirectedRounding, ZeroSignsAndOverflow) {
    // An exact zero sum is -0 only when rounding down (or when both operands are -0).
    EXPECT_EQ(bits(__fadd_rd(1.0f, -1.0f)), 0x80000000u);
    EXPECT_EQ(bits(__fadd_rz(1.0f, -1.0f)), 0u);
    EXPECT_EQ(bits(__fadd_ru(-0.0f, -0.0f)), 0x80000000u);
    EXPECT_EQ(bits(__fadd_rd(0.0f, 0.0f)), 0u);
    // Overflow saturates towards zero and goes to infinity away from it.
    EXPECT_EQ(__fadd_rz(kMax, kMax), kMax);
    EXPECT_EQ(__fadd_ru(kMax, kMax), kInf);
    EXPECT_EQ(__fadd_rd(kMax, kMax), kMax);
    EXPECT_EQ(__fmul_rd(-kMax, 2.0f), -kInf);
    EXPECT_EQ(__fmul_ru(-kMax, 2.0f), -kMax);
    // A tiny product rounds to zero or the smallest subnormal by direction.
    const float tiny = std::ldexp(1.0f, -100);
    EXPECT_EQ(bits(__fmul_rz(tiny, tiny)), 0u);
    EXPECT_EQ(__fmul_ru(tiny, tiny), std::ldexp(1.0f, -149));
    EXPECT_EQ(bits(__fmul_rd(-tiny, tiny)), bits(-std::ldexp(1.0f, -149)));
    EXPECT_EQ(bits(__fmul_ru(-tiny, tiny)), 0x80000000u);
    EXPECT_TRUE(std::isnan(__fadd_rz(kInf, -kInf)));
    EXPECT_TRUE(std::isnan(__fmaf_rd(0.0f, kInf, 1.0f)));
}

// Whether m^2 * x is below, at or above 1, for a float x and a double m, by integers.
int compare_square_times(double m, float x) {
    auto split = [](double v, uint64_t& mant, int& exp) {
        int e;
        const double fr = std::frexp(v, &e);
        mant = static_cast<uint64_t>(std::ldexp(fr, 53));
        exp = e - 53;
        const int tz = std::countr_zero(mant);
        mant >>= tz;
        exp += tz;
    };
    uint64_t mm, mx;
    int em, ex;
    split(m, mm, em);
    split(x, mx, ex);
    const unsigned __int128 n = static_cast<unsigned __int128>(mm) * mm * mx;  // < 2^80
    const int s = -(2 * em + ex);                                              // compare n with 2^s
    if (s < 0) return 1;
    if (s >= 127) return -1;
    const unsigned __int128 p = static_cast<unsigned __int128>(1) << s;
    return n < p ? -1 : (n > p ? 1 : 0);
}

TEST(Rsqrt, IsCorrectlyRoundedAcrossTheRange) {
    std::mt19937 rng(3);
    std::vector<float> xs;
    for (int e = -149; e <= 127; ++e) xs.push_back(std::ldexp(1.0f, e));
    for (int i = 0; i < 200000; ++i)
        xs.push_back(std::bit_cast<float>(uint32_t(1u + rng() % 0x7f7fffffu)));
    for (float x : xs) {
        const float r = rsqrtf(x);
        ASSERT_EQ(bits(r), bits(__frsqrt_rn(x)));
        // 1/sqrt(x) lies strictly between the midpoints around r (it is never a midpoint).
        const double lo_mid = (double(r) + double(std::nextafter(r, 0.0f))) / 2;
        const double hi_mid = (double(r) + double(std::nextafter(r, kInf))) / 2;
        ASSERT_LT(compare_square_times(lo_mid, x), 0) << x;
        ASSERT_GT(compare_square_times(hi_mid, x), 0) << x;
    }
    EXPECT_EQ(rsqrtf(0.0f), kInf);
    EXPECT_EQ(rsqrtf(-0.0f), -kInf);
    EXPECT_EQ(bits(rsqrtf(kInf)), 0u);
    EXPECT_TRUE(std::isnan(rsqrtf(-1.0f)));
    EXPECT_TRUE(std::isnan(rsqrtf(kNan)));
}

TEST(FloatToInteger, RoundsSaturatesAndMapsNan) {
    struct Case {
        float in;
        int rn, rz, rd, ru;
    };
    const Case cases[] = {
        {0.5f, 0, 0, 0, 1},
        {1.5f, 2, 1, 1, 2},
        {2.5f, 2, 2, 2, 3},
        {-0.5f, 0, 0, -1, 0},
        {-1.5f, -2, -1, -2, -1},
        {-2.5f, -2, -2, -3, -2},
        {2147483520.0f, 2147483520, 2147483520, 2147483520, 2147483520},
        {2147483648.0f, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
        {-2147483648.0f, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
        {-2147483904.0f, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
        {kInf, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
        {-kInf, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
        {kNan, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(__float2int_rn(c.in), c.rn) << c.in;
        EXPECT_EQ(__float2int_rz(c.in), c.rz) << c.in;
        EXPECT_EQ(__float2int_rd(c.in), c.rd) << c.in;
        EXPECT_EQ(__float2int_ru(c.in), c.ru) << c.in;
    }
    EXPECT_EQ(__float2uint_rn(-0.4f), 0u);
    EXPECT_EQ(__float2uint_rn(-1.0f), 0u);
    EXPECT_EQ(__float2uint_rn(4294967040.0f), 4294967040u);
    EXPECT_EQ(__float2uint_rn(4294967296.0f), UINT32_MAX);
    EXPECT_EQ(__float2uint_rn(kNan), 0u);
    // 64-bit conversions turn NaN into the 0x8000... pattern.
    EXPECT_EQ(__float2ll_rn(kNan), INT64_MIN);
    EXPECT_EQ(__float2ll_rn(kInf), INT64_MAX);
    EXPECT_EQ(__float2ll_rn(9.2233720e18f), INT64_MAX);
    EXPECT_EQ(__float2ll_rd(-0.5f), -1);
    EXPECT_EQ(__float2ull_rn(kNan), 0x8000000000000000ull);
    EXPECT_EQ(__float2ull_rn(-3.0f), 0ull);
    EXPECT_EQ(__float2ull_rn(1.9e19f), UINT64_MAX);
    EXPECT_EQ(__double2int_rn(-2.5), -2);
    EXPECT_EQ(__double2ll_rn(std::nan("")), INT64_MIN);
}

TEST(IntegerToFloat, RoundsOnceInEachDirection) {
    // 2^24 + 1 lies between 2^24 and 2^24 + 2; 2^24 + 3 is the tie between +2 and +4.
    EXPECT_EQ(__int2float_rn(16777217), 16777216.0f);
    EXPECT_EQ(__int2float_rz(16777217), 16777216.0f);
    EXPECT_EQ(__int2float_rd(16777217), 16777216.0f);
    EXPECT_EQ(__int2float_ru(16777217), 16777218.0f);
    EXPECT_EQ(__int2float_rn(16777219), 16777220.0f);
    EXPECT_EQ(__int2float_rd(-16777217), -16777218.0f);
    EXPECT_EQ(__int2float_ru(-16777217), -16777216.0f);
    EXPECT_EQ(__uint2float_rn(UINT32_MAX), 4294967296.0f);
    EXPECT_EQ(__uint2float_rz(UINT32_MAX), 4294967040.0f);
    // Just above a float tie: going through double would land on the tie and round to even.
    const long long wide = (1ll << 60) + (1ll << 36) + 1;
    EXPECT_EQ(__ll2float_rn(wide), std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37));
    EXPECT_EQ(__ll2float_rn(wide - 1), std::ldexp(1.0f, 60));
    EXPECT_EQ(__ull2float_rz(UINT64_MAX), std::ldexp(16777215.0f, 40));
    EXPECT_EQ(__ull2float_rn(UINT64_MAX), std::ldexp(1.0f, 64));
    // Double to float in each direction, with overflow and canonical NaN.
    const double above_one = 1.0 + std::ldexp(1.0, -30);
    EXPECT_EQ(__double2float_rn(above_one), 1.0f);
    EXPECT_EQ(__double2float_rz(above_one), 1.0f);
    EXPECT_EQ(__double2float_ru(above_one), std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(__double2float_rd(-above_one), -std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(__double2float_rn(1e300), kInf);
    EXPECT_EQ(__double2float_rz(1e300), kMax);
    EXPECT_EQ(__double2float_ru(-1e300), -kMax);
    EXPECT_EQ(bits(__double2float_rn(-std::nan(""))), 0x7fffffffu);
    EXPECT_EQ(__double2float_ru(1e-300), std::ldexp(1.0f, -149));
}

TEST(BitIntrinsics, EdgeCases) {
    struct Case {
        const char* name;
        long long got, want;
    };
    const Case cases[] = {
        {"popc 0", __popc(0u), 0},
        {"popc all", __popc(~0u), 32},
        {"popcll all", __popcll(~0ull), 64},
        {"clz 0", __clz(0), 32},
        {"clz 1", __clz(1), 31},
        {"clz -1", __clz(-1), 0},
        {"clzll 0", __clzll(0), 64},
        {"clzll 1", __clzll(1), 63},
        {"ffs 0", __ffs(0), 0},
        {"ffs 1", __ffs(1), 1},
        {"ffs top", __ffs(INT32_MIN), 32},
        {"ffs 12", __ffs(12), 3},
        {"ffsll 0", __ffsll(0), 0},
        {"ffsll top", __ffsll(INT64_MIN), 64},
        {"brev 1", __brev(1u), 0x80000000ll},
        {"brev pattern", __brev(0x12345678u), 0x1e6a2c48ll},
        {"brevll 1", static_cast<long long>(__brevll(1ull)), INT64_MIN},
        {"byte_perm reverse", __byte_perm(0x33221100u, 0x77665544u, 0x0123u), 0x00112233ll},
        {"byte_perm high word", __byte_perm(0x33221100u, 0x77665544u, 0x7654u), 0x77665544ll},
        {"byte_perm interleave", __byte_perm(0x33221100u, 0x77665544u, 0x5410u), 0x55441100ll},
        {"byte_perm ignores bit 3", __byte_perm(0x33221100u, 0x77665544u, 0x000cu), 0x00000044ll},
        {"funnel l", __funnelshift_l(0x89abcdefu, 0x01234567u, 4), 0x12345678ll},
        {"funnel l wraps", __funnelshift_l(0x89abcdefu, 0x01234567u, 36), 0x12345678ll},
        {"funnel lc clamps", __funnelshift_lc(0x89abcdefu, 0x01234567u, 36), 0x89abcdefll},
        {"funnel r", __funnelshift_r(0x89abcdefu, 0x01234567u, 4), 0x789abcdell},
        {"funnel r wraps", __funnelshift_r(0x89abcdefu, 0x01234567u, 32), 0x89abcdefll},
        {"funnel rc clamps", __funnelshift_rc(0x89abcdefu, 0x01234567u, 40), 0x01234567ll},
        {"mulhi", __mulhi(-2, 0x40000000), -1},
        {"umulhi", __umulhi(~0u, ~0u), 0xfffffffell},
        {"mul64hi", __mul64hi(-1, 1), -1},
        {"umul64hi", static_cast<long long>(__umul64hi(~0ull, ~0ull)), -2},
        {"mul24 signed", __mul24(-3, 5), -15},
        {"mul24 ignores high byte", __mul24(0x7f000003, 5), 15},
        {"umul24 ignores high byte", __umul24(0xff000003u, 5u), 15},
        {"umul24 wraps", __umul24(0xffffffu, 0xffffffu), 0xfe000001ll},
        {"sad", __sad(-5, 3, 10u), 18},
        {"usad", __usad(3u, 10u, 1u), 8},
        {"hadd no overflow", __hadd(INT32_MAX, INT32_MAX), INT32_MAX},
        {"rhadd rounds up", __rhadd(1, 2), 2},
        {"uhadd no overflow", __uhadd(~0u, ~0u), 0xffffffffll},
        {"urhadd", __urhadd(~0u, 0u), 0x80000000ll},
        {"dp4a signed bytes", __dp4a(int(0xfc03fe01u), int(0x08f90605u), 100), 40},
        {"dp4a unsigned bytes", __dp4a(~0u, ~0u, 0u), 4 * 255 * 255},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Reinterpretation, IsBitExact) {
    EXPECT_EQ(__int_as_float(0x3f800000), 1.0f);
    EXPECT_EQ(__float_as_uint(-0.0f), 0x80000000u);
    EXPECT_EQ(__float_as_int(__uint_as_float(0x7fc00001u)), 0x7fc00001);
    EXPECT_EQ(__double_as_longlong(1.0), 0x3ff0000000000000ll);
    EXPECT_EQ(__longlong_as_double(0x4000000000000000ll), 2.0);
    EXPECT_EQ(__hiloint2double(0x3ff00000, 0), 1.0);
    EXPECT_EQ(static_cast<uint32_t>(__double2hiint(-2.0)), 0xc0000000u);
    EXPECT_EQ(__double2loint(__hiloint2double(7, 9)), 9);
}

TEST(FloatIntrinsics, SaturateAndSpecialFunctions) {
    struct Case {
        float in, out;
    };
    for (Case c : {Case{kNan, 0.0f}, Case{-1.0f, 0.0f}, Case{-0.0f, 0.0f}, Case{0.25f, 0.25f},
                   Case{1.5f, 1.0f}, Case{kInf, 1.0f}})
        EXPECT_EQ(bits(__saturatef(c.in)), bits(c.out)) << c.in;
    // sinpi/cospi are exact at integers and half-integers, however large.
    EXPECT_EQ(bits(sinpif(1e7f)), 0u);
    EXPECT_EQ(bits(sinpif(-2.0f)), 0x80000000u);
    EXPECT_EQ(sinpif(0.5f), 1.0f);
    EXPECT_EQ(sinpif(-1.5f), 1.0f);
    EXPECT_EQ(cospif(0.5f), 0.0f);
    EXPECT_EQ(cospif(1.0f), -1.0f);
    EXPECT_EQ(cospif(8388609.0f), -1.0f);
    float s, c;
    sincospif(0.25f, &s, &c);
    EXPECT_FLOAT_EQ(s, std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(c, std::sqrt(0.5f));
    EXPECT_EQ(normcdff(0.0f), 0.5f);
    // The fast-math forms are accurate here: within an ulp of the double result.
    for (float x : {-20.0f, -1.0f, 0.3f, 1.0f, 10.0f, 80.0f}) {
        EXPECT_NEAR(__expf(x), std::exp(double(x)), std::exp(double(x)) * 1.2e-7) << x;
        EXPECT_NEAR(__logf(std::fabs(x)), std::log(std::fabs(double(x))), 1.2e-7 * 5) << x;
    }
    EXPECT_EQ(__fdividef(1.0f, 4.0f), 0.25f);
    EXPECT_EQ(__frcp_rn(3.0f), 1.0f / 3.0f);
}

// The accurate single-precision functions that kernels call unqualified (the host's here) must
// stay within the device library's documented error: 2 ulp for expf, exp2f, erff, tanhf, sinf
// and cosf, 1 ulp for log2f; subnormal results are kept, not flushed, as without fast math.
double ulps_from(float got, double exact) {
    if (std::isnan(exact)) return std::isnan(got) ? 0.0 : kInf;
    if (std::isinf(exact) || std::fabs(exact) > kMax) return got == static_cast<float>(exact) ? 0.0 : kInf;
    const double a = std::fabs(exact);
    const int e = a < std::ldexp(1.0, -126) ? -126 : std::ilogb(a);
    return std::fabs(static_cast<double>(got) - exact) / std::ldexp(1.0, e - 23);
}

TEST(FloatIntrinsics, AccurateFunctionsStayWithinTheDeviceErrorBounds) {
    struct Fn {
        const char* name;
        float (*f)(float);
        double (*exact)(double);
        float lo, hi;
        double max_ulps;
    };
    const Fn fns[] = {
        {"expf", [](float x) { return expf(x); }, [](double x) { return std::exp(x); }, -103.0f,
         88.7f, 2.0},
        {"exp2f", [](float x) { return exp2f(x); }, [](double x) { return std::exp2(x); }, -149.0f,
         127.9f, 2.0},
        {"erff", [](float x) { return erff(x); }, [](double x) { return std::erf(x); }, -5.0f, 5.0f,
         2.0},
        {"tanhf", [](float x) { return tanhf(x); }, [](double x) { return std::tanh(x); }, -12.0f,
         12.0f, 2.0},
        {"log2f", [](float x) { return log2f(x); }, [](double x) { return std::log2(x); }, 1e-38f,
         3e38f, 1.0},
        {"sinf", [](float x) { float s, c; sincosf(x, &s, &c); return s; },
         [](double x) { return std::sin(x); }, -1e5f, 1e5f, 2.0},
        {"cosf", [](float x) { float s, c; sincosf(x, &s, &c); return c; },
         [](double x) { return std::cos(x); }, -1e5f, 1e5f, 2.0},
    };
    std::mt19937 rng(11);
    for (const Fn& fn : fns) {
        std::vector<float> xs;
        const bool log_scale = fn.lo > 0.0f;
        std::uniform_real_distribution<double> u(log_scale ? std::log(fn.lo) : fn.lo,
                                                 log_scale ? std::log(fn.hi) : fn.hi);
        for (int i = 0; i < 20000; ++i) {
            const double v = u(rng);
            xs.push_back(static_cast<float>(log_scale ? std::exp(v) : v));
        }
        for (float small : {1e-30f, -1e-30f, 1e-4f, -1e-4f, 0.5f, -0.5f}) xs.push_back(small);
        double worst = 0.0;
        float worst_x = 0.0f;
        for (float x : xs) {
            const double d = ulps_from(fn.f(x), fn.exact(static_cast<double>(x)));
            if (d > worst) worst = d, worst_x = x;
        }
        EXPECT_LE(worst, fn.max_ulps) << fn.name << " at " << worst_x;
    }
    // Ends of the ranges and special values, as the device library gives them.
    EXPECT_EQ(expf(-kInf), 0.0f);
    EXPECT_EQ(expf(kInf), kInf);
    EXPECT_EQ(expf(89.0f), kInf);
    EXPECT_GT(expf(-100.0f), 0.0f);  // a subnormal, not flushed
    EXPECT_LT(expf(-100.0f), std::numeric_limits<float>::min());
    EXPECT_EQ(expf(-104.0f), 0.0f);
    EXPECT_EQ(erff(kInf), 1.0f);
    EXPECT_EQ(erff(-kInf), -1.0f);
    EXPECT_EQ(bits(erff(-0.0f)), 0x80000000u);
    EXPECT_EQ(tanhf(kInf), 1.0f);
    EXPECT_EQ(tanhf(-20.0f), -1.0f);
    EXPECT_EQ(bits(tanhf(-0.0f)), 0x80000000u);
    EXPECT_TRUE(std::isnan(tanhf(kNan)) && std::isnan(erff(kNan)) && std::isnan(expf(kNan)));
    EXPECT_EQ(log2f(1.0f), 0.0f);
    EXPECT_EQ(log2f(10000.0f), static_cast<float>(std::log2(10000.0)));
    EXPECT_TRUE(std::isnan(log2f(-1.0f)));
    EXPECT_EQ(exp2f(0.0f), 1.0f);
    EXPECT_EQ(exp2f(-149.0f), std::ldexp(1.0f, -149));
    float s, c;
    sincosf(0.0f, &s, &c);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(c, 1.0f);
    // Full-range argument reduction: a huge angle is reduced exactly, not by a float multiple of
    // pi.
    sincosf(1e30f, &s, &c);
    EXPECT_NEAR(s, std::sin(static_cast<double>(1e30f)), 2e-7);
    EXPECT_NEAR(c, std::cos(static_cast<double>(1e30f)), 2e-7);
    // fmaxf ignores a NaN operand, which is what relu(NaN) = 0 rests on.
    EXPECT_EQ(fmaxf(kNan, 0.0f), 0.0f);
    EXPECT_EQ(fmaxf(0.0f, kNan), 0.0f);
}

// Arithmetic on any NaN gives the canonical NaN 0x7FFFFFFF, as on a GPU: the sign and payload of
// the input are lost (the host FPU would keep them, quietening a signalling NaN only).
TEST(FloatIntrinsics, ArithmeticOnNanGivesTheCanonicalNan) {
    const float nans[] = {std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFC00123u),
                          std::bit_cast<float>(0x7FC00042u)};
    for (float q : nans) {
        const uint32_t b = std::bit_cast<uint32_t>(q);
        for (float r : {__fmul_rn(q, 1.0f), __fadd_rn(q, 0.0f), __fsub_rn(0.0f, q), __fdiv_rn(q, 1.0f),
                        __fmaf_rn(q, 1.0f, 0.0f), __fmaf_rn(1.0f, 1.0f, q), __fmul_rz(q, 2.0f),
                        __fadd_ru(q, 1.0f), __fsub_rd(q, 1.0f), __fmaf_rz(q, 1.0f, 1.0f)})
            EXPECT_EQ(std::bit_cast<uint32_t>(r), 0x7FFFFFFFu) << std::hex << b;
    }
    // Results that are NaN without a NaN operand are canonical too; numbers are untouched.
    EXPECT_EQ(std::bit_cast<uint32_t>(__fsub_rn(kInf, kInf)), 0x7FFFFFFFu);
    EXPECT_EQ(std::bit_cast<uint32_t>(__fmul_rn(0.0f, kInf)), 0x7FFFFFFFu);
    EXPECT_EQ(std::bit_cast<uint32_t>(__fmul_rn(-0.0f, 1.0f)), 0x80000000u);
    EXPECT_EQ(__fadd_rn(kInf, 1.0f), kInf);
}

// CUDA's global min/max: integer overloads compare in the wider or unsigned type, float ones
// skip NaN, and code using std::min and std::max alongside them is unaffected.
TEST(MinMax, FollowCudaOverloadsAndCoexistWithStd) {
    EXPECT_EQ(min(-1, 1u), 1u);  // unsigned comparison, as on the device
    EXPECT_EQ(max(-1, 1u), 0xffffffffu);
    EXPECT_EQ(min(-3, 2), -3);
    EXPECT_EQ(max(5ll, -7ll), 5ll);
    EXPECT_EQ(min(size_t{3}, size_t{9}), size_t{3});
    EXPECT_EQ(max(1ull << 40, 2ull), 1ull << 40);
    EXPECT_EQ(min(2.0f, kNan), 2.0f);
    EXPECT_EQ(max(kNan, 3.0), 3.0);
    static_assert(std::is_same_v<decltype(min(1.0f, 2.0)), double>);
    static_assert(std::is_same_v<decltype(max(1.0f, 2.0f)), float>);
    EXPECT_EQ(std::min(-1, 1), -1);
    EXPECT_EQ(std::max({1, 5, 3}), 5);
    {
        using namespace std;
        EXPECT_EQ(min(4, 2), 2);  // the non-template global overload wins, same value
        EXPECT_EQ(max(2.5, 1.5), 2.5);
    }
}

// -- the approximate mode ------------------------------------------------------------------------

enum Op : int {
    kExp, kExp2, kLog, kLog2, kTanh, kErf, kSin, kCos, kSincosSin, kSincosCos, kPow, kRsqrt,
    kFastExp, kFastLog, kFastDivide, kEx2, kOpCount
};

// How kernels (and host code) spell each function.
float eval(int op, float x, float y) {
    float s = 0.0f, c = 0.0f;
    switch (op) {
        case kExp: return expf(x);
        case kExp2: return exp2f(x);
        case kLog: return logf(x);
        case kLog2: return log2f(x);
        case kTanh: return tanhf(x);
        case kErf: return erff(x);
        case kSin: return sinf(x);
        case kCos: return cosf(x);
        case kSincosSin: sincosf(x, &s, &c); return s;
        case kSincosCos: sincosf(x, &s, &c); return c;
        case kPow: return powf(x, y);
        case kRsqrt: return rsqrtf(x);
        case kFastExp: return __expf(x);
        case kFastLog: return __logf(x);
        case kFastDivide: return __fdividef(x, y);
        case kEx2: return ::vxsim::approx::ex2(x);
    }
    return kNan;
}

// What each gives without the mode: the C library's functions (parenthesized, so that the
// simulator's names do not replace them) and exact arithmetic.
float exact_value(int op, float x, float y) {
    float s = 0.0f, c = 0.0f;
    switch (op) {
        case kExp: case kFastExp: return (expf)(x);
        case kExp2: case kEx2: return (exp2f)(x);
        case kLog: case kFastLog: return (logf)(x);
        case kLog2: return (log2f)(x);
        case kTanh: return (tanhf)(x);
        case kErf: return (erff)(x);
        case kSin: return (sinf)(x);
        case kCos: return (cosf)(x);
        case kSincosSin: (sincosf)(x, &s, &c); return s;
        case kSincosCos: (sincosf)(x, &s, &c); return c;
        case kPow: return (powf)(x, y);
        case kRsqrt: return ::vxsim::fp::rsqrt_rn(x);
        case kFastDivide: return x / y;
    }
    return kNan;
}

__global__ void eval_kernel(int op, const float* x, const float* y, float* out, int n) {
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
        out[i] = eval(op, x[i], y[i]);
}

std::vector<float> on_device(int op, const std::vector<float>& x, const std::vector<float>& y,
                             unsigned blocks = 2, unsigned threads = 128) {
    DevArray<float> dx(x.size()), dy(y.size()), out(x.size());
    dx.put(x);
    dy.put(y);
    SIM_LAUNCH(eval_kernel, dim3(blocks), dim3(threads), 0, nullptr, op, dx.ptr, dy.ptr, out.ptr,
               int(x.size()));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return out.get();
}

int64_t ordered(float f) {
    const uint32_t b = bits(f);
    return b >> 31 ? -int64_t(b & 0x7fffffffu) : int64_t(b);
}

// Every test starts and ends with the mode as the environment sets it.
class ApproxMode : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        vxsim_set_approx(-1, 0);
    }
    void TearDown() override {
        vxsim_set_approx(-1, 0);
        SimTest::TearDown();
    }
};

constexpr uint64_t kSeed = 0x5eed;

struct Bounded {
    const char* name;
    int op;
    double (*exact)(double, double);
    float lo, hi;     // x drawn from here, on a log scale when lo > 0
    float ylo, yhi;   // y likewise (pow, __fdividef)
    // The allowed error at x: `ulps` steps from the correctly rounded value, or, when
    // `abs_err(x)` is positive, that far from the exact value.
    double (*ulps)(float x);
    double (*abs_err)(float x);
    float limit;  // |result| never exceeds it
};

double no_abs(float) { return 0.0; }
double two(float) { return 2.0; }

const Bounded kBounded[] = {
    {"expf", kExp, [](double x, double) { return std::exp(x); }, -87.0f, 88.0f, 0, 0, two, no_abs, kMax},
    {"exp2f", kExp2, [](double x, double) { return std::exp2(x); }, -140.0f, 127.0f, 0, 0, two, no_abs, kMax},
    {"logf", kLog, [](double x, double) { return std::log(x); }, 1e-40f, 3e38f, 0, 0,
     [](float) { return 1.0; }, no_abs, kMax},
    {"log2f", kLog2, [](double x, double) { return std::log2(x); }, 1e-40f, 3e38f, 0, 0,
     [](float) { return 1.0; }, no_abs, kMax},
    {"tanhf", kTanh, [](double x, double) { return std::tanh(x); }, -10.0f, 10.0f, 0, 0, two, no_abs, 1.0f},
    {"erff", kErf, [](double x, double) { return std::erf(x); }, -4.0f, 4.0f, 0, 0, two, no_abs, 1.0f},
    {"sinf", kSin, [](double x, double) { return std::sin(x); }, -1e4f, 1e4f, 0, 0, two, no_abs, 1.0f},
    {"cosf", kCos, [](double x, double) { return std::cos(x); }, -1e4f, 1e4f, 0, 0, two, no_abs, 1.0f},
    {"sincosf sine", kSincosSin, [](double x, double) { return std::sin(x); }, -10.0f, 10.0f, 0, 0,
     two, no_abs, 1.0f},
    {"sincosf cosine", kSincosCos, [](double x, double) { return std::cos(x); }, -10.0f, 10.0f, 0, 0,
     two, no_abs, 1.0f},
    {"powf", kPow, [](double x, double y) { return std::pow(x, y); }, 1e-3f, 1e3f, -9.0f, 9.0f,
     [](float) { return 4.0; }, no_abs, kMax},
    {"rsqrtf", kRsqrt, [](double x, double) { return 1.0 / std::sqrt(x); }, 1e-40f, 3e38f, 0, 0, two,
     no_abs, kMax},
    {"__expf", kFastExp, [](double x, double) { return std::exp(x); }, -80.0f, 80.0f, 0, 0,
     [](float x) { return 2.0 + std::floor(std::fabs(1.173 * double(x))); }, no_abs, kMax},
    {"__logf", kFastLog, [](double x, double) { return std::log(x); }, 1e-30f, 1e30f, 0, 0,
     [](float) { return 3.0; },
     [](float x) { return x >= 0.5f && x <= 2.0f ? std::exp2(-21.41) : 0.0; }, kMax},
    {"__logf near 1", kFastLog, [](double x, double) { return std::log(x); }, 0.5f, 2.0f, 0, 0,
     [](float) { return 3.0; },
     [](float x) { return x >= 0.5f && x <= 2.0f ? std::exp2(-21.41) : 0.0; }, kMax},
    {"__fdividef", kFastDivide, [](double x, double y) { return x / y; }, -1e3f, 1e3f, 1e-30f, 1e30f,
     two, no_abs, kMax},
    {"ex2.approx", kEx2, [](double x, double) { return std::exp2(x); }, -140.0f, 127.0f, 0, 0, two,
     no_abs, kMax},
};

std::vector<float> draw_inputs(std::mt19937& rng, float lo, float hi, size_t n) {
    std::vector<float> v;
    if (lo == 0.0f && hi == 0.0f) return std::vector<float>(n, 0.0f);
    const bool log_scale = lo > 0.0f;
    std::uniform_real_distribution<double> u(log_scale ? std::log(lo) : lo,
                                             log_scale ? std::log(hi) : hi);
    for (size_t i = 0; i < n; ++i) {
        const double d = u(rng);
        v.push_back(static_cast<float>(log_scale ? std::exp(d) : d));
    }
    return v;
}

// Each function stays within its documented error over many inputs, uses a visible part of it
// (so the mode is really on), keeps the result's sign, finiteness and range, and host code in
// the same run still gets the exact value.
TEST_F(ApproxMode, EachFunctionStaysWithinItsBoundAndReachesIt) {
    std::mt19937 rng(5);
    for (const Bounded& f : kBounded) {
        std::vector<float> x = draw_inputs(rng, f.lo, f.hi, 3000);
        std::vector<float> y = draw_inputs(rng, f.ylo, f.yhi, 3000);
        if (f.op == kFastDivide)
            for (size_t i = 0; i < y.size(); i += 2) y[i] = -y[i];
        vxsim_set_approx(1, kSeed);
        const std::vector<float> got = on_device(f.op, x, y);
        double worst = 0.0, used = 0.0;
        size_t moved = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double e = f.exact(x[i], y[i]);
            const float r = static_cast<float>(e);
            const double abs_err = f.abs_err(x[i]);
            double frac;
            if (abs_err > 0.0) {
                frac = std::fabs(double(got[i]) - e) / abs_err;
            } else {
                frac = double(std::llabs(ordered(got[i]) - ordered(r))) / f.ulps(x[i]);
                if (r != 0.0f) EXPECT_EQ(std::signbit(got[i]), std::signbit(r)) << f.name << " " << x[i];
            }
            ASSERT_TRUE(std::isfinite(got[i])) << f.name << " at " << x[i] << ", " << y[i];
            EXPECT_LE(std::fabs(got[i]), f.limit) << f.name << " at " << x[i];
            if (frac > worst) worst = frac;
            // The part of the bound beyond the first two ulps, for __expf's growing one.
            if (f.ulps(x[i]) > 8.0 && frac > used) used = frac;
            moved += bits(got[i]) != bits(r);
            // The host, meanwhile, is exact.
            ASSERT_EQ(bits(eval(f.op, x[i], y[i])), bits(exact_value(f.op, x[i], y[i])))
                << f.name << " " << x[i];
        }
        vxsim_set_approx(0, 0);
        EXPECT_LE(worst, 1.0) << f.name;
        EXPECT_GE(worst, f.op == kFastLog && f.lo == 0.5f ? 0.5 : 1.0) << f.name;
        EXPECT_GT(moved, x.size() / 3) << f.name;
        if (f.op == kFastExp) EXPECT_GE(used, 0.75) << f.name;
    }
}

// One input gives one result in every kernel of a run, whatever the launch shape and lane
// order; another seed draws other results; with the mode off kernels get the host's values.
TEST_F(ApproxMode, IsAFixedFunctionOfSeedAndInput) {
    std::mt19937 rng(9);
    for (int op = 0; op < kOpCount; ++op) {
        std::vector<float> x = draw_inputs(rng, 0.6f, 60.0f, 512);
        std::vector<float> y = draw_inputs(rng, 0.5f, 3.0f, 512);
        std::vector<float> host(x.size());
        for (size_t i = 0; i < x.size(); ++i) host[i] = exact_value(op, x[i], y[i]);
        vxsim_set_approx(0, 0);
        const std::vector<float> off = on_device(op, x, y);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(off[i]), bits(host[i])) << op << " " << x[i];

        vxsim_set_approx(1, kSeed);
        const std::vector<float> a = on_device(op, x, y);
        std::vector<float> rx(x.rbegin(), x.rend()), ry(y.rbegin(), y.rend());
        vxsim_set_lane_order(2, 3);
        const std::vector<float> b = on_device(op, rx, ry, 5, 32);
        vxsim_set_lane_order(-1, 0);
        vxsim_set_approx(1, kSeed + 1);
        const std::vector<float> c = on_device(op, x, y);
        vxsim_set_approx(0, 0);
        size_t moved = 0, reseeded = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(bits(a[i]), bits(b[x.size() - 1 - i])) << op << " " << x[i];
            moved += bits(a[i]) != bits(host[i]);
            reseeded += bits(a[i]) != bits(c[i]);
        }
        EXPECT_GT(moved, 0u) << op;
        EXPECT_GT(reseeded, 0u) << op;
    }
}

// The special values the device library documents stay exact, and NaN stays NaN.
TEST_F(ApproxMode, KeepsTheDocumentedSpecialValues) {
    const float sub = std::ldexp(1.0f, -140);
    struct Case {
        int op;
        float x, y, want;
    };
    const Case cases[] = {
        {kExp, 0.0f, 0, 1.0f}, {kExp, -0.0f, 0, 1.0f}, {kExp, -kInf, 0, 0.0f}, {kExp, kInf, 0, kInf},
        {kExp, -200.0f, 0, 0.0f}, {kExp, 100.0f, 0, kInf},
        {kExp2, 0.0f, 0, 1.0f}, {kExp2, -kInf, 0, 0.0f}, {kExp2, kInf, 0, kInf},
        {kFastExp, 0.0f, 0, 1.0f}, {kEx2, 0.0f, 0, 1.0f}, {kEx2, -0.0f, 0, 1.0f},
        {kEx2, sub, 0, 1.0f}, {kEx2, -sub, 0, 1.0f}, {kEx2, -kInf, 0, 0.0f}, {kEx2, kInf, 0, kInf},
        {kLog, 1.0f, 0, 0.0f}, {kLog, 0.0f, 0, -kInf}, {kLog, -0.0f, 0, -kInf}, {kLog, kInf, 0, kInf},
        {kLog2, 1.0f, 0, 0.0f}, {kLog2, 0.0f, 0, -kInf}, {kLog2, kInf, 0, kInf},
        {kFastLog, 1.0f, 0, 0.0f}, {kFastLog, 0.0f, 0, -kInf}, {kFastLog, kInf, 0, kInf},
        {kTanh, 0.0f, 0, 0.0f}, {kTanh, -0.0f, 0, -0.0f}, {kTanh, kInf, 0, 1.0f}, {kTanh, -kInf, 0, -1.0f},
        {kErf, -0.0f, 0, -0.0f}, {kErf, kInf, 0, 1.0f}, {kErf, -kInf, 0, -1.0f},
        {kSin, -0.0f, 0, -0.0f}, {kCos, 0.0f, 0, 1.0f}, {kCos, -0.0f, 0, 1.0f},
        {kSincosSin, 0.0f, 0, 0.0f}, {kSincosCos, -0.0f, 0, 1.0f},
        {kPow, 7.5f, 0.0f, 1.0f}, {kPow, -3.0f, -0.0f, 1.0f}, {kPow, 1.0f, 123.4f, 1.0f},
        {kPow, 0.0f, 3.0f, 0.0f}, {kPow, 2.0f, kInf, kInf}, {kPow, -1.0f, kInf, 1.0f},
        {kRsqrt, 0.0f, 0, kInf}, {kRsqrt, -0.0f, 0, -kInf}, {kRsqrt, kInf, 0, 0.0f},
        {kFastDivide, 3.0f, 0x1p127f, 0.0f}, {kFastDivide, -3.0f, 0x1p127f, -0.0f},
        {kFastDivide, 3.0f, 0.0f, kInf}, {kFastDivide, 0.0f, 5.0f, 0.0f},
    };
    std::vector<float> x, y;
    for (const Case& c : cases) x.push_back(c.x), y.push_back(c.y);
    vxsim_set_approx(1, kSeed);
    std::vector<std::vector<float>> got(kOpCount);
    for (int op = 0; op < kOpCount; ++op) got[op] = on_device(op, x, y, 1, 32);
    for (size_t i = 0; i < x.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(bits(got[c.op][i]), bits(c.want)) << c.op << " (" << c.x << ", " << c.y << ")";
    }
    // NaN in, NaN out; and the ones the Math API defines as NaN.
    const std::vector<float> nan_in(4, kNan), one(4, 1.0f);
    for (int op = 0; op < kOpCount; ++op)
        for (float r : on_device(op, nan_in, one, 1, 32)) EXPECT_TRUE(std::isnan(r)) << op;
    const std::vector<std::pair<int, std::pair<float, float>>> nans = {
        {kLog, {-1.0f, 0}}, {kLog2, {-2.0f, 0}}, {kFastLog, {-1.0f, 0}}, {kRsqrt, {-4.0f, 0}},
        {kSin, {kInf, 0}}, {kCos, {-kInf, 0}}, {kPow, {-2.0f, 0.5f}}, {kFastDivide, {kInf, 0x1p127f}},
    };
    for (const auto& [op, xy] : nans)
        EXPECT_TRUE(std::isnan(on_device(op, {xy.first}, {xy.second}, 1, 1)[0])) << op;
}

// VXSIM_APPROX names the seed that the -1 control goes back to; 0 or unset is off.
TEST_F(ApproxMode, EnvironmentSetsTheSeed) {
    const char* saved = std::getenv("VXSIM_APPROX");
    const std::string keep = saved ? saved : "";
    for (auto [text, want] : {std::pair<const char*, uint64_t>{"0x2a", 42}, {"7", 7}, {"0", 0}, {"", 0}}) {
        setenv("VXSIM_APPROX", text, 1);
        vxsim_set_approx(-1, 0);
        EXPECT_EQ(vxsim_approx_seed(), want) << text;
    }
    vxsim_set_approx(1, 0);  // a zero seed is off, as in the environment
    EXPECT_EQ(vxsim_approx_seed(), 0u);
    vxsim_set_approx(1, 9);
    EXPECT_EQ(vxsim_approx_seed(), 9u);
    vxsim_set_approx(0, 9);
    EXPECT_EQ(vxsim_approx_seed(), 0u);
    if (saved) setenv("VXSIM_APPROX", keep.c_str(), 1);
    else unsetenv("VXSIM_APPROX");
}

}  // namespace
