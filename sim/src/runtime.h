// The simulated runtime's state and the helpers its calls share: streams, events, graph
// nodes, allocations, counters and the injected failures, all behind one lock.
//
// Work is queued per stream and runs when something waits for it (see streams.h), or at
// enqueue time in the immediate mode; what a capturing stream receives is recorded into its
// graph instead.
#pragma once

#include <algorithm>
#include <atomic>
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
#include "util.h"
#include "vxsim.h"

struct CUstream_st {
    unsigned flags = 0;
    bool legacy = false;
    struct Capture* capture = nullptr;
    vxsim::StreamQueue queue;
};

namespace vxsim::rt {

// What an event's record sets when it runs; shared with the queued record and with graph
// nodes, which may outlive the event.
struct EventState {
    bool recorded = false;
    double time_ms = 0;
    std::weak_ptr<vxsim::Op> pending;  // the latest record not known to have run
};

}  // namespace vxsim::rt

struct CUevent_st {
    unsigned flags = 0;
    std::shared_ptr<vxsim::rt::EventState> state = std::make_shared<vxsim::rt::EventState>();
};

namespace vxsim::rt {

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

}  // namespace vxsim::rt

struct Capture {
    cudaStream_t stream = nullptr;
    cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
    std::thread::id thread;
    bool invalidated = false;
    unsigned long long id = 0;
    std::vector<vxsim::rt::Node> nodes;
};

struct CUgraph_st {
    std::vector<vxsim::rt::Node> nodes;
};
struct CUgraphExec_st {
    std::shared_ptr<const std::vector<vxsim::rt::Node>> nodes;  // shared with launches still queued
    std::vector<std::shared_ptr<vxsim::rt::EventState>> events;  // recorded by its nodes, children included
    std::weak_ptr<vxsim::Op> last_launch;  // launches of one graph never overlap
};

namespace vxsim::rt {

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
    std::unordered_map<std::string, vxsim::metrics::Totals> metrics;  // by kernel name
};

constexpr size_t kLogLimit = 4096;

// All simulator state is immortal so that the module's at-exit destructors can still call in.
struct State {
    std::recursive_mutex mu;  // runtime bookkeeping and device execution, one at a time
    std::map<uintptr_t, Alloc> allocs;
    std::set<uintptr_t> refused_frees;  // blocks a sticky error kept from their free
    uint64_t live_bytes = 0;
    std::set<CUstream_st*> streams;
    std::set<CUevent_st*> events;
    std::set<CUgraph_st*> graphs;
    std::set<CUgraphExec_st*> execs;
    std::vector<Capture*> captures;
    unsigned long long next_capture_id = 1;
    std::unordered_map<const void*, int> max_dyn_smem;  // the context's: a reset drops it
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
        device_count = env_int("VXSIM_DEVICE_COUNT", device_count);
        sm_count = std::max(1, env_int("VXSIM_SM_COUNT", sm_count));
        vxsim::StreamMode mode = vxsim::StreamMode::Async;
        if (const char* e = env_str("VXSIM_STREAMS"))
            if (std::strcmp(e, "immediate") == 0) mode = vxsim::StreamMode::Immediate;
        sched.set_mode(mode, env_u64("VXSIM_STREAM_SEED", 0));
    }
};

State& S();

extern thread_local cudaError_t tls_last_error;
extern thread_local cudaStreamCaptureMode tls_capture_mode;

// Records a failure as the calling thread's last error and returns it.
cudaError_t fail(cudaError_t e);
// Every call that needs the device starts here: a lost context or a missing device fails it.
cudaError_t device_gate();

#define GATE()                                      \
    do {                                            \
        cudaError_t gate_err = device_gate();       \
        if (gate_err != cudaSuccess) return fail(gate_err); \
    } while (0)

using Lock = std::lock_guard<std::recursive_mutex>;

// The live allocation holding [p, p + count), or null.
const Alloc* find_alloc(const void* p, size_t count, uintptr_t* base_out = nullptr);
bool is_device(const void* p, size_t count);
bool is_pinned(const void* p, size_t count);
// Frees the blocks whose frees a sticky error refused, once the context has recovered.
void free_refused_blocks();
// The stream a handle names (the legacy and per-thread ones included), or null.
CUstream_st* resolve(cudaStream_t st);
// A potentially unsafe call (allocation, free, synchronous copy) while a capture that this
// thread is subject to runs: refused, and that capture is invalidated.
cudaError_t check_unsafe();
// Work on the legacy stream would wait for capturing blocking streams: refused.
cudaError_t check_legacy_implicit(CUstream_st* st);
// Queues work on a stream; a lost context runs nothing.
OpRef queue_work(CUstream_st* st, KernelBody body, std::vector<OpRef> extra = {});
// Common path of every enqueue: either record into the stream's capture or queue it. `queued`
// receives the queued operation, or null when the node was recorded.
cudaError_t enqueue(CUstream_st* st, Node node, OpRef* queued = nullptr,
                    std::vector<OpRef> extra = {});
// Runs the work the targets wait for; a fault in it is what the waiting call reports.
cudaError_t wait_for(const std::vector<Op*>& targets);
// The latest record of an event that has not run yet, or null.
OpRef pending_record(const EventState& e);
double now_ms();
void run_nodes(const std::vector<Node>& nodes);

template <class T>
bool live(const std::set<T*>& set, T* p) {
    return p && set.count(p);
}

}  // namespace vxsim::rt
