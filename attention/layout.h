// Tensor layouts of the attention family, shared by the kernels, host entries and CPU
// references: the flat row of every tensor, paged addressing through the block table, the
// grouping of query heads onto key/value heads, and the shape check of decode and prefill.
//
// All tensors are dense and row-major; a "row" is dim consecutive elements:
//   q, out of decode              [batch, hq, dim]            row b*hq + h
//   k, v (contiguous caches)      [batch, hkv, rows, dim]     row (b*hkv + kvh)*rows + j
//   k_pool, v_pool                [num_blocks, hkv, page, dim] row (blk*hkv + kvh)*page + o
//   table (int32)                 [batch, tbl_width]          entry b*tbl_width + i
//   q, out of prefill             [batch, hq, seq, dim]       row (b*hq + h)*seq + i
//   k_new, v_new                  [batch, hkv, dim]           row b*hkv + kvh
// Shapes are int32; flat offsets are computed in 64 bits, so one tensor may pass 2^31 elements.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>

namespace vardomix::attn {

// Every kernel moves four consecutive elements of a row at once.
constexpr int kChunk = 4;
constexpr int kMaxDim = 512;
// Largest paged capacity (page * tbl_width) the GPU paged paths accept.
constexpr int64_t kMaxPagedCapacity = int64_t{1} << 30;

// Row `j` of slab (outer, head) in a [outer, heads, rows, dim] tensor. With rows = 1 it is
// the row of a [outer, heads, dim] tensor (decode queries, new key/value rows).
__host__ __device__ constexpr int64_t slab_row(int64_t outer, int64_t head, int64_t heads,
                                               int64_t rows, int64_t j) {
    return (outer * heads + head) * rows + j;
}

__host__ __device__ constexpr int64_t element_offset(int64_t row, int dim, int64_t d) {
    return row * dim + d;
}

// Pool row of logical cache row j (j >= 0) of sequence b: block table[b*tbl_width + j/page],
// offset j mod page inside the block. The table entry is the caller's to validate.
__host__ __device__ constexpr int64_t pool_row(int64_t blk, int64_t kvh, int64_t hkv,
                                               int64_t page, int64_t offset) {
    return slab_row(blk, kvh, hkv, page, offset);
}

__host__ __device__ constexpr int64_t table_entry(int64_t b, int64_t tbl_width, int64_t j,
                                                  int64_t page) {
    return b * tbl_width + j / page;
}

// Query head h reads key/value head h / G, so each group of G query heads is contiguous.
__host__ __device__ constexpr int kv_head(int h, int group) { return h / group; }

// Partial row of the split decode's workspace holding query head kvh*G + g over split s.
__host__ __device__ constexpr int64_t partial_row(int64_t b, int64_t kvh, int64_t hkv,
                                                  int64_t nsplit, int64_t s, int64_t group,
                                                  int64_t g) {
    return ((b * hkv + kvh) * nsplit + s) * group + g;
}

// A sequence of length L reads the first ceil(L / page) entries of its table row.
__host__ __device__ constexpr int64_t pages_for(int64_t len, int64_t page) {
    return (len + page - 1) / page;
}

static_assert(slab_row(1, 0, 2, 5, 0) == 10, "sequence 1 of a 2-head, 5-row cache starts at row 10");
static_assert(slab_row(1, 1, 2, 5, 3) == 18);
static_assert(pool_row(2, 1, 2, 4, 3) == 23);
static_assert(table_entry(1, 3, 7, 4) == 4, "row 7 with page 4 is named by the row's second entry");
static_assert(partial_row(1, 0, 2, 3, 1, 4, 2) == 30);
static_assert(pages_for(5, 4) == 2 && pages_for(0, 4) == 0 && pages_for(8, 4) == 2);

// The shape check of decode, paged decode and prefill (host entries and CPU references);
// returns G = hq / hkv. rows is 64-bit so that a paged capacity page * tbl_width is tested
// as it is, not as its 32-bit remainder.
inline int check_attention_shapes(int batch, int hq, int hkv, int64_t rows, int dim) {
    if (batch < 0 || hq < 1 || hkv < 1 || rows < 0 || dim < 1) {
        throw std::invalid_argument(
            "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1");
    }
    if (hq % hkv != 0) {
        throw std::invalid_argument("q heads must be a multiple of kv heads (contiguous GQA groups)");
    }
    if (dim % kChunk != 0 || dim > kMaxDim) {
        throw std::invalid_argument("dim must be a multiple of 4 and at most 512");
    }
    return hq / hkv;
}

}  // namespace vardomix::attn
