// Elementwise activations and binary operations over flat float32 and bfloat16 arrays.
//
// Each operation is one functor: its call operator is the device formula that every kernel
// (vector and scalar alike) applies, and its `ref` member (`after` for those built on expf) the
// host reference formula, so the rounding of an operation is written in one place. Arithmetic
// is float32 throughout; a bfloat16 is widened exactly and each result rounded once to nearest
// even.

#include "module/bindings.h"
#include "module/common.h"
#include "module/cpu_math.h"
#include "module/device.h"
#include "ops/elementwise.h"

#include <cuda_bf16.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vardomix {

namespace {

using bf16 = __nv_bfloat16;

constexpr float kSqrt2 = 1.4142135f;        // sqrt(2) rounded to float
constexpr float kSqrt2OverPi = 0.7978846f;  // sqrt(2/pi) rounded to float
constexpr float kGeluCubic = 0.044715f;
static_assert(std::bit_cast<uint32_t>(kSqrt2) == 0x3FB504F3u);
static_assert(std::bit_cast<uint32_t>(kSqrt2OverPi) == 0x3F4C422Au);
static_assert(std::bit_cast<uint32_t>(kGeluCubic) == 0x3D372713u);

// ---------------------------------------------------------------------------------------------
// Functors. The device forms leave 1 + expf(-x) to the compiler, which may fuse the add into
// the exponential's last step; the references round every operation separately (the host
// build forbids contraction).

// The three operations built on expf(-x) give their reference as `after`, the arithmetic that
// follows the exponential e = expf(-x), on a float or on lanes of floats alike.
struct SiluOp {
    __device__ float operator()(float x) const { return x / (1.0f + expf(-x)); }
    template <class T>
    static T after(T x, T e) {
        return x / (e + 1.0f);
    }
};

struct GeluOp {
    __device__ float operator()(float x) const { return (0.5f * x) * (erff(x / kSqrt2) + 1.0f); }
    static float ref(float x) { return (std::erf(x / kSqrt2) + 1.0f) * (x * 0.5f); }
};

struct GeluTanhOp {
    __device__ float operator()(float x) const {
        const float u = fmaf(x, x * (kGeluCubic * x), x);
        return (0.5f * x) * (tanhf(kSqrt2OverPi * u) + 1.0f);
    }
    static float ref(float x) {
        const float u = ((x * kGeluCubic) * x) * x + x;
        return (std::tanh(u * kSqrt2OverPi) + 1.0f) * (x * 0.5f);
    }
};

struct ReluOp {
    // fmaxf returns the number when the other operand is NaN: relu(NaN) is 0.
    __device__ float operator()(float x) const { return fmaxf(x, 0.0f); }
    static float ref(float x) { return x > 0.0f ? x : 0.0f; }
};

struct TanhOp {
    __device__ float operator()(float x) const { return tanhf(x); }
    static float ref(float x) { return std::tanh(x); }
};

struct SigmoidOp {
    __device__ float operator()(float x) const { return 1.0f / (1.0f + expf(-x)); }
    template <class T>
    static T after(T e) {
        return 1.0f / (e + 1.0f);
    }
};

// The device multiplies by the reciprocal, rounded once on the host; the reference divides.
struct TemperatureOp {
    float reciprocal;
    __device__ float operator()(float x) const { return x * reciprocal; }
    static float ref(float x, float t) { return x / t; }
};

struct AddOp {
    __device__ float operator()(float a, float b) const { return a + b; }
    static float ref(float a, float b) { return a + b; }
};

struct MulOp {
    __device__ float operator()(float a, float b) const { return a * b; }
    static float ref(float a, float b) { return a * b; }
};

// a is the gate, b the up projection.
struct SwigluOp {
    __device__ float operator()(float a, float b) const { return (a / (1.0f + expf(-a))) * b; }
    template <class T>
    static T after(T gate, T up, T e) {
        return (gate / (e + 1.0f)) * up;
    }
};

// ---------------------------------------------------------------------------------------------
// bfloat16 words: two values to a 32-bit word, the lower-addressed one in the low half.

template <class Op>
__device__ __forceinline__ unsigned unary_word(unsigned w, Op op) {
    const unsigned lo = float_to_bf16_bits(op(bf16_bits_to_float(w & 0xffffu)));
    const unsigned hi = float_to_bf16_bits(op(bf16_bits_to_float(w >> 16)));
    return lo | (hi << 16);
}

template <class Op>
__device__ __forceinline__ unsigned binary_word(unsigned a, unsigned b, Op op) {
    const unsigned lo =
        float_to_bf16_bits(op(bf16_bits_to_float(a & 0xffffu), bf16_bits_to_float(b & 0xffffu)));
    const unsigned hi =
        float_to_bf16_bits(op(bf16_bits_to_float(a >> 16), bf16_bits_to_float(b >> 16)));
    return lo | (hi << 16);
}

template <class Op>
__device__ __forceinline__ unsigned short unary_half(unsigned short v, Op op) {
    return static_cast<unsigned short>(float_to_bf16_bits(op(bf16_bits_to_float(v))));
}

template <class Op>
__device__ __forceinline__ unsigned short binary_half(unsigned short a, unsigned short b, Op op) {
    return static_cast<unsigned short>(
        float_to_bf16_bits(op(bf16_bits_to_float(a), bf16_bits_to_float(b))));
}

__device__ __forceinline__ int64_t global_index() {
    return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// ---------------------------------------------------------------------------------------------
// Kernels: one element or one vector per thread, inputs through the read-only data path. No
// thread touches another's elements, so out may be an input.

template <class T, class Op>
__global__ void unary_f1_kernel(const T* in, T* out, int64_t n, Op op) {
    const int64_t i = global_index();
    if (i >= n) return;
    out[i] = store_as<T>(op(load_as_float(__ldg(in + i))));
}

template <class Op>
__global__ void unary_f4_kernel(const float4* in, float4* out, int64_t m, Op op) {
    const int64_t i = global_index();
    if (i >= m) return;
    const float4 v = __ldg(in + i);
    out[i] = make_float4(op(v.x), op(v.y), op(v.z), op(v.w));
}

template <class Op>
__global__ void unary_b16x4_kernel(const ushort4* in, ushort4* out, int64_t m, Op op) {
    const int64_t i = global_index();
    if (i >= m) return;
    const ushort4 v = __ldg(in + i);
    out[i] = make_ushort4(unary_half(v.x, op), unary_half(v.y, op), unary_half(v.z, op),
                          unary_half(v.w, op));
}

template <class Op>
__global__ void unary_b16x8_kernel(const uint4* in, uint4* out, int64_t m, Op op) {
    const int64_t i = global_index();
    if (i >= m) return;
    const uint4 v = __ldg(in + i);
    out[i] = make_uint4(unary_word(v.x, op), unary_word(v.y, op), unary_word(v.z, op),
                        unary_word(v.w, op));
}

template <class T, class Op>
__global__ void binary_f1_kernel(const T* a, const T* b, T* out, int64_t n, Op op) {
    const int64_t i = global_index();
    if (i >= n) return;
    out[i] = store_as<T>(op(load_as_float(__ldg(a + i)), load_as_float(__ldg(b + i))));
}

template <class Op>
__global__ void binary_f4_kernel(const float4* a, const float4* b, float4* out, int64_t m, Op op) {
    const int64_t i = global_index();
    if (i >= m) return;
    const float4 x = __ldg(a + i);
    const float4 y = __ldg(b + i);
    out[i] = make_float4(op(x.x, y.x), op(x.y, y.y), op(x.z, y.z), op(x.w, y.w));
}

template <class Op>
__global__ void binary_b16x4_kernel(const ushort4* a, const ushort4* b, ushort4* out, int64_t m,
                                    Op op) {
    const int64_t i = global_index();
    if (i >= m) return;
    const ushort4 x = __ldg(a + i);
    const ushort4 y = __ldg(b + i);
    out[i] = make_ushort4(binary_half(x.x, y.x, op), binary_half(x.y, y.y, op),
                          binary_half(x.z, y.z, op), binary_half(x.w, y.w, op));
}

template <class Op>
__global__ void binary_b16x8_kernel(const uint4* a, const uint4* b, uint4* out, int64_t m, Op op) {
    const int64_t i = global_index();
    if (i >= m) return;
    const uint4 x = __ldg(a + i);
    const uint4 y = __ldg(b + i);
    out[i] = make_uint4(binary_word(x.x, y.x, op), binary_word(x.y, y.y, op),
                        binary_word(x.z, y.z, op), binary_word(x.w, y.w, op));
}

// ---------------------------------------------------------------------------------------------
// Dispatch. A vector path needs every pointer aligned to its access and a few vectors' worth of
// data; the remainder that does not fill a vector goes to a one-block scalar launch.

constexpr const char* kTooLarge = "elementwise: n exceeds what one grid can cover";

template <class... P>
bool aligned(unsigned mask, const P*... p) {
    return ((reinterpret_cast<uintptr_t>(p) | ...) & mask) == 0;
}

template <class Op>
void dispatch_unary_f32(const float* in, float* out, int64_t n, Op op, cudaStream_t stream) {
    if (n <= 0) return;
    if (aligned(15u, in, out) && n >= 8) {
        const int64_t m = n / 4;
        const int64_t r = n - 4 * m;
        VX_LAUNCH((unary_f4_kernel<Op>), dim3(ops_grid(m, kTooLarge)), dim3(kOpsBlock), 0, stream,
                  reinterpret_cast<const float4*>(in), reinterpret_cast<float4*>(out), m, op);
        if (r > 0) {
            VX_LAUNCH((unary_f1_kernel<float, Op>), dim3(1), dim3(kOpsBlock), 0, stream,
                      in + 4 * m, out + 4 * m, r, op);
        }
    } else {
        VX_LAUNCH((unary_f1_kernel<float, Op>), dim3(ops_grid(n, kTooLarge)), dim3(kOpsBlock), 0,
                  stream, in, out, n, op);
    }
    check_cuda_error("elementwise kernel launch");
}

template <class Op>
void dispatch_binary_f32(const float* a, const float* b, float* out, int64_t n, Op op,
                         cudaStream_t stream) {
    if (n <= 0) return;
    if (aligned(15u, a, b, out) && n >= 8) {
        const int64_t m = n / 4;
        const int64_t r = n - 4 * m;
        VX_LAUNCH((binary_f4_kernel<Op>), dim3(ops_grid(m, kTooLarge)), dim3(kOpsBlock), 0, stream,
                  reinterpret_cast<const float4*>(a), reinterpret_cast<const float4*>(b),
                  reinterpret_cast<float4*>(out), m, op);
        if (r > 0) {
            VX_LAUNCH((binary_f1_kernel<float, Op>), dim3(1), dim3(kOpsBlock), 0, stream,
                      a + 4 * m, b + 4 * m, out + 4 * m, r, op);
        }
    } else {
        VX_LAUNCH((binary_f1_kernel<float, Op>), dim3(ops_grid(n, kTooLarge)), dim3(kOpsBlock), 0,
                  stream, a, b, out, n, op);
    }
    check_cuda_error("elementwise kernel launch");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host entries: enqueue on `stream`, never wait. They trust the caller for the buffers.

template <class Op>
void launch_unary(const float* in, float* out, int64_t n, cudaStream_t stream) {
    dispatch_unary_f32(in, out, n, Op{}, stream);
}

// t is not tested here: the Python functions refuse a t that is not positive.
void launch_unary(const float* in, float* out, int64_t n, float t, cudaStream_t stream) {
    dispatch_unary_f32(in, out, n, TemperatureOp{1.0f / t}, stream);
}

template <class Op>
void launch_binary(const float* a, const float* b, float* out, int64_t n, cudaStream_t stream) {
    dispatch_binary_f32(a, b, out, n, Op{}, stream);
}

template <class Op>
void launch_unary_bf16(const bf16* in, bf16* out, int64_t n, Op op, cudaStream_t stream) {
    if (n <= 0) return;
    if (aligned(15u, in, out) && n >= 32) {
        const int64_t m = n / 8;
        const int64_t r = n - 8 * m;
        VX_LAUNCH((unary_b16x8_kernel<Op>), dim3(ops_grid(m, kTooLarge)), dim3(kOpsBlock), 0,
                  stream, reinterpret_cast<const uint4*>(in), reinterpret_cast<uint4*>(out), m, op);
        if (r > 0) {
            VX_LAUNCH((unary_f1_kernel<bf16, Op>), dim3(1), dim3(kOpsBlock), 0, stream, in + 8 * m,
                      out + 8 * m, r, op);
        }
    } else if (aligned(7u, in, out) && n >= 16) {
        const int64_t m = n / 4;
        const int64_t r = n - 4 * m;
        VX_LAUNCH((unary_b16x4_kernel<Op>), dim3(ops_grid(m, kTooLarge)), dim3(kOpsBlock), 0,
                  stream, reinterpret_cast<const ushort4*>(in), reinterpret_cast<ushort4*>(out), m,
                  op);
        if (r > 0) {
            VX_LAUNCH((unary_f1_kernel<bf16, Op>), dim3(1), dim3(kOpsBlock), 0, stream, in + 4 * m,
                      out + 4 * m, r, op);
        }
    } else {
        VX_LAUNCH((unary_f1_kernel<bf16, Op>), dim3(ops_grid(n, kTooLarge)), dim3(kOpsBlock), 0,
                  stream, in, out, n, op);
    }
    check_cuda_error("elementwise bf16 kernel launch");
}

template <class Op>
void launch_binary_bf16(const bf16* a, const bf16* b, bf16* out, int64_t n, Op op,
                        cudaStream_t stream) {
    if (n <= 0) return;
    if (aligned(15u, a, b, out) && n >= 32) {
        const int64_t m = n / 8;
        const int64_t r = n - 8 * m;
        VX_LAUNCH((binary_b16x8_kernel<Op>), dim3(ops_grid(m, kTooLarge)), dim3(kOpsBlock), 0,
                  stream, reinterpret_cast<const uint4*>(a), reinterpret_cast<const uint4*>(b),
                  reinterpret_cast<uint4*>(out), m, op);
        if (r > 0) {
            VX_LAUNCH((binary_f1_kernel<bf16, Op>), dim3(1), dim3(kOpsBlock), 0, stream, a + 8 * m,
                      b + 8 * m, out + 8 * m, r, op);
        }
    } else if (aligned(7u, a, b, out) && n >= 16) {
        const int64_t m = n / 4;
        const int64_t r = n - 4 * m;
        VX_LAUNCH((binary_b16x4_kernel<Op>), dim3(ops_grid(m, kTooLarge)), dim3(kOpsBlock), 0,
                  stream, reinterpret_cast<const ushort4*>(a), reinterpret_cast<const ushort4*>(b),
                  reinterpret_cast<ushort4*>(out), m, op);
        if (r > 0) {
            VX_LAUNCH((binary_f1_kernel<bf16, Op>), dim3(1), dim3(kOpsBlock), 0, stream, a + 4 * m,
                      b + 4 * m, out + 4 * m, r, op);
        }
    } else {
        VX_LAUNCH((binary_f1_kernel<bf16, Op>), dim3(ops_grid(n, kTooLarge)), dim3(kOpsBlock), 0,
                  stream, a, b, out, n, op);
    }
    check_cuda_error("elementwise bf16 kernel launch");
}

// ---------------------------------------------------------------------------------------------
// CPU references: float32 element by element, every operation rounded on its own, each written
// straight into the result array (a copy of the input and one of the output would cost as much
// as the arithmetic of the plain operations).

namespace {

using UnaryInto = void (*)(const float*, size_t, float*);

template <class F>
void map_into(const float* __restrict x, size_t n, float* __restrict out, F f) {
    for (size_t i = 0; i < n; ++i) out[i] = f(x[i]);
}

template <class F>
void zip_into(const float* __restrict a, const float* __restrict b, size_t n,
              float* __restrict out, F f) {
    for (size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}

// out[i] = after(i, w, e) with e = exp(-x[i]), through the vector exponential, which returns
// what std::exp does; the float operations of `after` are the same on lanes as one by one.
template <class After>
void after_exp_of_negated(const float* x, size_t n, float* out, After after) {
    cpu::map_exp(n, out, [x](size_t i, auto w) { return -cpu::load(w, x + i); }, after);
}

void silu_into(const float* x, size_t n, float* out) {
    after_exp_of_negated(x, n, out, [x](size_t i, auto w, auto e) {
        return SiluOp::after(cpu::load(w, x + i), e);
    });
}

void sigmoid_into(const float* x, size_t n, float* out) {
    after_exp_of_negated(x, n, out, [](size_t, auto, auto e) { return SigmoidOp::after(e); });
}

void swiglu_into(const float* gate, const float* up, size_t n, float* out) {
    after_exp_of_negated(gate, n, out, [gate, up](size_t i, auto w, auto e) {
        return SwigluOp::after(cpu::load(w, gate + i), cpu::load(w, up + i), e);
    });
}

void gelu_into(const float* x, size_t n, float* out) { map_into(x, n, out, GeluOp::ref); }
void gelu_tanh_into(const float* x, size_t n, float* out) { map_into(x, n, out, GeluTanhOp::ref); }
void relu_into(const float* x, size_t n, float* out) { map_into(x, n, out, ReluOp::ref); }
void tanh_into(const float* x, size_t n, float* out) { map_into(x, n, out, TanhOp::ref); }

void temperature_into(const float* x, size_t n, float t, float* out) {
    map_into(x, n, out, [t](float v) { return TemperatureOp::ref(v, t); });
}

void add_into(const float* a, const float* b, size_t n, float* out) {
    zip_into(a, b, n, out, AddOp::ref);
}

void mul_into(const float* a, const float* b, size_t n, float* out) {
    zip_into(a, b, n, out, MulOp::ref);
}

void check_temperature(float t) {
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python bodies.

namespace {

using UnaryEntry = void (*)(const float*, float*, int64_t, cudaStream_t);
using BinaryEntry = void (*)(const float*, const float*, float*, int64_t, cudaStream_t);
using BinaryInto = void (*)(const float*, const float*, size_t, float*);

py::array_t<float> run_staged_unary(const F32Array& x, UnaryEntry entry) {
    return run_staged_elementwise(
        x, [entry](const float* in, float* out, int64_t n) { entry(in, out, n, nullptr); });
}

py::array_t<float> run_staged_temperature(const F32Array& x, float t) {
    return run_staged_elementwise(x, [t](const float* in, float* out, int64_t n) {
        launch_unary(in, out, n, t, nullptr);
    });
}

py::array_t<float> run_staged_binary(const F32Array& a, const F32Array& b, BinaryEntry entry) {
    if (!same_shape(a, b)) throw std::invalid_argument("inputs must have the same shape");
    py::array_t<float> out(shape_of(a));
    const int64_t n = element_count(a);
    if (n == 0) return out;
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    DeviceBuffer d_a(bytes);
    DeviceBuffer d_b(bytes);
    DeviceBuffer d_out(bytes);
    copy_to_device(d_a, a.data(), bytes);
    copy_to_device(d_b, b.data(), bytes);
    entry(d_a.as<const float>(), d_b.as<const float>(), d_out.as<float>(), n, nullptr);
    float* dst = out.mutable_data();
    copy_to_host(dst, d_out, bytes);
    check_sync("elementwise kernel");
    return out;
}

py::array_t<float> unary_cpu(const F32Array& x, UnaryInto into) {
    py::array_t<float> out(shape_of(x));
    into(x.data(), static_cast<size_t>(x.size()), out.mutable_data());
    return out;
}

// The operands are read as flat sequences of equal length; the result has a's shape.
py::array_t<float> binary_cpu(const F32Array& a, const F32Array& b, BinaryInto into,
                              const char* size_message) {
    if (a.size() != b.size()) throw std::invalid_argument(size_message);
    py::array_t<float> out(shape_of(a));
    into(a.data(), b.data(), static_cast<size_t>(a.size()), out.mutable_data());
    return out;
}

py::array_t<float> temperature_cpu_py(const F32Array& x, float t) {
    check_temperature(t);
    py::array_t<float> out(shape_of(x));
    temperature_into(x.data(), static_cast<size_t>(x.size()), t, out.mutable_data());
    return out;
}

py::array_t<float> temperature_py(const F32Array& x, float t) {
    check_temperature(t);
    return run_staged_temperature(x, t);
}

void check_swiglu_shapes(const F32Array& gate, const F32Array& up) {
    if (!same_shape(gate, up)) throw std::invalid_argument("gate and up must have the same shape");
}

py::array_t<float> swiglu_cpu_py(const F32Array& gate, const F32Array& up) {
    check_swiglu_shapes(gate, up);
    py::array_t<float> out(shape_of(gate));
    swiglu_into(gate.data(), up.data(), static_cast<size_t>(gate.size()), out.mutable_data());
    return out;
}

py::array_t<float> swiglu_py(const F32Array& gate, const F32Array& up) {
    check_swiglu_shapes(gate, up);
    return run_staged_binary(gate, up, launch_binary<SwigluOp>);
}

// Launch forms: the output address is read first, then the inputs from last to first.
void unary_launch(const DeviceAddress& in, const DeviceAddress& out, int64_t n,
                  uint64_t stream, UnaryEntry entry) {
    const uint64_t out_ptr = to_device_ptr(out);
    const uint64_t in_ptr = to_device_ptr(in);
    entry(device_ptr<const float>(in_ptr), device_ptr<float>(out_ptr), n, as_stream(stream));
}

void temperature_launch_py(const DeviceAddress& in, const DeviceAddress& out, int64_t n, float t,
                           uint64_t stream) {
    check_temperature(t);
    const uint64_t out_ptr = to_device_ptr(out);
    const uint64_t in_ptr = to_device_ptr(in);
    launch_unary(device_ptr<const float>(in_ptr), device_ptr<float>(out_ptr), n, t,
                 as_stream(stream));
}

void binary_launch(const DeviceAddress& a, const DeviceAddress& b, const DeviceAddress& out,
                   int64_t n, uint64_t stream, BinaryEntry entry) {
    const uint64_t out_ptr = to_device_ptr(out);
    const uint64_t b_ptr = to_device_ptr(b);
    const uint64_t a_ptr = to_device_ptr(a);
    entry(device_ptr<const float>(a_ptr), device_ptr<const float>(b_ptr),
          device_ptr<float>(out_ptr), n, as_stream(stream));
}

template <class Op>
void unary_launch_bf16(const DeviceAddress& in, const DeviceAddress& out, int64_t n,
                       uint64_t stream) {
    const uint64_t out_ptr = to_device_ptr(out);
    const uint64_t in_ptr = to_device_ptr(in);
    launch_unary_bf16(device_ptr<const bf16>(in_ptr), device_ptr<bf16>(out_ptr), n, Op{},
                      as_stream(stream));
}

template <class Op>
void binary_launch_bf16(const DeviceAddress& a, const DeviceAddress& b, const DeviceAddress& out,
                        int64_t n, uint64_t stream) {
    const uint64_t out_ptr = to_device_ptr(out);
    const uint64_t b_ptr = to_device_ptr(b);
    const uint64_t a_ptr = to_device_ptr(a);
    launch_binary_bf16(device_ptr<const bf16>(a_ptr), device_ptr<const bf16>(b_ptr),
                       device_ptr<bf16>(out_ptr), n, Op{}, as_stream(stream));
}

struct UnaryFamily {
    const char* name;
    UnaryInto into;
    UnaryEntry entry;
    void (*launch_bf16)(const DeviceAddress&, const DeviceAddress&, int64_t, uint64_t);
};

template <class Op>
constexpr UnaryFamily unary_family(const char* name, UnaryInto into) {
    return {name, into, launch_unary<Op>, unary_launch_bf16<Op>};
}

struct BinaryFamily {
    const char* name;
    BinaryInto into;
    const char* size_message;
    BinaryEntry entry;
    void (*launch_bf16)(const DeviceAddress&, const DeviceAddress&, const DeviceAddress&, int64_t,
                        uint64_t);
};

template <class Op>
constexpr BinaryFamily binary_family(const char* name, BinaryInto into, const char* size_message) {
    return {name, into, size_message, launch_binary<Op>, binary_launch_bf16<Op>};
}

// Registry::def keeps the name's pointer; these names are built at run time.
template <class F, class... Extra>
void def_named(Registry& reg, std::string name, F f, const Extra&... extra) {
    reg.add(name, [name, f, extra...](py::module_& m) { m.def(name.c_str(), f, extra...); });
}

}  // namespace

void register_activations(Registry& reg) {
    static const UnaryFamily kUnary[] = {
        unary_family<SiluOp>("silu", silu_into),
        unary_family<GeluOp>("gelu", gelu_into),
        unary_family<GeluTanhOp>("gelu_tanh", gelu_tanh_into),
        unary_family<ReluOp>("relu", relu_into),
        unary_family<TanhOp>("tanh", tanh_into),
        unary_family<SigmoidOp>("sigmoid", sigmoid_into),
    };
    for (const UnaryFamily& f : kUnary) {
        const std::string base = f.name;
        def_named(
            reg, base + "_cpu",
            [into = f.into](const F32Array& x) { return unary_cpu(x, into); },
            py::arg("x"));
        def_named(
            reg, base,
            [entry = f.entry](const F32Array& x) { return run_staged_unary(x, entry); },
            py::arg("x"));
        def_named(
            reg, base + "_launch",
            [entry = f.entry](const DeviceAddress& in, const DeviceAddress& out, int64_t n,
                              uint64_t stream) { unary_launch(in, out, n, stream, entry); },
            py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
        def_named(reg, base + "_launch_bf16", f.launch_bf16, py::arg("in"), py::arg("out"),
                  py::arg("n"), py::arg("stream") = 0);
    }

    reg.def("temperature_cpu", &temperature_cpu_py, py::arg("x"), py::arg("t"));
    reg.def("temperature", &temperature_py, py::arg("x"), py::arg("t"));
    reg.def("temperature_launch", &temperature_launch_py, py::arg("in"), py::arg("out"),
            py::arg("n"), py::arg("t"), py::arg("stream") = 0);

    static const BinaryFamily kBinary[] = {
        binary_family<AddOp>("add", add_into, "add: inputs must have the same size"),
        binary_family<MulOp>("mul", mul_into, "mul: inputs must have the same size"),
    };
    for (const BinaryFamily& f : kBinary) {
        const std::string base = f.name;
        def_named(
            reg, base + "_cpu",
            [into = f.into, message = f.size_message](const F32Array& a, const F32Array& b) {
                return binary_cpu(a, b, into, message);
            },
            py::arg("a"), py::arg("b"));
        def_named(
            reg, base,
            [entry = f.entry](const F32Array& a, const F32Array& b) {
                return run_staged_binary(a, b, entry);
            },
            py::arg("a"), py::arg("b"));
        def_named(
            reg, base + "_launch",
            [entry = f.entry](const DeviceAddress& a, const DeviceAddress& b,
                              const DeviceAddress& out, int64_t n, uint64_t stream) {
                binary_launch(a, b, out, n, stream, entry);
            },
            py::arg("a"), py::arg("b"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
        def_named(reg, base + "_launch_bf16", f.launch_bf16, py::arg("a"), py::arg("b"),
                  py::arg("out"), py::arg("n"), py::arg("stream") = 0);
    }

    // swiglu checks its own shapes and names its operands gate and up.
    reg.def("swiglu_cpu", &swiglu_cpu_py, py::arg("gate"), py::arg("up"));
    reg.def("swiglu", &swiglu_py, py::arg("gate"), py::arg("up"));
    reg.def(
        "swiglu_launch",
        [](const DeviceAddress& gate, const DeviceAddress& up, const DeviceAddress& out, int64_t n,
           uint64_t stream) { binary_launch(gate, up, out, n, stream, launch_binary<SwigluOp>); },
        py::arg("gate"), py::arg("up"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
    reg.def("swiglu_launch_bf16", &binary_launch_bf16<SwigluOp>, py::arg("gate"), py::arg("up"),
            py::arg("out"), py::arg("n"), py::arg("stream") = 0);
}

}  // namespace vardomix
