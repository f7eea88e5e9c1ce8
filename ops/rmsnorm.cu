// RMSNorm with an optional residual, and the block-size autotuner that the row-wise kernels
// (RMSNorm, LayerNorm, softmax) share.
//
// One block per row, each thread striding over the columns. The row is read twice (once for
// the sum of squares, once to scale) instead of being held in registers or shared memory, so
// one kernel serves every width with every block size and needs BLOCK / 32 floats of shared
// memory.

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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vardomix {

namespace {

using bf16 = __nv_bfloat16;

// x + residual is formed here only; it is written nowhere. Without a residual x + 0 keeps the
// reference's rounding (it turns -0 into +0).
template <class T>
__device__ __forceinline__ float rms_input(const T* x, const T* residual, int i) {
    const float r = residual != nullptr ? load_as_float(__ldg(residual + i)) : 0.0f;
    return load_as_float(__ldg(x + i)) + r;
}

// Each element of out is written by the one thread that reads that index of x and residual,
// after its last read of them, so out may alias either input.
template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    rmsnorm_kernel(const T* x, const T* residual, const float* weight, T* out, int cols,
                   float eps) {
    VX_SHARED(float, shared, [BLOCK / 32]);
    const int64_t row = static_cast<int64_t>(blockIdx.x) * cols;
    const T* xr = x + row;
    const T* rr = residual != nullptr ? residual + row : nullptr;
    T* outr = out + row;

    float acc = 0.0f;
    for (int i = threadIdx.x; i < cols; i += BLOCK) {
        const float v = rms_input(xr, rr, i);
        acc = fmaf(v, v, acc);
    }
    block_sum<BLOCK>(acc, shared);
    const float inv = rsqrtf(__fdiv_rn(shared[0], static_cast<float>(cols)) + eps);

    for (int i = threadIdx.x; i < cols; i += BLOCK) {
        const float v = rms_input(xr, rr, i);
        outr[i] = store_as<T>(__ldg(weight + i) * (inv * v));
    }
}

// Labels of the tuner's cache partitions, compared by address.
constexpr char kRmsnormF32[] = "rmsnorm:f32";
constexpr char kRmsnormBf16[] = "rmsnorm:bf16";

template <class T>
constexpr const char* rmsnorm_label() {
    return sizeof(T) == 2 ? kRmsnormBf16 : kRmsnormF32;
}

}  // namespace

template <class T>
void launch_rmsnorm_block(const T* x, const T* residual, const float* weight, T* out, int rows,
                          int cols, float eps, int block, cudaStream_t stream) {
    with_block_instance(block, [&](auto instance) {
        constexpr int B = decltype(instance)::value;
        VX_LAUNCH((rmsnorm_kernel<T, B>), dim3(static_cast<unsigned>(rows)), dim3(B), 0, stream, x,
                  residual, weight, out, cols, eps);
    });
    check_cuda_error("rmsnorm kernel launch");
}

template <class T>
void launch_rmsnorm(const T* x, const float* weight, const T* residual, T* out, int rows, int cols,
                    float eps, cudaStream_t stream) {
    if (rows < 1 || cols < 1) return;
    const int64_t count = static_cast<int64_t>(rows) * cols;
    const size_t bytes = static_cast<size_t>(count) * sizeof(T);
    const size_t weight_bytes = static_cast<size_t>(cols) * sizeof(float);
    const bool aliased =
        overlaps_any({out, bytes}, {{x, bytes}, {residual, bytes}, {weight, weight_bytes}});
    TrialOutput<T> trial_out(out, count, aliased);
    const TrialLaunch trial = [&](int block) {
        launch_rmsnorm_block(x, residual, weight, trial_out.get(), rows, cols, eps, block, stream);
    };
    const int block = choose_block_size(rmsnorm_label<T>(), rows, cols, trial, stream, 1, 1024);
    launch_rmsnorm_block(x, residual, weight, out, rows, cols, eps, block, stream);
}

template void launch_rmsnorm<float>(const float*, const float*, const float*, float*, int, int,
                                    float, cudaStream_t);
template void launch_rmsnorm<bf16>(const bf16*, const float*, const bf16*, bf16*, int, int, float,
                                   cudaStream_t);

// ---------------------------------------------------------------------------------------------
// Block-size autotuner.

namespace {

constexpr int kWarmUpLaunches = 3;
constexpr int kTimedLaunches = 8;

using BlockSizeKey = std::pair<const char*, int64_t>;

// By label address, then by shape key as a signed integer.
struct BlockSizeKeyLess {
    bool operator()(const BlockSizeKey& a, const BlockSizeKey& b) const {
        if (a.first != b.first) return std::less<const char*>{}(a.first, b.first);
        return a.second < b.second;
    }
};

using BlockSizeCache = std::map<BlockSizeKey, int, BlockSizeKeyLess>;

BlockSizeCache& block_size_cache() {
    static BlockSizeCache cache;
    return cache;
}

// Held through every trial launch and event wait: a second caller waits for the whole tuning
// instead of timing its own launches against the first one's.
std::mutex tuner_mutex;

// The start and stop events, destroyed on every way out of the tuner.
class TimingEvents {
public:
    TimingEvents() = default;
    TimingEvents(const TimingEvents&) = delete;
    TimingEvents& operator=(const TimingEvents&) = delete;
    ~TimingEvents() { destroy(); }

    // Start first, then stop; on a failure neither is kept and the error is cleared.
    bool create() {
        if (cudaEventCreate(&start_) != cudaSuccess) {
            start_ = nullptr;
            (void)cudaGetLastError();
            return false;
        }
        if (cudaEventCreate(&stop_) != cudaSuccess) {
            stop_ = nullptr;
            destroy();
            (void)cudaGetLastError();
            return false;
        }
        return true;
    }

    void destroy() {
        if (start_ != nullptr) (void)cudaEventDestroy(start_);
        if (stop_ != nullptr) (void)cudaEventDestroy(stop_);
        start_ = stop_ = nullptr;
    }

    cudaEvent_t start() const { return start_; }
    cudaEvent_t stop() const { return stop_; }

private:
    cudaEvent_t start_ = nullptr;
    cudaEvent_t stop_ = nullptr;
};

// A failed warm-up launch (too many resources for this block size, say) rules the candidate
// out; only the launch check's runtime_error is absorbed.
bool warm_up(const TrialLaunch& trial, int block) {
    try {
        for (int i = 0; i < kWarmUpLaunches; ++i) trial(block);
    } catch (const std::runtime_error&) {
        (void)cudaGetLastError();
        return false;
    }
    return true;
}

// A record's result is not looked at, but its error must not reach the next launch check;
// the elapsed-time query then fails and skips the candidate.
void record(cudaEvent_t event, cudaStream_t stream) {
    if (cudaEventRecord(event, stream) != cudaSuccess) (void)cudaGetLastError();
}

// Total time of the timed launches, or nothing when it cannot be read. A launch that throws
// here leaves the tuner.
std::optional<float> time_candidate(const TrialLaunch& trial, int block, const TimingEvents& ev,
                                    cudaStream_t stream) {
    record(ev.start(), stream);
    for (int i = 0; i < kTimedLaunches; ++i) trial(block);
    record(ev.stop(), stream);
    float ms = 0.0f;
    if (cudaEventSynchronize(ev.stop()) != cudaSuccess ||
        cudaEventElapsedTime(&ms, ev.start(), ev.stop()) != cudaSuccess) {
        (void)cudaGetLastError();
        return std::nullopt;
    }
    return ms;
}

}  // namespace

int tune_block_size(const char* label, int64_t key, const TrialLaunch& trial, cudaStream_t stream,
                    int lo, int hi) {
    std::lock_guard<std::mutex> lock(tuner_mutex);
    BlockSizeCache& cache = block_size_cache();
    const BlockSizeKey entry{label, key};
    if (auto it = cache.find(entry); it != cache.end()) return it->second;

    TimingEvents events;
    if (!events.create()) {
        const int fixed = std::min(hi, std::max(lo, kFallbackBlock));
        cache.emplace(entry, fixed);
        return fixed;
    }

    int best = kFallbackBlock;
    float best_ms = 1e30f;
    for (int block : kBlockCandidates) {
        if (block < lo || block > hi) continue;
        if (!warm_up(trial, block)) continue;
        const std::optional<float> ms = time_candidate(trial, block, events, stream);
        // Strictly less: a tie keeps the smaller block, and a NaN never wins.
        if (ms && *ms < best_ms) {
            best_ms = *ms;
            best = block;
        }
    }
    events.destroy();
    (void)cudaGetLastError();
    cache.emplace(entry, best);
    return best;
}

// ---------------------------------------------------------------------------------------------
// CPU reference: single precision, index order, every operation rounded on its own.

namespace {

// In the order the reference states them.
void check_rmsnorm_ref_sizes(int64_t x_size, int64_t residual_size, int64_t weight_size, int rows,
                             int cols) {
    if (rows < 0 || cols <= 0) {
        throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
    }
    if (x_size != static_cast<int64_t>(rows) * cols || residual_size != x_size) {
        throw std::invalid_argument("x.size() must equal rows * cols");
    }
    if (weight_size != cols) throw std::invalid_argument("weight.size() must equal cols");
}

// v = residual + x with the residual the first operand, as the scalar loop has always been
// compiled (it decides which of two NaNs v is); without a residual x + 0, which turns -0 into
// +0 as the kernel's x + 0 does.
template <bool kResidual>
float rms_input(const float* x, const float* r, int i) {
    return kResidual ? add_first(r[i], x[i]) : x[i] + 0.0f;
}

template <bool kResidual>
__m128 rms_inputs(const float* x, const float* r, int i) {
    return kResidual ? add_first(_mm_loadu_ps(r + i), _mm_loadu_ps(x + i))
                     : _mm_add_ps(_mm_loadu_ps(x + i), _mm_setzero_ps());
}

template <bool kResidual>
void rmsnorm_rows(const float* x, const float* weight, const float* residual, float* out,
                  int rows, int cols, float eps) {
    const float n = static_cast<float>(cols);
    // One row's v, formed again after the sums and then scaled by the loop the reference has
    // always had: the compiler orders the operands of its products as before, and so keeps
    // which of two NaNs reaches the result.
    std::vector<float> v(static_cast<size_t>(cols));
    for (int64_t first = 0; first < rows; first += kSumRows) {
        const int count = static_cast<int>(std::min<int64_t>(kSumRows, rows - first));
        const float* xr[kSumRows];
        const float* rr[kSumRows];
        block_rows(x, first, count, cols, xr);
        block_rows(kResidual ? residual : x, first, count, cols, rr);
        float sums[kSumRows] = {};
        row_sums(
            count, cols, [&](int k, int i) { return rms_inputs<kResidual>(xr[k], rr[k], i); },
            [&](int k, int i) { return rms_input<kResidual>(xr[k], rr[k], i); },
            [](__m128 t) { return square(t); }, sums);

        for (int k = 0; k < count; ++k) {
            const float ms = sums[k] / n + eps;
            const float inv = 1.0f / std::sqrt(ms);
            int i = 0;
            for (; i + 4 <= cols; i += 4) {
                _mm_storeu_ps(&v[i], rms_inputs<kResidual>(xr[k], rr[k], i));
            }
            for (; i < cols; ++i) v[i] = rms_input<kResidual>(xr[k], rr[k], i);
            float* outk = out + (first + k) * cols;
            for (i = 0; i < cols; ++i) outk[i] = (v[i] * inv) * weight[i];
        }
    }
}

// The reference on raw rows: x, residual (null for none) and out hold rows * cols floats.
void rmsnorm_cpu_rows(const float* x, const float* weight, const float* residual, float* out,
                      int rows, int cols, float eps) {
    if (residual != nullptr) {
        rmsnorm_rows<true>(x, weight, residual, out, rows, cols, eps);
    } else {
        rmsnorm_rows<false>(x, weight, nullptr, out, rows, cols, eps);
    }
}

}  // namespace

std::vector<float> rmsnorm_ref(const std::vector<float>& x, const std::vector<float>& weight,
                               int rows, int cols, float eps, const std::vector<float>* residual) {
    const int64_t x_size = static_cast<int64_t>(x.size());
    const int64_t residual_size =
        residual != nullptr ? static_cast<int64_t>(residual->size()) : x_size;
    check_rmsnorm_ref_sizes(x_size, residual_size, static_cast<int64_t>(weight.size()), rows, cols);
    std::vector<float> out(x.size(), 0.0f);
    rmsnorm_cpu_rows(x.data(), weight.data(), residual != nullptr ? residual->data() : nullptr,
                     out.data(), rows, cols, eps);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Python bodies.

namespace {

RowShape check_rmsnorm_args(const F32Array& x, const F32Array& weight) {
    const RowShape shape = row_shape(x);
    if (!is_vector_of(weight, shape.cols)) {
        throw std::invalid_argument("weight must be 1-D with length cols");
    }
    return shape;
}

// None stays absent; anything else is cast to float32 (its conversion errors pass unchanged)
// and must have x's shape.
std::optional<F32Array> residual_array(const py::object& residual, const F32Array& x) {
    if (residual.is_none()) return std::nullopt;
    F32Array r(residual);
    if (!same_shape(x, r)) throw std::invalid_argument("residual must have the same shape as x");
    return r;
}

// rmsnorm_ref's work on the arrays' own memory, with its checks: no copy of x, the residual
// or the result.
py::array_t<float> rmsnorm_cpu_py(const F32Array& x, const F32Array& weight,
                                  const py::object& residual, float eps) {
    const RowShape shape = check_rmsnorm_args(x, weight);
    const std::optional<F32Array> r = residual_array(residual, x);
    const int rows = static_cast<int>(shape.rows);
    const int cols = static_cast<int>(shape.cols);
    check_rmsnorm_ref_sizes(element_count(x), r ? element_count(*r) : element_count(x),
                            element_count(weight), rows, cols);
    py::array_t<float> out(shape_of(x));
    rmsnorm_cpu_rows(x.data(), weight.data(), r ? r->data() : nullptr, out.mutable_data(), rows,
                     cols, eps);
    return out;
}

py::array_t<float> rmsnorm_py(const F32Array& x, const F32Array& weight,
                              const py::object& residual, float eps) {
    const RowShape shape = check_rmsnorm_args(x, weight);
    py::array_t<float> out(shape_of(x));
    if (shape.count() == 0) return out;
    const std::optional<F32Array> r = residual_array(residual, x);
    const size_t bytes = static_cast<size_t>(shape.count()) * sizeof(float);
    const size_t weight_bytes = static_cast<size_t>(shape.cols) * sizeof(float);
    DeviceBuffer d_x(bytes);
    DeviceBuffer d_weight(weight_bytes);
    DeviceBuffer d_residual(r ? bytes : 0);
    DeviceBuffer d_out(bytes);
    copy_to_device(d_x, x.data(), bytes);
    copy_to_device(d_weight, weight.data(), weight_bytes);
    if (r) copy_to_device(d_residual, r->data(), bytes);
    launch_rmsnorm<float>(d_x.as<const float>(), d_weight.as<const float>(),
                          d_residual.as<const float>(), d_out.as<float>(),
                          static_cast<int>(shape.rows), static_cast<int>(shape.cols), eps,
                          nullptr);
    float* dst = out.mutable_data();
    copy_to_host(dst, d_out, bytes);
    check_sync("rmsnorm kernel");
    return out;
}

// All four addresses are read before any CUDA call; a residual of None or 0 is no residual.
template <class T>
void rmsnorm_launch_py(const DeviceAddress& x, const DeviceAddress& weight,
                       const py::object& residual, const DeviceAddress& out, int rows, int cols,
                       float eps, uint64_t stream) {
    const uint64_t x_ptr = to_device_ptr(x);
    const uint64_t weight_ptr = to_device_ptr(weight);
    const uint64_t residual_ptr = optional_device_ptr(residual);
    const uint64_t out_ptr = to_device_ptr(out);
    launch_rmsnorm<T>(device_ptr<const T>(x_ptr), device_ptr<const float>(weight_ptr),
                      device_ptr<const T>(residual_ptr), device_ptr<T>(out_ptr), rows, cols, eps,
                      as_stream(stream));
}

}  // namespace

void register_rmsnorm(Registry& reg) {
    reg.def("rmsnorm_launch_bf16", &rmsnorm_launch_py<bf16>, py::arg("x"), py::arg("weight"),
            py::arg("residual"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"),
            py::arg("stream") = 0);
    reg.def("rmsnorm_cpu", &rmsnorm_cpu_py, py::arg("x"), py::arg("weight"),
            py::arg("residual") = py::none(), py::arg("eps") = 1e-6f);
    reg.def("rmsnorm", &rmsnorm_py, py::arg("x"), py::arg("weight"),
            py::arg("residual") = py::none(), py::arg("eps") = 1e-6f);
    reg.def("rmsnorm_launch", &rmsnorm_launch_py<float>, py::arg("x"), py::arg("weight"),
            py::arg("residual"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"),
            py::arg("stream") = 0);
}

}  // namespace vardomix
