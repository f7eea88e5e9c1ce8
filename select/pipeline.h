// Host side of the selection pipeline: the workspace, the enqueue of rounds, sorts and
// counts, the pinned argument ring, the graph cache, and the argmax, topk and topp entries.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

struct SelectionWorkspace {
    unsigned long long* ptr = nullptr;
    int64_t words = 0;
    std::mutex mu;
};

SelectionWorkspace& selection_workspace() {
    static SelectionWorkspace ws;  // its memory lives until the process ends
    return ws;
}

}  // namespace

unsigned long long* acquire_selection_workspace(int64_t request_words) {
    SelectionWorkspace& ws = selection_workspace();
    std::lock_guard<std::mutex> lock(ws.mu);
    const int64_t need = request_words + kHeaderWords;
    if (ws.words >= need) return ws.ptr;
    const size_t bytes = static_cast<size_t>(need) * sizeof(unsigned long long);
    void* fresh = nullptr;
    if (cudaMalloc(&fresh, bytes) != cudaSuccess) throw_cuda_error("selection workspace alloc failed");
    // The fill runs on the legacy stream, which does not order work on non-blocking streams;
    // wait for it so no later user can see the buffer before it is zero.
    if (cudaMemset(fresh, 0, bytes) != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) {
        const cudaError_t err = cudaGetLastError();
        (void)cudaFree(fresh);
        throw std::runtime_error(std::string("selection workspace zeroing failed: ") +
                                 cudaGetErrorString(err));
    }
    if (ws.ptr != nullptr) (void)cudaFree(ws.ptr);
    ws.ptr = static_cast<unsigned long long*>(fresh);
    ws.words = need;
    return ws.ptr;
}

// ---- pipeline -------------------------------------------------------------------------------

namespace {

// Grid of the kernels that walk the whole row.
int whole_row_grid(int n) { return clamp_grid((static_cast<int64_t>(n) + 1023) / 1024); }

// A launch group stops at its first failed launch: the kernels after it would run on a header
// that the failed one never filled (round 7 alone sets `remaining`). The error is reported
// with the label of the group's check.
void stop_group_if_failed(const char* label) {
    if (cudaPeekAtLastError() != cudaSuccess) check_cuda_error(label);
}

// The eight radix rounds and the finalize that isolate the k largest scaled values; `label` is
// the check that ends their launch group.
void enqueue_radix_rounds(const SelArgs* args, unsigned long long* ws, int n, int k, float scale,
                          PenCtx pen, cudaStream_t stream, const char* label) {
    const int grid = whole_row_grid(n);
    for (int round = 7; round >= 0; --round) {
        VX_LAUNCH(select_round_kernel, dim3(grid), dim3(kThreads), 0, stream, args, ws, n, round,
                  static_cast<unsigned long long>(k), scale, pen);
        stop_group_if_failed(label);
    }
    VX_LAUNCH(select_finalize_kernel, dim3(grid), dim3(kThreads), 0, stream, args, ws, n, scale, pen);
    stop_group_if_failed(label);
}

}  // namespace

unsigned long long* sort_selected_keys(unsigned long long* ws, int k, int f, cudaStream_t stream) {
    unsigned long long* keys_a = ws + kKeysAWord;
    unsigned long long* keys_b = ws + keys_b_word(f);
    const int chunks = static_cast<int>((static_cast<int64_t>(f) + kMaxCandidates - 1) / kMaxCandidates);
    VX_LAUNCH(chunk_sort_kernel, dim3(chunks), dim3(kThreads), 0, stream, keys_a, k, f);
    check_cuda_error("selection chunk sort launch");
    unsigned long long* src = keys_a;
    unsigned long long* dst = keys_b;
    for (int64_t width = kMaxCandidates; width < f; width *= 2) {
        const int grid = clamp_grid(f / kThreads);
        VX_LAUNCH(merge_level_kernel, dim3(grid), dim3(kThreads), 0, stream, src, dst, f,
                  static_cast<int>(width));
        check_cuda_error("selection merge launch");
        std::swap(src, dst);
    }
    return src;
}

void enqueue_selection(SelArgs* args, unsigned long long* ws, int n, int k, int f, bool topp,
                       cudaStream_t stream, const SelArgs* host_args, PenCtx pen) {
    if (host_args != nullptr) {
        VX_LAUNCH(set_args_kernel, dim3(1), dim3(32), 0, stream, args, host_args->x,
                  host_args->out_vals, host_args->out_idx, host_args->out_count, host_args->p);
        stop_group_if_failed("selection round launch");
    }
    (void)cudaMemsetAsync(ws, 0, kHeaderWords * sizeof(unsigned long long), stream);
    const int d = whole_row_grid(n);
    enqueue_radix_rounds(args, ws, n, k, 1.0f, pen, stream, "selection round launch");
    check_cuda_error("selection round launch");
    if (k <= kMaxCandidates) {
        VX_LAUNCH(emit_finish_kernel, dim3(d), dim3(kThreads), 0, stream, args, ws, n, k, 1.0f, 0ull,
                  0, pen);
        check_cuda_error("selection emit+finish launch");
        return;
    }
    VX_LAUNCH(emit_kernel, dim3(d), dim3(kThreads), 0, stream, args, ws, n, k, 1.0f, pen);
    stop_group_if_failed("selection chunk sort launch");
    unsigned long long* sorted = sort_selected_keys(ws, k, f, stream);
    VX_LAUNCH(decode_kernel, dim3(clamp_grid((static_cast<int64_t>(k) + 1023) / 1024)), dim3(kThreads),
              0, stream, args, sorted, k);
    check_cuda_error("selection decode launch");
    if (topp) {
        const int h = clamp_grid((static_cast<int64_t>(k) + kThreads - 1) / kThreads);
        const int m = static_cast<int>((static_cast<int64_t>(k) + h - 1) / h);
        float* partials = reinterpret_cast<float*>(ws + topp_partials_word(f));
        VX_LAUNCH(topp_partial_kernel, dim3(h), dim3(kThreads), 0, stream, sorted, partials, k, m);
        stop_group_if_failed("selection nucleus count launch");
        VX_LAUNCH(topp_crossing_kernel, dim3(1), dim3(kThreads), 0, stream, args, sorted, partials, k,
                  m, h);
        check_cuda_error("selection nucleus count launch");
    }
}

// ---- argument ring --------------------------------------------------------------------------

namespace {

constexpr int kRingSlots = 32;

struct SelArgsRing {
    SelArgs* slots = nullptr;
    cudaEvent_t events[kRingSlots] = {};
    int created_events = 0;
    int cursor = 0;
    std::mutex mu;

    ~SelArgsRing() { release_sel_args_ring(); }

    void release_sel_args_ring() {
        if (slots != nullptr) (void)cudaFreeHost(slots);
        slots = nullptr;
        for (int i = 0; i < created_events; ++i) (void)cudaEventDestroy(events[i]);
        created_events = 0;
    }

    // A failed initialization leaves the ring as it was, to be tried again by the next upload.
    void ensure_ready() {
        if (slots == nullptr) {
            void* p = nullptr;
            if (cudaHostAlloc(&p, kRingSlots * sizeof(SelArgs), cudaHostAllocDefault) != cudaSuccess) {
                throw_cuda_error("pinned arg ring alloc failed");
            }
            slots = static_cast<SelArgs*>(p);
        }
        while (created_events < kRingSlots) {
            if (cudaEventCreate(&events[created_events]) != cudaSuccess) {
                (void)cudaGetLastError();
                throw std::runtime_error("arg ring event create failed");
            }
            ++created_events;
        }
    }
};

SelArgsRing& sel_args_ring() {
    static SelArgsRing ring;
    return ring;
}

}  // namespace

void upload_sel_args(cudaStream_t stream, SelArgs* device_slot, const float* x, float* out_vals,
                     long long* out_idx, int* out_count, float p) {
    SelArgsRing& ring = sel_args_ring();
    std::lock_guard<std::mutex> lock(ring.mu);
    ring.ensure_ready();
    const int slot = ring.cursor;
    ring.cursor = (ring.cursor + 1) % kRingSlots;
    const cudaError_t q = cudaEventQuery(ring.events[slot]);
    if (q == cudaErrorNotReady) {
        (void)cudaEventSynchronize(ring.events[slot]);  // the copy of 32 uploads ago is still queued
    } else if (q != cudaSuccess) {
        (void)cudaGetLastError();
    }
    ring.slots[slot] = SelArgs{x, out_vals, out_idx, out_count, p};
    if (cudaMemcpyAsync(device_slot, &ring.slots[slot], sizeof(SelArgs), cudaMemcpyHostToDevice,
                        stream) != cudaSuccess ||
        cudaEventRecord(ring.events[slot], stream) != cudaSuccess) {
        throw_cuda_error("selection args upload failed");
    }
}

// ---- selection graph cache ------------------------------------------------------------------

namespace {

using SelGraphKey = std::tuple<int, int, int, uint64_t>;
constexpr size_t kMaxGraphs = 64;

struct SelectionGraphCache {
    std::map<SelGraphKey, cudaGraphExec_t> graphs;
    cudaStream_t capture_stream = nullptr;
    std::mutex mu;
};

SelectionGraphCache& selection_graph_cache() {
    static SelectionGraphCache cache;  // only the map is released at exit
    return cache;
}

template <class Body>
cudaGraphExec_t get_selection_graph(const SelGraphKey& key, const Body& body) {
    SelectionGraphCache& cache = selection_graph_cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.graphs.find(key);
    if (it != cache.graphs.end()) return it->second;
    if (cache.graphs.size() >= kMaxGraphs) {
        for (auto& entry : cache.graphs) (void)cudaGraphExecDestroy(entry.second);
        cache.graphs.clear();
    }
    // Non-blocking: work that other threads put on the legacy stream while a graph is being
    // recorded would otherwise depend on this stream and invalidate the capture.
    if (cache.capture_stream == nullptr &&
        cudaStreamCreateWithFlags(&cache.capture_stream, cudaStreamNonBlocking) != cudaSuccess) {
        cache.capture_stream = nullptr;
        throw_cuda_error("capture stream create failed");
    }
    cudaStream_t s = cache.capture_stream;
    if (cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
        throw_cuda_error("graph capture begin failed");
    }
    try {
        body(s);
    } catch (...) {
        // End the capture so the next miss can capture again; the partial graph is dropped.
        cudaGraph_t partial = nullptr;
        (void)cudaStreamEndCapture(s, &partial);
        if (partial != nullptr) (void)cudaGraphDestroy(partial);
        (void)cudaGetLastError();
        throw;
    }
    cudaGraph_t graph = nullptr;
    if (cudaStreamEndCapture(s, &graph) != cudaSuccess || graph == nullptr) {
        throw_cuda_error("graph capture end failed");
    }
    cudaGraphExec_t exec = nullptr;
    if (cudaGraphInstantiate(&exec, graph, 0) != cudaSuccess || exec == nullptr) {
        const cudaError_t err = cudaGetLastError();
        (void)cudaGraphDestroy(graph);
        throw std::runtime_error(std::string("graph instantiate failed: ") + cudaGetErrorString(err));
    }
    (void)cudaGraphDestroy(graph);
    cache.graphs.emplace(key, exec);
    return exec;
}

}  // namespace

void select_graph_launch(const float* x, float* out_vals, long long* out_idx, int* out_count, int n,
                         int k, float p, cudaStream_t stream) {
    const int f = k >= 2 ? window_sort_size(k, false) : 1;
    unsigned long long* ws = acquire_selection_workspace(single_row_request(f));
    SelArgs* args = reinterpret_cast<SelArgs*>(ws + sel_args_word(f));
    const bool topp = p > 0.0f;
    if (stream_is_capturing(stream)) {
        // Recorded into the caller's graph, arguments included; the cache is not involved.
        const SelArgs host{x, out_vals, out_idx, out_count, p};
        enqueue_selection(args, ws, n, k, f, topp, stream, &host, inactive_penalty());
        return;
    }
    upload_sel_args(stream, args, x, out_vals, out_idx, out_count, p);
    const SelGraphKey key{n, k, topp ? 1 : 0, reinterpret_cast<uint64_t>(ws)};
    auto selection_capture_body = [&](cudaStream_t s) {
        enqueue_selection(args, ws, n, k, f, topp, s, nullptr, inactive_penalty());
    };
    cudaGraphExec_t graph = get_selection_graph(key, selection_capture_body);
    if (cudaGraphLaunch(graph, stream) != cudaSuccess) throw_cuda_error("selection graph launch failed");
}

// ---- host entries ---------------------------------------------------------------------------

void launch_argmax(const float* x, int n, int* out, cudaStream_t stream) {
    if (n <= 0) return;
    unsigned long long* ws = acquire_selection_workspace(0);
    const unsigned blocks = static_cast<unsigned>((static_cast<int64_t>(n) + kThreads - 1) / kThreads);
    VX_LAUNCH(argmax_kernel, dim3(blocks), dim3(kThreads), 0, stream, x, ws + kArgmaxKeyWord,
              reinterpret_cast<unsigned int*>(ws + kArgmaxTicketWord), n, out);
    check_cuda_error("argmax kernel launch");
}

void launch_argmax_batched(const float* x, int rows, int n, long long* out, cudaStream_t stream) {
    if (rows <= 0 || n <= 0) return;
    const int64_t per_row = std::min<int64_t>((static_cast<int64_t>(n) + kThreads - 1) / kThreads, kMaxGrid);
    const int64_t grid = static_cast<int64_t>(rows) * per_row;
    if (grid > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("argmax_batched: rows * blocks per row exceeds the grid limit");
    }
    unsigned long long* ws = acquire_selection_workspace(2 * static_cast<int64_t>(rows));
    unsigned long long* keys = ws + kHeaderWords;
    (void)cudaMemsetAsync(keys, 0, static_cast<size_t>(rows) * 16, stream);
    VX_LAUNCH(argmax_b_kernel, dim3(static_cast<unsigned>(grid)), dim3(kThreads), 0, stream, x, keys,
              reinterpret_cast<unsigned int*>(keys + rows), n, static_cast<int>(per_row), out);
    check_cuda_error("batch argmax launch");
}

// The sort's limit in the caller's terms (k selected values, or a topp row, at most 2^30),
// refused before any CUDA call.
void check_topk_size(int k) {
    if (k > kMaxSortKeys) throw std::invalid_argument("k must be at most 2^30");
}

void check_topp_size(int64_t n) {
    if (n > kMaxSortKeys) throw std::invalid_argument("topp input must have at most 2^30 values");
}

void launch_topk(const float* x, float* vals, long long* idxs, int n, int k, cudaStream_t stream) {
    check_topk_size(k);
    if (k > 0 && n > 0) select_graph_launch(x, vals, idxs, nullptr, n, k, 0.0f, stream);
}

void launch_topp_select(const float* x, float* vals, long long* idxs, int n, float p, int* count,
                        cudaStream_t stream) {
    check_topp_size(n);
    if (n > 0) {
        select_graph_launch(x, vals, idxs, count, n, n, p, stream);
        return;
    }
    if (count != nullptr) {
        static const int kZero = 0;
        if (cudaMemcpyAsync(count, &kZero, sizeof kZero, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
            throw_cuda_error("topp zero-count upload failed");
        }
    }
}

}  // namespace vardomix
