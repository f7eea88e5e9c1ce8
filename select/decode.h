// The decode step's host entries: the single-row top-p flow with the penalty bitmap and its
// window loop, and the batched form, 32 rows a chunk through the per-row pipeline.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// Taken as floats; NaN in `penalty` or `t` fails its test, because every comparison with NaN is
// false.
void check_decode_args(float penalty, float p, float t) {
    if (!(penalty > 0.0f)) throw std::invalid_argument("penalty must be > 0");
    if (!in_unit_interval(p)) throw std::invalid_argument("p must be in (0, 1]");
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

// One pass over a window of f candidates; -1 on a miss. `ws` receives the pass's workspace.
int decode_pass(const float* x, const long long* ids, int n, int m, int words, PenCtx pen, int f, bool grown,
                float p, float scale, unsigned long long seed, cudaStream_t stream, unsigned long long** ws_out) {
    // The window's sort size depends on both `f` and whether the window has already been grown.
    const int g = window_sort_size(f, grown);
    // `ws_out` is set right after acquiring, so the caller can read this pass's workspace on a
    // miss.
    unsigned long long* ws = acquire_selection_workspace(words + single_row_request(g));
    *ws_out = ws;
    // The bitmap and everything before it start from zero.
    (void)cudaMemsetAsync(ws, 0, static_cast<size_t>(decode_bitmap_word(g) + words) * 8, stream);
    // Presetting -1 makes a pass that never writes a token report a miss. Static storage keeps the
    // host source valid while the async copy is pending.
    static const int kNoToken = -1;
    int* token = reinterpret_cast<int*>(ws + kTokenWord);
    if (cudaMemcpyAsync(token, &kNoToken, sizeof kNoToken, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error("token preset upload failed");
    }
    SelArgs* args = reinterpret_cast<SelArgs*>(ws + sel_args_word(g));
    upload_sel_args(stream, args, x, nullptr, nullptr, nullptr, p);
    unsigned long long* bitmap = ws + decode_bitmap_word(g);
    pen.bitmap = bitmap;
    if (pen.enabled) {
        // One thread per sampled id in 256-thread blocks; for example m = 600 gives 3 blocks. The
        // penalty is only enabled when m > 0, so the grid is never empty.
        VX_LAUNCH(penalty_bitmap_kernel, dim3(static_cast<unsigned>((m + 255) / 256)), dim3(256), 0, stream, ids, m,
                  n, bitmap);
        stop_group_if_failed("decode step round launch");
    }
    const int grid = whole_row_grid(n);
    // The radix rounds narrow the row to `f` candidates and are skipped when the window is the
    // whole row.
    if (f != n) enqueue_radix_rounds(args, ws, n, f, scale, pen, stream, "decode step round launch");
    VX_LAUNCH(expmax_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
    stop_group_if_failed("decode step round launch");
    VX_LAUNCH(exptotal_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
    check_cuda_error("decode step round launch");
    // The fused emit+finish path is taken only for a narrowed window no larger than
    // `kMaxCandidates`. The full row, or a window grown past that size, goes through the window
    // sort and a single 32-thread serial sampler.
    if (f != n && f <= kMaxCandidates) {
        VX_LAUNCH(emit_finish_kernel, dim3(grid), dim3(kThreads), 0, stream, args, ws, n, f, scale, seed, 1, pen);
        check_cuda_error("decode step finish launch");
    } else {
        const Window win =
            enqueue_window(args, ws, n, f, g, scale, nullptr, "decode step tail launch", stream, pen);
        VX_LAUNCH(sample_serial_kernel, dim3(1), dim3(32), checkpoint_bytes(f), stream, win.keys, win.w, ws, f, n,
                  p, seed, token, static_cast<int*>(nullptr));
        check_cuda_error("decode step tail launch");
    }
    // Returns the token, or -1 when this window didn't cover the nucleus.
    return finish_pass(token, "decode step kernel failed: ", "decode step readback failed");
}

}  // namespace

int launch_decode_step(const float* x, const long long* ids, int n, int m, float penalty, float p, float t,
                       unsigned long long seed, cudaStream_t stream) {
    if (n <= 0) throw std::invalid_argument("decode_step of empty logits");
    if (m < 0) throw std::invalid_argument("sampled_ids size must be >= 0");
    check_decode_args(penalty, p, t);
    // One bitmap bit per token, computed in 64 bits; n = 50000 gives 782 words.
    const int words = static_cast<int>((static_cast<int64_t>(n) + 63) / 64);
    // The penalty is on only when there are sampled ids and it differs from 1.0, so a penalty of
    // 1.0 skips the bitmap kernel entirely.
    const PenCtx pen{nullptr, penalty, (m > 0 && penalty != 1.0f) ? 1 : 0};
    // The temperature enters as a multiplier: t = 0.5 gives a scale of 2.
    const float scale = 1.0f / t;
    int f = std::min(n, static_cast<int>(kMaxCandidates));
    // `grown` is false only on the first pass.
    for (bool grown = false;; grown = true) {
        unsigned long long* ws = nullptr;
        const int token = decode_pass(x, ids, n, m, words, pen, f, grown, p, scale, seed, stream, &ws);
        if (token >= 0) return token;
        // A miss over the full row can't be retried with a wider window, so it throws instead of
        // looping.
        if (f == n) throw std::runtime_error("decode step nucleus not covered");
        // The next window size is derived from the missed pass's workspace, which is why
        // `decode_pass` hands it back.
        f = next_topp_window(f, n, p, ws);
    }
}

namespace {

// Error texts for the shared batched pipeline, filled in for the decode step.
constexpr BatchLabels kDecodeLabels{"batch decode args upload failed: ", "batch decode selection launch",
                                    "batch decode mass launch", "batch decode emit+finish launch",
                                    "batch decode tail launch", "batch decode failed: ",
                                    "batch decode readback failed", "batch decode nucleus not covered",
                                    "batch decode cum readback failed", "batch decode total readback failed"};

}  // namespace

// One chunk of at most 32 rows: passes with a growing window until every row has its token.
std::vector<int64_t> decode_step_rows_device(const float* x, int rows, int n, const long long* ids,
                                             const int* offsets, int m, float penalty, float p, float t,
                                             const uint64_t* seeds, cudaStream_t stream) {
    // The bitmap word count and the enable rule match the single-row form: ceil(n / 64) words, on
    // only when m > 0 and penalty != 1.
    const ChunkPenalty cp{ids, m, offsets, static_cast<int>((static_cast<int64_t>(n) + 63) / 64), penalty,
                          m > 0 && penalty != 1.0f};
    return sample_rows_batched_device(x, rows, n, p, t, BatchMethod::TopP, seeds, stream, kDecodeLabels, &cp);
}

// Zero rows return before any other check. The id values themselves are not range-tested here;
// only the offset structure is.
std::vector<int64_t> launch_decode_step_batched(const float* x, int rows, int n, const std::vector<int64_t>& ids,
                                                const std::vector<int64_t>& offs, float penalty, float p, float t,
                                                const std::vector<uint64_t>& seeds, cudaStream_t stream) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (rows == 0) return {};
    if (n <= 0) throw std::invalid_argument("decode_step of empty logits");
    check_decode_args(penalty, p, t);
    if (static_cast<int>(seeds.size()) != rows) throw std::invalid_argument("seeds must have one entry per row");
    if (static_cast<int>(offs.size()) != rows + 1) {
        throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
    }
    if (offs[0] != 0 || offs[static_cast<size_t>(rows)] != static_cast<int64_t>(ids.size())) {
        throw std::invalid_argument("sampled_ids offsets must start at 0 and end at its length");
    }
    for (int r = 0; r < rows; ++r) {
        if (offs[r + 1] < offs[r]) throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
    }
    std::vector<int64_t> result(static_cast<size_t>(rows), 0);
    std::vector<int> rel(kChunkRows + 1);
    for (int h = 0; h < rows; h += kChunkRows) {
        const int count = std::min(rows - h, kChunkRows);
        // Rebases the chunk's offsets to start at 0. For example, with offs[32] = 100 and offs[33]
        // = 104, the second chunk gets rel[0] = 0 and rel[1] = 4.
        for (int j = 0; j <= count; ++j) rel[j] = static_cast<int>(static_cast<uint32_t>(offs[h + j] - offs[h]));
        // The row pointer offset `h * n` is computed in 64 bits. The chunk's ids start at offs[h],
        // and `rel[count]` is the number of ids in the chunk.
        const std::vector<int64_t> tokens = decode_step_rows_device(
            x + static_cast<int64_t>(h) * n, count, n, reinterpret_cast<const long long*>(ids.data() + offs[h]),
            rel.data(), rel[count], penalty, p, t, seeds.data() + h, stream);
        // Each chunk's tokens land at row `h` of the result, keeping the input row order.
        std::copy(tokens.begin(), tokens.end(), result.begin() + h);
    }
    return result;
}

}  // namespace vardomix
