// Softmax over the last axis of a rows x cols matrix.
//
// Two kernels, one block per row. Up to 8192 columns the register kernel reads the row once
// and keeps it in registers (at most 32 values per thread, so a block needs cols / 32 threads
// and 256 covers every such row). Longer rows go to the online kernel, which streams the row
// twice: a running maximum with a rescaled running sum, then the output.

#include "module/bindings.h"
#include "module/common.h"
#include "module/cpu_math.h"
#include "module/device.h"
#include "ops/elementwise.h"
#include "ops/rowwise.h"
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

constexpr int kCachedPerThread = 32;
constexpr int kRegisterCols = 8192;  // widest row of the register kernel

// 32 cached values per thread do not fit a 1024-thread block's register file; that instance
// exists for the common block table but is compiled for, and refused above, 512 threads.
template <int BLOCK>
constexpr int kRegisterBound = BLOCK < 512 ? BLOCK : 512;

template <class T, int BLOCK>
__global__ void __launch_bounds__(kRegisterBound<BLOCK>)
    softmax_reg_kernel(const T* x, T* out, int cols) {
    VX_SHARED(float, sh_m, [BLOCK / 32]);
    VX_SHARED(float, sh_s, [BLOCK / 32]);
    const int64_t row = static_cast<int64_t>(blockIdx.x) * cols;
    const T* xr = x + row;
    T* outr = out + row;
    const int t = threadIdx.x;

    // Fully unrolled with constant indices, so v stays in registers.
    float v[kCachedPerThread];
    float m = -INFINITY;
#pragma unroll
    for (int k = 0; k < kCachedPerThread; ++k) {
        const int i = t + k * BLOCK;
        if (i < cols) {
            v[k] = load_as_float(__ldg(xr + i));
            m = fmaxf(m, v[k]);
        }
    }
    block_max<BLOCK>(m, sh_m);
    const float row_max = sh_m[0];

    // A NaN (or a +inf, through inf - inf) makes the sum NaN and so the whole row NaN.
    float s = 0.0f;
#pragma unroll
    for (int k = 0; k < kCachedPerThread; ++k) {
        if (t + k * BLOCK < cols) {
            v[k] = exp_approx(v[k] - row_max);
            s += v[k];
        }
    }
    // sh_s is not sh_m: warps may store their sums while others still read the maximum.
    block_sum<BLOCK>(s, sh_s);
    const float inv = __frcp_rn(sh_s[0]);

#pragma unroll
    for (int k = 0; k < kCachedPerThread; ++k) {
        const int i = t + k * BLOCK;
        if (i < cols) outr[i] = store_as<T>(inv * v[k]);
    }
}

// Running state of the online kernel: the maximum seen and the sum of exp(v - m) so far.
struct OnlineState {
    float m;
    float s;
};

// While m is -inf the sum can only be 0 or NaN (the values seen were -inf or NaN), so adding 1
// keeps a NaN that arrived before the first finite value.
__device__ __forceinline__ void online_add(OnlineState& st, float v) {
    if (v > st.m) {
        st.s = st.m == -INFINITY ? st.s + 1.0f : fmaf(st.s, exp_approx(st.m - v), 1.0f);
        st.m = v;
    } else if (!(v == -INFINITY && st.m == -INFINITY)) {
        st.s = st.s + exp_approx(v - st.m);
    }
}

__device__ __forceinline__ float online_scale(float m, float to) {
    return m == -INFINITY && to == -INFINITY ? 1.0f : exp_approx(m - to);
}

__device__ __forceinline__ OnlineState online_merge(OnlineState a, OnlineState b) {
    const float to = fmaxf(a.m, b.m);
    return {to, fmaf(a.s, online_scale(a.m, to), b.s * online_scale(b.m, to))};
}

__device__ __forceinline__ OnlineState warp_merge(OnlineState st) {
    for (int offset = 16; offset > 0; offset /= 2) {
        const OnlineState other{__shfl_down_sync(kFullMask, st.m, offset),
                                __shfl_down_sync(kFullMask, st.s, offset)};
        st = online_merge(st, other);
    }
    return st;
}

template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK) softmax_online_kernel(const T* x, T* out, int cols) {
    VX_SHARED(float, sh_m, [BLOCK / 32]);
    VX_SHARED(float, sh_s, [BLOCK / 32]);
    const int64_t row = static_cast<int64_t>(blockIdx.x) * cols;
    const T* xr = x + row;
    T* outr = out + row;
    const int lane = threadIdx.x % 32;
    const int warp = threadIdx.x / 32;

    OnlineState st{-INFINITY, 0.0f};
    for (int i = threadIdx.x; i < cols; i += BLOCK) online_add(st, load_as_float(__ldg(xr + i)));

    st = warp_merge(st);
    if (lane == 0) {
        sh_m[warp] = st.m;
        sh_s[warp] = st.s;
    }
    __syncthreads();
    if (warp == 0) {
        OnlineState w{-INFINITY, 0.0f};
        if (lane < BLOCK / 32) w = {sh_m[lane], sh_s[lane]};
        w = warp_merge(w);
        if (lane == 0) {
            sh_m[0] = w.m;
            sh_s[0] = w.s;
        }
    }
    __syncthreads();
    const float inv = __frcp_rn(sh_s[0]);
    const float row_max = sh_m[0];

    for (int i = threadIdx.x; i < cols; i += BLOCK) {
        outr[i] = store_as<T>(inv * exp_approx(load_as_float(__ldg(xr + i)) - row_max));
    }
}

constexpr char kSoftmaxF32[] = "softmax:f32";
constexpr char kSoftmaxBf16[] = "softmax:bf16";

template <class T>
constexpr const char* softmax_label() {
    return sizeof(T) == 2 ? kSoftmaxBf16 : kSoftmaxF32;
}

}  // namespace

template <class T>
void launch_softmax_block(const T* in, T* out, int rows, int cols, int block,
                          cudaStream_t stream) {
    with_block_instance(block, [&](auto instance) {
        constexpr int B = decltype(instance)::value;
        const dim3 grid(static_cast<unsigned>(rows));
        if (cols > kRegisterCols) {
            VX_LAUNCH((softmax_online_kernel<T, B>), grid, dim3(B), 0, stream, in, out, cols);
        } else {
            VX_LAUNCH((softmax_reg_kernel<T, B>), grid, dim3(B), 0, stream, in, out, cols);
        }
    });
    check_cuda_error("softmax kernel launch");
}

template <class T>
void launch_softmax(const T* in, T* out, int rows, int cols, cudaStream_t stream) {
    if (rows < 1 || cols < 1) return;
    const bool streaming = cols > kRegisterCols;
    // The register kernel needs ceil(cols / 32) threads and at most 512.
    const int lo = streaming ? 1 : (cols + kCachedPerThread - 1) / kCachedPerThread;
    const int hi = streaming ? 1024 : 512;
    const int64_t count = static_cast<int64_t>(rows) * cols;
    const size_t bytes = static_cast<size_t>(count) * sizeof(T);
    TrialOutput<T> trial_out(out, count, overlaps_any({out, bytes}, {{in, bytes}}));
    const TrialLaunch trial = [&](int block) {
        launch_softmax_block(in, trial_out.get(), rows, cols, block, stream);
    };
    const int block = choose_block_size(softmax_label<T>(), rows, cols, trial, stream, lo, hi);
    launch_softmax_block(in, out, rows, cols, block, stream);
}

template void launch_softmax<float>(const float*, float*, int, int, cudaStream_t);
template void launch_softmax<bf16>(const bf16*, bf16*, int, int, cudaStream_t);

// ---------------------------------------------------------------------------------------------
// CPU reference: single precision, index order; a NaN never becomes the maximum, and the
// exponential is computed again for the output.
//
// Computed as exactly that, faster: the exponentials go through the vector form of std::exp
// once and are kept, and the sums of up to kSumRows rows run side by side, each row's still one
// float added after another in index order.

namespace {

constexpr int64_t kSumRows = 8;
constexpr int64_t kGroupFloats = int64_t{1} << 16;  // beyond this a group is one row

float first_nan(const float* e, int64_t cols) {
    for (int64_t i = 0; i < cols; ++i) {
        if (e[i] != e[i]) return e[i];
    }
    return NAN;  // not reached: the caller's sum is NaN
}

// s[k] = e[k cols] + ... + e[k cols + cols - 1], each added in index order from 0.
template <int G>
void sum_rows(const float* e, int64_t cols, float* s) {
    float acc[G] = {};
    for (int64_t i = 0; i < cols; ++i) {
        for (int k = 0; k < G; ++k) acc[k] = acc[k] + e[k * cols + i];
    }
    for (int k = 0; k < G; ++k) s[k] = acc[k];
}

// out may not be x. Each group's exponentials are written to its rows of out, summed there and
// scaled in place.
void softmax_into(const float* x, int64_t rows, int64_t cols, float* out) {
    const int64_t group = cols * kSumRows <= kGroupFloats ? kSumRows : 1;
    for (int64_t r0 = 0; r0 < rows; r0 += group) {
        const int64_t g = std::min<int64_t>(group, rows - r0);
        float* e = out + r0 * cols;
        for (int64_t k = 0; k < g; ++k) {
            const float* xr = x + (r0 + k) * cols;
            const float m = cpu::max_f32(xr, static_cast<size_t>(cols));
            cpu::map_exp(
                static_cast<size_t>(cols), e + k * cols,
                [&](size_t i, auto w) { return cpu::load(w, xr + i) - m; },
                [](size_t, auto, auto v) { return v; });
        }
        float s[kSumRows];
        if (g == kSumRows) {
            sum_rows<kSumRows>(e, cols, s);
        } else {
            for (int64_t k = 0; k < g; ++k) sum_rows<1>(e + k * cols, cols, s + k);
        }
        // A NaN sum is the first NaN exponential of its row (the additions made no NaN of
        // their own: no exponential is -inf), whichever operand of each addition the compiler
        // put first.
        for (int64_t k = 0; k < g; ++k) {
            if (s[k] != s[k]) s[k] = first_nan(e + k * cols, cols);
        }
        // exp * inv, of two NaNs the exponential's.
        for (int64_t k = 0; k < g; ++k) {
            cpu::scale_f32(e + k * cols, static_cast<size_t>(cols), 1.0f / s[k]);
        }
    }
}

void check_softmax_shape(int64_t size, int rows, int cols) {
    if (rows < 0 || cols <= 0) {
        throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
    }
    if (size != static_cast<int64_t>(rows) * cols) {
        throw std::invalid_argument("x.size() must equal rows * cols");
    }
}

}  // namespace

std::vector<float> softmax_ref(const std::vector<float>& x, int rows, int cols) {
    check_softmax_shape(static_cast<int64_t>(x.size()), rows, cols);
    std::vector<float> out(x.size());
    softmax_into(x.data(), rows, cols, out.data());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Python bodies.

namespace {

// The reference's row loop, from x straight into the result: copying x into a host vector and
// the reference's vector into the result would cost more than numpy's whole formula.
py::array_t<float> softmax_cpu_py(const F32Array& x) {
    const RowShape shape = row_shape(x);
    const int rows = static_cast<int>(shape.rows);
    const int cols = static_cast<int>(shape.cols);
    check_softmax_shape(static_cast<int64_t>(x.size()), rows, cols);
    py::array_t<float> out(shape_of(x));
    softmax_into(x.data(), rows, cols, out.mutable_data());
    return out;
}

py::array_t<float> softmax_py(const F32Array& x) {
    const RowShape shape = row_shape(x);
    py::array_t<float> out(shape_of(x));
    if (shape.count() == 0) return out;
    const size_t bytes = static_cast<size_t>(shape.count()) * sizeof(float);
    DeviceBuffer d_in(bytes);
    DeviceBuffer d_out(bytes);
    copy_to_device(d_in, x.data(), bytes);
    launch_softmax<float>(d_in.as<const float>(), d_out.as<float>(), static_cast<int>(shape.rows),
                          static_cast<int>(shape.cols), nullptr);
    float* dst = out.mutable_data();
    copy_to_host(dst, d_out, bytes);
    check_sync("softmax kernel");
    return out;
}

template <class T>
void softmax_launch_py(const DeviceAddress& in, const DeviceAddress& out, int rows, int cols,
                       uint64_t stream) {
    const uint64_t in_ptr = to_device_ptr(in);
    const uint64_t out_ptr = to_device_ptr(out);
    launch_softmax<T>(device_ptr<const T>(in_ptr), device_ptr<T>(out_ptr), rows, cols,
                      as_stream(stream));
}

}  // namespace

void register_softmax(Registry& reg) {
    reg.def("softmax_launch_bf16", &softmax_launch_py<bf16>, py::arg("in"), py::arg("out"),
            py::arg("rows"), py::arg("cols"), py::arg("stream") = 0);
    reg.def("softmax_cpu", &softmax_cpu_py, py::arg("x"));
    reg.def("softmax", &softmax_py, py::arg("x"));
    reg.def("softmax_launch", &softmax_launch_py<float>, py::arg("in"), py::arg("out"),
            py::arg("rows"), py::arg("cols"), py::arg("stream") = 0);
}

}  // namespace vardomix
