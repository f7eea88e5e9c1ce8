// Device side of batched sampling: the per-row twins of the selection, statistics, window and
// tail kernels, each running the single-row body for its row (B blocks per row, or one block
// per row for the tails), and the preset of the per-row arrays.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// Row r's share of a per-row kernel's grid of R x B blocks.
__device__ __forceinline__ long long row_of(int blocks_per_row) { return blockIdx.x / blocks_per_row; }

__device__ __forceinline__ RowBlocks row_blocks(int blocks_per_row) {
    return RowBlocks{static_cast<long long>(blockIdx.x % blocks_per_row), blocks_per_row};
}

__device__ __forceinline__ PenCtx row_penalty(const PenCtxB& pen, long long r) {
    return PenCtx{pen.enabled ? pen.bitmap + r * pen.words_per_row : nullptr, pen.penalty, pen.enabled};
}

// Row r's logits start at element r * n, past 2^31 for large batches: 64-bit arithmetic.
__device__ __forceinline__ const float* row_logits(const float* logits, long long r, int n) {
    return logits + r * static_cast<long long>(n);
}

__global__ void batch_preset_kernel(long long* row_token, float* row_window_mass, float* row_total_mass,
                                    float* row_sum_ed, double* row_sum_d, double* row_sum_d2,
                                    unsigned int* row_live, const int* row_active, int rows) {
    for (int r = threadIdx.x; r < rows; r += blockDim.x) {
        if (!row_active[r]) continue;  // a closed row keeps its token
        row_token[r] = -1;
        row_window_mass[r] = 0.0f;
        row_total_mass[r] = 0.0f;
        row_sum_ed[r] = 0.0f;
        row_sum_d[r] = 0.0;
        row_sum_d2[r] = 0.0;
        row_live[r] = 0;
    }
}

// open_row for row r of a batch: its logits, taking part while the row is open.
__device__ __forceinline__ auto active_row(const float* logits, long long r, int n, const int* row_active) {
    return [=](const float** x) {
        *x = row_logits(logits, r, n);
        return row_active[r] != 0;
    };
}

__global__ void select_round_b_kernel(const float* logits, unsigned long long* ws, long long stride, int n,
                                      int round, unsigned long long k, float scale, int blocks_per_row,
                                      const int* row_active, PenCtxB pen) {
    VX_SHARED(unsigned long long, sh_hist, [256]);
    VX_SHARED(RoundHead, sh_head);
    VX_SHARED(bool, sh_last);
    const long long r = row_of(blocks_per_row);
    select_round(active_row(logits, r, n, row_active), ws + r * stride, n, round, k, scale, row_penalty(pen, r),
                 row_blocks(blocks_per_row), sh_hist, &sh_head, &sh_last);
}

__global__ void select_finalize_b_kernel(const float* logits, unsigned long long* ws, long long stride, int n,
                                         float scale, int blocks_per_row, const int* row_active, PenCtxB pen) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    VX_SHARED(FinalizeHead, sh_head);
    VX_SHARED(bool, sh_last);
    const long long r = row_of(blocks_per_row);
    select_finalize(active_row(logits, r, n, row_active), ws + r * stride, n, scale, row_penalty(pen, r),
                    row_blocks(blocks_per_row), sk, &sh_head, &sh_last);
}

__global__ void emit_b_kernel(const float* logits, unsigned long long* ws, long long stride, int n, int k,
                              float scale, int blocks_per_row, const int* row_active, PenCtxB pen) {
    VX_SHARED(unsigned long long, sh_keys, [kThreads]);
    VX_SHARED(int, sh_cnt);
    VX_SHARED(unsigned long long, sh_base);
    VX_SHARED(EmitHead, sh_head);
    const long long r = row_of(blocks_per_row);
    if (!row_active[r]) return;
    emit_selected([&] { return row_logits(logits, r, n); }, ws + r * stride, n, k, scale, row_penalty(pen, r),
                  row_blocks(blocks_per_row), sh_keys, &sh_cnt, &sh_base, &sh_head);
}

// k <= 1024: the emit, then the row's last block draws its top-p token from the window.
__global__ void emit_finish_b_kernel(const float* logits, unsigned long long* ws, long long stride, int n, int k,
                                     float scale, float p, const unsigned long long* row_seed,
                                     long long* row_token, float* row_window_mass, const float* row_total_mass,
                                     int blocks_per_row, const int* row_active, PenCtxB pen) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    VX_SHARED(unsigned long long, sh_keys, [kThreads]);
    VX_SHARED(int, sh_cnt);
    VX_SHARED(unsigned long long, sh_base);
    VX_SHARED(bool, sh_last);
    VX_SHARED(EmitHead, sh_head);
    const long long r = row_of(blocks_per_row);
    if (!row_active[r]) return;
    unsigned long long* region = ws + r * stride;
    emit_selected([&] { return row_logits(logits, r, n); }, region, n, k, scale, row_penalty(pen, r),
                  row_blocks(blocks_per_row), sh_keys, &sh_cnt, &sh_base, &sh_head);
    if (!take_last_block_ticket(&region[kTicketWord], &sh_last, blocks_per_row)) return;
    sort_emitted(region, k, sk);
    if (threadIdx.x != 0) return;
    region[kTicketWord] = 0;
    const float target = p * reinterpret_cast<const volatile float*>(row_total_mass)[r];
    const WindowDraw d = topp_window_draw(sk, k, n, target, row_seed[r]);
    if (d.chosen < 0) row_window_mass[r] = d.mass;
    else row_token[r] = key_index(sk[d.chosen]);
}

// Work items (row, chunk) over a capped grid; items of closed rows are skipped.
__global__ void chunk_sort_b_kernel(unsigned long long* ws, long long stride, int k, int f, int rows,
                                    const int* row_active) {
    VX_SHARED(unsigned long long, sk, [kMaxCandidates]);
    const long long per_row = (static_cast<long long>(f) + kMaxCandidates - 1) / kMaxCandidates;
    for (long long j = blockIdx.x; j < rows * per_row; j += gridDim.x) {
        const long long r = j / per_row;
        if (!row_active[r]) continue;
        sort_chunk(ws + r * stride + kKeysAWord, k, f, j % per_row, sk);
    }
}

// Work items (row, tile); src and dst are row 0's buffers, row r's lie r * stride words on.
__global__ void merge_level_b_kernel(const unsigned long long* src, unsigned long long* dst, long long stride,
                                     int f, int width, int rows, const int* row_active) {
    VX_SHARED(unsigned long long, sA, [kThreads]);
    VX_SHARED(unsigned long long, sB, [kThreads]);
    VX_SHARED(long long, sh_split);
    const long long per_row = f / kThreads;
    for (long long j = blockIdx.x; j < rows * per_row; j += gridDim.x) {
        const long long r = j / per_row;
        if (!row_active[r]) continue;
        merge_tile(src + r * stride, dst + r * stride, width, j % per_row, sA, sB, &sh_split);
    }
}

__global__ void exp_window_b_kernel(const unsigned long long* keys, unsigned long long* w, long long stride, int v,
                                    int blocks_per_row, const int* row_active) {
    const long long r = row_of(blocks_per_row);
    if (!row_active[r]) return;
    exp_window_block(keys + r * stride, reinterpret_cast<float*>(w + r * stride), v, row_blocks(blocks_per_row));
}

__global__ void expmax_b_kernel(const float* logits, unsigned long long* ws, long long stride, int n, float scale,
                                int blocks_per_row, const int* row_active, PenCtxB pen) {
    VX_SHARED(unsigned long long, warp_best, [kThreads / 32]);
    const long long r = row_of(blocks_per_row);
    if (!row_active[r]) return;
    expmax_block(row_logits(logits, r, n), ws + r * stride, n, scale, row_penalty(pen, r),
                 row_blocks(blocks_per_row), warp_best);
}

__global__ void exptotal_b_kernel(const float* logits, unsigned long long* ws, long long stride, int n, float scale,
                                  float* row_total_mass, int blocks_per_row, const int* row_active, PenCtxB pen) {
    VX_SHARED(float, warp_sum_buf, [kThreads / 32]);
    const long long r = row_of(blocks_per_row);
    if (!row_active[r]) return;
    exptotal_block(row_logits(logits, r, n), ws + r * stride, n, scale, row_penalty(pen, r),
                   row_blocks(blocks_per_row), warp_sum_buf, &row_total_mass[r]);
}

__global__ void mass_stats_b_kernel(const float* logits, unsigned long long* ws, long long stride, int n,
                                    float scale, float* row_total_mass, float* row_sum_ed, double* row_sum_d,
                                    double* row_sum_d2, unsigned int* row_live, int blocks_per_row,
                                    const int* row_active) {
    VX_SHARED(float, warp_total, [kThreads / 32]);
    VX_SHARED(float, warp_s, [kThreads / 32]);
    VX_SHARED(float, warp_s1, [kThreads / 32]);
    VX_SHARED(float, warp_s2, [kThreads / 32]);
    const long long r = row_of(blocks_per_row);
    if (!row_active[r]) return;
    const MassSums out{&row_total_mass[r], &row_sum_ed[r], &row_sum_d[r], &row_sum_d2[r], &row_live[r]};
    mass_stats_block(row_logits(logits, r, n), ws + r * stride, n, scale, PenCtx{nullptr, 1.0f, 0},
                     row_blocks(blocks_per_row), warp_total, warp_s, warp_s1, warp_s2, out);
}

// ---- tails: one block of 32 threads per row, thread 0 working

template <class T>
__device__ __forceinline__ T read_row(const T* a, long long r) {
    return a ? reinterpret_cast<const volatile T*>(a)[r] : T(0);
}

__device__ __forceinline__ TailRow batch_row(long long r, const unsigned long long* row_seed, const float* total,
                                             const float* sum_ed, const double* sum_d, const double* sum_d2,
                                             const unsigned int* live) {
    return TailRow{read_row(total, r), read_row(sum_ed, r), read_row(sum_d, r), read_row(sum_d2, r),
                   read_row(live, r), row_seed[r]};
}

__device__ __forceinline__ void store_row_tail(const TailResult& t, const unsigned long long* keys, long long r,
                                               long long* row_token, float* row_window_mass) {
    if (t.chosen < 0) row_window_mass[r] = t.window_mass;
    else row_token[r] = key_index(keys[t.chosen]);
}

// The frame every per-row tail shares: its row, its keys at word K of the region and its
// weights at word Kw.
#define VX_ROW_TAIL_FRAME                                                            \
    const long long r = blockIdx.x;                                                  \
    if (threadIdx.x != 0 || !row_active[r]) return;                                  \
    const unsigned long long* region = ws + r * stride;                              \
    const unsigned long long* keys = region + key_word;                              \
    const float* w = reinterpret_cast<const float*>(region + weight_word);

__global__ void sample_serial_b_kernel(const unsigned long long* ws, long long stride, long long key_word,
                                       long long weight_word, int v, int n, float p,
                                       const unsigned long long* row_seed, long long* row_token,
                                       float* row_window_mass, const float* row_total_mass, const int* row_active) {
    VX_ROW_TAIL_FRAME
    const TailRow row = batch_row(r, row_seed, row_total_mass, nullptr, nullptr, nullptr, nullptr);
    store_row_tail(topp_tail(w, v, n, p, row), keys, r, row_token, row_window_mass);
}

__global__ void sample_minp_serial_b_kernel(const unsigned long long* ws, long long stride, long long key_word,
                                            long long weight_word, int v, int n, float min_p,
                                            const unsigned long long* row_seed, long long* row_token,
                                            float* row_window_mass, const int* row_active) {
    VX_ROW_TAIL_FRAME
    const TailRow row = batch_row(r, row_seed, nullptr, nullptr, nullptr, nullptr, nullptr);
    store_row_tail(minp_tail(w, v, n, min_p, row), keys, r, row_token, row_window_mass);
}

__global__ void sample_topa_serial_b_kernel(const unsigned long long* ws, long long stride, long long key_word,
                                            long long weight_word, int v, int n, float top_a,
                                            const unsigned long long* row_seed, long long* row_token,
                                            float* row_window_mass, const float* row_total_mass,
                                            const int* row_active) {
    VX_ROW_TAIL_FRAME
    const TailRow row = batch_row(r, row_seed, row_total_mass, nullptr, nullptr, nullptr, nullptr);
    store_row_tail(topa_tail(w, v, n, top_a, row), keys, r, row_token, row_window_mass);
}

__global__ void sample_nsigma_serial_b_kernel(const unsigned long long* ws, long long stride, long long key_word,
                                              long long weight_word, int v, int n, float nsigma,
                                              const unsigned long long* row_seed, long long* row_token,
                                              float* row_window_mass, const double* row_sum_d,
                                              const double* row_sum_d2, const unsigned int* row_live,
                                              const int* row_active) {
    VX_ROW_TAIL_FRAME
    const TailRow row = batch_row(r, row_seed, nullptr, nullptr, row_sum_d, row_sum_d2, row_live);
    store_row_tail(nsigma_tail(w, v, n, nsigma, row), keys, r, row_token, row_window_mass);
}

__global__ void sample_eta_serial_b_kernel(const unsigned long long* ws, long long stride, long long key_word,
                                           long long weight_word, int v, int n, float eta,
                                           const unsigned long long* row_seed, long long* row_token,
                                           float* row_window_mass, const float* row_total_mass,
                                           const float* row_sum_ed, const int* row_active) {
    VX_ROW_TAIL_FRAME
    const TailRow row = batch_row(r, row_seed, row_total_mass, row_sum_ed, nullptr, nullptr, nullptr);
    store_row_tail(eta_tail(w, v, n, eta, row), keys, r, row_token, row_window_mass);
}

__global__ void sample_typical_serial_b_kernel(const unsigned long long* ws, long long stride, long long key_word,
                                               long long weight_word, int v, int n, float typical,
                                               const unsigned long long* row_seed, long long* row_token,
                                               float* row_window_mass, const float* row_total_mass,
                                               const float* row_sum_ed, const int* row_active) {
    VX_ROW_TAIL_FRAME
    const TailRow row = batch_row(r, row_seed, row_total_mass, row_sum_ed, nullptr, nullptr, nullptr);
    store_row_tail(typical_tail(keys, w, v, n, typical, row, true), keys, r, row_token, row_window_mass);
}

__global__ void sample_topk_serial_b_kernel(const unsigned long long* ws, long long stride, long long key_word,
                                            long long weight_word, int k, const unsigned long long* row_seed,
                                            long long* row_token, const int* row_active) {
    VX_ROW_TAIL_FRAME
    const TailRow row = batch_row(r, row_seed, nullptr, nullptr, nullptr, nullptr, nullptr);
    row_token[r] = key_index(keys[topk_tail(w, k, row).chosen]);
}

#undef VX_ROW_TAIL_FRAME

}  // namespace

}  // namespace vardomix
