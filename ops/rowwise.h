// Device pieces of the row-wise kernels (one block per row): block reductions over per-warp
// slots of static shared memory, the approximate exponential, and the choice of the compiled
// instance for a block size. Also the argument handling that their Python bodies share.
#pragma once

#include <cuda_runtime.h>

#include "module/bindings.h"
#include "module/device.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vardomix {

constexpr unsigned kFullMask = 0xffffffffu;
constexpr float kLog2e = 1.44269502f;  // log2(e) rounded to float

// e^a as 2^(a * log2 e) by the approximate hardware instruction.
__device__ __forceinline__ float exp_approx(float a) { return ex2_approx(a * kLog2e); }

__device__ __forceinline__ float warp_sum(float v) {
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(kFullMask, v, offset);
    return v;
}

// fmaxf ignores a NaN operand, so a NaN never becomes a maximum.
__device__ __forceinline__ float warp_max(float v) {
    for (int offset = 16; offset > 0; offset /= 2) {
        v = fmaxf(v, __shfl_down_sync(kFullMask, v, offset));
    }
    return v;
}

// Block reduction of every thread's `v` into slot[0] by `warp_reduce`, whose identity is `none`;
// `slot` holds BLOCK / 32 floats. Every thread of the block must call it. The second barrier
// publishes slot[0]; a caller that reuses `slot` for another reduction needs one more barrier
// after everyone has read it.
template <int BLOCK, class WarpReduce>
__device__ __forceinline__ void block_reduce(float v, float* slot, float none,
                                             WarpReduce warp_reduce) {
    static_assert(BLOCK % 32 == 0 && BLOCK <= 1024);
    const int lane = threadIdx.x % 32;
    const int warp = threadIdx.x / 32;
    v = warp_reduce(v);
    if (lane == 0) slot[warp] = v;
    __syncthreads();
    if (warp == 0) {
        // The whole of warp 0 takes part, so its shuffles are convergent.
        float w = lane < BLOCK / 32 ? slot[lane] : none;
        w = warp_reduce(w);
        if (lane == 0) slot[0] = w;
    }
    __syncthreads();
}

template <int BLOCK>
__device__ __forceinline__ void block_sum(float v, float* slot) {
    block_reduce<BLOCK>(v, slot, 0.0f, [](float x) { return warp_sum(x); });
}

template <int BLOCK>
__device__ __forceinline__ void block_max(float v, float* slot) {
    block_reduce<BLOCK>(v, slot, -INFINITY, [](float x) { return warp_max(x); });
}

// The compiled instance for a block size: 128, 512 and 1024 have their own, anything else
// runs the 256 instance. `launch` is called with the block size as a compile-time constant.
template <class Launch>
void with_block_instance(int block, Launch&& launch) {
    switch (block) {
        case 128: launch(std::integral_constant<int, 128>{}); break;
        case 512: launch(std::integral_constant<int, 512>{}); break;
        case 1024: launch(std::integral_constant<int, 1024>{}); break;
        default: launch(std::integral_constant<int, 256>{}); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Python side.

// (rows, cols) of a 1-D (one row) or 2-D x.
struct RowShape {
    int64_t rows;
    int64_t cols;
    int64_t count() const { return rows * cols; }
};

inline RowShape row_shape(const py::array& x) {
    if (x.ndim() == 1) return {1, x.shape(0)};
    if (x.ndim() == 2) return {x.shape(0), x.shape(1)};
    throw std::invalid_argument("expected a 1-D or 2-D array");
}

inline bool is_vector_of(const py::array& a, int64_t length) {
    return a.ndim() == 1 && a.shape(0) == length;
}

inline std::vector<float> host_floats(const F32Array& a) {
    return std::vector<float>(a.data(), a.data() + a.size());
}

inline std::vector<int64_t> extents_of(const py::array& a) {
    return std::vector<int64_t>(a.shape(), a.shape() + a.ndim());
}

}  // namespace vardomix
