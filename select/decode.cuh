// The decode step's penalty bitmaps: one bit per token to penalise, read on the fly by the
// selection and mass kernels through PenCtx / PenCtxB, so the caller's logits stay unchanged.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// An id is its low 32 bits read as a signed integer. Ids outside [0, n) are skipped: the
// bitmap has exactly (n + 63) / 64 words per row, and the workspace goes on after it.
__device__ __forceinline__ bool bitmap_id(long long raw, int n, int* id) {
    *id = static_cast<int>(static_cast<unsigned>(raw));
    return *id >= 0 && *id < n;
}

__global__ void penalty_bitmap_kernel(const long long* ids, int m, int n, unsigned long long* bitmap) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    int id;
    if (i >= m || !bitmap_id(ids[i], n, &id)) return;
    atomicOr(bitmap + (id >> 6), 1ull << (id & 63));
}

// offsets are the chunk's rows + 1 relative offsets; thread i finds the row owning id i by
// binary search for the last offset <= i (equal offsets send it past the empty rows).
__global__ void penalty_bitmap_b_kernel(const long long* ids, const int* offsets, int rows, int words_per_row, int n,
                                        unsigned long long* bitmap) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= offsets[rows]) return;
    int lo = 0, hi = rows - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (offsets[mid] <= i) lo = mid;
        else hi = mid - 1;
    }
    int id;
    if (!bitmap_id(ids[i], n, &id)) return;
    atomicOr(bitmap + static_cast<long long>(lo) * words_per_row + (id >> 6), 1ull << (id & 63));
}

}  // namespace

}  // namespace vardomix
