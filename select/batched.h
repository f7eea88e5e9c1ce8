// The batched sampling drivers: one pass of the per-row pipeline over a chunk of at most 32
// rows, the chunk loop that widens one window for the rows still open, top-k in one pass, and
// the eight batched host entries (tail-free through the single-row driver, row by row).
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// run_batched cuts the rows into chunks of this many, and each chunk is sampled to the end before
// the next starts. For example, 70 rows run as chunks of 32, 32 and 6.
constexpr int kChunkRows = 32;
// capped_sort_grid keeps the sort and merge grids between 1 and this many blocks, however many
// rows and chunks a pass has.
constexpr int kSortGridCap = 4096;

// Method codes of the batched passes.
enum class BatchMethod { TopP = 0, MinP = 1, Eta = 2, Typical = 3, TopA = 4, NSigma = 5, TopK = 6 };

// These are the messages of one sampling family. The upload and pass_failed entries get the CUDA
// error string appended. The readback and not_covered entries are thrown as they stand. The launch
// labels go to the launch checks.
struct BatchLabels {
    const char* upload;     // followed directly by the CUDA error string
    const char* selection;  // launch checks
    const char* mass;
    const char* emit_finish;
    const char* tail;
    const char* pass_failed;  // followed directly by the CUDA error string
    const char* token_readback;
    const char* not_covered;
    const char* cum_readback;
    const char* total_readback;
};

// These are the default labels of sample_rows_batched_device, and the ones the top-k pass uses.
constexpr BatchLabels kSamplerLabels{"batch args upload failed: ", "batch selection launch", "batch mass launch",
                                     "batch emit+finish launch", "batch tail launch", "batch sampling failed: ",
                                     "batch token readback failed", "batch sampling nucleus not covered",
                                     "batch cum readback failed", "batch total readback failed"};

// The batched workspace of one pass: R regions of S words, then the per-row arrays.
struct BatchSpace {
    // This is the start of the workspace. The rows' regions come first, each `stride` words long,
    // with region r at ws + r * stride.
    unsigned long long* ws;
    int rows;
    int64_t e, stride;
    // This and the fields below are device pointers into the per-row arrays that lie past the
    // regions and the extra words. Each array holds one entry per row of the pass.
    unsigned long long* seed;
    long long* token;
    float* window_mass;
    float* total_mass;
    int* active;
    float* sum_ed;
    double* sum_d;
    // The NSigma readback copies 12 * rows bytes starting here. It takes the first 8 * rows bytes
    // as the doubles and the rest as the rows' 32-bit live counts, so it relies on `live`
    // following sum_d2 directly.
    double* sum_d2;
    unsigned int* live;
};

// `extra` words between the regions and the per-row arrays hold the decode step's bitmap, ids
// and offsets.
BatchSpace batch_space(unsigned long long* ws, int rows, int64_t e, int64_t extra = 0) {
    // The stride comes from the window size e. For example, 4 rows with `extra` X words put the
    // per-row arrays at ws + 4 * stride + X words, at the byte offsets batch_array_offsets gives
    // for 4 rows.
    const int64_t stride = batch_stride(e);
    unsigned char* base = reinterpret_cast<unsigned char*>(ws + rows * stride + extra);
    const BatchArrayOffsets o = batch_array_offsets(rows);
    return BatchSpace{ws,
                      rows,
                      e,
                      stride,
                      reinterpret_cast<unsigned long long*>(base + o.seed),
                      reinterpret_cast<long long*>(base + o.token),
                      reinterpret_cast<float*>(base + o.window_mass),
                      reinterpret_cast<float*>(base + o.total_mass),
                      reinterpret_cast<int*>(base + o.active),
                      reinterpret_cast<float*>(base + o.sum_ed),
                      reinterpret_cast<double*>(base + o.sum_d),
                      reinterpret_cast<double*>(base + o.sum_d2),
                      reinterpret_cast<unsigned int*>(base + o.live)};
}

// An item count of 0 still gives a grid of 1 block, so the launch is valid. For example, 10000
// chunks are capped to 4096 blocks.
int capped_sort_grid(int64_t items) {
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(items, 1), kSortGridCap));
}

// The copy is queued on the stream, so `src` must outlive it. On a failed enqueue the message is
// the label followed by the string of the error that cudaGetLastError returns and clears.
void upload_or_throw(void* dst, const void* src, size_t bytes, cudaStream_t stream, const char* label) {
    if (cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
        const cudaError_t err = cudaGetLastError();
        throw std::runtime_error(std::string(label) + cudaGetErrorString(err));
    }
}

// The decode step's per-chunk penalty: its ids (m of them) and relative row offsets (rows + 1),
// uploaded after the regions, and the bitmap built from them. Host arrays as for the seeds.
struct ChunkPenalty {
    // This is a host array of m token ids for the chunk's rows, grouped by row as `offsets`
    // delimits them.
    const long long* ids;
    int m;
    // This is a host array of rows + 1 offsets into `ids`. Row r's ids are those from offsets[r]
    // up to offsets[r + 1].
    const int* offsets;
    // This is the number of 64-bit bitmap words each row gets in the workspace.
    int words_per_row;
    float penalty;
    // When this is false, no bitmap is built, and the penalty context the passes get carries 0 as
    // its flag.
    bool enabled;
};

// The count is the bitmap words, then the rows + 1 ints of the offsets packed two per word and
// rounded up, then one word per id. For example, 3 rows give 4 ints in (3 + 2) / 2 = 2 words, and
// 4 rows give 5 ints in 3 words.
int64_t chunk_penalty_words(int rows, const ChunkPenalty& cp) {
    return static_cast<int64_t>(rows) * cp.words_per_row + (rows + 2) / 2 + cp.m;
}

// One pass over a window of v candidates (for top-k: the k largest) for every open row. The
// host arrays must stay alive until the stream has run the pass.
BatchSpace run_batch_pass(BatchMethod method, const float* logits, int rows, int n, int v, bool grown,
                          float param, float scale, PenCtxB pen, const unsigned long long* seeds,
                          const int* active, cudaStream_t stream, const BatchLabels& labels,
                          const ChunkPenalty* cp = nullptr) {
    // The region size depends on whether this pass follows a miss. Its result is used both as `f`
    // for the sort kernels and as `e` for the workspace layout.
    const int f = window_sort_size(v, grown);
    const int64_t e = f;
    const int64_t extra = cp != nullptr ? chunk_penalty_words(rows, *cp) : 0;
    // The request covers the regions and per-row arrays of `rows` rows with e elements each, plus
    // the penalty's words.
    unsigned long long* ws = acquire_selection_workspace(batch_request(rows, e) + extra);
    const BatchSpace b = batch_space(ws, rows, e, extra);
    // Seeds are 8 bytes and active flags 4 bytes per row. The active flags come from the driver's
    // `open` vector, so closed rows are marked for the kernels.
    upload_or_throw(b.seed, seeds, static_cast<size_t>(rows) * 8, stream, labels.upload);
    upload_or_throw(b.active, active, static_cast<size_t>(rows) * 4, stream, labels.upload);
    // This counts the words the single memset zeroes: the regions, and, with a penalty, the
    // bitmap. The ids and offsets lie past them, so the memset queued after their uploads leaves
    // them intact.
    int64_t cleared = rows * b.stride;
    const long long* d_ids = nullptr;
    const int* d_offsets = nullptr;
    if (cp != nullptr) {
        // The layout past the regions is the bitmap (rows * words_per_row words), then the m ids,
        // then the offsets as ints right after the last id.
        unsigned long long* bitmap = ws + cleared;
        cleared += static_cast<int64_t>(rows) * cp->words_per_row;
        long long* ids = reinterpret_cast<long long*>(ws + cleared);
        int* offsets = reinterpret_cast<int*>(ids + cp->m);
        if (cp->m > 0) upload_or_throw(ids, cp->ids, static_cast<size_t>(cp->m) * 8, stream, labels.upload);
        upload_or_throw(offsets, cp->offsets, static_cast<size_t>(rows + 1) * 4, stream, labels.upload);
        d_ids = ids;
        d_offsets = offsets;
        // The caller's `pen` is replaced with one pointing at the device bitmap built for this
        // chunk.
        pen = PenCtxB{bitmap, cp->penalty, cp->enabled ? 1 : 0, cp->words_per_row};
    }
    // One block of kThreads threads is launched over the per-row arrays, ahead of every other
    // kernel of the pass on the stream.
    VX_LAUNCH(batch_preset_kernel, dim3(1), dim3(kThreads), 0, stream, b.token, b.window_mass, b.total_mass,
              b.sum_ed, b.sum_d, b.sum_d2, b.live, b.active, rows);
    // The regions and the bitmap in one fill.
    (void)cudaMemsetAsync(b.ws, 0, static_cast<size_t>(cleared) * 8, stream);
    // The bitmap is built from the uploaded ids with one thread per id. For example, m = 600 gives
    // 3 blocks of 256.
    if (cp != nullptr && cp->enabled) {
        VX_LAUNCH(penalty_bitmap_b_kernel, dim3(static_cast<unsigned>((cp->m + 255) / 256)), dim3(256), 0, stream,
                  d_ids, d_offsets, rows, cp->words_per_row, n, const_cast<unsigned long long*>(pen.bitmap));
    }
    // Each row gets per_row consecutive blocks, so the grid covers rows * per_row blocks.
    const int per_row = whole_row_grid(n);
    const dim3 grid(static_cast<unsigned>(rows * per_row));
    const long long S = b.stride;
    // When the window already spans the whole row (v == n), the selection rounds and finalize are
    // skipped. Otherwise eight rounds run, from round 7 down to round 0, in stream order.
    if (v != n) {
        for (int round = 7; round >= 0; --round) {
            VX_LAUNCH(select_round_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, S, n, round,
                      static_cast<unsigned long long>(v), scale, per_row, b.active, pen);
            stop_group_if_failed(labels.selection);
        }
        VX_LAUNCH(select_finalize_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, S, n, scale, per_row,
                  b.active, pen);
        check_cuda_error(labels.selection);
    }
    // MinP and TopK launch no mass kernels here. MinP's total is computed by the driver only when
    // a row misses. TopP and TopA compute the total mass. Eta, Typical and NSigma also collect
    // sum_ed, sum_d, sum_d2 and the live counts that the driver reads for growth.
    if (method != BatchMethod::MinP && method != BatchMethod::TopK) {
        VX_LAUNCH(expmax_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, S, n, scale, per_row, b.active,
                  pen);
        stop_group_if_failed(labels.mass);
        if (method == BatchMethod::TopP || method == BatchMethod::TopA) {
            VX_LAUNCH(exptotal_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, S, n, scale, b.total_mass,
                      per_row, b.active, pen);
        } else {
            VX_LAUNCH(mass_stats_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, S, n, scale, b.total_mass,
                      b.sum_ed, b.sum_d, b.sum_d2, b.live, per_row, b.active);
        }
        check_cuda_error(labels.mass);
    }
    // For TopP with a partial window of at most kMaxCandidates, one kernel emits and finishes. The
    // pass returns here, with no sort, merge or tail.
    if (method == BatchMethod::TopP && v != n && v <= kMaxCandidates) {
        VX_LAUNCH(emit_finish_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, S, n, v, scale, param, b.seed,
                  b.token, b.window_mass, b.total_mass, per_row, b.active, pen);
        check_cuda_error(labels.emit_finish);
        return b;
    }
    // The window is emitted into the regions and sorted in chunks of kMaxCandidates. It is then
    // merged level by level, the width doubling until it reaches e.
    VX_LAUNCH(emit_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, S, n, v, scale, per_row, b.active, pen);
    stop_group_if_failed(labels.tail);
    // The grid is one block per chunk of each row, rows * ceil(e / kMaxCandidates), capped.
    VX_LAUNCH(chunk_sort_b_kernel, dim3(capped_sort_grid(rows * ((e + kMaxCandidates - 1) / kMaxCandidates))),
              dim3(kThreads), 0, stream, b.ws, S, v, f, rows, b.active);
    stop_group_if_failed(labels.tail);
    // The two word offsets swap after every merge level, so their roles alternate. With e no
    // larger than kMaxCandidates no level runs, and they stay kKeysAWord and keys_b_word(e).
    int64_t key_word = kKeysAWord, weight_word = keys_b_word(e);
    for (int64_t width = kMaxCandidates; width < e; width *= 2) {
        VX_LAUNCH(merge_level_b_kernel, dim3(capped_sort_grid(rows * (e / kThreads))), dim3(kThreads), 0, stream,
                  b.ws + key_word, b.ws + weight_word, S, f, static_cast<int>(width), rows, b.active);
        stop_group_if_failed(labels.tail);
        std::swap(key_word, weight_word);
    }
    // Each row gets ceil(v / 1024) blocks, clamped. For example, v = 3000 gives 3 blocks per row
    // and rows * 3 in all.
    const int window_blocks = clamp_grid((static_cast<int64_t>(v) + 1023) / 1024);
    VX_LAUNCH(exp_window_b_kernel, dim3(static_cast<unsigned>(rows * window_blocks)), dim3(kThreads), 0, stream,
              b.ws + key_word, b.ws + weight_word, S, v, window_blocks, b.active);
    stop_group_if_failed(labels.tail);
    // Each row's tail runs in its own block of 32 threads, with shared memory sized by
    // checkpoint_bytes(v).
    const size_t smem = checkpoint_bytes(v);
    const dim3 tails(static_cast<unsigned>(rows));
    const unsigned long long* cws = b.ws;
    // Each method's tail gets only the per-row arrays its growth and selection use. Top-k passes
    // neither n nor the parameter.
    switch (method) {
        case BatchMethod::TopP:
            VX_LAUNCH(sample_serial_b_kernel, tails, dim3(32), smem, stream, cws, S, key_word, weight_word, v, n,
                      param, b.seed, b.token, b.window_mass, b.total_mass, b.active);
            break;
        case BatchMethod::MinP:
            VX_LAUNCH(sample_minp_serial_b_kernel, tails, dim3(32), smem, stream, cws, S, key_word, weight_word, v,
                      n, param, b.seed, b.token, b.window_mass, b.active);
            break;
        case BatchMethod::Eta:
            VX_LAUNCH(sample_eta_serial_b_kernel, tails, dim3(32), smem, stream, cws, S, key_word, weight_word, v, n,
                      param, b.seed, b.token, b.window_mass, b.total_mass, b.sum_ed, b.active);
            break;
        case BatchMethod::Typical:
            VX_LAUNCH(sample_typical_serial_b_kernel, tails, dim3(32), smem, stream, cws, S, key_word, weight_word,
                      v, n, param, b.seed, b.token, b.window_mass, b.total_mass, b.sum_ed, b.active);
            break;
        case BatchMethod::TopA:
            VX_LAUNCH(sample_topa_serial_b_kernel, tails, dim3(32), smem, stream, cws, S, key_word, weight_word, v,
                      n, param, b.seed, b.token, b.window_mass, b.total_mass, b.active);
            break;
        case BatchMethod::NSigma:
            VX_LAUNCH(sample_nsigma_serial_b_kernel, tails, dim3(32), smem, stream, cws, S, key_word, weight_word,
                      v, n, param, b.seed, b.token, b.window_mass, b.sum_d, b.sum_d2, b.live, b.active);
            break;
        case BatchMethod::TopK:
            VX_LAUNCH(sample_topk_serial_b_kernel, tails, dim3(32), smem, stream, cws, S, key_word, weight_word, v,
                      b.seed, b.token, b.active);
            break;
    }
    check_cuda_error(labels.tail);
    // The returned layout lets the driver read the per-row arrays once the stream has run the
    // pass.
    return b;
}

// The failing code of the synchronize gives the message. The later cudaGetLastError call discards
// the recorded error.
void stream_sync_or_throw(cudaStream_t stream, const char* what) {
    const cudaError_t err = cudaStreamSynchronize(stream);
    if (err != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(std::string(what) + cudaGetErrorString(err));
    }
}

// The copy is synchronous. On failure the recorded error is discarded, and the message is `what`
// alone.
void read_back(void* dst, const void* src, size_t bytes, const char* what) {
    if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(what);
    }
}

// The window a row needs after a miss, by the single-row growth rules taken per row; 0 when
// its need is not a usable count (the 8 V floor decides then).
int64_t row_need(BatchMethod method, double z, double c, double p, int v, double live, double sum_ed, double sum_d,
                 double sum_d2) {
    // A value that is not finite or that falls outside the int64 range after ceil counts as
    // unusable and gives 0.
    auto usable = [](double x) -> int64_t {
        const double ce = std::ceil(x);
        if (!std::isfinite(ce) || ce >= 9.2233720368547758e18 || ce <= -9.2233720368547758e18) return 0;
        return static_cast<int64_t>(ce);
    };
    // TopP asks for p * z by default. When the window mass c is positive but short of p * z, v is
    // scaled by the missing ratio. For example, p = 0.9, z = 10, c = 3 and v = 1024 give e = 3072
    // and a need of 3073.
    if (method == BatchMethod::TopP) {
        double e = p * z;
        if (c > 0 && c < p * z) e = p * v * z / c;
        const int64_t u = usable(e);
        return u > 0 ? u + 1 : 0;
    }
    // MinP keeps p as the threshold. The other methods turn p into a per-token mass threshold from
    // the row's statistics.
    double thr = p;
    switch (method) {
        case BatchMethod::Eta:
            thr = std::min(1.0, std::exp(-(std::log(z) - sum_ed / z))) * p * z;
            break;
        case BatchMethod::TopA:
            thr = p / z;
            break;
        case BatchMethod::NSigma: {
            // Masked tokens are not part of the row's spread, as in the tail.
            const double mean = sum_d / live;
            const double sd = std::sqrt(std::max(sum_d2 / live - mean * mean, 0.0));
            thr = std::exp(mean - p * sd);
            break;
        }
        default:
            break;
    }
    // If the total or the mass outside the window is not positive, one more than the window is
    // asked for. Otherwise the missing mass is divided by the threshold. For example, z = 10, c =
    // 8 and thr = 0.05 ask for v + 41.
    if (!(z > 0 && z - c > 0)) return static_cast<int64_t>(v) + 1;
    const int64_t u = usable((z - c) / thr);
    return u > 0 ? static_cast<int64_t>(v) + 1 + u : 0;
}

// Rows whose pass emitted a token are closed with it; true while any row is still open.
bool take_finished_rows(const std::vector<long long>& tokens, std::vector<int>& open, std::vector<int64_t>& result) {
    bool any_open = false;
    for (size_t r = 0; r < open.size(); ++r) {
        if (!open[r]) continue;
        if (tokens[r] >= 0) {
            result[r] = tokens[r];
            open[r] = 0;
        } else {
            any_open = true;
        }
    }
    return any_open;
}

// One chunk of at most 32 rows: passes until every row has its token; `cp`, when given, is the
// decode step's penalty, applied inside the passes.
template <class Seed>
std::vector<int64_t> sample_rows_batched_device(const float* logits, int rows, int n, float param, float t,
                                                BatchMethod method, const Seed* seeds, cudaStream_t stream,
                                                const BatchLabels& labels = kSamplerLabels,
                                                const ChunkPenalty* cp = nullptr) {
    // Rows start with -1 as their result and all open. A z of -1.0 marks a row whose total mass
    // has not been read yet.
    std::vector<int64_t> result(static_cast<size_t>(rows), -1);
    std::vector<int> open(static_cast<size_t>(rows), 1);
    std::vector<double> z(static_cast<size_t>(rows), -1.0);
    std::vector<unsigned long long> seed(seeds, seeds + rows);
    std::vector<long long> tokens(static_cast<size_t>(rows));
    std::vector<float> masses(static_cast<size_t>(rows));
    std::vector<float> sum_ed(static_cast<size_t>(rows));
    std::vector<double> sum_d(static_cast<size_t>(rows)), sum_d2(static_cast<size_t>(rows));
    // The live counts stay at n unless an NSigma pass reads the unmasked counts.
    std::vector<double> live(static_cast<size_t>(rows), static_cast<double>(n));
    // Each row has 8 bytes for its sum_d2 and 4 for its live count.
    std::vector<unsigned char> sum_d2_live(12 * static_cast<size_t>(rows));
    // The first window is kMaxCandidates, or the whole row when it is shorter.
    int v = std::min(n, static_cast<int>(kMaxCandidates));
    const int per_row = whole_row_grid(n);
    // The temperature is applied as a multiplier. run_batched has already required t > 0.
    const float scale = 1.0f / t;
    // This penalty context carries no bitmap. run_batch_pass replaces it with the chunk's own when
    // `cp` is given.
    const PenCtxB pen{nullptr, 1.0f, 0, 0};
    // Only the first pass runs with `grown` false. Every pass after a miss is grown.
    for (bool grown = false;; grown = true) {
        const BatchSpace b = run_batch_pass(method, logits, rows, n, v, grown, param, scale, pen, seed.data(),
                                            open.data(), stream, labels, cp);
        // The pass's kernels and its uploads from these vectors run asynchronously, so the stream
        // must finish before any readback.
        stream_sync_or_throw(stream, labels.pass_failed);
        read_back(tokens.data(), b.token, static_cast<size_t>(rows) * 8, labels.token_readback);
        if (!take_finished_rows(tokens, open, result)) return result;
        // A row still open after a whole-row window cannot be covered by growing, so this throws
        // instead of looping.
        if (v == n) throw std::runtime_error(labels.not_covered);
        read_back(masses.data(), b.window_mass, static_cast<size_t>(rows) * 4, labels.cum_readback);
        bool unread = false;
        // The total mass is read once per row, on the row's first miss. Rows already read keep
        // their z.
        for (int r = 0; r < rows; ++r) unread |= open[r] && z[r] == -1.0;
        if (unread) {
            // MinP passes compute no total. The mass kernels run here on this pass's workspace and
            // are synchronized before the totals are read.
            if (method == BatchMethod::MinP) {
                const dim3 grid(static_cast<unsigned>(rows * per_row));
                VX_LAUNCH(expmax_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, b.stride, n, scale,
                          per_row, b.active, pen);
                stop_group_if_failed("batch mass launch");
                VX_LAUNCH(exptotal_b_kernel, grid, dim3(kThreads), 0, stream, logits, b.ws, b.stride, n, scale,
                          b.total_mass, per_row, b.active, pen);
                check_cuda_error("batch mass launch");
                stream_sync_or_throw(stream, "batch mass failed: ");
            }
            std::vector<float> totals(static_cast<size_t>(rows));
            read_back(totals.data(), b.total_mass, static_cast<size_t>(rows) * 4, labels.total_readback);
            for (int r = 0; r < rows; ++r)
                if (open[r] && z[r] == -1.0) z[r] = totals[r];
        }
        if (method == BatchMethod::Eta) {
            read_back(sum_ed.data(), b.sum_ed, static_cast<size_t>(rows) * 4, "batch svals readback failed");
        } else if (method == BatchMethod::NSigma) {
            read_back(sum_d.data(), b.sum_d, static_cast<size_t>(rows) * 8, "batch nvals readback failed");
            // sum_d2 with the counts of unmasked tokens behind it, in one copy.
            read_back(sum_d2_live.data(), b.sum_d2, sum_d2_live.size(), "batch nvals readback failed");
            // Each row's sum_d2 sits at byte 8 * r. Its count comes after all the doubles, at byte
            // 8 * rows + 4 * r.
            for (int r = 0; r < rows; ++r) {
                std::memcpy(&sum_d2[r], &sum_d2_live[8 * static_cast<size_t>(r)], 8);
                uint32_t count;
                std::memcpy(&count, &sum_d2_live[8 * static_cast<size_t>(rows) + 4 * static_cast<size_t>(r)], 4);
                live[r] = static_cast<double>(count);
            }
        }
        // The next window is at least eight times the current one. For example, v = 1024 asks for
        // 8192. Typical grows by this floor alone.
        int64_t need = 8 * static_cast<int64_t>(v);
        if (method != BatchMethod::Typical) {
            for (int r = 0; r < rows; ++r) {
                if (!open[r]) continue;
                need = std::max(need, row_need(method, z[r], masses[r], param, v, live[r], sum_ed[r], sum_d[r],
                                               sum_d2[r]));
            }
        }
        // window_for_need turns the largest need over the open rows into the next window v, given
        // n.
        v = window_for_need(need, n);
    }
}

// One pass, with k as the window and no growth. The int64 seeds are copied into unsigned 64-bit
// values, and every row is open.
std::vector<int64_t> sample_topk_rows_device(const float* logits, int rows, int n, int k, float t,
                                             const int64_t* seeds, cudaStream_t stream) {
    std::vector<unsigned long long> seed(seeds, seeds + rows);
    const std::vector<int> open(static_cast<size_t>(rows), 1);
    const BatchSpace b = run_batch_pass(BatchMethod::TopK, logits, rows, n, k, false, 0.0f, 1.0f / t,
                                        PenCtxB{nullptr, 1.0f, 0, 0}, seed.data(), open.data(), stream,
                                        kSamplerLabels);
    stream_sync_or_throw(stream, "batch top-k failed: ");
    std::vector<int64_t> result(static_cast<size_t>(rows));
    read_back(result.data(), b.token, static_cast<size_t>(rows) * 8, "batch token readback failed");
    // Every row must have a token after its single pass, or the whole call throws.
    for (int64_t tok : result)
        if (tok < 0) throw std::runtime_error("batch top-k produced no token");
    return result;
}

// The host entry of every method: checks, then chunks of at most 32 rows.
template <class Chunk>
std::vector<int64_t> run_batched(int rows, int n, bool param_ok, const char* param_message, float t,
                                 const std::vector<int64_t>& seeds, const float* logits, Chunk chunk) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    // An empty batch returns before n, the parameter, t and the seeds are checked.
    if (rows == 0) return {};
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (!param_ok) throw std::invalid_argument(param_message);
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
    if (static_cast<int>(seeds.size()) != rows) throw std::invalid_argument("seeds must have one entry per row");
    // Each chunk's tokens are copied to its rows' offset in the result, so the output follows the
    // input row order.
    std::vector<int64_t> result(static_cast<size_t>(rows), 0);
    for (int off = 0; off < rows; off += kChunkRows) {
        const int count = std::min(rows - off, kChunkRows);
        // The chunk's first row lies off * n floats on: 64-bit.
        const float* first = logits + static_cast<int64_t>(off) * n;
        const std::vector<int64_t> tokens = chunk(first, count, seeds.data() + off);
        std::copy(tokens.begin(), tokens.end(), result.begin() + off);
    }
    return result;
}

// The parameter check and its message come from the single-row method, so the batched and
// single-row entries accept the same range.
std::vector<int64_t> batched_rows(BatchMethod method, Method single, const float* logits, int rows, int n,
                                  float param, float t, const std::vector<int64_t>& seeds, cudaStream_t stream) {
    return run_batched(rows, n, param_in_range(single, param), texts(single).param_range, t, seeds, logits,
                       [&](const float* first, int count, const int64_t* s) {
                           return sample_rows_batched_device(first, count, n, param, t, method, s, stream);
                       });
}

}  // namespace

// Each of these six entries pairs a batched code with its single-row method. The pair chooses the
// pass kernels and the parameter check.
std::vector<int64_t> launch_sample_topp_batched(const float* logits, int rows, int n, float p, float t,
                                                const std::vector<int64_t>& seeds, cudaStream_t stream) {
    return batched_rows(BatchMethod::TopP, Method::TopP, logits, rows, n, p, t, seeds, stream);
}
std::vector<int64_t> launch_sample_minp_batched(const float* logits, int rows, int n, float min_p, float t,
                                                const std::vector<int64_t>& seeds, cudaStream_t stream) {
    return batched_rows(BatchMethod::MinP, Method::MinP, logits, rows, n, min_p, t, seeds, stream);
}
std::vector<int64_t> launch_sample_topa_batched(const float* logits, int rows, int n, float top_a, float t,
                                                const std::vector<int64_t>& seeds, cudaStream_t stream) {
    return batched_rows(BatchMethod::TopA, Method::TopA, logits, rows, n, top_a, t, seeds, stream);
}
std::vector<int64_t> launch_sample_nsigma_batched(const float* logits, int rows, int n, float nsigma, float t,
                                                  const std::vector<int64_t>& seeds, cudaStream_t stream) {
    return batched_rows(BatchMethod::NSigma, Method::NSigma, logits, rows, n, nsigma, t, seeds, stream);
}
std::vector<int64_t> launch_sample_eta_batched(const float* logits, int rows, int n, float eta, float t,
                                               const std::vector<int64_t>& seeds, cudaStream_t stream) {
    return batched_rows(BatchMethod::Eta, Method::Eta, logits, rows, n, eta, t, seeds, stream);
}
std::vector<int64_t> launch_sample_typical_batched(const float* logits, int rows, int n, float typical, float t,
                                                   const std::vector<int64_t>& seeds, cudaStream_t stream) {
    return batched_rows(BatchMethod::Typical, Method::Typical, logits, rows, n, typical, t, seeds, stream);
}

// k is clamped to n for the pass, so a k larger than the row samples over the whole row.
std::vector<int64_t> launch_sample_topk_batched(const float* logits, int rows, int n, int k, float t,
                                                const std::vector<int64_t>& seeds, cudaStream_t stream) {
    return run_batched(rows, n, k >= 1, "k must be >= 1", t, seeds, logits,
                       [&](const float* first, int count, const int64_t* s) {
                           return sample_topk_rows_device(first, count, n, std::min(k, n), t, s, stream);
                       });
}

// Tail-free has no batched kernels: the single-row driver, row by row.
std::vector<int64_t> launch_sample_tfs_batched(const float* logits, int rows, int n, float z, float t,
                                               const std::vector<int64_t>& seeds, cudaStream_t stream) {
    // The checks are those of run_batched, with z required to lie in the unit interval. Here rows
    // run one by one through the single-row driver rather than in chunks.
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (rows == 0) return {};
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (!in_unit_interval(z)) throw std::invalid_argument("z must be in (0, 1]");
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
    if (static_cast<int>(seeds.size()) != rows) throw std::invalid_argument("seeds must have one entry per row");
    std::vector<int64_t> result(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        // The row offset is computed in 64 bits, as in run_batched, so r * n cannot overflow an
        // int.
        result[r] = launch_sample_tfs(logits + static_cast<int64_t>(r) * n, n, z, t,
                                      static_cast<unsigned long long>(seeds[r]), stream);
    }
    return result;
}

}  // namespace vardomix
