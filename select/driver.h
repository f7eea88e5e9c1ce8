// The single-row sampling drivers: one pass over a candidate window, the growth of the
// window after a miss, and the eight host entries.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// The position of each enumerator indexes kTexts in texts(), so a new method needs its row at the
// same place.
enum class Method { TopP, MinP, TopA, NSigma, Tfs, Eta, Typical };

// Null entries belong to steps a method never reaches: top-p, tfs and typical never enter
// threshold growth, and top-p's emit is always checked with the chunk sort's group.
struct MethodTexts {
    const char* param_range;    // argument check
    const char* mass_label;     // launch check after the statistics
    const char* selection_label;
    const char* tail_label;
    const char* kernel_failed;
    const char* readback;
    const char* not_covered;
    const char* mass_failed;    // threshold growth: synchronize before reading the statistics
    const char* stats_readback;
    const char* window_readback;
};

const MethodTexts& texts(Method m) {
    static const MethodTexts kTexts[] = {
        {"p must be in (0, 1]", "sample round launch", nullptr, "sample tail launch", "sample kernel failed: ",
         "sample result readback failed", "sample nucleus not covered", nullptr, nullptr, nullptr},
        {"min_p must be in (0, 1]", "minp mass launch", "minp selection launch", "minp tail launch",
         "min-p kernel failed: ", "min-p readback failed", "min-p nucleus not covered", "min-p mass failed: ",
         "min-p total readback failed", "min-p mass readback failed"},
        {"top_a must be in (0, 1]", "top-a mass launch", "top-a selection launch", "top-a tail launch",
         "top-a kernel failed: ", "top-a readback failed", "top-a nucleus not covered", "top-a mass failed: ",
         "top-a total readback failed", "top-a mass readback failed"},
        {"nsigma must be > 0", "nsigma mass launch", "nsigma selection launch", "nsigma tail launch",
         "nsigma kernel failed: ", "nsigma readback failed", "nsigma nucleus not covered", "nsigma mass failed: ",
         "nsigma mass readback failed", "nsigma mass readback failed"},
        {"z must be in (0, 1]", "tfs mass launch", "tfs selection launch", "tfs tail launch", "tfs kernel failed: ",
         "tfs readback failed", "tfs nucleus not covered", nullptr, nullptr, nullptr},
        {"eta must be in (0, 1]", "eta mass launch", "eta selection launch", "eta tail launch", "eta kernel failed: ",
         "eta readback failed", "eta nucleus not covered", "eta mass failed: ", "eta mass readback failed",
         "eta mass readback failed"},
        {"typical must be in (0, 1]", "typical mass launch", "typical selection launch", "typical tail launch",
         "typical kernel failed: ", "typical readback failed", "typical nucleus not covered", nullptr, nullptr,
         nullptr},
    };
    // The enum value is used as the array index, which is valid only for the seven enumerators.
    return kTexts[static_cast<int>(m)];
}

// The parameter tests, for the double a body receives and the float an entry receives.
template <class T>
bool in_unit_interval(T v) {
    // Strict at 0 and inclusive at 1; a NaN fails both comparisons and so is refused.
    return v > T(0) && v <= T(1);
}

template <class T>
bool param_in_range(Method m, T v) {
    // N-sigma only needs a positive value of any size; every other method takes (0, 1].
    return m == Method::NSigma ? v > T(0) : in_unit_interval(v);
}

// The float-level tests every run_sampler entry makes before any workspace is acquired; !(t > 0)
// also refuses a NaN temperature.
void check_sample_args(int n, Method m, float param, float t) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (!param_in_range(m, param)) throw std::invalid_argument(texts(m).param_range);
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

// Dynamic shared memory of a prefix tail: one float per checkpoint.
size_t checkpoint_bytes(int f) {
    // Candidates are grouped into chunks of 32, and the chunks are merged so that at most 8192
    // checkpoints remain. f = 1000 gives 32 chunks, v = 1 and 128 bytes; f = 300000 gives 9375
    // chunks, v = 2, 4688 checkpoints and 18752 bytes.
    const int64_t chunks = (static_cast<int64_t>(f) + 31) / 32;
    const int64_t v = (chunks + 8191) / 8192;
    return static_cast<size_t>(4 * ((chunks + v - 1) / v));
}

// Next window after a miss: n when the need reaches it, else a power of two, at most n.
int window_for_need(int64_t need, int n) {
    // A need at or past n returns n at once; otherwise the power-of-two window is capped at n, so
    // the result never exceeds n.
    if (need >= n) return n;
    return static_cast<int>(std::min<int64_t>(pow2_at_least(need), n));
}

// ceil(x) + 1 as a need, or nothing when the ceiling is not a usable 64-bit count.
int64_t need_from(double x, int f) {
    // The window always asks for at least eightfold growth, so f = 1024 gives a need of at least
    // 8192.
    const int64_t grow = 8 * static_cast<int64_t>(f);
    const double c = std::ceil(x);
    // An infinite or NaN ceiling, or one at or above 2^63, cannot convert to int64_t and falls
    // back to the eightfold need. x = 1234.2 gives max(8f, 1236).
    if (!std::isfinite(c) || c >= 9.2233720368547758e18) return grow;
    return std::max<int64_t>(grow, static_cast<int64_t>(c) + 1);
}

// A blocking copy. On failure the recorded CUDA error is cleared, so later calls do not report it
// again, and the caller's text is thrown.
void read_word(void* dst, const unsigned long long* src, size_t bytes, const char* what) {
    if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(what);
    }
}

// A workspace word holds its float in the low 32 bits; the high bits are dropped.
float low_float(unsigned long long word) {
    return bits_float(static_cast<uint32_t>(word));
}

// Bitwise reinterpretation of a word that holds a double.
double as_double(unsigned long long word) {
    double d;
    std::memcpy(&d, &word, sizeof d);
    return d;
}

// This waits on the whole device, so it also catches a fault from any earlier asynchronous launch.
// The CUDA error string is appended to the label, as in "min-p mass failed: " followed by that
// string.
void synchronize_or_throw(const char* what) {
    const cudaError_t err = cudaDeviceSynchronize();
    if (err != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(std::string(what) + cudaGetErrorString(err));
    }
}

// The statistics the threshold rules need for growing the window, read once per call.
struct RowStats {
    // Set after the first fetch, so later misses in the same call reuse the statistics without
    // launching and synchronizing again.
    bool read = false;
    // z is the total mass; live, sum_d and sum_d2 are read only for n-sigma, and sum_ed only for
    // eta.
    double z = 0, sum_ed = 0, sum_d = 0, sum_d2 = 0, live = 0;
};

}  // namespace

// The missed pass left the total mass Z and the window mass m in adjacent workspace words, and
// this blocking read fetches both. The need starts at p * Z.
int next_topp_window(int f, int n, float p, const unsigned long long* ws) {
    unsigned long long words[2];
    read_word(words, ws + kTotalMassWord, sizeof words, "sample mass readback failed");
    const double z = low_float(words[0]);
    const double m = low_float(words[1]);
    double e = static_cast<double>(p) * z;
    // When the window held some mass but too little, f is scaled by p * Z / m. With f = 1024, p =
    // 0.9, Z = 10 and m = 3, e is 3072 and the need is 3073, which the 8f floor raises to 8192.
    if (m > 0 && m < e) e = ((static_cast<double>(f) * p) * z) / m;
    return window_for_need(need_from(e, f), n);
}

namespace {

// The workspace of a pass, cleared on the stream, with the token preset to -1 and the argument
// record uploaded.
struct Pass {
    // Base of the selection workspace; args and token point inside it.
    unsigned long long* ws;
    SelArgs* args;
    int* token;
};

// Only the header words are zeroed. The token is preset to -1, so a pass that writes no token
// reads back as a miss. The argument record sits at an offset that depends on g. All of this is
// queued on the stream ahead of any kernel.
Pass begin_pass(int64_t g, const float* x, float p, bool check_preset, cudaStream_t stream) {
    unsigned long long* ws = acquire_selection_workspace(single_row_request(g));
    (void)cudaMemsetAsync(ws, 0, kHeaderWords * sizeof(unsigned long long), stream);
    // Static, so the host source of the asynchronous copy stays valid after this function returns.
    static const int kNoToken = -1;
    int* token = reinterpret_cast<int*>(ws + kTokenWord);
    if (cudaMemcpyAsync(token, &kNoToken, sizeof kNoToken, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
        (void)cudaGetLastError();
        // Either way the error is cleared; with check_preset false the pass goes on without a
        // confirmed preset.
        if (check_preset) throw std::runtime_error("token preset upload failed");
    }
    SelArgs* args = reinterpret_cast<SelArgs*>(ws + sel_args_word(g));
    upload_sel_args(stream, args, x, nullptr, nullptr, nullptr, p);
    return Pass{ws, args, token};
}

// The window's keys in descending order and their weights, in the other key buffer.
struct Window {
    unsigned long long* keys;
    float* w;
};

// Queues the emit, the chunk sort and the exp of the sorted keys, all on one stream, so each step
// sees the previous one's output.
Window enqueue_window(const SelArgs* args, unsigned long long* ws, int n, int f, int g, float scale,
                      const char* selection_label, const char* tail_label, cudaStream_t stream,
                      PenCtx pen = inactive_penalty()) {
    VX_LAUNCH(emit_kernel, dim3(whole_row_grid(n)), dim3(kThreads), 0, stream, args, ws, n, f, scale, pen);
    // Without a check of its own the emit belongs to the chunk sort's group.
    if (selection_label != nullptr) check_cuda_error(selection_label);
    else stop_group_if_failed("selection chunk sort launch");
    unsigned long long* keys = sort_selected_keys(ws, f, g, stream);
    // sort_selected_keys ends in either key buffer A or key buffer B; the weights overwrite the
    // other one, so they never overlap the sorted keys.
    unsigned long long* other = keys == ws + kKeysAWord ? ws + keys_b_word(g) : ws + kKeysAWord;
    float* w = reinterpret_cast<float*>(other);
    // One grid step per 1024 keys before clamping: f = 5000 gives 5.
    VX_LAUNCH(exp_window_kernel, dim3(clamp_grid((static_cast<int64_t>(f) + 1023) / 1024)), dim3(kThreads), 0,
              stream, keys, w, f);
    stop_group_if_failed(tail_label);
    return Window{keys, w};
}

// Waits for the pass and reads its token back (-1 on a miss).
int finish_pass(const int* token, const char* kernel_failed, const char* readback) {
    // The device is synchronized first, so the readback sees the final token and a kernel fault is
    // reported under kernel_failed rather than readback.
    synchronize_or_throw(kernel_failed);
    int result = -1;
    read_word(&result, reinterpret_cast<const unsigned long long*>(token), sizeof result, readback);
    return result;
}

// One pass over a window of f candidates; returns the token or -1 on a miss.
int sample_pass(Method method, const float* x, int n, int f, bool grown, float param, float scale,
                unsigned long long seed, cudaStream_t stream, unsigned long long** ws_out) {
    const MethodTexts& tx = texts(method);
    // The sort size depends on whether the window has already grown.
    const int g = window_sort_size(f, grown);
    // Only top-p stores its parameter in the argument record; every other method stores 0.
    const Pass pass = begin_pass(g, x, method == Method::TopP ? param : 0.0f, true, stream);
    unsigned long long* ws = pass.ws;
    int* token = pass.token;
    SelArgs* args = pass.args;
    *ws_out = ws;
    const int grid = whole_row_grid(n);
    const PenCtx pen = inactive_penalty();
    // Min-p has no statistics here: its rounds end with the selection check.
    if (f != n)
        enqueue_radix_rounds(args, ws, n, f, scale, pen, stream,
                             method == Method::MinP ? tx.selection_label : tx.mass_label);
    // Every method except min-p queues the max and then either the moment statistics (n-sigma,
    // eta, typical) or the total (top-p, top-a, tfs), always over the whole row of n and not just
    // the window.
    switch (method) {
        case Method::MinP:
            break;  // its statistics are needed only to grow the window
        case Method::NSigma:
        case Method::Eta:
        case Method::Typical:
            VX_LAUNCH(expmax_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
            stop_group_if_failed(tx.mass_label);
            VX_LAUNCH(mass_stats_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
            check_cuda_error(tx.mass_label);
            break;
        default:
            VX_LAUNCH(expmax_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
            stop_group_if_failed(tx.mass_label);
            VX_LAUNCH(exptotal_kernel, dim3(grid), dim3(kThreads), 0, stream, x, ws, n, scale, pen);
            check_cuda_error(tx.mass_label);
            break;
    }
    // Top-p with a narrowed window of at most kMaxCandidates uses the fused kernel. Top-p over the
    // whole row, and every other method, go through the separate window and a serial tail.
    if (method == Method::TopP && f < n && f <= kMaxCandidates) {
        // Emit, sort and the top-p draw in one kernel.
        VX_LAUNCH(emit_finish_kernel, dim3(grid), dim3(kThreads), 0, stream, args, ws, n, f, scale, seed, 1, pen);
        check_cuda_error("sample emit+finish launch");
    } else {
        // Top-p passes no selection label, so its emit is checked with the chunk sort's group.
        const Window win = enqueue_window(args, ws, n, f, g, scale, method == Method::TopP ? nullptr : tx.selection_label,
                                          tx.tail_label, stream);
        unsigned long long* keys = win.keys;
        float* w = win.w;
        // Each tail runs as a single warp, with checkpoint shared memory sized from f.
        const size_t smem = checkpoint_bytes(f);
        switch (method) {
            case Method::TopP:
                VX_LAUNCH(sample_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, f, n, param, seed, token,
                          static_cast<int*>(nullptr));
                break;
            case Method::MinP:
                VX_LAUNCH(sample_minp_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n, param,
                          seed);
                break;
            case Method::TopA:
                VX_LAUNCH(sample_topa_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n, param,
                          seed);
                break;
            case Method::NSigma:
                VX_LAUNCH(sample_nsigma_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n,
                          param, seed);
                break;
            case Method::Tfs:
                VX_LAUNCH(sample_tfs_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n, param,
                          seed);
                break;
            case Method::Eta:
                VX_LAUNCH(sample_eta_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n, param,
                          seed);
                break;
            case Method::Typical:
                VX_LAUNCH(sample_typical_serial_kernel, dim3(1), dim3(32), smem, stream, keys, w, ws, token, f, n,
                          param, seed);
                break;
        }
        // One launch check covers whichever tail was queued.
        check_cuda_error(tx.tail_label);
    }
    // A -1 token is the miss from which run_sampler grows the window.
    return finish_pass(token, tx.kernel_failed, tx.readback);
}

// Threshold growth of min-p, top-a, n-sigma and eta after a miss.
int next_threshold_window(Method method, const float* x, int n, int f, float param, float scale,
                          const unsigned long long* ws, cudaStream_t stream, RowStats& st) {
    const MethodTexts& tx = texts(method);
    // On the first miss only: min-p skipped the statistics in its pass, so its max and total are
    // queued now on the same workspace, followed by one device sync and the readback of Z and the
    // method's sums.
    if (!st.read) {
        if (method == Method::MinP) {
            const int grid = whole_row_grid(n);
            // The kernels write their statistics into the workspace the caller passed as const.
            unsigned long long* wsm = const_cast<unsigned long long*>(ws);
            VX_LAUNCH(expmax_kernel, dim3(grid), dim3(kThreads), 0, stream, x, wsm, n, scale, inactive_penalty());
            stop_group_if_failed(tx.mass_label);
            VX_LAUNCH(exptotal_kernel, dim3(grid), dim3(kThreads), 0, stream, x, wsm, n, scale, inactive_penalty());
            check_cuda_error(tx.mass_label);
        }
        synchronize_or_throw(tx.mass_failed);
        unsigned long long word = 0;
        read_word(&word, ws + kTotalMassWord, 8, tx.stats_readback);
        st.z = low_float(word);
        if (method == Method::NSigma) {
            st.live = static_cast<double>(static_cast<uint32_t>(word >> 32));  // beside Z in its word
            read_word(&word, ws + kSumDWord, 8, tx.stats_readback);
            st.sum_d = as_double(word);
            read_word(&word, ws + kSumD2Word, 8, tx.stats_readback);
            st.sum_d2 = as_double(word);
        } else if (method == Method::Eta) {
            read_word(&word, ws + kSumEdWord, 8, tx.stats_readback);
            st.sum_ed = low_float(word);
        }
        st.read = true;
    }
    unsigned long long word = 0;
    // The window mass is read on every miss, because each pass leaves its own value.
    read_word(&word, ws + kWindowMassWord, 8, tx.window_readback);
    const double mass = low_float(word);
    double thr = param;
    switch (method) {
        case Method::TopA:
            // For example, top_a = 0.2 with Z = 4 gives a threshold of 0.05.
            thr = param / st.z;
            break;
        case Method::NSigma: {
            // The max with 0 keeps a rounding-negative variance from giving a NaN root. With sum_d
            // = 10, sum_d2 = 30 and live = 5, the mean is 2, the variance 2 and sd about 1.414, so
            // thr = exp(2 - 1.414 * param).
            const double mean = st.sum_d / st.live;
            const double sd = std::sqrt(std::max(st.sum_d2 / st.live - mean * mean, 0.0));
            thr = std::exp(mean - sd * param);
            break;
        }
        case Method::Eta:
            // The exponential factor is capped at 1, then scaled by eta and Z. With Z = 1 and
            // sum_ed = 0 the factor is 1 and thr equals eta.
            thr = (std::min(1.0, std::exp(-(std::log(st.z) - st.sum_ed / st.z))) * param) * st.z;
            break;
        default:
            break;
    }
    // Without a positive Z and uncovered mass the window grows eightfold. Otherwise the need is f
    // plus (Z - mass) / thr: f = 1024, Z = 10, mass = 8 and thr = 0.001 give 3024, which need_from
    // raises to 8192.
    int64_t need = 8 * static_cast<int64_t>(f);
    if (st.z > 0 && st.z - mass > 0) need = need_from((st.z - mass) / thr + f, f);
    return window_for_need(need, n);
}

int64_t run_sampler(Method method, const float* x, int n, float param, float t, unsigned long long seed,
                    cudaStream_t stream) {
    check_sample_args(n, method, param, t);
    // The reciprocal temperature that every kernel applies to each logit.
    const float scale = 1.0f / t;
    // The first window is the whole row when n fits in kMaxCandidates.
    int f = std::min(n, static_cast<int>(kMaxCandidates));
    RowStats stats;
    // grown is false only on the first pass. Every growth step asks for at least eightfold growth
    // up to n, and a miss at f == n throws, so the loop ends.
    for (bool grown = false;; grown = true) {
        unsigned long long* ws = nullptr;
        const int token = sample_pass(method, x, n, f, grown, param, scale, seed, stream, &ws);
        if (token >= 0) return token;
        // A miss with the whole row already in the window leaves nothing to grow into.
        if (f == n) throw std::runtime_error(texts(method).not_covered);
        switch (method) {
            case Method::TopP:
                f = next_topp_window(f, n, param, ws);
                break;
            case Method::Tfs:
            case Method::Typical:
                // Tfs and typical grow eightfold without any statistics, capped at n.
                f = static_cast<int>(std::min<int64_t>(8 * static_cast<int64_t>(f), n));
                break;
            default:
                f = next_threshold_window(method, x, n, f, param, scale, ws, stream, stats);
                break;
        }
    }
}

}  // namespace

// Each entry fixes the method; the parameter's test and error texts come from param_in_range and
// texts().
int64_t launch_sample_topp(const float* x, int n, float p, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::TopP, x, n, p, t, seed, s);
}
int64_t launch_sample_minp(const float* x, int n, float min_p, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::MinP, x, n, min_p, t, seed, s);
}
int64_t launch_sample_topa(const float* x, int n, float top_a, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::TopA, x, n, top_a, t, seed, s);
}
int64_t launch_sample_nsigma(const float* x, int n, float nsigma, float t, unsigned long long seed,
                             cudaStream_t s) {
    return run_sampler(Method::NSigma, x, n, nsigma, t, seed, s);
}
int64_t launch_sample_tfs(const float* x, int n, float z, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::Tfs, x, n, z, t, seed, s);
}
int64_t launch_sample_eta(const float* x, int n, float eta, float t, unsigned long long seed, cudaStream_t s) {
    return run_sampler(Method::Eta, x, n, eta, t, seed, s);
}
int64_t launch_sample_typical(const float* x, int n, float typical, float t, unsigned long long seed,
                              cudaStream_t s) {
    return run_sampler(Method::Typical, x, n, typical, t, seed, s);
}

int64_t launch_sample_topk(const float* x, int n, int k, float t, unsigned long long seed, cudaStream_t stream) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (k <= 0) throw std::invalid_argument("k must be >= 1");
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
    // A k above n is cut to n, so the window never exceeds the row.
    k = std::min(k, n);
    const int g = window_sort_size(k, false);
    // The tail always writes a token, so a failed preset is not checked; a missing token is
    // reported below.
    const Pass pass = begin_pass(g, x, 0.0f, false, stream);
    const float scale = 1.0f / t;
    // The rounds narrow the row to the k best candidates, and one launch check follows them.
    enqueue_radix_rounds(pass.args, pass.ws, n, k, scale, inactive_penalty(), stream, "sample topk round launch");
    check_cuda_error("sample topk round launch");
    const Window win = enqueue_window(pass.args, pass.ws, n, k, g, scale, nullptr, "sample topk tail launch", stream);
    // A single warp draws from the k weights, with checkpoint memory sized for k.
    VX_LAUNCH(sample_topk_serial_kernel, dim3(1), dim3(32), checkpoint_bytes(k), stream, win.keys, win.w,
              pass.token, k, seed);
    check_cuda_error("sample topk tail launch");
    const int result = finish_pass(pass.token, "sample topk kernel failed: ", "sample topk readback failed");
    // A token below 0 after the readback becomes this error, since a failed preset was not checked
    // when the pass began.
    if (result < 0) throw std::runtime_error("sample topk produced no token");
    return result;
}

}  // namespace vardomix
