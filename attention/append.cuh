// Key/value append: the new key and value row of every (sequence, key/value head) copied into
// a contiguous cache or a paged pool at the row lens[b] names. A plain copy of the raw bits (a
// NaN payload or a -0 survives); lens is never changed, the caller advances it.
#pragma once

#include "attention/layout.h"
#include "module/common.h"
#include "module/device.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdint>
#include <stdexcept>

namespace vardomix {

namespace attn {

// Four elements moved as one integer vector, so no floating-point register ever holds them.
template <class T>
struct RawChunk;
template <>
struct RawChunk<float> {
    using type = uint4;
};
template <>
struct RawChunk<__half> {
    using type = uint2;
};
template <>
struct RawChunk<__nv_bfloat16> {
    using type = uint2;
};
static_assert(sizeof(RawChunk<float>::type) == kChunk * sizeof(float));
static_assert(sizeof(RawChunk<__half>::type) == kChunk * sizeof(__half));
static_assert(sizeof(RawChunk<__nv_bfloat16>::type) == kChunk * sizeof(__nv_bfloat16));

constexpr int kAppendThreads = 256;

}  // namespace attn

// Block (b, y), thread t: chunk n = y*256 + t of the hkv*nc chunks of sequence b. The
// contiguous instance takes rows_or_page = t_rows and no table; the paged one the page size
// and the table width.
template <bool Paged, class T>
__global__ void kv_append_kernel(const T* __restrict__ k_new, const T* __restrict__ v_new,
                                 const int32_t* __restrict__ table,
                                 const int32_t* __restrict__ lens, T* __restrict__ k_dst,
                                 T* __restrict__ v_dst, int hkv, int dim, int rows_or_page,
                                 int tbl_width) {
    using Raw = typename attn::RawChunk<T>::type;
    const int nc = dim / attn::kChunk;
    const int n = static_cast<int>(blockIdx.y) * attn::kAppendThreads + static_cast<int>(threadIdx.x);
    if (n >= nc * hkv) return;
    const int b = static_cast<int>(blockIdx.x);
    const int kvh = n / nc;
    const int c = n % nc;
    const int pos = __ldg(lens + b);
    int64_t dst_row;
    if constexpr (Paged) {
        const int page = rows_or_page;
        const int blk = __ldg(table + attn::table_entry(b, tbl_width, pos, page));
        dst_row = attn::pool_row(blk, kvh, hkv, page, pos % page);
    } else {
        dst_row = attn::slab_row(b, kvh, hkv, rows_or_page, pos);
    }
    const int64_t src = attn::element_offset(attn::slab_row(b, kvh, hkv, 1, 0), dim,
                                             int64_t{c} * attn::kChunk);
    const int64_t dst = attn::element_offset(dst_row, dim, int64_t{c} * attn::kChunk);
    *reinterpret_cast<Raw*>(k_dst + dst) = __ldg(reinterpret_cast<const Raw*>(k_new + src));
    *reinterpret_cast<Raw*>(v_dst + dst) = __ldg(reinterpret_cast<const Raw*>(v_new + src));
}

namespace attn {

// Grid (batch, ceil(hkv*nc / 256)). A chunk count that is not positive (hkv 0, dim 0 or a
// negative multiple of 4) or a y extent past the hardware's limit is passed on as it is, so
// the launch itself fails and the launch check reports it.
inline dim3 append_grid(int batch, int hkv, int dim) {
    const int64_t chunks = int64_t{hkv} * (dim / kChunk);
    const int64_t y = (chunks + kAppendThreads - 1) / kAppendThreads;
    const unsigned gy = (y > 0 && y <= int64_t{UINT32_MAX}) ? static_cast<unsigned>(y) : 0u;
    return dim3(static_cast<unsigned>(batch), gy);
}

inline void check_append_dim(int dim) {
    if (dim % kChunk != 0) throw std::invalid_argument("dim must be a multiple of 4");
}

}  // namespace attn

template <class T>
void launch_kv_append(const T* k_new, const T* v_new, const int32_t* lens, T* k_cache,
                      T* v_cache, int batch, int hkv, int dim, int t_rows, cudaStream_t stream) {
    if (batch <= 0) return;
    attn::check_append_dim(dim);
    VX_LAUNCH((kv_append_kernel<false, T>), attn::append_grid(batch, hkv, dim),
              dim3(attn::kAppendThreads), 0, stream, k_new, v_new, nullptr, lens, k_cache,
              v_cache, hkv, dim, t_rows, 0);
    check_cuda_error("kv append kernel launch");
}

template <class T>
void launch_kv_append_paged(const T* k_new, const T* v_new, const int32_t* table,
                            const int32_t* lens, T* k_pool, T* v_pool, int batch, int hkv,
                            int dim, int page, int tbl_width, cudaStream_t stream) {
    if (batch <= 0) return;
    attn::check_append_dim(dim);
    if (page < 1) throw std::invalid_argument("page size must be >= 1");
    VX_LAUNCH((kv_append_kernel<true, T>), attn::append_grid(batch, hkv, dim),
              dim3(attn::kAppendThreads), 0, stream, k_new, v_new, table, lens, k_pool, v_pool,
              hkv, dim, page, tbl_width);
    check_cuda_error("kv append paged kernel launch");
}

}  // namespace vardomix
