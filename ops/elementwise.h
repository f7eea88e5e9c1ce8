// Pieces that the row and element families of ops/ share: the shape test of their Python
// bodies, bfloat16 widening and rounding, and the one-dimensional launch geometry.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include "module/device.h"
#include "python_abi.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>

namespace vardomix {

// Same number of dimensions and the same extent in each; strides and dtypes are not compared.
inline bool same_shape(const pybind11::array& a, const pybind11::array& b) {
    if (a.ndim() != b.ndim()) return false;
    for (pybind11::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.shape(d) != b.shape(d)) return false;
    }
    return true;
}

constexpr int kOpsBlock = 256;
constexpr int64_t kOpsMaxGrid = 2147483647;

// Blocks of kOpsBlock threads covering `count` work items. A grid beyond the runtime's x-extent
// limit would be refused or, narrowed to 32 bits, silently drop work; no buffer a GPU can hold
// needs one, so it is an argument error.
inline unsigned ops_grid(int64_t count, const char* what) {
    const int64_t blocks = count / kOpsBlock + (count % kOpsBlock != 0);  // no overflow near 2^63
    if (blocks > kOpsMaxGrid) throw std::invalid_argument(what);
    return static_cast<unsigned>(blocks);
}

// A bfloat16 is the upper half of a float32, so widening is exact.
__device__ __forceinline__ float bf16_bits_to_float(unsigned bits16) {
    return __uint_as_float(bits16 << 16);
}

// Rounded once, to nearest with ties to even.
__device__ __forceinline__ unsigned float_to_bf16_bits(float v) {
    return __bfloat16_as_ushort(__float2bfloat16_rn(v));
}

__device__ __forceinline__ float load_as_float(float v) { return v; }
__device__ __forceinline__ float load_as_float(__nv_bfloat16 v) {
    return __bfloat162float(v);
}

template <class T>
__device__ __forceinline__ T store_as(float v);
template <>
__device__ __forceinline__ float store_as<float>(float v) {
    return v;
}
template <>
__device__ __forceinline__ __nv_bfloat16 store_as<__nv_bfloat16>(float v) {
    return __float2bfloat16_rn(v);
}

}  // namespace vardomix
