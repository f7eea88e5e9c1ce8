// The approximate device math. Off, every function returns what the C library (or exact
// arithmetic) gives, as host code does. On, kernel code gets the correctly rounded value moved
// by a hashed number of ulps within the device's documented maximum error: the hash is of the
// seed, the function and the argument bits, so a given input gives one result everywhere in a
// run, as a fixed-function unit does. Host code is never perturbed.
//
// The ulp figures are the CUDA C++ Programming Guide's (Mathematical Functions appendix), which
// counts the ulps between the returned value and the correctly rounded one; the special values
// kept exact are those the CUDA Math API documents for each function.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <vxsim.h>
#include <vxsim_math.h>

#include "executor.h"
#include "util.h"

namespace vxsim::approx {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

std::atomic<uint64_t> g_seed{env_u64("VXSIM_APPROX", 0)};

// The seed that applies to the caller: only kernel code (a fiber) is perturbed.
uint64_t seed_here() {
    if (!exec::tls_on_fiber) return 0;
    return g_seed.load(std::memory_order_relaxed);
}

enum class Fn : uint64_t {
    Exp = 1, Exp2, Log, Log2, Tanh, Erf, Sin, Cos, Pow, Rsqrt, FastExp, FastLog, FastDivide, Ex2,
};

uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t draw(uint64_t seed, Fn fn, float x, float y = 0.0f) {
    const uint64_t args = uint64_t{std::bit_cast<uint32_t>(y)} << 32 | std::bit_cast<uint32_t>(x);
    return mix(mix(seed ^ static_cast<uint64_t>(fn) << 56) ^ args);
}

// Floats as integers in value order, one apart per representable step (both zeros are 0).
int64_t ordered(float f) {
    const uint32_t b = std::bit_cast<uint32_t>(f);
    return b >> 31 ? -static_cast<int64_t>(b & 0x7fffffffu) : static_cast<int64_t>(b);
}
float from_ordered(int64_t o) {
    return o < 0 ? std::bit_cast<float>(static_cast<uint32_t>(-o) | 0x80000000u)
                 : std::bit_cast<float>(static_cast<uint32_t>(o));
}

// r moved by up to `ulps` steps. A zero, infinite or NaN result is left alone (those are the
// documented special values and underflows), and the result keeps r's sign and stays finite
// and within [-limit, limit], the function's range.
float step(float r, int64_t ulps, uint64_t h, float limit = kMax) {
    if (ulps <= 0 || r == 0.0f || !std::isfinite(r)) return r;
    const int64_t k = static_cast<int64_t>(h % static_cast<uint64_t>(2 * ulps + 1)) - ulps;
    const int64_t top = ordered(limit);
    int64_t o = ordered(r) + k;
    if (r > 0.0f) o = o < 1 ? 1 : (o > top ? top : o);
    else o = o > -1 ? -1 : (o < -top ? -top : o);
    return from_ordered(o);
}

// A float within `abs_err` of `exact`, for the bounds stated as an absolute error.
float within(double exact, double abs_err, uint64_t h) {
    float lo = static_cast<float>(exact - abs_err);
    if (static_cast<double>(lo) < exact - abs_err) lo = std::nextafter(lo, kInf);
    float hi = static_cast<float>(exact + abs_err);
    if (static_cast<double>(hi) > exact + abs_err) hi = std::nextafter(hi, -kInf);
    const int64_t a = ordered(lo), b = ordered(hi);
    return from_ordered(a + static_cast<int64_t>(h % static_cast<uint64_t>(b - a + 1)));
}

float rounded(double v) { return static_cast<float>(v); }

}  // namespace

// expf, exp2f: 2 ulp. exp(+-0) = 1 and the infinities are exact.
float exp(float x) {
    const uint64_t s = seed_here();
    if (!s || x == 0.0f || !std::isfinite(x)) return (::expf)(x);
    return step(rounded(std::exp(double(x))), 2, draw(s, Fn::Exp, x));
}
float exp2(float x) {
    const uint64_t s = seed_here();
    if (!s || x == 0.0f || !std::isfinite(x)) return (::exp2f)(x);
    return step(rounded(std::exp2(double(x))), 2, draw(s, Fn::Exp2, x));
}

// logf, log2f: 1 ulp. log(1) = +0, zeros, negatives and infinities are exact.
float log(float x) {
    const uint64_t s = seed_here();
    if (!s || !(x > 0.0f) || !std::isfinite(x)) return (::logf)(x);
    return step(rounded(std::log(double(x))), 1, draw(s, Fn::Log, x));
}
float log2(float x) {
    const uint64_t s = seed_here();
    if (!s || !(x > 0.0f) || !std::isfinite(x)) return (::log2f)(x);
    return step(rounded(std::log2(double(x))), 1, draw(s, Fn::Log2, x));
}

// tanhf, erff: 2 ulp, within [-1, 1]; +-0 and the infinities are exact.
float tanh(float x) {
    const uint64_t s = seed_here();
    if (!s || !std::isfinite(x)) return (::tanhf)(x);
    return step(rounded(std::tanh(double(x))), 2, draw(s, Fn::Tanh, x), 1.0f);
}
float erf(float x) {
    const uint64_t s = seed_here();
    if (!s || !std::isfinite(x)) return (::erff)(x);
    return step(rounded(std::erf(double(x))), 2, draw(s, Fn::Erf, x), 1.0f);
}

// sinf, cosf, sincosf: 2 ulp, within [-1, 1]; sin(+-0) = +-0, cos(+-0) = 1. sincosf gives the
// sine and cosine that sinf and cosf give.
float sin(float x) {
    const uint64_t s = seed_here();
    if (!s || !std::isfinite(x)) return (::sinf)(x);
    return step(rounded(std::sin(double(x))), 2, draw(s, Fn::Sin, x), 1.0f);
}
float cos(float x) {
    const uint64_t s = seed_here();
    if (!s || x == 0.0f || !std::isfinite(x)) return (::cosf)(x);
    return step(rounded(std::cos(double(x))), 2, draw(s, Fn::Cos, x), 1.0f);
}
void sincos(float x, float* sp, float* cp) {
    if (!seed_here() || !std::isfinite(x)) {
        (::sincosf)(x, sp, cp);
        return;
    }
    *sp = sin(x);
    *cp = cos(x);
}

// powf: 4 ulp. pow(x, +-0) = 1, pow(1, y) = 1 and the cases with an infinite or NaN operand
// are exact (zero and infinite results are too, by step).
float pow(float x, float y) {
    const uint64_t s = seed_here();
    if (!s || y == 0.0f || x == 1.0f || !std::isfinite(x) || !std::isfinite(y))
        return (::powf)(x, y);
    return step(rounded(std::pow(double(x), double(y))), 4, draw(s, Fn::Pow, x, y));
}

// rsqrtf: 2 ulp; rsqrt(+-0) = +-inf, rsqrt(+inf) = +0 and negatives (NaN) are exact.
float rsqrt(float x) {
    const float r = fp::rsqrt_rn(x);
    const uint64_t s = seed_here();
    if (!s || !std::isfinite(x)) return r;
    return step(r, 2, draw(s, Fn::Rsqrt, x));
}

// __expf: 2 + floor(|1.173 x|) ulp, its special values those of expf.
float fast_exp(float x) {
    const uint64_t s = seed_here();
    if (!s || x == 0.0f || !std::isfinite(x)) return (::expf)(x);
    const auto ulps = static_cast<int64_t>(2.0 + std::floor(std::fabs(1.173 * double(x))));
    return step(rounded(std::exp(double(x))), ulps, draw(s, Fn::FastExp, x));
}

// __logf: an absolute error of 2^-21.41 for x in [0.5, 2], 3 ulp elsewhere; its special values
// those of logf (log(1) = +0 among them).
float fast_log(float x) {
    const uint64_t s = seed_here();
    if (!s || !(x > 0.0f) || !std::isfinite(x) || x == 1.0f) return (::logf)(x);
    const double e = std::log(double(x));
    if (x >= 0.5f && x <= 2.0f) return within(e, std::exp2(-21.41), draw(s, Fn::FastLog, x));
    return step(rounded(e), 3, draw(s, Fn::FastLog, x));
}

// __fdividef: 2 ulp for |y| in [2^-126, 2^126]; for 2^126 < |y| < 2^128 the reciprocal
// underflows, giving 0 for finite x and NaN for infinite x, as the Math API states.
float fast_divide(float x, float y) {
    const float q = x / y;
    const uint64_t s = seed_here();
    if (!s || std::isnan(q)) return q;
    const float ay = std::fabs(y);
    if (ay > 0x1p126f && ay < kInf) {
        if (std::isinf(x)) return std::numeric_limits<float>::quiet_NaN();
        return std::signbit(x) != std::signbit(y) ? -0.0f : 0.0f;
    }
    if (ay < 0x1p-126f || ay > 0x1p126f) return q;
    return step(q, 2, draw(s, Fn::FastDivide, x, y));
}

// ex2.approx.f32, by the PTX ISA: at most 2 ulp from the correctly rounded result over the
// full range, subnormal results kept; +-0 and subnormal inputs give 1, the infinities are exact.
float ex2(float x) {
    const uint64_t s = seed_here();
    if (!s || !std::isfinite(x)) return (::exp2f)(x);
    if (std::fabs(x) < std::numeric_limits<float>::min()) return 1.0f;
    return step(rounded(std::exp2(double(x))), 2, draw(s, Fn::Ex2, x));
}

}  // namespace vxsim::approx

extern "C" {

void vxsim_set_approx(int mode, uint64_t seed) {
    vxsim::approx::g_seed = mode < 0 ? vxsim::env_u64("VXSIM_APPROX", 0) : (mode == 0 ? 0 : seed);
}

uint64_t vxsim_approx_seed(void) { return vxsim::approx::g_seed.load(); }

}  // extern "C"
