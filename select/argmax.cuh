// The argmax kernels: one reduction over the raw keys, single-row and per row.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

__device__ __forceinline__ unsigned long long raw_key(const float* x, long long i) {
    return make_key(x[i], i);
}

__device__ __forceinline__ unsigned long long block_max_key(unsigned long long v,
                                                            unsigned long long* warp_best) {
    for (int off = 16; off > 0; off >>= 1) {
        const unsigned long long o = __shfl_down_sync(0xffffffffu, v, off);
        v = o > v ? o : v;
    }
    if ((threadIdx.x & 31u) == 0) warp_best[threadIdx.x / 32] = v;
    __syncthreads();
    unsigned long long best = 0;
    if (threadIdx.x == 0) {
        for (int wi = 0; wi < kThreads / 32; ++wi) best = warp_best[wi] > best ? warp_best[wi] : best;
    }
    return best;
}

__global__ void argmax_kernel(const float* x, unsigned long long* best, unsigned int* ticket, int n,
                              int* out) {
    VX_SHARED(unsigned long long, warp_best, [kThreads / 32]);
    unsigned long long v = 0;
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    for (long long i = static_cast<long long>(blockIdx.x) * kThreads + threadIdx.x; i < n;
         i += stride) {
        const unsigned long long key = raw_key(x, i);
        v = key > v ? key : v;
    }
    const unsigned long long bmax = block_max_key(v, warp_best);
    if (threadIdx.x != 0) return;
    atomicMax(best, bmax);
    __threadfence();
    if (atomicAdd(ticket, 1u) == gridDim.x - 1) {
        __threadfence();
        const unsigned long long b = *reinterpret_cast<volatile unsigned long long*>(best);
        // Reset before the store: the slots are the next call's, and a store that faults must
        // not leave the ticket at the grid size, where every later call would count past its
        // last block.
        *best = 0;
        *ticket = 0;
        out[0] = static_cast<int>(~static_cast<uint32_t>(b));
    }
}

__global__ void argmax_b_kernel(const float* x, unsigned long long* best, unsigned int* ticket, int n,
                                int blocks_per_row, long long* out) {
    VX_SHARED(unsigned long long, warp_best, [kThreads / 32]);
    const long long row = blockIdx.x / blocks_per_row;
    const int part = static_cast<int>(blockIdx.x % blocks_per_row);
    const float* xr = x + row * n;
    unsigned long long v = 0;
    const long long stride = static_cast<long long>(kThreads) * blocks_per_row;
    for (long long i = static_cast<long long>(part) * kThreads + threadIdx.x; i < n; i += stride) {
        const unsigned long long key = raw_key(xr, i);
        v = key > v ? key : v;
    }
    const unsigned long long bmax = block_max_key(v, warp_best);
    if (threadIdx.x != 0) return;
    atomicMax(&best[row], bmax);
    __threadfence();
    if (atomicAdd(&ticket[row], 1u) == static_cast<unsigned>(blocks_per_row) - 1) {
        __threadfence();
        const unsigned long long b = reinterpret_cast<volatile unsigned long long*>(best)[row];
        best[row] = 0;
        ticket[row] = 0;
        out[row] = static_cast<long long>(~static_cast<uint32_t>(b));
    }
}

}  // namespace vardomix
