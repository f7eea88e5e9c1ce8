// Paged decode attention: the split decode of decode.cuh with key j of sequence b read from
// pool block table[b*tbl_width + j/page] at offset j mod page. Always split and reduced, so
// it has no single-pass fallback: a missing workspace under capture and a failed allocation
// are errors, and only the group sizes of the split kernel are accepted.
#pragma once

#include "attention/decode.cuh"
#include "attention/layout.h"
#include "module/common.h"
#include "module/device.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace vardomix {

namespace {

template <int G, class T>
__global__ void __launch_bounds__(attn::kDecodeThreads, attn::split_min_blocks(G))
    attn_split_paged_kernel(const T* __restrict__ q, const T* __restrict__ k_pool,
                                        const T* __restrict__ v_pool,
                                        const int32_t* __restrict__ table,
                                        const int32_t* __restrict__ lens, float* __restrict__ ml,
                                        float* __restrict__ part, int hq, int hkv, int dim,
                                        int page, int tbl_width, int nsplit, int chunk) {
    VX_SHARED(float, sm_acc, [attn::kSplitSharedFloats<G>]);
    VX_SHARED(float, sm_ml, [attn::kDecodeWarps * 2]);
    const int x = static_cast<int>(blockIdx.x);
    const int s = x % nsplit;
    const int kvh = (x / nsplit) % hkv;
    const int b = x / (nsplit * hkv);
    const int64_t len = lens != nullptr ? __ldg(lens + b) : tbl_width * page;
    const int64_t begin = attn::split_begin(s, chunk);
    const int64_t end = len < begin + chunk ? len : begin + chunk;
    attn::split_block<G>(q, k_pool, v_pool, ml, part, attn::slab_row(b, kvh * G, hq, 1, 0), begin,
                         end, attn::partial_row(b, kvh, hkv, nsplit, s, G, 0), dim, sm_acc, sm_ml,
                         [&](int64_t j) {
                             const int blk = __ldg(table + attn::table_entry(b, tbl_width, j, page));
                             return attn::pool_row(blk, kvh, hkv, page, j % page);
                         });
}

}  // namespace

template <class T>
void launch_attention_decode_paged(const T* q, const T* k_pool, const T* v_pool,
                                   const int32_t* table, const int32_t* lens, T* out, int batch,
                                   int hq, int hkv, int page, int tbl_width, int dim,
                                   cudaStream_t stream) {
    const int64_t capacity = int64_t{page} * tbl_width;
    if (capacity > attn::kMaxPagedCapacity) throw std::invalid_argument("table capacity too large");
    const int group = attn::check_attention_shapes(batch, hq, hkv, capacity, dim);
    if (page < 1) throw std::invalid_argument("page size must be >= 1");
    if (!attn::split_group_supported(group)) {
        throw std::invalid_argument(
            "paged decode supports GQA group sizes 1/2/4/8/16 (use the contiguous op for other "
            "divisors)");
    }
    if (batch == 0) return;
    const int rows = static_cast<int>(capacity);
    const int nsplit = decode_split_count(batch, hkv, rows, device_sm_count());
    const DecodeWorkspaceKey key{batch * hkv, nsplit, group, dim};
    DecodeWorkspace ws;
    switch (attn::acquire_decode_workspace(key, stream, ws)) {
        case attn::WorkspaceLookup::Capturing:
            throw std::runtime_error(
                "paged decode workspace must be allocated outside a CUDA graph capture - warm "
                "the shape up once before capturing");
        case attn::WorkspaceLookup::NoMemory:
            throw std::runtime_error("paged decode workspace allocation failed");
        case attn::WorkspaceLookup::Ready:
            break;
    }
    const int chunk = attn::split_chunk(rows, nsplit);
    attn::with_group(group, [&](auto g) {
        VX_LAUNCH((attn_split_paged_kernel<decltype(g)::value, T>),
                  dim3(static_cast<unsigned>(nsplit * batch * hkv)), dim3(attn::kDecodeThreads), 0,
                  stream, q, k_pool, v_pool, table, lens, ws.ml, ws.part, hq, hkv, dim, page,
                  tbl_width, nsplit, chunk);
    });
    check_cuda_error("attention split paged kernel launch");
    attn::launch_decode_reduce(ws, out, batch, hq, hkv, dim, group, nsplit, stream);
}

}  // namespace vardomix
