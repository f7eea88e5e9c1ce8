// The executor's own state, shared by its stages: blocks, their fibers and warps, the worker
// threads that run them, and the scheduling primitives every stage uses. Each stage lives in
// a file of its own: executor.cpp (fibers, blocks, the worker pool), collectives.cpp (barriers
// and warp collectives), faults.cpp (signals and the watchdog), pipeline.cpp (asynchronous
// copies), shared_memory.cpp (static and dynamic shared memory).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "internal.h"
#include "memcheck.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VXSIM_ASAN 1
#endif

namespace vxsim::exec {

inline constexpr size_t kGuard = 4096;
inline constexpr size_t kStackGuard = 64 * 1024;  // below every fiber stack; larger than any probed frame
inline constexpr int kPreemptSignal = SIGURG;  // ignored by default, so a late one is harmless
// The watchdog looks every tick while a block runs, and rests longer while none does.
inline constexpr int kTickUs = 1000;
inline constexpr int kIdleTickUs = 20000;

// Shared memory lives in one mapping per worker: [guard][static sites][guard][dynamic][guard].
// Static sites sit apart by a red zone; dynamic shared memory ends at a guard page.
inline constexpr size_t kStaticLimit = 48 * 1024;
inline constexpr size_t kRedZone = 64;
inline constexpr size_t kStaticArea = kStaticLimit + mem::kMaxSharedRegions * kRedZone;
inline constexpr size_t kDynamicArea = 101376 / kGuard * kGuard + kGuard;
inline constexpr size_t kMappingSize = kGuard + kStaticArea + kGuard + kDynamicArea + kGuard;
inline constexpr unsigned char kGarbage = 0xA5;

inline size_t round16(size_t n) { return (n + 15) / 16 * 16; }

// Fiber stack size (VXSIM_STACK_KIB, read once).
size_t stack_size();

extern std::atomic<int> g_lane_order;
extern std::atomic<uint64_t> g_lane_seed;
extern std::atomic<int> g_barrier_check;
extern std::atomic<int> g_timeout_ms;

struct Block;
struct Worker;

// One group of lanes meeting in a warp collective; lives until every member has read it.
struct WarpGroup {
    unsigned mask = 0;
    unsigned arrived = 0;
    WarpOp op = WarpOp::Sync;
    int refs = 0;
    uint64_t values[32] = {};
};

// A thread's asynchronous copies: issued ones not yet committed, then the committed groups,
// oldest first.
struct PendingCopy {
    void* dst;
    const void* src;
    size_t copied, zfill;
};
struct CopyPipeline {
    std::vector<PendingCopy> open;
    std::deque<std::vector<PendingCopy>> groups;
    void clear() {
        open.clear();
        groups.clear();
    }
};

// A __syncthreads call site, as the source spells it.
struct Site {
    const char* file = nullptr;
    unsigned line = 0;
    unsigned column = 0;
    explicit operator bool() const { return file != nullptr; }
    bool operator==(const Site& o) const {
        return line == o.line && column == o.column &&
               (file == o.file || (file && o.file && !std::strcmp(file, o.file)));
    }
    std::string text() const {
        return std::string(file ? file : "?") + ":" + std::to_string(line) + ":" +
               std::to_string(column);
    }
};

struct Fiber {
    void* sp = nullptr;
    char* stack = nullptr;  // usable region (above the guard)
    ThreadCtx ctx{};
    Block* block = nullptr;
    unsigned lane = 0;
    unsigned warp = 0;
    bool done = false;
    int bar_result = 0;
    WarpGroup* group = nullptr;
    const void* tile = nullptr;  // the wmma operation it is in (collectives.cpp)
    CopyPipeline pipe;
    Site last_site;  // the last barrier this thread passed
#ifdef VXSIM_ASAN
    void* asan_fake = nullptr;
#endif
};

struct Warp {
    unsigned live_mask = 0;
    std::vector<WarpGroup*> pending;
};

// What a signal handler found; turned into the fault text by the scheduler, outside the handler.
enum class Trap : int { None, Segv, Bus, Fpe, StackOverflow, Timeout, Stopped };

struct SiteStorage {
    const SharedSite* site;
    unsigned char* ptr;
    size_t bytes;
};

struct Block {
    const KernelCall* call = nullptr;
    std::vector<Fiber*> fibers;
    std::vector<Fiber*> ready;  // used as a queue via head index
    size_t ready_head = 0;
    int live = 0;
    int bar_arrived = 0;
    int bar_count = 0;
    int bar_and = 1;
    int bar_or = 0;
    int bar_kind = 0;  // 0 count, 1 and, 2 or: what the waiting barrier returns
    Site bar_site;     // where the threads of the current round arrived
    std::vector<Site> exit_sites;  // last barriers of the threads that have exited
    std::vector<Fiber*> bar_waiters;
    std::vector<Warp> warps;
    void* sched_sp = nullptr;
    unsigned char* dyn_smem = nullptr;
    size_t dyn_bytes = 0;
    size_t smem_limit = 0;
    std::vector<SiteStorage> sites;
    size_t static_used = 0;  // bump offset in the static area, red zones included
    size_t static_bytes = 0;  // what the block's declarations take, as the device counts it
    bool refused = false;
    cudaError_t fault = cudaSuccess;
    std::string fault_msg;
    int lane_order = 0;
    bool check_sites = true;
    // Set once another block of the launch has faulted: the device ends the whole grid, so a
    // block still running (a spin on a lock the faulted one holds) stops at its next switch.
    const std::atomic<bool>* launch_failed = nullptr;
    uint64_t rng = 0;
    std::vector<Fiber*> scratch;
    // Written by signal handlers on this worker thread, read by its scheduler.
    Fiber* volatile preempted = nullptr;
    Fiber* volatile trap_fiber = nullptr;
    volatile Trap trap = Trap::None;
    volatile int trap_code = 0;
    void* volatile trap_addr = nullptr;
};

extern VXSIM_TLS Fiber* tls_fiber;
extern VXSIM_TLS Worker* tls_worker;
// Set while the worker executes on a fiber's stack; signals elsewhere are not the kernel's.
extern VXSIM_TLS volatile sig_atomic_t tls_on_fiber;

inline void compiler_fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// The first fault of a block is the one it reports.
void fail_block(Block& b, cudaError_t e, const std::string& msg);
// "block (x,y,z) thread (x,y,z)" of a fiber, for fault texts.
std::string where(const Fiber* f);

// Progress and switch counts the watchdog reads to find a fiber that never yields and a
// block that never gets anywhere. Only the owning worker writes them.
struct Watch {
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> progress{0};
    std::atomic<bool> active{false};
    std::atomic<bool> timed_out{false};
    pthread_t thread{};
    // Watchdog-private.
    uint64_t seen_switches = 0, seen_progress = 0;
    int still_ticks = 0;
    // The worker thread's CPU clock: time without progress is the worker's own running time, so
    // a busy machine does not make a slow block look stalled.
    clockid_t cpu_clock = CLOCK_MONOTONIC;
    int64_t progress_since_ns = 0;
};

inline void bump(std::atomic<uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void install_signal_handlers();
void start_watchdog();
void register_watch(Watch* w);

// Per worker thread: pooled fibers with their stacks, the shared-memory mapping and what the
// memory checks allow the running fiber.
struct Worker {
    std::vector<Fiber*> pool;
    unsigned char* mapping = nullptr;
    mem::Scope scope;
    races::Detector races;
    metrics::Recorder metrics;
    std::vector<WarpGroup*> free_groups;
    Watch watch;
#ifdef VXSIM_ASAN
    void* sched_fake = nullptr;
    const void* sched_bottom = nullptr;
    size_t sched_size = 0;
#endif

    Worker();
    unsigned char* static_area() const { return mapping + kGuard; }
    unsigned char* dynamic_end() const { return mapping + kMappingSize - kGuard; }

    // The i-th pooled fiber, its stack made on first use.
    Fiber* fiber(size_t i);
    WarpGroup* group() {
        if (free_groups.empty()) return new WarpGroup;
        WarpGroup* g = free_groups.back();
        free_groups.pop_back();
        *g = WarpGroup{};
        return g;
    }
    void release(WarpGroup* g) { free_groups.push_back(g); }
};

// The calling thread's worker, made on first use; workers are immortal: the module's at-exit
// destructors may still touch the simulator.
Worker& worker();

// Fiber -> scheduler. A finished or abandoned fiber is never resumed.
void to_scheduler(Fiber* f, bool finished);

// Back on a fiber: `in_sim` says whether it resumes inside the simulator's code.
inline void resumed(sig_atomic_t in_sim) {
    tls_in_sim = in_sim;
    compiler_fence();
    tls_on_fiber = 1;
}

inline void push_ready(Block& b, Fiber* f) { b.ready.push_back(f); }

// Suspends the calling fiber until someone queues it again.
void park();
// Leaves the block for good after a fault: the scheduler stops at the block's error.
[[noreturn]] void abandon();

uint64_t next_random(Block& b);
// Queues `set` in the block's lane order: as given, reversed, or shuffled.
void queue_in_order(Block& b, std::vector<Fiber*>& set);

// Releases every waiter of the block barrier; returns the barrier's value. With a perturbed
// lane order `self` (the last arrival, or null when an exit completed the round) waits in
// the queue too instead of running on.
int complete_barrier(Block& b, Fiber* self, bool* self_queued);

// The fault text and error of what a signal handler found.
std::string trap_text(const Block& b);
cudaError_t trap_error(const Block& b);

// Which shared declaration of the running block holds `addr`, and where in it, for fault texts.
std::string describe_shared(uintptr_t addr);

// Runs one block to completion on the calling worker thread.
void run_block(const KernelCall& call, dim3 grid, dim3 blockdim, uint3 bidx, size_t smem,
               size_t smem_limit, Block& b, uint64_t serial);

}  // namespace vxsim::exec
