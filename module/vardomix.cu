// Module entry, the function table, and axpy: the smallest operation, in all three layers.

#include "bindings.h"
#include "common.h"
#include "device.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

// Drivers of hybrid-graphics laptops look for this symbol to route the process to the
// discrete GPU. Weak, so a CUDA runtime that brings its own definition takes precedence.
extern "C" {
__attribute__((weak, visibility("default"))) int NvOptimusEnablementCuda = 1;
}

namespace vardomix {

namespace {

constexpr const char* kModuleDoc =
    "vardomix native module: CPU reference, staged CUDA, and raw device-pointer launchers";

// Every Python function of the module, in registration order. Families add their bodies
// through their registration functions; names whose family is not built yet are skipped.
constexpr std::array<std::string_view, 170> kFunctionTable = {
    "cuda_available",
    "axpy_cpu",
    "axpy",
    "silu_cpu",
    "silu",
    "gelu_cpu",
    "gelu",
    "gelu_tanh_cpu",
    "gelu_tanh",
    "relu_cpu",
    "relu",
    "tanh_cpu",
    "tanh",
    "sigmoid_cpu",
    "sigmoid",
    "temperature_cpu",
    "temperature",
    "add_cpu",
    "add",
    "mul_cpu",
    "mul",
    "swiglu_cpu",
    "swiglu",
    "axpy_launch",
    "silu_launch",
    "gelu_launch",
    "gelu_tanh_launch",
    "relu_launch",
    "tanh_launch",
    "sigmoid_launch",
    "temperature_launch",
    "add_launch",
    "mul_launch",
    "swiglu_launch",
    "silu_launch_bf16",
    "gelu_launch_bf16",
    "gelu_tanh_launch_bf16",
    "relu_launch_bf16",
    "tanh_launch_bf16",
    "sigmoid_launch_bf16",
    "add_launch_bf16",
    "mul_launch_bf16",
    "swiglu_launch_bf16",
    "rmsnorm_launch_bf16",
    "layernorm_launch_bf16",
    "softmax_launch_bf16",
    "rope_launch_bf16",
    "rope_neox_launch_bf16",
    "rmsnorm_cpu",
    "rmsnorm",
    "rmsnorm_launch",
    "layernorm_cpu",
    "layernorm",
    "layernorm_launch",
    "softmax_cpu",
    "softmax",
    "softmax_launch",
    "rope_cpu",
    "rope",
    "rope_launch",
    "argmax_cpu",
    "argmax",
    "argmax_batched_cpu",
    "argmax_batched",
    "argmax_batched_launch",
    "topk_cpu",
    "topk",
    "topp_cpu",
    "topp",
    "topk_launch",
    "topp_select_launch",
    "argmax_launch",
    "repetition_penalty_cpu",
    "repetition_penalty",
    "repetition_penalty_launch",
    "logit_penalties_cpu",
    "logit_penalties",
    "logit_penalties_launch",
    "logit_penalties_batched_cpu",
    "logit_penalties_batched",
    "logit_penalties_batched_launch",
    "sample_topp_cpu",
    "sample_topk_cpu",
    "sample_topk",
    "sample_topk_launch",
    "sample_minp_cpu",
    "sample_minp",
    "sample_minp_launch",
    "sample_topa_cpu",
    "sample_topa",
    "sample_topa_launch",
    "sample_nsigma_cpu",
    "sample_nsigma",
    "sample_nsigma_launch",
    "sample_tfs_cpu",
    "sample_tfs",
    "sample_tfs_launch",
    "sample_eta_cpu",
    "sample_eta",
    "sample_eta_launch",
    "sample_typical_cpu",
    "sample_typical",
    "sample_typical_launch",
    "sample_topp",
    "sample_topp_launch",
    "sample_topp_batched_cpu",
    "sample_topk_batched_cpu",
    "sample_minp_batched_cpu",
    "sample_topp_batched",
    "sample_topk_batched",
    "sample_minp_batched",
    "sample_topp_batched_launch",
    "sample_topk_batched_launch",
    "sample_minp_batched_launch",
    "sample_topa_batched_cpu",
    "sample_topa_batched",
    "sample_topa_batched_launch",
    "sample_nsigma_batched_cpu",
    "sample_nsigma_batched",
    "sample_nsigma_batched_launch",
    "sample_tfs_batched_cpu",
    "sample_tfs_batched",
    "sample_tfs_batched_launch",
    "sample_eta_batched_cpu",
    "sample_eta_batched",
    "sample_eta_batched_launch",
    "sample_typical_batched_cpu",
    "sample_typical_batched",
    "sample_typical_batched_launch",
    "decode_step_batched_cpu",
    "decode_step_batched",
    "decode_step_batched_launch",
    "quantize_int8_cpu",
    "dequantize_int8_cpu",
    "quantize_launch",
    "dequantize_launch",
    "qadd_launch",
    "qgemm_cpu",
    "qgemm",
    "qgemm_launch",
    "qgemm_perchannel_cpu",
    "qgemm_perchannel",
    "qgemm_perchannel_launch",
    "decode_step",
    "decode_step_launch",
    "attention_decode_cpu",
    "attention_decode",
    "attention_decode_launch",
    "attention_decode_launch_bf16",
    "attention_decode_launch_fp16",
    "attention_decode_paged_cpu",
    "attention_decode_paged",
    "attention_decode_paged_launch",
    "attention_decode_paged_launch_bf16",
    "attention_decode_paged_launch_fp16",
    "kv_append_paged_cpu",
    "kv_append_paged",
    "kv_append_paged_launch",
    "kv_append_paged_launch_bf16",
    "kv_append_paged_launch_fp16",
    "kv_append_cpu",
    "kv_append",
    "kv_append_launch",
    "kv_append_launch_bf16",
    "kv_append_launch_fp16",
    "attention_prefill_cpu",
    "attention_prefill",
    "attention_prefill_launch",
    "attention_prefill_launch_bf16",
    "attention_prefill_launch_fp16",
};

// Source files in the order of their device-code registration at load time.
constexpr std::array<void (*)(Registry&), 11> kFamilies = {
    register_frame,    register_rmsnorm,  register_rope,     register_activations,
    register_softmax,  register_layernorm, register_topk,    register_sampling,
    register_quantize, register_qgemm,    register_attention,
};

constexpr int kBlock = 256;
// The grid's x-extent limit; larger counts are covered by striding over the grid.
constexpr int64_t kMaxBlocks = 2147483647;

__global__ void axpy_kernel(const float* in, float* out, float a, float b, int64_t n) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        out[i] = fmaf(in[i], a, b);
    }
}

}  // namespace

// Two roundings, as the product and the sum are written; the build keeps the host compiler
// from contracting them into an fma.
void axpy_ref(const float* __restrict x, size_t n, float a, float b, float* __restrict out) {
    for (size_t i = 0; i < n; ++i) {
        const float product = a * x[i];
        out[i] = product + b;
    }
}

void launch_axpy(const float* in, float* out, int64_t n, float a, float b, cudaStream_t stream) {
    if (n <= 0) return;
    const int64_t blocks = std::min<int64_t>((n + kBlock - 1) / kBlock, kMaxBlocks);
    VX_LAUNCH(axpy_kernel, dim3(static_cast<unsigned>(blocks)), dim3(kBlock), 0, stream, in, out,
              a, b, n);
    check_cuda_error("axpy kernel launch");
}

namespace {

bool cuda_available_py() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        // Answered; the failed query must not surface in a later launch check.
        (void)cudaGetLastError();
        return false;
    }
    return count > 0;
}

// Straight from x into the result: no copy on either side.
py::array_t<float> axpy_cpu_py(const F32Array& x, float a, float b) {
    py::array_t<float> out(shape_of(x));
    axpy_ref(x.data(), static_cast<size_t>(x.size()), a, b, out.mutable_data());
    return out;
}

py::array_t<float> axpy_py(const F32Array& x, float a, float b) {
    return run_staged_elementwise(x, [a, b](const float* in, float* out, int64_t n) {
        launch_axpy(in, out, n, a, b, nullptr);
    });
}

void axpy_launch_py(const DeviceAddress& in, const DeviceAddress& out, int64_t n, float a, float b,
                    uint64_t stream) {
    const uint64_t in_ptr = to_device_ptr(in);
    const uint64_t out_ptr = to_device_ptr(out);
    launch_axpy(device_ptr<const float>(in_ptr), device_ptr<float>(out_ptr), n, a, b,
                as_stream(stream));
}

void set_module_doc(py::module_& m) { m.attr("__doc__") = kModuleDoc; }

void init_module(py::module_& m) {
    set_module_doc(m);
    Registry reg;
    for (auto family : kFamilies) family(reg);
    reg.install(m, kFunctionTable);
}

}  // namespace

void register_frame(Registry& reg) {
    reg.def("cuda_available", &cuda_available_py,
            "True if a CUDA device context can be created.");
    reg.def("axpy_cpu", &axpy_cpu_py, py::arg("x"), py::arg("a"), py::arg("b"));
    reg.def("axpy", &axpy_py, py::arg("x"), py::arg("a"), py::arg("b"));
    reg.def("axpy_launch", &axpy_launch_py, py::arg("in"), py::arg("out"), py::arg("n"),
            py::arg("a"), py::arg("b"), py::arg("stream") = 0);
}

}  // namespace vardomix

PYBIND11_MODULE(_vardomix, m, pybind11::multiple_interpreters::not_supported()) {
    vardomix::init_module(m);
}
