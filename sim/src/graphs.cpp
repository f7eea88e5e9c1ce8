// Stream capture and graphs: what a capturing stream records, the capture-status queries, and
// instantiating and launching the recorded graphs.
#include "runtime.h"

using namespace vxsim::rt;

extern "C" {

// Only a non-legacy stream with no capture already running can start one. The calling thread is
// kept so that ending a non-relaxed capture can be refused from another thread, and the capture
// goes into s.captures, where a query on the legacy stream looks for global captures.
cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    if (st->legacy) return fail(cudaErrorStreamCaptureUnsupported);
    if (st->capture) return fail(cudaErrorIllegalState);
    if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
        mode != cudaStreamCaptureModeRelaxed)
        return fail(cudaErrorInvalidValue);
    auto* c = new Capture;
    c->stream = st;
    c->mode = mode;
    c->thread = std::this_thread::get_id();
    c->id = s.next_capture_id++;
    st->capture = c;
    s.captures.push_back(c);
    s.counters.captures++;
    return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    // Nulled before the remaining checks, so the caller sees a null graph whatever later step
    // fails.
    if (!graph) return fail(cudaErrorInvalidValue);
    *graph = nullptr;
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    Capture* c = st->capture;
    if (!c) return fail(cudaErrorIllegalState);
    if (c->mode != cudaStreamCaptureModeRelaxed && c->thread != std::this_thread::get_id())
        return fail(cudaErrorStreamCaptureWrongThread);
    // The capture leaves its stream and s.captures, and is owned by `owned`, before the
    // invalidated check. An invalidated capture therefore still ends the capture and is freed on
    // that failing return as on success.
    st->capture = nullptr;
    auto& cs = s.captures;
    cs.erase(std::remove(cs.begin(), cs.end(), c), cs.end());
    std::unique_ptr<Capture> owned(c);
    if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
    auto* g = new CUgraph_st;
    // The graph takes the recorded nodes and is registered in s.graphs, which is what live()
    // checks in later calls.
    g->nodes = std::move(c->nodes);
    s.graphs.insert(g);
    *graph = g;
    return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!status) return fail(cudaErrorInvalidValue);
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    // Each global-mode capture not yet invalidated, on a stream without cudaStreamNonBlocking, is
    // invalidated and the query fails. A repeated query then skips those captures and reports
    // None.
    if (st->legacy) {
        // Asking about the legacy stream while a global capture runs is itself refused.
        bool refused = false;
        for (Capture* c : s.captures)
            if (!c->invalidated && c->mode == cudaStreamCaptureModeGlobal &&
                !(c->stream->flags & cudaStreamNonBlocking)) {
                c->invalidated = true;
                refused = true;
            }
        if (refused) return fail(cudaErrorStreamCaptureImplicit);
        *status = cudaStreamCaptureStatusNone;
        return cudaSuccess;
    }
    if (!st->capture) *status = cudaStreamCaptureStatusNone;
    else if (st->capture->invalidated) *status = cudaStreamCaptureStatusInvalidated;
    else *status = cudaStreamCaptureStatusActive;
    return cudaSuccess;
}

cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* status,
                                     unsigned long long* id, cudaGraph_t* graph,
                                     const cudaGraphNode_t** deps, const cudaGraphEdgeData** edges,
                                     size_t* num_deps) {
    // The status comes from cudaStreamIsCapturing, which takes and drops the lock itself, so the
    // lock is taken again here and the stream resolved afresh. Graph, dependencies and edges are
    // always reported empty; the id is 0 without a capture.
    cudaError_t e = cudaStreamIsCapturing(stream, status);
    if (e != cudaSuccess) return e;
    Lock lk(S().mu);
    CUstream_st* st = resolve(stream);
    if (id) *id = st->capture ? st->capture->id : 0;
    if (graph) *graph = nullptr;
    if (deps) *deps = nullptr;
    if (edges) *edges = nullptr;
    if (num_deps) *num_deps = 0;
    return cudaSuccess;
}

cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode) {
    if (!mode) return fail(cudaErrorInvalidValue);
    // The per-thread mode is swapped with the caller's, so no lock is taken.
    std::swap(*mode, tls_capture_mode);
    return cudaSuccess;
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!exec) return fail(cudaErrorInvalidValue);
    if (!live(s.graphs, graph)) return fail(cudaErrorInvalidValue);
    auto* x = new CUgraphExec_st;
    // The nodes are copied into an immutable shared vector. Each event the nodes refer to is added
    // once, however many nodes name it.
    x->nodes = std::make_shared<const std::vector<Node>>(graph->nodes);
    for (const Node& n : graph->nodes)
        for (const auto& e : n.events)
            if (std::find(x->events.begin(), x->events.end(), e) == x->events.end())
                x->events.push_back(e);
    s.execs.insert(x);
    s.counters.graph_instantiations++;
    *exec = x;
    return cudaSuccess;
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    if (!live(s.execs, exec)) return fail(cudaErrorInvalidValue);
    s.counters.graph_launches++;
    // Launched into a capture, the graph becomes one node of the caller's graph. Queued, it
    // also waits for its own previous launch, wherever that went.
    std::shared_ptr<const std::vector<Node>> nodes = exec->nodes;
    // The closure holds its own reference to the node vector, so a queued launch can still run its
    // nodes after cudaGraphExecDestroy frees the exec.
    Node node{Node::Child, {}, {}, {}, 0, [nodes] { run_nodes(*nodes); }, exec->events};
    std::vector<OpRef> after;
    // last_launch is weak: once the previous launch's op is no longer held anywhere, lock() yields
    // null and this launch waits on nothing extra.
    if (OpRef prev = exec->last_launch.lock()) after.push_back(std::move(prev));
    OpRef op;
    if (cudaError_t e = enqueue(st, std::move(node), &op, std::move(after))) return fail(e);
    // Only when enqueue hands back an op does it become the exec's last launch and the op each of
    // the exec's events is pending on.
    if (op) {
        exec->last_launch = op;
        for (const auto& e : exec->events) e->pending = op;
    }
    return cudaSuccess;
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
    State& s = S();
    Lock lk(s.mu);
    if (!live(s.execs, exec)) return fail(cudaErrorInvalidValue);
    s.execs.erase(exec);
    delete exec;
    return cudaSuccess;
}

// Execs copied the nodes at instantiation, so destroying a graph leaves its instantiated execs
// usable.
cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
    State& s = S();
    Lock lk(s.mu);
    if (!live(s.graphs, graph)) return fail(cudaErrorInvalidValue);
    s.graphs.erase(graph);
    delete graph;
    return cudaSuccess;
}
}  // extern "C"
