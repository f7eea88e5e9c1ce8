// Layer normalization with a per-column scale and shift.
//
// One block per row, each thread striding over the columns, as RMSNorm does: the mean, then
// the biased variance from deviations to the finished mean (two passes, so a large mean does
// not cancel the variance away), then the output; the row is read three times and both
// reductions share BLOCK / 32 floats of shared memory.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"
#include "ops/elementwise.h"
#include "ops/rowwise.h"
#include "ops/rowwise_cpu.h"
#include "ops/tuner.h"

#include <cuda_bf16.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vardomix {

namespace {

using bf16 = __nv_bfloat16;

// Each element of out is written by the one thread that reads it, after its last read.
template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    layernorm_kernel(const T* x, const float* weight, const float* bias, T* out, int cols,
                     float eps) {
    VX_SHARED(float, shared, [BLOCK / 32]);
    const int64_t row = static_cast<int64_t>(blockIdx.x) * cols;
    const T* xr = x + row;
    T* outr = out + row;

    float acc = 0.0f;
    for (int i = threadIdx.x; i < cols; i += BLOCK) acc += load_as_float(__ldg(xr + i));
    block_sum<BLOCK>(acc, shared);
    const float mean = __fdiv_rn(shared[0], static_cast<float>(cols));
    // Everyone has read the mean before a warp stores a partial of the variance.
    __syncthreads();

    acc = 0.0f;
    for (int i = threadIdx.x; i < cols; i += BLOCK) {
        const float d = load_as_float(__ldg(xr + i)) - mean;
        acc = fmaf(d, d, acc);
    }
    block_sum<BLOCK>(acc, shared);
    const float var = __fdiv_rn(shared[0], static_cast<float>(cols));
    const float inv = rsqrtf(var + eps);

    for (int i = threadIdx.x; i < cols; i += BLOCK) {
        const float d = load_as_float(__ldg(xr + i)) - mean;
        outr[i] = store_as<T>(fmaf(__ldg(weight + i), inv * d, __ldg(bias + i)));
    }
}

constexpr char kLayernormF32[] = "layernorm:f32";
constexpr char kLayernormBf16[] = "layernorm:bf16";

template <class T>
constexpr const char* layernorm_label() {
    return sizeof(T) == 2 ? kLayernormBf16 : kLayernormF32;
}

}  // namespace

template <class T>
void launch_layernorm_block(const T* x, const float* weight, const float* bias, T* out, int rows,
                            int cols, float eps, int block, cudaStream_t stream) {
    with_block_instance(block, [&](auto instance) {
        constexpr int B = decltype(instance)::value;
        VX_LAUNCH((layernorm_kernel<T, B>), dim3(static_cast<unsigned>(rows)), dim3(B), 0, stream,
                  x, weight, bias, out, cols, eps);
    });
    check_cuda_error("layernorm kernel launch");
}

template <class T>
void launch_layernorm(const T* x, const float* weight, const float* bias, T* out, int rows,
                      int cols, float eps, cudaStream_t stream) {
    if (rows < 1 || cols < 1) return;
    const int64_t count = static_cast<int64_t>(rows) * cols;
    const size_t bytes = static_cast<size_t>(count) * sizeof(T);
    const size_t vector_bytes = static_cast<size_t>(cols) * sizeof(float);
    const bool aliased =
        overlaps_any({out, bytes}, {{x, bytes}, {weight, vector_bytes}, {bias, vector_bytes}});
    TrialOutput<T> trial_out(out, count, aliased);
    const TrialLaunch trial = [&](int block) {
        launch_layernorm_block(x, weight, bias, trial_out.get(), rows, cols, eps, block, stream);
    };
    const int block = choose_block_size(layernorm_label<T>(), rows, cols, trial, stream, 1, 1024);
    launch_layernorm_block(x, weight, bias, out, rows, cols, eps, block, stream);
}

template void launch_layernorm<float>(const float*, const float*, const float*, float*, int, int,
                                      float, cudaStream_t);
template void launch_layernorm<bf16>(const bf16*, const float*, const float*, bf16*, int, int,
                                     float, cudaStream_t);

// ---------------------------------------------------------------------------------------------
// CPU reference: single precision, index order, every operation rounded on its own.

namespace {

// In the order the reference states them.
void check_layernorm_ref_sizes(int64_t x_size, int64_t weight_size, int64_t bias_size, int rows,
                               int cols) {
    if (rows < 0 || cols <= 0) {
        throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
    }
    if (x_size != static_cast<int64_t>(rows) * cols) {
        throw std::invalid_argument("x.size() must equal rows * cols");
    }
    if (weight_size != cols || bias_size != cols) {
        throw std::invalid_argument("weight and bias must have length cols");
    }
}

// The reference on raw rows: x and out hold rows * cols floats.
void layernorm_cpu_rows(const float* x, const float* weight, const float* bias, float* out,
                        int rows, int cols, float eps) {
    const float n = static_cast<float>(cols);
    for (int64_t first = 0; first < rows; first += kSumRows) {
        const int count = static_cast<int>(std::min<int64_t>(kSumRows, rows - first));
        const float* xr[kSumRows];
        block_rows(x, first, count, cols, xr);
        float sums[kSumRows] = {};

        row_sums(
            count, cols, [&](int k, int i) { return _mm_loadu_ps(xr[k] + i); },
            [&](int k, int i) { return xr[k][i]; }, [](__m128 v) { return v; }, sums);
        float mean[kSumRows];
        for (int k = 0; k < kSumRows; ++k) mean[k] = sums[k] / n;

        row_sums(
            count, cols,
            [&](int k, int i) { return _mm_sub_ps(_mm_loadu_ps(xr[k] + i), _mm_set1_ps(mean[k])); },
            [&](int k, int i) { return xr[k][i] - mean[k]; }, [](__m128 d) { return square(d); },
            sums);

        for (int k = 0; k < count; ++k) {
            const float var = sums[k] / n;
            const float inv = 1.0f / std::sqrt(var + eps);
            const float* xk = xr[k];
            const float m = mean[k];
            float* outk = out + (first + k) * cols;
            for (int i = 0; i < cols; ++i) {
                const float scaled = ((xk[i] - m) * inv) * weight[i];
                outk[i] = scaled + bias[i];
            }
        }
    }
}

}  // namespace

std::vector<float> layernorm_ref(const std::vector<float>& x, const std::vector<float>& weight,
                                 const std::vector<float>& bias, int rows, int cols, float eps) {
    check_layernorm_ref_sizes(static_cast<int64_t>(x.size()), static_cast<int64_t>(weight.size()),
                              static_cast<int64_t>(bias.size()), rows, cols);
    std::vector<float> out(x.size(), 0.0f);
    layernorm_cpu_rows(x.data(), weight.data(), bias.data(), out.data(), rows, cols, eps);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Python bodies.

namespace {

RowShape check_layernorm_args(const F32Array& x, const F32Array& weight, const F32Array& bias) {
    const RowShape shape = row_shape(x);
    if (!is_vector_of(weight, shape.cols) || !is_vector_of(bias, shape.cols)) {
        throw std::invalid_argument("weight/bias must be 1-D with length cols");
    }
    return shape;
}

// layernorm_ref's work on the arrays' own memory, with its checks: no copy of x or the result.
py::array_t<float> layernorm_cpu_py(const F32Array& x, const F32Array& weight,
                                    const F32Array& bias, float eps) {
    const RowShape shape = check_layernorm_args(x, weight, bias);
    const int rows = static_cast<int>(shape.rows);
    const int cols = static_cast<int>(shape.cols);
    check_layernorm_ref_sizes(element_count(x), element_count(weight), element_count(bias), rows,
                              cols);
    py::array_t<float> out(shape_of(x));
    layernorm_cpu_rows(x.data(), weight.data(), bias.data(), out.mutable_data(), rows, cols, eps);
    return out;
}

py::array_t<float> layernorm_py(const F32Array& x, const F32Array& weight, const F32Array& bias,
                                float eps) {
    const RowShape shape = check_layernorm_args(x, weight, bias);
    py::array_t<float> out(shape_of(x));
    if (shape.count() == 0) return out;
    const size_t bytes = static_cast<size_t>(shape.count()) * sizeof(float);
    const size_t col_bytes = static_cast<size_t>(shape.cols) * sizeof(float);
    DeviceBuffer d_x(bytes);
    DeviceBuffer d_weight(col_bytes);
    DeviceBuffer d_bias(col_bytes);
    DeviceBuffer d_out(bytes);
    copy_to_device(d_x, x.data(), bytes);
    copy_to_device(d_weight, weight.data(), col_bytes);
    copy_to_device(d_bias, bias.data(), col_bytes);
    launch_layernorm<float>(d_x.as<const float>(), d_weight.as<const float>(),
                            d_bias.as<const float>(), d_out.as<float>(),
                            static_cast<int>(shape.rows), static_cast<int>(shape.cols), eps,
                            nullptr);
    float* dst = out.mutable_data();
    copy_to_host(dst, d_out, bytes);
    check_sync("layernorm kernel");
    return out;
}

template <class T>
void layernorm_launch_py(const DeviceAddress& x, const DeviceAddress& weight,
                         const DeviceAddress& bias, const DeviceAddress& out, int rows, int cols,
                         float eps, uint64_t stream) {
    const uint64_t x_ptr = to_device_ptr(x);
    const uint64_t weight_ptr = to_device_ptr(weight);
    const uint64_t bias_ptr = to_device_ptr(bias);
    const uint64_t out_ptr = to_device_ptr(out);
    launch_layernorm<T>(device_ptr<const T>(x_ptr), device_ptr<const float>(weight_ptr),
                        device_ptr<const float>(bias_ptr), device_ptr<T>(out_ptr), rows, cols, eps,
                        as_stream(stream));
}

}  // namespace

void register_layernorm(Registry& reg) {
    reg.def("layernorm_launch_bf16", &layernorm_launch_py<bf16>, py::arg("x"), py::arg("weight"),
            py::arg("bias"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"),
            py::arg("stream") = 0);
    reg.def("layernorm_cpu", &layernorm_cpu_py, py::arg("x"), py::arg("weight"), py::arg("bias"),
            py::arg("eps") = 1e-6f);
    reg.def("layernorm", &layernorm_py, py::arg("x"), py::arg("weight"), py::arg("bias"),
            py::arg("eps") = 1e-6f);
    reg.def("layernorm_launch", &layernorm_launch_py<float>, py::arg("x"), py::arg("weight"),
            py::arg("bias"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"),
            py::arg("stream") = 0);
}

}  // namespace vardomix
