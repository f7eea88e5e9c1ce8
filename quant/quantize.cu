// Int8 quantization, dequantization and quantized addition: symmetric per-tensor absmax scales,
// values in [-127, 127]. The GPU forms need the absmax on the host before they can convert, so
// each quantizing call makes one host round trip on the caller's stream.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vardomix {

// Enqueues work on the stream it is given.
using StreamStage = std::function<void(cudaStream_t)>;

namespace {

constexpr int kBlock = 256;
constexpr int kWarps = kBlock / 32;
// The grid's x-extent limit; larger counts are covered by the grid-stride loops.
constexpr int64_t kMaxBlocks = 2147483647;

__host__ __device__ __forceinline__ float scale_from_absmax(float absmax) {
    return absmax > 0.0f ? absmax / 127.0f : 1.0f;
}

// Visits this thread's elements: the few that do not fill a group of four first, so the rest
// runs unrolled.
template <class F>
__device__ __forceinline__ void for_each_element(int64_t n, F&& visit) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const int64_t own = (n - 1 - i) / stride + 1;
    for (int64_t r = own % 4; r > 0; --r, i += stride) visit(i);
    for (; i < n; i += 4 * stride) {
        visit(i);
        visit(i + stride);
        visit(i + 2 * stride);
        visit(i + 3 * stride);
    }
}

// The clamp's minimum comes first so that a NaN product lands on 127, as fminf returns the
// other operand.
__device__ __forceinline__ int8_t quantize_value(float v, float inv) {
    const float r = rintf(v * inv);
    return static_cast<int8_t>(static_cast<int>(fmaxf(fminf(r, 127.0f), -127.0f)));
}

__device__ __forceinline__ float qsum(int8_t a, int8_t b, float sa, float sb) {
    return fmaf(static_cast<float>(a), sa, static_cast<float>(b) * sb);
}

// Block maximum of non-negative values, then one atomic per block on the float's bit pattern:
// non-negative floats order like their bits read as signed integers.
__device__ __forceinline__ void publish_block_max(float m, float* out) {
    VX_SHARED(float, warp_max, [kWarps]);
    const unsigned lane = threadIdx.x % 32;
    const unsigned warp = threadIdx.x / 32;
    for (int offset = 16; offset > 0; offset /= 2) m = fmaxf(m, __shfl_down_sync(0xffffffffu, m, offset));
    if (lane == 0) warp_max[warp] = m;
    __syncthreads();
    if (warp == 0) {
        float b = lane < kWarps ? warp_max[lane] : -INFINITY;
        for (int offset = 16; offset > 0; offset /= 2) b = fmaxf(b, __shfl_down_sync(0xffffffffu, b, offset));
        if (lane == 0) warp_max[0] = b;
    }
    __syncthreads();
    if (threadIdx.x == 0) {
        const float b = warp_max[0];
        if (b > 0.0f) atomicMax(reinterpret_cast<int*>(out), __float_as_int(b));
    }
}

__global__ void absmax_kernel(const float* x, float* out, int64_t n) {
    float m = 0.0f;  // fmaxf drops a NaN operand, so NaN elements are ignored
    for_each_element(n, [&](int64_t i) { m = fmaxf(m, fabsf(__ldg(x + i))); });
    publish_block_max(m, out);
}

__global__ void quantize_kernel(const float* x, int8_t* q, float inv, int64_t n) {
    for_each_element(n, [&](int64_t i) { q[i] = quantize_value(__ldg(x + i), inv); });
}

__global__ void dequantize_kernel(const int8_t* q, float* x, float scale, int64_t n) {
    for_each_element(n, [&](int64_t i) { x[i] = static_cast<float>(__ldg(q + i)) * scale; });
}

__global__ void qadd_absmax_kernel(const int8_t* a, const int8_t* b, float sa, float sb, float* out,
                                   int64_t n) {
    float m = 0.0f;
    for_each_element(n, [&](int64_t i) { m = fmaxf(m, fabsf(qsum(__ldg(a + i), __ldg(b + i), sa, sb))); });
    publish_block_max(m, out);
}

__global__ void qadd_kernel(const int8_t* a, const int8_t* b, float sa, float sb, float inv, int8_t* y,
                            int64_t n) {
    for_each_element(n, [&](int64_t i) { y[i] = quantize_value(qsum(__ldg(a + i), __ldg(b + i), sa, sb), inv); });
}

dim3 grid_for(int64_t n) { return dim3(static_cast<unsigned>(std::min((n + kBlock - 1) / kBlock, kMaxBlocks))); }

float* alloc_quant_scratch() {
    void* p = nullptr;
    if (cudaMalloc(&p, sizeof(float)) != cudaSuccess) throw_cuda_error("quantize scratch alloc failed");
    return static_cast<float*>(p);
}

void release_quant_scratch(float* p) { (void)cudaFree(p); }
void release_qadd_scratch(float* p) { (void)cudaFree(p); }

// One device float per operation, created on its first call; a failed allocation is not
// recorded (the static's initialization did not complete), so the next call tries again.
// Freed at process exit.
template <void (*Release)(float*)>
struct ScratchFloat {
    float* ptr;
    ~ScratchFloat() { Release(ptr); }
};

float** quant_scratch() {
    static ScratchFloat<release_quant_scratch> scratch{alloc_quant_scratch()};
    return &scratch.ptr;
}

float** qadd_scratch() {
    static ScratchFloat<release_qadd_scratch> scratch{alloc_quant_scratch()};
    return &scratch.ptr;
}

void memcpy_async_checked(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                          cudaStream_t stream, const char* label) {
    if (cudaMemcpyAsync(dst, src, bytes, kind, stream) != cudaSuccess) throw_cuda_error(label);
}

float run_stage_read_scalar(const StreamStage& stage, float** scratch, cudaStream_t stream,
                            const char* label) {
    stage(stream);
    if (cudaStreamSynchronize(stream) != cudaSuccess) throw_cuda_error(label);
    float value = 0.0f;
    if (cudaMemcpy(&value, *scratch, sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess) {
        throw_cuda_error((std::string(label) + " (readback)").c_str());
    }
    return value;
}

}  // namespace

namespace {

// The largest |x[i]|, NaN left out (fmax returns the number): a maximum, so any order of the
// comparisons gives it. maxps(a, m) is a > m ? a : m, which keeps m against a NaN a.
float absmax_f32(const float* x, size_t n) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 m[4];
    for (__m128& v : m) v = _mm_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 4; ++k) {
            m[k] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 4 * k), magnitude), m[k]);
        }
    }
    float lanes[16];
    for (int k = 0; k < 4; ++k) _mm_storeu_ps(lanes + 4 * k, m[k]);
    float absmax = 0.0f;
    for (float v : lanes) absmax = std::fmax(absmax, v);
    for (; i < n; ++i) absmax = std::fmax(absmax, std::fabs(x[i]));
    return absmax;
}

// One value as the reference rounds it. NaN products become 0 by an explicit test rather than
// by whatever an out-of-range float-to-int conversion yields; the clamp then keeps the
// conversion in range.
int8_t quantize_one(float v, float inv) {
    const float p = v * inv;
    if (std::isnan(p)) return 0;
    const float r = std::clamp(std::nearbyint(p), -127.0f, 127.0f);
    return static_cast<int8_t>(static_cast<int>(r));
}

// Sixteen values at a time: clamping before the conversion is clamping after it (the bounds
// are integers and rounding is monotonic), and cvtps2dq rounds in the current mode, as
// nearbyint does. A NaN lane is cleared after the conversion.
void quantize_f32(const float* x, size_t n, float inv, int8_t* q) {
    const __m128 iv = _mm_set1_ps(inv);
    const __m128 lo = _mm_set1_ps(-127.0f);
    const __m128 hi = _mm_set1_ps(127.0f);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i w[4];
        for (int k = 0; k < 4; ++k) {
            const __m128 p = _mm_mul_ps(_mm_loadu_ps(x + i + 4 * k), iv);
            const __m128 number = _mm_cmpord_ps(p, p);
            const __m128i r = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(p, lo), hi));
            w[k] = _mm_and_si128(r, _mm_castps_si128(number));
        }
        const __m128i lo16 = _mm_packs_epi32(w[0], w[1]);
        const __m128i hi16 = _mm_packs_epi32(w[2], w[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm_packs_epi16(lo16, hi16));
    }
    for (; i < n; ++i) q[i] = quantize_one(x[i], inv);
}

}  // namespace

float quantize_int8_ref(const float* x, size_t n, int8_t* q) {
    if (n == 0) return 1.0f;
    const float scale = scale_from_absmax(absmax_f32(x, n));
    quantize_f32(x, n, 1.0f / scale, q);
    return scale;
}

void dequantize_int8_ref(const int8_t* __restrict q, size_t n, float scale, float* __restrict x) {
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(q[i]) * scale;
}

void launch_quantize(const float* x, int8_t* q, float* scale_out, int64_t n, cudaStream_t stream) {
    if (n < 1) return;
    float** scratch = quant_scratch();
    const float zero = 0.0f;
    const StreamStage quantize_absmax_stage = [&](cudaStream_t s) {
        memcpy_async_checked(*scratch, &zero, sizeof(float), cudaMemcpyHostToDevice, s, "quantize zero");
        VX_LAUNCH(absmax_kernel, grid_for(n), dim3(kBlock), 0, s, x, *scratch, n);
        check_cuda_error("absmax kernel launch");
    };
    const float absmax = run_stage_read_scalar(quantize_absmax_stage, scratch, stream, "quantize absmax");
    // Pageable source: the copy is staged before cudaMemcpyAsync returns, so a local is safe.
    const float scale = scale_from_absmax(absmax);
    if (cudaMemcpyAsync(scale_out, &scale, sizeof(float), cudaMemcpyHostToDevice, stream) != cudaSuccess) {
        throw_cuda_error("quantize scale");
    }
    VX_LAUNCH(quantize_kernel, grid_for(n), dim3(kBlock), 0, stream, x, q, 1.0f / scale, n);
    check_cuda_error("quantize kernel launch");
}

void launch_dequantize(const int8_t* q, float* x, float scale, int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    VX_LAUNCH(dequantize_kernel, grid_for(n), dim3(kBlock), 0, stream, q, x, scale, n);
    check_cuda_error("dequantize kernel launch");
}

void launch_qadd(const int8_t* qa, const int8_t* qb, float sa, float sb, int8_t* qy, float* out_scale,
                 int64_t n, cudaStream_t stream) {
    if (n < 1) return;
    float** scratch = qadd_scratch();
    const float zero = 0.0f;
    const StreamStage qadd_absmax_stage = [&](cudaStream_t s) {
        memcpy_async_checked(*scratch, &zero, sizeof(float), cudaMemcpyHostToDevice, s, "qadd zero");
        VX_LAUNCH(qadd_absmax_kernel, grid_for(n), dim3(kBlock), 0, s, qa, qb, sa, sb, *scratch, n);
        check_cuda_error("qadd absmax kernel launch");
    };
    const float absmax = run_stage_read_scalar(qadd_absmax_stage, scratch, stream, "qadd absmax");
    const float scale = scale_from_absmax(absmax);
    if (cudaMemcpyAsync(out_scale, &scale, sizeof(float), cudaMemcpyHostToDevice, stream) != cudaSuccess) {
        throw_cuda_error("qadd scale");
    }
    VX_LAUNCH(qadd_kernel, grid_for(n), dim3(kBlock), 0, stream, qa, qb, sa, sb, 1.0f / scale, qy, n);
    check_cuda_error("qadd kernel launch");
}

namespace {

// The references read the arrays' memory and write into the results: no host copies.
py::tuple quantize_int8_cpu_py(const F32Array& x) {
    py::array_t<int8_t> q(x.size());
    const float scale = quantize_int8_ref(x.data(), static_cast<size_t>(x.size()), q.mutable_data());
    return py::make_tuple(q, static_cast<double>(scale));
}

py::array_t<float> dequantize_int8_cpu_py(const I8Array& q, float scale) {
    py::array_t<float> x(shape_of(q));
    dequantize_int8_ref(q.data(), static_cast<size_t>(q.size()), scale, x.mutable_data());
    return x;
}

void quantize_launch_py(const DeviceAddress& x, const DeviceAddress& q, const DeviceAddress& scale,
                        int64_t n, uint64_t stream) {
    const uint64_t x_ptr = to_device_ptr(x);
    const uint64_t q_ptr = to_device_ptr(q);
    const uint64_t scale_ptr = to_device_ptr(scale);
    launch_quantize(device_ptr<const float>(x_ptr), device_ptr<int8_t>(q_ptr), device_ptr<float>(scale_ptr),
                    n, as_stream(stream));
}

void dequantize_launch_py(const DeviceAddress& q, const DeviceAddress& x, float scale, int64_t n,
                          uint64_t stream) {
    const uint64_t q_ptr = to_device_ptr(q);
    const uint64_t x_ptr = to_device_ptr(x);
    launch_dequantize(device_ptr<const int8_t>(q_ptr), device_ptr<float>(x_ptr), scale, n, as_stream(stream));
}

void qadd_launch_py(const DeviceAddress& qa, const DeviceAddress& qb, float sa, float sb,
                    const DeviceAddress& qy, const DeviceAddress& out_scale, int64_t n, uint64_t stream) {
    const uint64_t qa_ptr = to_device_ptr(qa);
    const uint64_t qb_ptr = to_device_ptr(qb);
    const uint64_t qy_ptr = to_device_ptr(qy);
    const uint64_t scale_ptr = to_device_ptr(out_scale);
    launch_qadd(device_ptr<const int8_t>(qa_ptr), device_ptr<const int8_t>(qb_ptr), sa, sb,
                device_ptr<int8_t>(qy_ptr), device_ptr<float>(scale_ptr), n, as_stream(stream));
}

}  // namespace

void register_quantize(Registry& reg) {
    reg.def("quantize_int8_cpu", &quantize_int8_cpu_py, py::arg("x"));
    reg.def("dequantize_int8_cpu", &dequantize_int8_cpu_py, py::arg("q"), py::arg("scale"));
    reg.def("quantize_launch", &quantize_launch_py, py::arg("x"), py::arg("q"), py::arg("scale"),
            py::arg("n"), py::arg("stream") = 0);
    reg.def("dequantize_launch", &dequantize_launch_py, py::arg("q"), py::arg("x"), py::arg("scale"),
            py::arg("n"), py::arg("stream") = 0);
    reg.def("qadd_launch", &qadd_launch_py, py::arg("qa"), py::arg("qb"), py::arg("sa"), py::arg("sb"),
            py::arg("qy"), py::arg("out_scale"), py::arg("n"), py::arg("stream") = 0);
}

}  // namespace vardomix
