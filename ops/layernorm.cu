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
#include "ops/tuner.h"

#include <cuda_bf16.h>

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
    TrialOutput<T> trial_out(out, static_cast<int64_t>(rows) * cols, out == x);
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

std::vector<float> layernorm_ref(const std::vector<float>& x, const std::vector<float>& weight,
                                 const std::vector<float>& bias, int rows, int cols, float eps) {
    if (rows < 0 || cols <= 0) {
        throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
    }
    if (static_cast<int64_t>(x.size()) != static_cast<int64_t>(rows) * cols) {
        throw std::invalid_argument("x.size() must equal rows * cols");
    }
    if (static_cast<int64_t>(weight.size()) != cols || static_cast<int64_t>(bias.size()) != cols) {
        throw std::invalid_argument("weight and bias must have length cols");
    }
    std::vector<float> out(x.size(), 0.0f);
    const float n = static_cast<float>(cols);
    for (int64_t r = 0; r < rows; ++r) {
        const float* xr = x.data() + r * cols;
        float* outr = out.data() + r * cols;
        float s = 0.0f;
        for (int i = 0; i < cols; ++i) s = s + xr[i];
        const float mean = s / n;
        float q = 0.0f;
        for (int i = 0; i < cols; ++i) {
            const float d = xr[i] - mean;
            const float sq = d * d;
            q = q + sq;
        }
        const float var = q / n;
        const float inv = 1.0f / std::sqrt(var + eps);
        for (int i = 0; i < cols; ++i) {
            const float scaled = ((xr[i] - mean) * inv) * weight[i];
            outr[i] = scaled + bias[i];
        }
    }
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

py::array_t<float> layernorm_cpu_py(const F32Array& x, const F32Array& weight,
                                    const F32Array& bias, float eps) {
    const RowShape shape = check_layernorm_args(x, weight, bias);
    return to_numpy_f32(layernorm_ref(host_floats(x), host_floats(weight), host_floats(bias),
                                      static_cast<int>(shape.rows), static_cast<int>(shape.cols),
                                      eps),
                        extents_of(x));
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
