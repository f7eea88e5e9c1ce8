// The one place that knows which build it is in: nvcc for the product, g++ against the CPU
// device simulator for tests. Kernels launch through VX_LAUNCH, reach dynamic shared memory
// through VX_DYNAMIC_SMEM, declare static shared memory with VX_SHARED and use PTX-only
// instructions only through the functions below.
#pragma once

#include <cuda_runtime.h>

#if defined(__CUDACC__)

// A templated kernel is passed in parentheses: VX_LAUNCH((k<float, 256>), grid, block, ...).
#define VX_LAUNCH(kernel, grid, block, smem, stream, ...) \
    kernel<<<(grid), (block), (smem), (stream)>>>(__VA_ARGS__)

namespace vardomix {
__device__ __forceinline__ unsigned char* dynamic_smem_base() {
    extern __shared__ __align__(16) unsigned char vx_dynamic_smem[];
    return vx_dynamic_smem;
}
}  // namespace vardomix
#define VX_DYNAMIC_SMEM(T) (reinterpret_cast<T*>(::vardomix::dynamic_smem_base()))

// Static shared memory of a block: VX_SHARED(float, partial, [32]); declares `partial`.
#define VX_SHARED(T, name, ...) __shared__ __align__(16) T name __VA_ARGS__

namespace vardomix {
// 2^x by the approximate hardware instruction; subnormal results are kept, not flushed.
__device__ __forceinline__ float ex2_approx(float x) {
    float y;
    asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}
}  // namespace vardomix

#else  // simulator build

#include <vxsim_device.h>

#define VX_LAUNCH(kernel, grid, block, smem, stream, ...) \
    ::vxsim::launch_kernel(#kernel, kernel, (grid), (block), (smem), (stream), ##__VA_ARGS__)

#define VX_DYNAMIC_SMEM(T) (reinterpret_cast<T*>(::vxsim::dynamic_smem()))

// Static shared memory goes through the simulator so that it is per block, counted against
// the launch's limit, bounds-checked and filled with garbage when the block starts.
#define VX_SHARED(T, name, ...) VXSIM_SHARED(T, name, __VA_ARGS__)

namespace vardomix {
// The simulator maps approximate instructions to accurate ones; tests allow the tolerance.
inline float ex2_approx(float x) { return exp2f(x); }
}  // namespace vardomix

#endif
