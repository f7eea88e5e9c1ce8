// The simulated CUDA runtime: memory, errors, devices, streams, events, stream capture,
// graphs, kernel launch validation, counters and test controls.
//
// Work is queued per stream and runs when something waits for it (see streams.h), or at
// enqueue time in the immediate mode; what a capturing stream receives is recorded into its
// graph instead.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "memcheck.h"
#include "streams.h"
#include "vxsim.h"

struct CUstream_st {
    unsigned flags = 0;
    bool legacy = false;
    struct Capture* capture = nullptr;
    vxsim::StreamQueue queue;
};

namespace {

// What an event's record sets when it runs; shared with the queued record and with graph
// nodes, which may outlive the event.
struct EventState {
    bool recorded = false;
    double time_ms = 0;
    std::weak_ptr<vxsim::Op> pending;  // the latest record not known to have run
};

}  // namespace

struct CUevent_st {
    unsigned flags = 0;
    std::shared_ptr<EventState> state = std::make_shared<EventState>();
};

namespace {

using vxsim::KernelBody;
using vxsim::Op;
using vxsim::OpRef;

// One recorded operation of a graph.
struct Node {
    enum Kind { Kernel, Memcpy, Memset, EventRecord, EventWait, Child } kind;
    std::string name;  // kernel name
    dim3 grid, block;
    size_t smem = 0;
    KernelBody body;  // kernel, memcpy, memset, event record and child graphs
    std::vector<std::shared_ptr<EventState>> events;  // what it records, a child's included
};

}  // namespace

struct Capture {
    cudaStream_t stream = nullptr;
    cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
    std::thread::id thread;
    bool invalidated = false;
    unsigned long long id = 0;
    std::vector<Node> nodes;
};

struct CUgraph_st {
    std::vector<Node> nodes;
};
struct CUgraphExec_st {
    std::shared_ptr<const std::vector<Node>> nodes;  // shared with launches still queued
    std::vector<std::shared_ptr<EventState>> events;  // recorded by its nodes, children included
    std::weak_ptr<Op> last_launch;                   // launches of one graph never overlap
};

namespace {

constexpr size_t kAlign = 256;
constexpr size_t kTotalMemory = size_t(80) << 30;

// Shared memory per block on sm_86: 48 KiB, or up to the opt-in maximum for a kernel whose
// dynamic limit was raised through cudaFuncSetAttribute.
constexpr size_t kSharedDefault = 48 * 1024;
constexpr size_t kSharedOptin = 101376;

struct Alloc {
    size_t size;
    bool pinned;
};

struct Counters {
    uint64_t launches = 0, captured_launches = 0, kernel_runs = 0, graph_launches = 0,
             graph_instantiations = 0, captures = 0, device_syncs = 0, stream_syncs = 0,
             event_syncs = 0, allocs = 0, frees = 0, alloc_bytes = 0, host_allocs = 0,
             memcpy_sync = 0, memcpy_async = 0, memcpy_h2d = 0, memcpy_d2h = 0, memcpy_d2d = 0,
             memset_sync = 0, memset_async = 0, event_records = 0;
    std::map<std::string, uint64_t> kernels;
    struct Launch {
        std::string name;
        dim3 grid, block;
        size_t smem;
        bool captured;
    };
    std::vector<Launch> log;
};

constexpr size_t kLogLimit = 4096;

// All simulator state is immortal so that the module's at-exit destructors can still call in.
struct State {
    std::recursive_mutex mu;  // runtime bookkeeping and device execution, one at a time
    std::map<uintptr_t, Alloc> allocs;
    uint64_t live_bytes = 0;
    std::set<CUstream_st*> streams;
    std::set<CUevent_st*> events;
    std::set<CUgraph_st*> graphs;
    std::set<CUgraphExec_st*> execs;
    std::vector<Capture*> captures;
    unsigned long long next_capture_id = 1;
    std::unordered_map<const void*, int> max_dyn_smem;
    std::unordered_map<const void*, size_t> static_smem;  // learnt from each kernel's first run
    CUstream_st legacy;
    CUstream_st per_thread;
    Counters counters;
    int alloc_skip = 0;  // allocations that succeed before the injected failures start
    int fail_allocs = 0;
    int fail_events = 0;
    int fail_elapsed = 0;
    int launch_skip = 0;  // launches that succeed before the injected failures start
    int fail_launches = 0;
    int fail_attributes = 0;
    bool fault_next_kernel = false;
    float fixed_event_step = 0;
    double sim_clock_ms = 0;
    vxsim::Scheduler sched;
    int device_count = 1;
    int sm_count = 84;  // an sm_86 part (A40, RTX A6000)
    std::atomic<int> sticky{cudaSuccess};
    std::string fault_message;

    State() {
        legacy.legacy = true;
        legacy.queue.legacy = true;
        per_thread.legacy = false;  // a blocking stream towards the legacy one
        sched.add(&legacy.queue);
        sched.add(&per_thread.queue);
        if (const char* e = std::getenv("VXSIM_DEVICE_COUNT")) device_count = std::atoi(e);
        if (const char* e = std::getenv("VXSIM_SM_COUNT")) sm_count = std::max(1, std::atoi(e));
        vxsim::StreamMode mode = vxsim::StreamMode::Async;
        uint64_t seed = 0;
        if (const char* e = std::getenv("VXSIM_STREAMS"))
            if (std::strcmp(e, "immediate") == 0) mode = vxsim::StreamMode::Immediate;
        if (const char* e = std::getenv("VXSIM_STREAM_SEED")) seed = std::strtoull(e, nullptr, 0);
        sched.set_mode(mode, seed);
    }
};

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

#define GATE()                                      \
    do {                                            \
        cudaError_t gate_err = device_gate();       \
        if (gate_err != cudaSuccess) return fail(gate_err); \
    } while (0)

using Lock = std::lock_guard<std::recursive_mutex>;

const Alloc* find_alloc(const void* p, size_t count, uintptr_t* base_out = nullptr) {
    State& s = S();
    auto addr = reinterpret_cast<uintptr_t>(p);
    auto it = s.allocs.upper_bound(addr);
    if (it == s.allocs.begin()) return nullptr;
    --it;
    if (addr < it->first || addr + count > it->first + it->second.size) return nullptr;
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
OpRef queue_work(CUstream_st* st, KernelBody body, std::vector<OpRef> extra = {}) {
    return S().sched.enqueue(
        &st->queue,
        [body = std::move(body)] {
            if (body && S().sticky.load() == cudaSuccess) body();
        },
        std::move(extra));
}

// Common path of every enqueue: either record into the stream's capture or queue it. `queued`
// receives the queued operation, or null when the node was recorded.
cudaError_t enqueue(CUstream_st* st, Node node, OpRef* queued = nullptr,
                    std::vector<OpRef> extra = {}) {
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

void run_kernel_now(const std::string& name, const void* func, const vxsim::KernelCall& call,
                    dim3 grid, dim3 block, size_t smem) {
    State& s = S();
    if (s.sticky.load() != cudaSuccess) return;  // a lost context runs nothing
    s.counters.kernel_runs++;
    if (s.fault_next_kernel) {
        s.fault_next_kernel = false;
        s.fault_message = "injected fault in " + name;
        s.sticky = cudaErrorIllegalAddress;
        return;
    }
    const size_t limit = s.max_dyn_smem.count(func) ? kSharedOptin : kSharedDefault;
    vxsim::GridResult r = vxsim::run_grid(name.c_str(), call, grid, block, smem, limit);
    if (r.static_smem) {
        size_t& known = s.static_smem[func];
        known = std::max(known, r.static_smem);
    }
    if (r.refused) {
        // Found out only now, but it is the launch the runtime refuses: not a lost context.
        s.fault_message = name + ": " + r.message;
        fail(r.error);
    } else if (r.error != cudaSuccess) {
        s.fault_message = name + ": " + r.message;
        s.sticky = r.error;
    }
}

std::string base_name(const char* text) {
    std::string n(text);
    n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
    while (!n.empty() && n.front() == '(') n.erase(n.begin());
    auto lt = n.find('<');
    if (lt != std::string::npos) n.resize(lt);
    while (!n.empty() && n.back() == ')') n.pop_back();
    auto colon = n.rfind("::");
    if (colon != std::string::npos) n = n.substr(colon + 2);
    return n;
}

void copy_bytes(void* dst, const void* src, size_t count) {
    if (count) std::memmove(dst, src, count);
}

cudaError_t check_copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    switch (kind) {
        case cudaMemcpyHostToHost: return cudaSuccess;
        case cudaMemcpyHostToDevice:
            return is_device(dst, count) ? cudaSuccess : cudaErrorInvalidValue;
        case cudaMemcpyDeviceToHost:
            return is_device(src, count) ? cudaSuccess : cudaErrorInvalidValue;
        case cudaMemcpyDeviceToDevice:
            return is_device(dst, count) && is_device(src, count) ? cudaSuccess
                                                                  : cudaErrorInvalidValue;
        case cudaMemcpyDefault: return cudaSuccess;
    }
    return cudaErrorInvalidMemcpyDirection;
}

void count_copy(Counters& c, const void* dst, const void* src, size_t count) {
    bool d = is_device(dst, count), sdev = is_device(src, count);
    if (d && sdev) c.memcpy_d2d++;
    else if (d) c.memcpy_h2d++;
    else if (sdev) c.memcpy_d2h++;
}

template <class T>
bool live(const std::set<T*>& set, T* p) {
    return p && set.count(p);
}

void run_nodes(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
        if (S().sticky.load() != cudaSuccess) return;
        n.body();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Launch entry used by vxsim::launch_kernel.

namespace vxsim {

void submit_launch(const char* name, const void* func, dim3 grid, dim3 block, size_t smem,
                   cudaStream_t stream, KernelCall call) {
    State& s = S();
    Lock lk(s.mu);
    if (cudaError_t e = device_gate()) {
        fail(e);
        return;
    }
    CUstream_st* st = resolve(stream);
    if (!st) {
        fail(cudaErrorInvalidResourceHandle);
        return;
    }
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    const bool bad_block = block.x == 0 || block.y == 0 || block.z == 0 || block.x > 1024 ||
                           block.y > 1024 || block.z > 64 || threads > 1024;
    const bool bad_grid = grid.x == 0 || grid.y == 0 || grid.z == 0 ||
                          grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535;
    cudaError_t err = cudaSuccess;
    if (bad_block || bad_grid) {
        err = cudaErrorInvalidConfiguration;
    } else {
        auto it = s.max_dyn_smem.find(func);
        const bool opted_in = it != s.max_dyn_smem.end();
        const size_t allowed = opted_in ? size_t(it->second) : kSharedDefault;
        auto st_it = s.static_smem.find(func);
        const size_t static_bytes = st_it == s.static_smem.end() ? 0 : st_it->second;
        if (opted_in ? smem > allowed || static_bytes + smem > kSharedOptin
                     : static_bytes + smem > kSharedDefault)
            err = cudaErrorInvalidValue;
        else if (cudaError_t e = vxsim::check_launch_bounds(func, block)) err = e;
    }
    if (err == cudaSuccess && s.fail_launches > 0) {
        if (s.launch_skip > 0) {
            s.launch_skip--;
        } else {
            s.fail_launches--;
            err = cudaErrorLaunchOutOfResources;
        }
    }
    if (err != cudaSuccess) {
        if (st->capture) st->capture->invalidated = true;
        fail(err);
        return;
    }
    std::string kname = base_name(name);
    Counters& c = s.counters;
    c.kernels[kname]++;
    if (c.log.size() < kLogLimit) c.log.push_back({kname, grid, block, smem, st->capture != nullptr});
    if (st->capture) c.captured_launches++;
    else c.launches++;
    Node node{Node::Kernel, kname, grid, block, smem, {}};
    node.body = [kname, func, call = std::move(call), grid, block, smem] {
        run_kernel_now(kname, func, call, grid, block, smem);
    };
    if (cudaError_t e = enqueue(st, std::move(node))) fail(e);
}

}  // namespace vxsim

// ---------------------------------------------------------------------------------------
// Runtime API.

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

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!free_bytes || !total_bytes) return fail(cudaErrorInvalidValue);
    *total_bytes = kTotalMemory;
    *free_bytes = kTotalMemory - std::min<size_t>(kTotalMemory, s.live_bytes);
    return cudaSuccess;
}

static cudaError_t allocate(void** ptr, size_t size, bool pinned) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!ptr) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (cudaError_t e = check_unsafe()) return fail(e);
    if (s.alloc_skip > 0) {
        s.alloc_skip--;
    } else if (s.fail_allocs > 0) {
        s.fail_allocs--;
        return fail(cudaErrorMemoryAllocation);
    }
    if (size == 0) return cudaSuccess;
    if (!pinned && s.live_bytes + size > kTotalMemory) return fail(cudaErrorMemoryAllocation);
    size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    void* p = std::aligned_alloc(kAlign, rounded);
    if (!p) return fail(cudaErrorMemoryAllocation);
    // Fresh device memory holds garbage, not zeros: all-ones bytes read as NaN and -1.
    if (!pinned) std::memset(p, 0xFF, rounded);
    s.allocs[reinterpret_cast<uintptr_t>(p)] = Alloc{size, pinned};
    vxsim::mem::track(p, size, pinned);
    if (pinned) {
        s.counters.host_allocs++;
    } else {
        s.live_bytes += size;
        s.counters.allocs++;
        s.counters.alloc_bytes += size;
    }
    *ptr = p;
    return cudaSuccess;
}

static cudaError_t release(void* ptr, bool pinned) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!ptr) return cudaSuccess;
    if (cudaError_t e = check_unsafe()) return fail(e);
    // Freeing waits for the device, so queued work never touches freed memory.
    s.sched.run_all();
    if (cudaError_t e = device_gate()) return fail(e);
    auto it = s.allocs.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == s.allocs.end() || it->second.pinned != pinned) return fail(cudaErrorInvalidValue);
    if (!pinned) {
        s.live_bytes -= it->second.size;
        s.counters.frees++;
    }
    const size_t size = it->second.size;
    s.allocs.erase(it);
    vxsim::mem::retire(ptr, size);  // freed later: the range is not handed out again at once
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t size) { return allocate(ptr, size, false); }
cudaError_t cudaFree(void* ptr) { return release(ptr, false); }
cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int) { return allocate(ptr, size, true); }
cudaError_t cudaMallocHost(void** ptr, size_t size) { return allocate(ptr, size, true); }
cudaError_t cudaFreeHost(void* ptr) { return release(ptr, true); }

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (cudaError_t e = check_unsafe()) return fail(e);
    if (cudaError_t e = check_legacy_implicit(&s.legacy)) return fail(e);
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = check_copy(dst, src, count, kind)) return fail(e);
    s.counters.memcpy_sync++;
    count_copy(s.counters, dst, src, count);
    // On the legacy stream, behind its work and that of the blocking streams; the host waits.
    OpRef op = queue_work(&s.legacy, [dst, src, count] { copy_bytes(dst, src, count); });
    if (cudaError_t e = wait_for({op.get()})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = check_copy(dst, src, count, kind)) return fail(e);
    s.counters.memcpy_async++;
    count_copy(s.counters, dst, src, count);
    Node node{Node::Memcpy, {}, {}, {}, 0, {}, {}};
    const bool src_pageable = !is_device(src, count) && !is_pinned(src, count);
    const bool dst_pageable = !is_device(dst, count) && !is_pinned(dst, count);
    if (src_pageable) {
        // A pageable source is staged at the call; pinned and device sources are read when the
        // copy runs (or at each replay).
        auto staged = std::make_shared<std::vector<unsigned char>>(
            static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + count);
        node.body = [dst, staged] { copy_bytes(dst, staged->data(), staged->size()); };
    } else {
        node.body = [dst, src, count] { copy_bytes(dst, src, count); };
    }
    OpRef op;
    if (cudaError_t e = enqueue(st, std::move(node), &op)) return fail(e);
    // Into pageable memory the call returns only once the copy is made, as the runtime's does.
    if (op && dst_pageable)
        if (cudaError_t e = wait_for({op.get()})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (cudaError_t e = check_unsafe()) return fail(e);
    if (cudaError_t e = check_legacy_implicit(&s.legacy)) return fail(e);
    if (count == 0) return cudaSuccess;
    if (!is_device(ptr, count)) return fail(cudaErrorInvalidValue);
    s.counters.memset_sync++;
    OpRef op = queue_work(&s.legacy, [ptr, value, count] { std::memset(ptr, value, count); });
    if (cudaError_t e = wait_for({op.get()})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    if (!is_device(ptr, count)) return fail(cudaErrorInvalidValue);
    s.counters.memset_async++;
    Node node{Node::Memset, {}, {}, {}, 0, [ptr, value, count] { std::memset(ptr, value, count); }, {}};
    if (cudaError_t e = enqueue(st, std::move(node))) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!stream || (flags & ~1u)) return fail(cudaErrorInvalidValue);
    auto* st = new CUstream_st;
    st->flags = flags;
    st->queue.blocking = !(flags & cudaStreamNonBlocking);
    s.streams.insert(st);
    s.sched.add(&st->queue);
    *stream = st;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!live(s.streams, stream)) return fail(cudaErrorInvalidResourceHandle);
    if (stream->capture) {
        // Destroying a capturing stream abandons its capture.
        auto& cs = s.captures;
        cs.erase(std::remove(cs.begin(), cs.end(), stream->capture), cs.end());
        delete stream->capture;
    }
    // The stream's work still runs; with nothing left to wait for it, it runs now.
    s.sched.run_queue(&stream->queue);
    s.sched.remove(&stream->queue);
    s.streams.erase(stream);
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    if (st->capture) {
        st->capture->invalidated = true;
        return fail(cudaErrorStreamCaptureUnsupported);
    }
    if (cudaError_t e = check_legacy_implicit(st)) return fail(e);
    s.counters.stream_syncs++;
    if (cudaError_t e = wait_for(s.sched.tails_of(&st->queue))) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    if (st->capture) {
        st->capture->invalidated = true;
        return fail(cudaErrorStreamCaptureUnsupported);
    }
    if (cudaError_t e = check_legacy_implicit(st)) return fail(e);
    std::vector<Op*> pending = s.sched.tails_of(&st->queue);
    if (!pending.empty()) {
        s.sched.note_poll(pending);
        return cudaErrorNotReady;  // an answer, not an error: the last error is left alone
    }
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st || !live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    if (st->capture) {
        if (st->capture->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
        return cudaSuccess;
    }
    // The stream's later work waits for the record that is the event's latest at this call.
    OpRef record = pending_record(*event->state);
    if (!record) return cudaSuccess;
    Node marker{Node::EventWait, {}, {}, {}, 0, {}, {}};
    if (cudaError_t e = enqueue(st, std::move(marker), nullptr, {record})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!event || (flags & ~7u)) return fail(cudaErrorInvalidValue);
    if (s.fail_events > 0) {
        s.fail_events--;
        return fail(cudaErrorMemoryAllocation);
    }
    auto* e = new CUevent_st;
    e->flags = flags;
    s.events.insert(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st || !live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    s.counters.event_records++;
    std::shared_ptr<EventState> state = event->state;
    // The time is taken when the record runs, so timed work lies between two records.
    Node node{Node::EventRecord, {}, {}, {}, 0,
              [state] {
                  state->recorded = true;
                  state->time_ms = now_ms();
              },
              {state}};
    OpRef op;
    if (cudaError_t e = enqueue(st, std::move(node), &op)) return fail(e);
    if (op) state->pending = op;
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    if (OpRef record = pending_record(*event->state)) {
        s.sched.note_poll({record.get()});
        return cudaErrorNotReady;  // not set as the last error
    }
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    s.counters.event_syncs++;
    if (OpRef record = pending_record(*event->state))
        if (cudaError_t e = wait_for({record.get()})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!ms) return fail(cudaErrorInvalidValue);
    if (!live(s.events, start) || !live(s.events, end)) return fail(cudaErrorInvalidResourceHandle);
    if ((start->flags | end->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
    if (pending_record(*start->state) || pending_record(*end->state)) return cudaErrorNotReady;
    if (!start->state->recorded || !end->state->recorded) return fail(cudaErrorInvalidResourceHandle);
    if (s.fail_elapsed > 0) {
        s.fail_elapsed--;
        return fail(cudaErrorNotReady);  // leaves *ms as it was, like every failure
    }
    *ms = static_cast<float>(end->state->time_ms - start->state->time_ms);
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    s.events.erase(event);
    delete event;
    return cudaSuccess;
}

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
    if (!graph) return fail(cudaErrorInvalidValue);
    *graph = nullptr;
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    Capture* c = st->capture;
    if (!c) return fail(cudaErrorIllegalState);
    if (c->mode != cudaStreamCaptureModeRelaxed && c->thread != std::this_thread::get_id())
        return fail(cudaErrorStreamCaptureWrongThread);
    st->capture = nullptr;
    auto& cs = s.captures;
    cs.erase(std::remove(cs.begin(), cs.end(), c), cs.end());
    std::unique_ptr<Capture> owned(c);
    if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
    auto* g = new CUgraph_st;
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
    Node node{Node::Child, {}, {}, {}, 0, [nodes] { run_nodes(*nodes); }, exec->events};
    std::vector<OpRef> after;
    if (OpRef prev = exec->last_launch.lock()) after.push_back(std::move(prev));
    OpRef op;
    if (cudaError_t e = enqueue(st, std::move(node), &op, std::move(after))) return fail(e);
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

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
    State& s = S();
    Lock lk(s.mu);
    if (!live(s.graphs, graph)) return fail(cudaErrorInvalidValue);
    s.graphs.erase(graph);
    delete graph;
    return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!func) return fail(cudaErrorInvalidDeviceFunction);
    if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
        auto known = s.static_smem.find(func);
        const size_t static_bytes = known == s.static_smem.end() ? 0 : known->second;
        if (value < 0 || size_t(value) + static_bytes > kSharedOptin)
            return fail(cudaErrorInvalidValue);
        s.max_dyn_smem[func] = value;
        return cudaSuccess;
    }
    if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) {
        if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
        return cudaSuccess;
    }
    return fail(cudaErrorInvalidValue);
}

// ---------------------------------------------------------------------------------------
// Controls and counters.

const char* vxsim_counters_json(void) {
    static thread_local std::string out;
    State& s = S();
    Lock lk(s.mu);
    const Counters& c = s.counters;
    const uint64_t host_syncs =
        c.device_syncs + c.stream_syncs + c.event_syncs + c.memcpy_sync + c.memset_sync;
    out.clear();
    auto field = [&](const char* k, uint64_t v) {
        out += '"';
        out += k;
        out += "\": ";
        out += std::to_string(v);
        out += ", ";
    };
    out += "{";
    field("launches", c.launches);
    field("captured_launches", c.captured_launches);
    field("kernel_runs", c.kernel_runs);
    field("graph_launches", c.graph_launches);
    field("graph_instantiations", c.graph_instantiations);
    field("captures", c.captures);
    field("device_syncs", c.device_syncs);
    field("stream_syncs", c.stream_syncs);
    field("event_syncs", c.event_syncs);
    field("host_syncs", host_syncs);
    field("allocs", c.allocs);
    field("frees", c.frees);
    field("alloc_bytes", c.alloc_bytes);
    field("live_bytes", s.live_bytes);
    field("host_allocs", c.host_allocs);
    field("memcpy_sync", c.memcpy_sync);
    field("memcpy_async", c.memcpy_async);
    field("memcpy_h2d", c.memcpy_h2d);
    field("memcpy_d2h", c.memcpy_d2h);
    field("memcpy_d2d", c.memcpy_d2d);
    field("memset_sync", c.memset_sync);
    field("memset_async", c.memset_async);
    field("event_records", c.event_records);
    field("sticky_error", static_cast<uint64_t>(s.sticky.load()));
    out += "\"kernels\": {";
    bool first = true;
    for (const auto& [name, n] : c.kernels) {
        if (!first) out += ", ";
        first = false;
        out += '"' + name + "\": " + std::to_string(n);
    }
    out += "}, \"launch_log\": [";
    first = true;
    auto d3 = [](dim3 d) {
        return "[" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + "]";
    };
    for (const auto& l : c.log) {
        if (!first) out += ", ";
        first = false;
        out += "{\"name\": \"" + l.name + "\", \"grid\": " + d3(l.grid) + ", \"block\": " +
               d3(l.block) + ", \"smem\": " + std::to_string(l.smem) +
               ", \"captured\": " + (l.captured ? "true" : "false") + "}";
    }
    out += "], \"fault_message\": \"";
    for (char ch : s.fault_message) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    out += "\"}";
    return out.c_str();
}

void vxsim_reset_counters(void) {
    State& s = S();
    Lock lk(s.mu);
    s.counters = Counters{};
}

uint64_t vxsim_live_bytes(void) {
    State& s = S();
    Lock lk(s.mu);
    return s.live_bytes;
}

void vxsim_fail_next_allocs(int n) { vxsim_fail_allocs_after(0, n); }

void vxsim_fail_allocs_after(int skip, int n) {
    State& s = S();
    Lock lk(s.mu);
    s.alloc_skip = n > 0 ? skip : 0;
    s.fail_allocs = n;
}

void vxsim_fail_next_event_creates(int n) {
    State& s = S();
    Lock lk(s.mu);
    s.fail_events = n;
}

void vxsim_fail_next_elapsed_times(int n) {
    State& s = S();
    Lock lk(s.mu);
    s.fail_elapsed = n;
}

void vxsim_fail_next_attribute_queries(int n) {
    State& s = S();
    Lock lk(s.mu);
    s.fail_attributes = n;
}

void vxsim_fail_next_launches(int n) { vxsim_fail_launches_after(0, n); }

void vxsim_fail_launches_after(int skip, int n) {
    State& s = S();
    Lock lk(s.mu);
    s.launch_skip = n > 0 ? skip : 0;
    s.fail_launches = n;
}

void vxsim_fault_next_kernel(void) {
    State& s = S();
    Lock lk(s.mu);
    s.fault_next_kernel = true;
}

void vxsim_clear_sticky_error(void) {
    State& s = S();
    Lock lk(s.mu);
    // The recovered context is a new one: work queued in the lost one is gone.
    if (s.sticky.load() != cudaSuccess) s.sched.discard_all();
    s.sticky = cudaSuccess;
    s.fault_next_kernel = false;
    s.fault_message.clear();
    tls_last_error = cudaSuccess;
}

void vxsim_set_fixed_event_step(float ms) {
    State& s = S();
    Lock lk(s.mu);
    s.fixed_event_step = ms;
    s.sim_clock_ms = 0;
}

void vxsim_set_block_order(int mode, uint64_t seed) { vxsim::set_block_order(mode, seed); }

void vxsim_set_stream_mode(int mode, uint64_t seed) {
    State& s = S();
    Lock lk(s.mu);
    s.sched.set_mode(mode == 1 ? vxsim::StreamMode::Immediate : vxsim::StreamMode::Async, seed);
}

int vxsim_stream_mode(void) {
    State& s = S();
    Lock lk(s.mu);
    return static_cast<int>(s.sched.mode());
}

uint64_t vxsim_stream_seed(void) {
    State& s = S();
    Lock lk(s.mu);
    return s.sched.seed();
}
void vxsim_set_lane_order(int mode, uint64_t seed) { vxsim::set_lane_order(mode, seed); }
void vxsim_set_barrier_check(int on) { vxsim::set_barrier_check(on); }
void vxsim_set_timeout_ms(int ms) { vxsim::set_timeout_ms(ms); }

}  // extern "C"
