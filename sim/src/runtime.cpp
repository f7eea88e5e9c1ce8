// The simulated CUDA runtime: its state and shared helpers, errors, devices and device-wide
// synchronization. Memory, streams and events, capture and graphs, launches and the test
// controls have files of their own beside this one.
#include <chrono>

#include "runtime.h"

namespace vxsim::rt {

State& S() {
    static State* s = new State;
    return *s;
}

thread_local cudaError_t tls_last_error = cudaSuccess;
thread_local cudaStreamCaptureMode tls_capture_mode = cudaStreamCaptureModeGlobal;

cudaError_t fail(cudaError_t e) {
    if (e != cudaSuccess) tls_last_error = e;
    return e;
}

// Every call that needs the device starts here: a lost context or a missing device fails it.
cudaError_t device_gate() {
    State& s = S();
    if (s.device_count <= 0) return cudaErrorNoDevice;
    return static_cast<cudaError_t>(s.sticky.load());
}

const Alloc* find_alloc(const void* p, size_t count, uintptr_t* base_out) {
    State& s = S();
    auto addr = reinterpret_cast<uintptr_t>(p);
    auto it = s.allocs.upper_bound(addr);
    if (it == s.allocs.begin()) return nullptr;
    --it;
    // Measured from the block's base, so a range that wraps past 2^64 is not taken for one inside.
    const uintptr_t off = addr - it->first;
    if (addr < it->first || off > it->second.size || count > it->second.size - off) return nullptr;
    if (base_out) *base_out = it->first;
    return &it->second;
}

bool is_device(const void* p, size_t count) {
    const Alloc* a = find_alloc(p, count);
    return a && !a->pinned;
}
bool is_pinned(const void* p, size_t count) {
    const Alloc* a = find_alloc(p, count);
    return a && a->pinned;
}

CUstream_st* resolve(cudaStream_t st) {
    State& s = S();
    if (st == nullptr || st == cudaStreamLegacy) return &s.legacy;
    if (st == cudaStreamPerThread) return &s.per_thread;
    return s.streams.count(st) ? st : nullptr;
}

bool subject_to(const Capture* c) {
    if (c->invalidated) return false;
    if (tls_capture_mode == cudaStreamCaptureModeRelaxed) return false;
    if (c->mode == cudaStreamCaptureModeGlobal) return true;
    if (c->mode == cudaStreamCaptureModeThreadLocal) return c->thread == std::this_thread::get_id();
    return false;
}

// A potentially unsafe call (allocation, free, synchronous copy) while a capture that this
// thread is subject to runs: refused, and that capture is invalidated.
cudaError_t check_unsafe() {
    bool refused = false;
    for (Capture* c : S().captures)
        if (subject_to(c)) {
            c->invalidated = true;
            refused = true;
        }
    return refused ? cudaErrorStreamCaptureUnsupported : cudaSuccess;
}

// Work on the legacy stream would wait for capturing blocking streams: refused.
cudaError_t check_legacy_implicit(CUstream_st* st) {
    if (!st->legacy) return cudaSuccess;
    bool refused = false;
    for (Capture* c : S().captures)
        if (!c->invalidated && !(c->stream->flags & cudaStreamNonBlocking)) {
            c->invalidated = true;
            refused = true;
        }
    return refused ? cudaErrorStreamCaptureImplicit : cudaSuccess;
}

// Queues work on a stream; a lost context runs nothing.
OpRef queue_work(CUstream_st* st, KernelBody body, std::vector<OpRef> extra) {
    return S().sched.enqueue(
        &st->queue,
        [body = std::move(body)] {
            if (body && S().sticky.load() == cudaSuccess) body();
        },
        std::move(extra));
}

// Common path of every enqueue: either record into the stream's capture or queue it. `queued`
// receives the queued operation, or null when the node was recorded.
cudaError_t enqueue(CUstream_st* st, Node node, OpRef* queued,
                    std::vector<OpRef> extra) {
    if (queued) queued->reset();
    if (st->capture) {
        if (st->capture->invalidated) return cudaErrorStreamCaptureInvalidated;
        st->capture->nodes.push_back(std::move(node));
        return cudaSuccess;
    }
    if (cudaError_t e = check_legacy_implicit(st)) return e;
    OpRef op = queue_work(st, std::move(node.body), std::move(extra));
    if (queued) *queued = std::move(op);
    return cudaSuccess;
}

// Runs the work the targets wait for; a fault in it is what the waiting call reports.
cudaError_t wait_for(const std::vector<Op*>& targets) {
    State& s = S();
    s.sched.run_until(targets);
    return static_cast<cudaError_t>(s.sticky.load());
}

// The latest record of an event that has not run yet, or null.
OpRef pending_record(const EventState& e) {
    OpRef op = e.pending.lock();
    return op && !op->done ? op : nullptr;
}

double now_ms() {
    State& s = S();
    if (s.fixed_event_step > 0) {
        s.sim_clock_ms += s.fixed_event_step;
        return s.sim_clock_ms;
    }
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void run_nodes(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
        if (S().sticky.load() != cudaSuccess) return;
        n.body();
    }
}

}  // namespace vxsim::rt

using namespace vxsim::rt;

extern "C" {

cudaError_t cudaGetLastError(void) {
    cudaError_t e = tls_last_error;
    tls_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError(void) { return tls_last_error; }

const char* cudaGetErrorName(cudaError_t e) {
    switch (e) {
#define VXSIM_NAME(x) \
    case x:           \
        return #x;
        VXSIM_NAME(cudaSuccess)
        VXSIM_NAME(cudaErrorInvalidValue)
        VXSIM_NAME(cudaErrorMemoryAllocation)
        VXSIM_NAME(cudaErrorInitializationError)
        VXSIM_NAME(cudaErrorCudartUnloading)
        VXSIM_NAME(cudaErrorInvalidConfiguration)
        VXSIM_NAME(cudaErrorInvalidDevicePointer)
        VXSIM_NAME(cudaErrorInvalidMemcpyDirection)
        VXSIM_NAME(cudaErrorInsufficientDriver)
        VXSIM_NAME(cudaErrorInvalidDeviceFunction)
        VXSIM_NAME(cudaErrorNoDevice)
        VXSIM_NAME(cudaErrorInvalidDevice)
        VXSIM_NAME(cudaErrorInvalidResourceHandle)
        VXSIM_NAME(cudaErrorIllegalState)
        VXSIM_NAME(cudaErrorNotReady)
        VXSIM_NAME(cudaErrorIllegalAddress)
        VXSIM_NAME(cudaErrorLaunchOutOfResources)
        VXSIM_NAME(cudaErrorLaunchTimeout)
        VXSIM_NAME(cudaErrorAssert)
        VXSIM_NAME(cudaErrorMisalignedAddress)
        VXSIM_NAME(cudaErrorLaunchFailure)
        VXSIM_NAME(cudaErrorNotPermitted)
        VXSIM_NAME(cudaErrorNotSupported)
        VXSIM_NAME(cudaErrorStreamCaptureUnsupported)
        VXSIM_NAME(cudaErrorStreamCaptureInvalidated)
        VXSIM_NAME(cudaErrorStreamCaptureMerge)
        VXSIM_NAME(cudaErrorStreamCaptureUnmatched)
        VXSIM_NAME(cudaErrorStreamCaptureUnjoined)
        VXSIM_NAME(cudaErrorStreamCaptureIsolation)
        VXSIM_NAME(cudaErrorStreamCaptureImplicit)
        VXSIM_NAME(cudaErrorStreamCaptureWrongThread)
        VXSIM_NAME(cudaErrorUnknown)
#undef VXSIM_NAME
    }
    return "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorCudartUnloading: return "driver shutting down";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInsufficientDriver:
            return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorIllegalState: return "the operation cannot be performed in the present state";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
        case cudaErrorAssert: return "device-side assert triggered";
        case cudaErrorMisalignedAddress: return "misaligned address";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorNotPermitted: return "operation not permitted";
        case cudaErrorNotSupported: return "operation not supported";
        case cudaErrorStreamCaptureUnsupported:
            return "operation not permitted when stream is capturing";
        case cudaErrorStreamCaptureInvalidated:
            return "operation failed due to a previous error during capture";
        case cudaErrorStreamCaptureMerge: return "operation would result in a merge of separate capture sequences";
        case cudaErrorStreamCaptureUnmatched: return "capture was not ended in the same stream as it began";
        case cudaErrorStreamCaptureUnjoined: return "capturing stream has unjoined work";
        case cudaErrorStreamCaptureIsolation:
            return "dependency created on uncaptured work in another stream";
        case cudaErrorStreamCaptureImplicit:
            return "operation would make the legacy stream depend on a capturing blocking stream";
        case cudaErrorStreamCaptureWrongThread:
            return "attempt to terminate a thread-local capture sequence from another thread";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (!count) return fail(cudaErrorInvalidValue);
    State& s = S();
    if (s.device_count <= 0) {
        *count = 0;
        return fail(cudaErrorNoDevice);
    }
    *count = s.device_count;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    GATE();
    if (!device) return fail(cudaErrorInvalidValue);
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    GATE();
    if (device < 0 || device >= S().device_count) return fail(cudaErrorInvalidDevice);
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    GATE();
    if (!value) return fail(cudaErrorInvalidValue);
    if (device < 0 || device >= S().device_count) return fail(cudaErrorInvalidDevice);
    {
        State& s = S();
        Lock lk(s.mu);
        if (s.fail_attributes > 0) {
            s.fail_attributes--;
            return fail(cudaErrorInvalidDevice);
        }
    }
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
        case cudaDevAttrMaxBlockDimX: *value = 1024; break;
        case cudaDevAttrMaxBlockDimY: *value = 1024; break;
        case cudaDevAttrMaxBlockDimZ: *value = 64; break;
        case cudaDevAttrMaxGridDimX: *value = 2147483647; break;
        case cudaDevAttrMaxGridDimY: *value = 65535; break;
        case cudaDevAttrMaxGridDimZ: *value = 65535; break;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; break;
        case cudaDevAttrWarpSize: *value = 32; break;
        case cudaDevAttrMultiProcessorCount: *value = S().sm_count; break;
        case cudaDevAttrComputeCapabilityMajor: *value = 8; break;
        case cudaDevAttrComputeCapabilityMinor: *value = 6; break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = 102400; break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = int(kSharedOptin); break;
        default: return fail(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    bool refused = false;
    for (Capture* c : s.captures)
        if (!c->invalidated) {
            c->invalidated = true;
            refused = true;
        }
    if (refused) return fail(cudaErrorStreamCaptureUnsupported);
    s.counters.device_syncs++;
    s.sched.run_all();
    if (cudaError_t e = device_gate()) return fail(e);
    return cudaSuccess;
}

// The context ends and the next call works in a new one. Queued work runs first, so nothing
// left in a queue touches what goes; then every allocation (pinned blocks too), stream, event
// and graph is gone, kernels lose the limits raised for them, and a lost context is healthy
// again. Handles and pointers kept from before are stale, as on the device. The legacy and
// per-thread streams belong to every context. An open capture would be torn down under its
// owner, so the reset is refused and the capture invalidated.
cudaError_t cudaDeviceReset(void) {
    State& s = S();
    Lock lk(s.mu);
    if (s.device_count <= 0) return fail(cudaErrorNoDevice);
    if (!s.captures.empty()) {
        for (Capture* c : s.captures) c->invalidated = true;
        return fail(cudaErrorStreamCaptureUnsupported);
    }
    s.sched.run_all();
    for (const auto& [base, a] : s.allocs) vxsim::mem::retire(reinterpret_cast<void*>(base), a.size);
    s.allocs.clear();
    s.refused_frees.clear();  // went with the rest: their addresses may be handed out again
    s.live_bytes = 0;
    for (CUstream_st* st : s.streams) {
        s.sched.remove(&st->queue);
        delete st;
    }
    s.streams.clear();
    for (CUevent_st* e : s.events) delete e;
    s.events.clear();
    for (CUgraph_st* g : s.graphs) delete g;
    s.graphs.clear();
    for (CUgraphExec_st* x : s.execs) delete x;
    s.execs.clear();
    s.max_dyn_smem.clear();
    s.sticky = cudaSuccess;
    s.fault_message.clear();
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* v) {
    if (!v) return fail(cudaErrorInvalidValue);
    *v = 13000;
    return cudaSuccess;
}
cudaError_t cudaRuntimeGetVersion(int* v) {
    if (!v) return fail(cudaErrorInvalidValue);
    *v = 13000;
    return cudaSuccess;
}

}  // extern "C"
