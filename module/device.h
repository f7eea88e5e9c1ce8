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
// 128-byte aligned so that tensor-core tiles (256-bit) can start anywhere a kernel's layout puts
// them on a 32-byte boundary.
__device__ __forceinline__ unsigned char* dynamic_smem_base() {
    extern __shared__ __align__(128) unsigned char vx_dynamic_smem[];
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

// Asynchronous global-to-shared copy of BYTES (4, 8 or 16), both addresses aligned to it. The
// 16-byte form bypasses L1 (it is a streaming tile load); the narrow ones cache in L1 and L2.
template <int BYTES>
__device__ __forceinline__ void cp_async(void* smem, const void* gmem) {
    static_assert(BYTES == 4 || BYTES == 8 || BYTES == 16, "cp.async copies 4, 8 or 16 bytes");
    const unsigned dst = static_cast<unsigned>(__cvta_generic_to_shared(smem));
    if constexpr (BYTES == 16) {
        asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(dst), "l"(gmem) : "memory");
    } else {
        asm volatile("cp.async.ca.shared.global [%0], [%1], %2;\n" ::"r"(dst), "l"(gmem), "n"(BYTES)
                     : "memory");
    }
}
__device__ __forceinline__ void cp_async_commit() { asm volatile("cp.async.commit_group;\n" ::: "memory"); }
// Waits until at most PENDING committed groups of this thread are still in flight.
template <int PENDING>
__device__ __forceinline__ void cp_async_wait() {
    asm volatile("cp.async.wait_group %0;\n" ::"n"(PENDING) : "memory");
}
}  // namespace vardomix

#else  // simulator build

#include <cuda_pipeline.h>
#include <vxsim_device.h>

#define VX_LAUNCH(kernel, grid, block, smem, stream, ...) \
    ::vxsim::launch_kernel(#kernel, kernel, (grid), (block), (smem), (stream), ##__VA_ARGS__)

#define VX_DYNAMIC_SMEM(T) (reinterpret_cast<T*>(::vxsim::dynamic_smem()))

// Static shared memory goes through the simulator so that it is per block, counted against
// the launch's limit, bounds-checked and filled with garbage when the block starts.
#define VX_SHARED(T, name, ...) VXSIM_SHARED(T, name, __VA_ARGS__)

namespace vardomix {
// Accurate on the simulator, except in its approximate mode, which moves the result within the
// instruction's documented error.
inline float ex2_approx(float x) { return ::vxsim::approx::ex2(x); }

// The simulator's copies land when a wait retires their group, as on the device.
template <int BYTES>
inline void cp_async(void* smem, const void* gmem) {
    static_assert(BYTES == 4 || BYTES == 8 || BYTES == 16, "cp.async copies 4, 8 or 16 bytes");
    __pipeline_memcpy_async(smem, gmem, BYTES);
}
inline void cp_async_commit() { __pipeline_commit(); }
template <int PENDING>
inline void cp_async_wait() {
    __pipeline_wait_prior(PENDING);
}
}  // namespace vardomix

#endif
