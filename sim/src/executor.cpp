// Kernel executor: one fiber per CUDA thread, a ready queue per block, barriers that count
// only live threads, two-phase warp collectives, blocks spread over a pool of worker threads.
// A fault inside a fiber (signal, failed assert, a block that stops making progress) fails
// the launch with a sticky error and the process goes on.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fiber.h"
#include "internal.h"
#include "memcheck.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VXSIM_ASAN 1
#endif

// The device header routes asserts here; this file forwards to the C library's own.
#undef __assert_fail
extern "C" void __assert_fail(const char*, const char*, unsigned int, const char*) noexcept
    __attribute__((noreturn));

namespace vxsim {

VXSIM_TLS ThreadCtx* tls_current = nullptr;
VXSIM_TLS volatile sig_atomic_t tls_in_sim = 0;

namespace {

constexpr size_t kGuard = 4096;
constexpr size_t kStackGuard = 64 * 1024;  // below every fiber stack; larger than any probed frame
constexpr int kPreemptSignal = SIGURG;  // ignored by default, so a late one is harmless
// The watchdog looks every tick while a block runs, and rests longer while none does.
constexpr int kTickUs = 1000;
constexpr int kIdleTickUs = 20000;

int env_int(const char* name, int fallback) {
    const char* e = std::getenv(name);
    return e && *e ? std::atoi(e) : fallback;
}

size_t stack_size() {
    static const size_t n = [] {
        long kib = env_int("VXSIM_STACK_KIB", 128);
        if (kib < 16) kib = 16;
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        return (size_t(kib) * 1024 + page - 1) / page * page;
    }();
    return n;
}

int env_lane_order() {
    const char* e = std::getenv("VXSIM_LANE_ORDER");
    if (!e || !*e || !std::strcmp(e, "fixed")) return 0;
    if (!std::strcmp(e, "reverse")) return 1;
    if (!std::strcmp(e, "shuffle")) return 2;
    std::fprintf(stderr, "vxsim: VXSIM_LANE_ORDER must be fixed, reverse or shuffle, not '%s'\n", e);
    std::abort();
}
uint64_t env_seed() {
    const char* e = std::getenv("VXSIM_SEED");
    return e && *e ? std::strtoull(e, nullptr, 0) : 0;
}

std::atomic<int> g_lane_order{env_lane_order()};
std::atomic<uint64_t> g_lane_seed{env_seed()};
std::atomic<uint64_t> g_launch_serial{0};
std::atomic<int> g_barrier_check{env_int("VXSIM_BARRIER_CHECK", 1) != 0};
std::atomic<int> g_timeout_ms{env_int("VXSIM_TIMEOUT_MS", 5000)};

// Shared memory lives in one mapping per worker: [guard][static sites][guard][dynamic][guard].
// Static sites sit apart by a red zone; dynamic shared memory ends at a guard page.
constexpr size_t kStaticLimit = 48 * 1024;
constexpr size_t kRedZone = 64;
constexpr size_t kStaticArea = kStaticLimit + mem::kMaxSharedRegions * kRedZone;
constexpr size_t kDynamicArea = 101376 / kGuard * kGuard + kGuard;
constexpr size_t kMappingSize = kGuard + kStaticArea + kGuard + kDynamicArea + kGuard;
constexpr unsigned char kGarbage = 0xA5;

size_t round16(size_t n) { return (n + 15) / 16 * 16; }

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
enum class Trap : int { None, Segv, Bus, Fpe, StackOverflow, Timeout };

struct SiteStorage {
    const SharedSite* site;
    unsigned char* ptr;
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
    uint64_t rng = 0;
    std::vector<Fiber*> scratch;
    // Written by signal handlers on this worker thread, read by its scheduler.
    Fiber* volatile preempted = nullptr;
    Fiber* volatile trap_fiber = nullptr;
    volatile Trap trap = Trap::None;
    volatile int trap_code = 0;
    void* volatile trap_addr = nullptr;
};

VXSIM_TLS Fiber* tls_fiber = nullptr;
VXSIM_TLS Worker* tls_worker = nullptr;
// Set while the worker executes on a fiber's stack; signals elsewhere are not the kernel's.
VXSIM_TLS volatile sig_atomic_t tls_on_fiber = 0;

inline void compiler_fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }


void fail_block(Block& b, cudaError_t e, const std::string& msg) {
    if (b.fault == cudaSuccess) {
        b.fault = e;
        b.fault_msg = msg;
    }
}

std::string where(const Fiber* f) {
    const ThreadCtx& c = f->ctx;
    auto d3 = [](const uint3& v) {
        return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
    };
    return "block " + d3(c.block_idx) + " thread " + d3(c.thread_idx);
}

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
    std::chrono::steady_clock::time_point progress_since{};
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
    std::vector<WarpGroup*> free_groups;
    Watch watch;
#ifdef VXSIM_ASAN
    void* sched_fake = nullptr;
    const void* sched_bottom = nullptr;
    size_t sched_size = 0;
#endif

    Worker() {
        watch.thread = pthread_self();
        // Fault handlers run on an alternate stack: a fiber that overflowed has none left.
        stack_t cur{};
        if (sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE)) {
            stack_t ss{};
            ss.ss_size = 64 * 1024;
            ss.ss_sp = mmap(nullptr, ss.ss_size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (ss.ss_sp != MAP_FAILED) sigaltstack(&ss, nullptr);
        }
        register_watch(&watch);
        void* m = mmap(nullptr, kMappingSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (m == MAP_FAILED) std::abort();
        mapping = static_cast<unsigned char*>(m);
        mprotect(static_area(), kStaticArea, PROT_READ | PROT_WRITE);
        mprotect(dynamic_end() - kDynamicArea, kDynamicArea, PROT_READ | PROT_WRITE);
        scope.mapping = mem::Range{reinterpret_cast<uintptr_t>(mapping),
                                   reinterpret_cast<uintptr_t>(mapping) + kMappingSize};
        scope.shadow = new uint8_t[kMappingSize / 8]();
    }
    unsigned char* static_area() const { return mapping + kGuard; }
    unsigned char* dynamic_end() const { return mapping + kMappingSize - kGuard; }

    Fiber* fiber(size_t i) {
        while (pool.size() <= i) {
            void* mem = mmap(nullptr, stack_size() + kStackGuard, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (mem == MAP_FAILED) std::abort();
            mprotect(mem, kStackGuard, PROT_NONE);  // a stack overflow faults instead of corrupting
            auto* f = new Fiber;
            f->stack = static_cast<char*>(mem) + kStackGuard;
            pool.push_back(f);
        }
        return pool[i];
    }
    WarpGroup* group() {
        if (free_groups.empty()) return new WarpGroup;
        WarpGroup* g = free_groups.back();
        free_groups.pop_back();
        *g = WarpGroup{};
        return g;
    }
    void release(WarpGroup* g) { free_groups.push_back(g); }
};

// Workers are immortal: the module's at-exit destructors may still touch the simulator.
Worker& worker() {
    if (!tls_worker) tls_worker = new Worker;
    return *tls_worker;
}

// Fiber -> scheduler. A finished or abandoned fiber is never resumed.
void to_scheduler(Fiber* f, bool finished) {
    tls_on_fiber = 0;
    compiler_fence();
#ifdef VXSIM_ASAN
    Worker& w = *tls_worker;
    __sanitizer_start_switch_fiber(finished ? nullptr : &f->asan_fake, w.sched_bottom,
                                   w.sched_size);
#else
    (void)finished;
#endif
    vxsim_switch(&f->sp, f->block->sched_sp);
#ifdef VXSIM_ASAN
    __sanitizer_finish_switch_fiber(f->asan_fake, &tls_worker->sched_bottom,
                                    &tls_worker->sched_size);
#endif
}

// Back on a fiber: `in_sim` says whether it resumes inside the simulator's code.
inline void resumed(sig_atomic_t in_sim) {
    tls_in_sim = in_sim;
    compiler_fence();
    tls_on_fiber = 1;
}

void push_ready(Block& b, Fiber* f) { b.ready.push_back(f); }

// Suspends the calling fiber until someone queues it again.
void park() {
    Fiber* f = tls_fiber;
    to_scheduler(f, false);
    resumed(1);
}

// Leaves the block for good after a fault: the scheduler stops at the block's error.
[[noreturn]] void abandon() {
    to_scheduler(tls_fiber, true);
    std::abort();
}

uint64_t next_random(Block& b) {
    // splitmix64: cheap, and good enough to mix orders.
    uint64_t z = (b.rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Queues `set` in the block's lane order: as given, reversed, or shuffled.
void queue_in_order(Block& b, std::vector<Fiber*>& set) {
    if (b.lane_order == 1) {
        std::reverse(set.begin(), set.end());
    } else if (b.lane_order == 2) {
        for (size_t i = set.size(); i > 1; --i) std::swap(set[i - 1], set[next_random(b) % i]);
    }
    for (Fiber* f : set) push_ready(b, f);
}

// Releases every waiter of the block barrier; returns the barrier's value. With a perturbed
// lane order `self` (the last arrival, or null when an exit completed the round) waits in
// the queue too instead of running on.
int complete_barrier(Block& b, Fiber* self, bool* self_queued) {
    const int result = b.bar_kind == 0 ? b.bar_count : b.bar_kind == 1 ? b.bar_and : b.bar_or;
    if (b.check_sites && b.bar_site) {
        for (const Site& s : b.exit_sites)
            if (s == b.bar_site) {
                fail_block(b, cudaErrorLaunchFailure,
                           "__syncthreads at " + b.bar_site.text() +
                               " reached again after threads that passed it have exited: a "
                               "barrier in a loop whose trip count differs between threads");
                break;
            }
    }
    for (Fiber* w : b.bar_waiters) w->bar_result = result;
    if (b.lane_order == 0 || !self) {
        if (b.lane_order == 0) {
            for (Fiber* w : b.bar_waiters) push_ready(b, w);
        } else {
            b.scratch.clear();
            for (Fiber* f : b.fibers)
                if (!f->done) b.scratch.push_back(f);
            queue_in_order(b, b.scratch);
        }
        *self_queued = false;
    } else {
        // Every live thread is at the barrier: release them all in thread order, perturbed.
        b.scratch.clear();
        for (Fiber* f : b.fibers)
            if (!f->done) b.scratch.push_back(f);
        self->bar_result = result;
        queue_in_order(b, b.scratch);
        *self_queued = true;
    }
    b.bar_waiters.clear();
    b.bar_arrived = 0;
    b.bar_count = 0;
    b.bar_and = 1;
    b.bar_or = 0;
    b.bar_site = Site{};
    return result;
}

void fiber_main(void* arg) {
#ifdef VXSIM_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &tls_worker->sched_bottom, &tls_worker->sched_size);
#endif
    resumed(0);
    auto* f = static_cast<Fiber*>(arg);
    Block& b = *f->block;
    try {
        b.call->run(b.call->args.get());
    } catch (...) {
        NoPreempt in;
        fail_block(b, cudaErrorLaunchFailure, where(f) + ": exception thrown inside a kernel");
    }
    tls_in_sim = 1;
    compiler_fence();
    // Copies still in flight at exit would land whenever the device gets to them, racing
    // whatever the block does with that memory; no correct kernel leaves them behind.
    if (!f->pipe.open.empty() || !f->pipe.groups.empty()) {
        fail_block(b, cudaErrorLaunchFailure,
                   where(f) + ": thread exited with cp.async copies never waited for (" +
                       std::to_string(f->pipe.groups.size()) + " committed group(s), " +
                       std::to_string(f->pipe.open.size()) + " uncommitted copy(ies))");
    }
    f->done = true;
    b.live -= 1;
    b.warps[f->warp].live_mask &= ~(1u << f->lane);
    bump(tls_worker->watch.progress);
    if (b.check_sites && f->last_site &&
        std::find(b.exit_sites.begin(), b.exit_sites.end(), f->last_site) == b.exit_sites.end())
        b.exit_sites.push_back(f->last_site);
    // An exiting thread no longer counts toward the barrier; it may be the one that completes it.
    if (b.bar_arrived > 0 && b.bar_arrived == b.live) {
        bool queued;
        complete_barrier(b, nullptr, &queued);
    }
    to_scheduler(f, true);
    std::abort();  // a finished fiber is never resumed
}

int barrier(int pred, int kind, const Site& site) {
    NoPreempt in;
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    bump(tls_worker->watch.progress);
    if (b.check_sites) {
        if (b.bar_arrived == 0) {
            b.bar_site = site;
        } else if (!(b.bar_site == site)) {
            fail_block(b, cudaErrorLaunchFailure,
                       where(f) + " reached __syncthreads at " + site.text() +
                           " while other threads wait at " + b.bar_site.text());
            abandon();
        }
        f->last_site = site;
    }
    b.bar_arrived += 1;
    b.bar_count += pred != 0;
    b.bar_and &= pred != 0;
    b.bar_or |= pred != 0;
    b.bar_kind = kind;
    if (b.bar_arrived == b.live) {
        bool queued = false;
        int r = complete_barrier(b, f, &queued);
        if (queued) park();
        if (b.fault != cudaSuccess) abandon();
        return r;
    }
    b.bar_waiters.push_back(f);
    park();
    return f->bar_result;
}

// Each lane brings its own source operand and width, so they are not taken from the group.
uint64_t collective_result(const WarpGroup& g, unsigned lane, int arg, int width, int* pred_out) {
    const unsigned seg = lane & ~unsigned(width - 1);
    auto value_of = [&](unsigned src) -> uint64_t {
        // Reading a lane outside the group is undefined on the device; give back our own.
        return (g.arrived >> src & 1u) ? g.values[src] : g.values[lane];
    };
    switch (g.op) {
        case WarpOp::Sync:
            return 0;
        case WarpOp::Shfl:
            return value_of(seg + (unsigned(arg) & unsigned(width - 1)));
        case WarpOp::ShflUp: {
            int src = int(lane) - arg;
            return src < int(seg) ? g.values[lane] : value_of(unsigned(src));
        }
        case WarpOp::ShflDown: {
            unsigned src = lane + unsigned(arg);
            return src >= seg + unsigned(width) ? g.values[lane] : value_of(src);
        }
        case WarpOp::ShflXor: {
            unsigned src = lane ^ unsigned(arg);
            return src >= seg + unsigned(width) || src < seg ? g.values[lane] : value_of(src);
        }
        case WarpOp::Ballot: {
            uint64_t r = 0;
            for (unsigned l = 0; l < 32; ++l)
                if ((g.mask >> l & 1u) && g.values[l]) r |= 1ull << l;
            return r;
        }
        case WarpOp::Any:
        case WarpOp::All: {
            bool any = false, all = true;
            for (unsigned l = 0; l < 32; ++l)
                if (g.mask >> l & 1u) {
                    any |= g.values[l] != 0;
                    all &= g.values[l] != 0;
                }
            return g.op == WarpOp::Any ? any : all;
        }
        case WarpOp::MatchAny: {
            uint64_t r = 0;
            for (unsigned l = 0; l < 32; ++l)
                if ((g.mask >> l & 1u) && g.values[l] == g.values[lane]) r |= 1ull << l;
            return r;
        }
        case WarpOp::MatchAll: {
            bool same = true;
            for (unsigned l = 0; l < 32; ++l)
                if ((g.mask >> l & 1u) && g.values[l] != g.values[lane]) same = false;
            if (pred_out) *pred_out = same;
            return same ? g.mask : 0;
        }
        default: {
            uint64_t acc = 0;
            bool first = true;
            for (unsigned l = 0; l < 32; ++l) {
                if (!(g.mask >> l & 1u)) continue;
                uint32_t u = uint32_t(g.values[l]);
                int32_t i = int32_t(u);
                if (first) {
                    acc = u;
                    first = false;
                    continue;
                }
                switch (g.op) {
                    case WarpOp::ReduceAddU: acc = uint32_t(acc + u); break;
                    case WarpOp::ReduceMinU: acc = std::min<uint32_t>(uint32_t(acc), u); break;
                    case WarpOp::ReduceMaxU: acc = std::max<uint32_t>(uint32_t(acc), u); break;
                    case WarpOp::ReduceMinI: acc = uint32_t(std::min(int32_t(acc), i)); break;
                    case WarpOp::ReduceMaxI: acc = uint32_t(std::max(int32_t(acc), i)); break;
                    case WarpOp::ReduceAnd: acc &= u; break;
                    case WarpOp::ReduceOr: acc |= u; break;
                    case WarpOp::ReduceXor: acc ^= u; break;
                    default: break;
                }
            }
            return acc;
        }
    }
}

void prepare(Fiber* f) {
#ifdef VXSIM_ASAN
    // An abandoned fiber leaves its frames' redzones poisoned behind it.
    __asan_unpoison_memory_region(f->stack, stack_size());
    f->asan_fake = nullptr;
#endif
    f->sp = prepare_fiber_stack(f->stack, stack_size(), &fiber_main, f);
}

std::string trap_text(const Block& b) {
    const Fiber* f = b.trap_fiber;
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", b.trap_addr);
    switch (b.trap) {
        case Trap::Segv:
            return where(f) + ": illegal address " + addr + " (segmentation fault)";
        case Trap::Bus:
            return where(f) + (b.trap_code == BUS_ADRALN ? ": misaligned address " : ": bus error at ") +
                   addr;
        case Trap::Fpe:
            return where(f) + (b.trap_code == FPE_INTDIV ? ": integer division by zero"
                               : b.trap_code == FPE_INTOVF ? ": integer overflow in division"
                                                            : ": arithmetic trap");
        case Trap::StackOverflow:
            return where(f) + ": stack overflow (fiber stacks are " +
                   std::to_string(stack_size() / 1024) + " KiB; raise VXSIM_STACK_KIB)";
        case Trap::Timeout:
            return where(f) + ": no progress for " + std::to_string(g_timeout_ms.load()) +
                   " ms (VXSIM_TIMEOUT_MS)";
        default:
            return "";
    }
}

cudaError_t trap_error(const Block& b) {
    switch (b.trap) {
        case Trap::Segv: return cudaErrorIllegalAddress;
        case Trap::Bus:
            return b.trap_code == BUS_ADRALN ? cudaErrorMisalignedAddress : cudaErrorIllegalAddress;
        case Trap::Timeout: return cudaErrorLaunchTimeout;
        default: return cudaErrorLaunchFailure;
    }
}

// Runs one block to completion on the calling worker thread.
void run_block(const KernelCall& call, dim3 grid, dim3 blockdim, uint3 bidx, size_t smem,
               size_t smem_limit, Block& b, uint64_t serial) {
    Worker& w = worker();
    const unsigned nthreads = blockdim.x * blockdim.y * blockdim.z;
    const unsigned nwarps = (nthreads + 31) / 32;
    b.call = &call;
    b.fibers.resize(nthreads);
    b.ready.clear();
    b.ready_head = 0;
    b.live = int(nthreads);
    b.bar_arrived = 0;
    b.bar_count = 0;
    b.bar_and = 1;
    b.bar_or = 0;
    b.bar_site = Site{};
    b.exit_sites.clear();
    b.bar_waiters.clear();
    b.warps.assign(nwarps, Warp{});
    b.fault = cudaSuccess;
    b.fault_msg.clear();
    b.lane_order = g_lane_order.load(std::memory_order_relaxed);
    b.check_sites = g_barrier_check.load(std::memory_order_relaxed) != 0;
    b.rng = g_lane_seed.load(std::memory_order_relaxed) * 0x2545F4914F6CDD1Dull ^
            (serial << 32) ^ (uint64_t(bidx.z) << 40 ^ uint64_t(bidx.y) << 20 ^ bidx.x);
    b.preempted = nullptr;
    b.trap_fiber = nullptr;
    b.trap = Trap::None;
    b.refused = false;
    // Dynamic shared memory ends at the guard page, so an unchecked overflow still faults, and
    // is as aligned (128) as the device's declaration of it promises.
    b.dyn_smem = w.dynamic_end() - (smem + 127) / 128 * 128;
    b.dyn_bytes = smem;
    b.smem_limit = smem_limit;
    b.sites.clear();
    b.static_used = 0;
    b.static_bytes = 0;
    if (smem) std::memset(b.dyn_smem, kGarbage, smem);  // uninitialized shared memory is garbage

    mem::Scope& scope = w.scope;
    const auto args = reinterpret_cast<uintptr_t>(call.args.get());
    scope.args = mem::Range{args, args + call.args_size};
    scope.tls = mem::Range{reinterpret_cast<uintptr_t>(&tls_current),
                           reinterpret_cast<uintptr_t>(&tls_current) + sizeof tls_current};
    mem::reset_shared(scope);
    if (smem) {
        const auto lo = reinterpret_cast<uintptr_t>(b.dyn_smem);
        mem::open_shared(scope, mem::Range{lo, lo + smem});
    }
    for (mem::Range& h : scope.hits) h = mem::Range{};
    scope.block = bidx;

    b.scratch.clear();
    for (unsigned t = 0; t < nthreads; ++t) {
        Fiber* f = w.fiber(t);
        f->block = &b;
        f->done = false;
        f->group = nullptr;
        f->pipe.clear();  // groups never waited for die with their block
        f->last_site = Site{};
        f->lane = t % 32;
        f->warp = t / 32;
        f->ctx.thread_idx = uint3{t % blockdim.x, (t / blockdim.x) % blockdim.y,
                                  t / (blockdim.x * blockdim.y)};
        f->ctx.block_idx = bidx;
        f->ctx.block_dim = blockdim;
        f->ctx.grid_dim = grid;
        f->ctx.linear_tid = t;
        f->ctx.block = &b;
        prepare(f);
        b.fibers[t] = f;
        b.warps[t / 32].live_mask |= 1u << (t % 32);
        b.scratch.push_back(f);
    }
    queue_in_order(b, b.scratch);

    ThreadCtx* saved_ctx = tls_current;
    Fiber* saved_fiber = tls_fiber;
    w.watch.timed_out.store(false, std::memory_order_relaxed);
    bump(w.watch.progress);
    w.watch.active.store(true, std::memory_order_release);
    mem::Scope* saved_scope = mem::current_scope();
    while (b.ready_head < b.ready.size() && b.fault == cudaSuccess) {
        Fiber* f = b.ready[b.ready_head++];
        tls_current = &f->ctx;
        tls_fiber = f;
        bump(w.watch.switches);
#ifdef VXSIM_ASAN
        __sanitizer_start_switch_fiber(&w.sched_fake, f->stack, stack_size());
#endif
        const auto stack = reinterpret_cast<uintptr_t>(f->stack);
        scope.stack = mem::Range{stack, stack + stack_size()};
        const auto ctx = reinterpret_cast<uintptr_t>(&f->ctx);
        scope.ctx = mem::Range{ctx, ctx + sizeof f->ctx};
        scope.thread = f->ctx.thread_idx;
        if (mem::checking()) mem::set_scope(&scope);  // a refused access clears it
        vxsim_switch(&b.sched_sp, f->sp);
#ifdef VXSIM_ASAN
        __sanitizer_finish_switch_fiber(w.sched_fake, nullptr, nullptr);
#endif
        if (b.trap != Trap::None) {
            fail_block(b, trap_error(b), trap_text(b));
            break;
        }
        if (b.preempted) {
            push_ready(b, b.preempted);
            b.preempted = nullptr;
        }
        if (b.ready_head > 4096 && b.ready_head * 2 > b.ready.size()) {
            b.ready.erase(b.ready.begin(), b.ready.begin() + long(b.ready_head));
            b.ready_head = 0;
        }
    }
    w.watch.active.store(false, std::memory_order_release);
    mem::set_scope(saved_scope);
    tls_current = saved_ctx;
    tls_fiber = saved_fiber;

    if (b.fault == cudaSuccess && b.live > 0) {
        unsigned x = bidx.x, y = bidx.y, z = bidx.z;
        fail_block(b, cudaErrorLaunchTimeout,
                   "deadlock: " + std::to_string(b.live) + " thread(s) of block (" +
                       std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) +
                       ") wait on a barrier or warp collective that can never complete");
    }
    // Abandoned fibers (after a fault) leave their groups behind; reclaim them.
    for (auto& wp : b.warps) {
        for (WarpGroup* g : wp.pending) w.release(g);
        wp.pending.clear();
    }
}

// --- signals ------------------------------------------------------------------------------

struct sigaction g_prev[NSIG];
VXSIM_TLS int tls_chaining = 0;

// A fault outside any kernel fiber belongs to someone else: hand it on.
void chain(int sig, siginfo_t* si, void* uc) {
    const struct sigaction& p = g_prev[sig];
    if (!tls_chaining && (p.sa_flags & SA_SIGINFO) && p.sa_sigaction) {
        tls_chaining = 1;
        p.sa_sigaction(sig, si, uc);
        tls_chaining = 0;
        return;
    }
    if (!tls_chaining && !(p.sa_flags & SA_SIGINFO) && p.sa_handler != SIG_DFL &&
        p.sa_handler != SIG_IGN) {
        tls_chaining = 1;
        p.sa_handler(sig);
        tls_chaining = 0;
        return;
    }
    // Default action: returning re-runs the faulting instruction, which now kills the process.
    signal(sig, SIG_DFL);
}

void on_fault(int sig, siginfo_t* si, void* uc) {
    Fiber* f = tls_fiber;
    if (!tls_on_fiber || !f) return chain(sig, si, uc);
    Block& b = *f->block;
    auto addr = reinterpret_cast<uintptr_t>(si->si_addr);
    auto stack = reinterpret_cast<uintptr_t>(f->stack);
    Trap t = sig == SIGBUS ? Trap::Bus : sig == SIGFPE ? Trap::Fpe : Trap::Segv;
    if (sig == SIGSEGV && addr < stack && addr + kStackGuard >= stack) t = Trap::StackOverflow;
    b.trap_code = si->si_code;
    b.trap_addr = si->si_addr;
    b.trap_fiber = f;
    b.trap = t;
    to_scheduler(f, true);  // from the alternate stack: this fiber is never resumed
    std::abort();
}

// The watchdog's nudge: a fiber that has not yielded for a tick gives way to the others of
// its block, so a spin-wait on another warp can complete. A stalled block is failed here.
void on_preempt(int, siginfo_t*, void*) {
    if (!tls_on_fiber || tls_in_sim || !tls_fiber) return;
    const int saved_errno = errno;
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    if (tls_worker->watch.timed_out.load(std::memory_order_relaxed)) {
        b.trap_fiber = f;
        b.trap = Trap::Timeout;
        to_scheduler(f, true);
        std::abort();
    }
    b.preempted = f;
    to_scheduler(f, false);  // runs on this fiber's stack, so it can be resumed here
    resumed(0);
    errno = saved_errno;
}

bool is_ours(int sig, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction cur{};
    sigaction(sig, nullptr, &cur);
    return (cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == handler;
}

void install(int sig, void (*handler)(int, siginfo_t*, void*), int flags) {
    if (is_ours(sig, handler)) return;
    struct sigaction sa{};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART | flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_prev[sig]);
}

std::mutex g_signal_mu;

// Checked at every launch: someone (faulthandler, a sanitizer) may have taken over since.
void install_signal_handlers() {
    std::lock_guard<std::mutex> lk(g_signal_mu);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) install(sig, &on_fault, SA_ONSTACK);
    install(kPreemptSignal, &on_preempt, 0);
}

// --- watchdog -----------------------------------------------------------------------------

// Immortal, like the workers: the watchdog thread outlives static destruction at exit.
std::mutex& watch_mu() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<Watch*>& watches() {
    static auto* v = new std::vector<Watch*>;
    return *v;
}

void register_watch(Watch* w) {
    std::lock_guard<std::mutex> lk(watch_mu());
    watches().push_back(w);
}

void watchdog_loop() {
    using clock = std::chrono::steady_clock;
    bool busy = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(busy ? kTickUs : kIdleTickUs));
        busy = false;
        const int timeout = g_timeout_ms.load(std::memory_order_relaxed);
        if (timeout <= 0) continue;
        const auto now = clock::now();
        std::lock_guard<std::mutex> lk(watch_mu());
        for (Watch* w : watches()) {
            if (!w->active.load(std::memory_order_acquire)) {
                w->still_ticks = 0;
                continue;
            }
            busy = true;
            const uint64_t sw = w->switches.load(std::memory_order_relaxed);
            const uint64_t pr = w->progress.load(std::memory_order_relaxed);
            if (pr != w->seen_progress) {
                w->seen_progress = pr;
                w->progress_since = now;
            } else if (now - w->progress_since > std::chrono::milliseconds(timeout)) {
                w->timed_out.store(true, std::memory_order_relaxed);
                pthread_kill(w->thread, kPreemptSignal);
                continue;
            }
            if (sw != w->seen_switches) {
                w->seen_switches = sw;
                w->still_ticks = 0;
            } else if (++w->still_ticks >= 2) {
                w->still_ticks = 0;
                pthread_kill(w->thread, kPreemptSignal);
            }
        }
    }
}

void start_watchdog() {
    static std::once_flag once;
    std::call_once(once, [] { std::thread(watchdog_loop).detach(); });
}

// Worker pool for grids of several blocks; the calling thread takes part.
class Pool {
public:
    static Pool& get() {
        static Pool* p = new Pool;  // immortal
        return *p;
    }
    size_t size() const { return threads_.size(); }

    // Runs fn(worker_index) on every pool thread and on the caller, then waits for all.
    template <class F>
    void run(F&& fn) {
        std::unique_lock<std::mutex> lk(mu_);
        job_ = std::function<void()>(std::forward<F>(fn));
        pending_ = threads_.size();
        ++generation_;
        cv_.notify_all();
        lk.unlock();
        job_();
        lk.lock();
        done_cv_.wait(lk, [&] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    Pool() {
        unsigned n = std::thread::hardware_concurrency();
        if (const char* e = std::getenv("VXSIM_WORKERS")) n = unsigned(std::atoi(e));
        if (n == 0) n = 1;
        n = std::min(n, 16u);
        for (unsigned i = 1; i < n; ++i) threads_.emplace_back([this] { loop(); });
        for (auto& t : threads_) t.detach();
    }
    void loop() {
        uint64_t seen = 0;
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return generation_ != seen; });
                seen = generation_;
                job = job_;
            }
            job();
            std::lock_guard<std::mutex> lk(mu_);
            if (--pending_ == 0) done_cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_, done_cv_;
    std::function<void()> job_;
    size_t pending_ = 0;
    uint64_t generation_ = 0;
    std::vector<std::thread> threads_;
};

std::atomic<int> g_order_mode{0};
std::atomic<uint64_t> g_order_seed{0};

}  // namespace

void set_block_order(int mode, uint64_t seed) {
    g_order_mode = mode;
    g_order_seed = seed;
}

void set_lane_order(int mode, uint64_t seed) {
    if (mode < 0) {
        mode = env_lane_order();
        seed = env_seed();
    }
    g_lane_order = mode;
    g_lane_seed = seed;
}

void set_barrier_check(int on) {
    g_barrier_check = on < 0 ? env_int("VXSIM_BARRIER_CHECK", 1) != 0 : on != 0;
}

void set_timeout_ms(int ms) { g_timeout_ms = ms < 0 ? env_int("VXSIM_TIMEOUT_MS", 5000) : ms; }

GridResult run_grid(const char* /*name*/, const KernelCall& call, dim3 grid, dim3 block,
                    size_t smem, size_t smem_limit) {
    install_signal_handlers();
    if (g_timeout_ms.load(std::memory_order_relaxed) > 0) start_watchdog();
    const uint64_t serial = g_launch_serial.fetch_add(1, std::memory_order_relaxed);
    const uint64_t nblocks = uint64_t(grid.x) * grid.y * grid.z;
    auto index = [&](uint64_t i) {
        return uint3{unsigned(i % grid.x), unsigned((i / grid.x) % grid.y),
                     unsigned(i / (uint64_t(grid.x) * grid.y))};
    };
    GridResult result;
    std::mutex result_mu;
    auto record = [&](Block& b) {
        std::lock_guard<std::mutex> lk(result_mu);
        result.static_smem = std::max(result.static_smem, b.static_bytes);
        if (b.fault == cudaSuccess) return;
        if (result.error == cudaSuccess) {
            result.error = b.fault;
            result.message = b.fault_msg;
            result.refused = b.refused;
        }
    };

    const int mode = g_order_mode.load();
    if (mode != 0 || nblocks == 1 || Pool::get().size() == 0) {
        std::vector<uint64_t> order;
        if (mode == 2) {
            order.resize(nblocks);
            std::iota(order.begin(), order.end(), 0);
            std::mt19937_64 rng(g_order_seed.fetch_add(1) * 0x9E3779B97F4A7C15ull + 1);
            std::shuffle(order.begin(), order.end(), rng);
        }
        Block b;
        for (uint64_t i = 0; i < nblocks && result.error == cudaSuccess; ++i) {
            run_block(call, grid, block, index(mode == 2 ? order[i] : i), smem, smem_limit, b, serial);
            record(b);
        }
        return result;
    }

    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    Pool::get().run([&] {
        Block b;
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) break;
            uint64_t i = next.fetch_add(1);
            if (i >= nblocks) break;
            run_block(call, grid, block, index(i), smem, smem_limit, b, serial);
            record(b);
            if (b.fault != cudaSuccess) stop = true;
        }
    });
    return result;
}

// Device-side entry points.

void syncthreads(const char* file, unsigned line, unsigned column) {
    barrier(1, 0, Site{file, line, column});
}
int syncthreads_count(int pred, const char* file, unsigned line, unsigned column) {
    return barrier(pred, 0, Site{file, line, column});
}
int syncthreads_and(int pred, const char* file, unsigned line, unsigned column) {
    return barrier(pred, 1, Site{file, line, column});
}
int syncthreads_or(int pred, const char* file, unsigned line, unsigned column) {
    return barrier(pred, 2, Site{file, line, column});
}

uint64_t warp_collective(unsigned mask, WarpOp op, uint64_t value, int arg, int width,
                         int* pred_out) {
    NoPreempt in;
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    const unsigned lane = f->lane;
    bump(tls_worker->watch.progress);
    if (!(mask >> lane & 1u)) {
        fail_block(b, cudaErrorLaunchFailure,
                   "warp collective called by lane " + std::to_string(lane) +
                       " outside its mask");
        abandon();
    }
    if (width <= 0 || width > 32 || (width & (width - 1)) != 0) {
        fail_block(b, cudaErrorLaunchFailure, "warp shuffle width must be a power of two <= 32");
        abandon();
    }
    Warp& w = b.warps[f->warp];
    WarpGroup* g = nullptr;
    for (WarpGroup* p : w.pending)
        if (p->mask == mask) {
            g = p;
            break;
        }
    if (!g) {
        g = tls_worker->group();
        g->mask = mask;
        g->op = op;
        g->refs = __builtin_popcount(mask);
        w.pending.push_back(g);
    } else if (g->op != op) {
        fail_block(b, cudaErrorLaunchFailure, "lanes of one mask meet in different collectives");
        abandon();
    }
    g->values[lane] = value;
    g->arrived |= 1u << lane;
    f->group = g;
    if (g->arrived == mask) {
        // Last lane in: the posted values are complete; wake the others to read them.
        w.pending.erase(std::find(w.pending.begin(), w.pending.end(), g));
        if (b.lane_order == 0) {
            for (unsigned l = 0; l < 32; ++l) {
                if (!(mask >> l & 1u) || l == lane) continue;
                push_ready(b, b.fibers[f->warp * 32 + l]);
            }
        } else {
            // The last lane queues behind the others in a perturbed order.
            b.scratch.clear();
            for (unsigned l = 0; l < 32; ++l)
                if (mask >> l & 1u) b.scratch.push_back(b.fibers[f->warp * 32 + l]);
            queue_in_order(b, b.scratch);
            park();
        }
    } else {
        park();
    }
    uint64_t r = collective_result(*g, lane, arg, width, pred_out);
    if (--g->refs == 0) tls_worker->release(g);
    f->group = nullptr;
    return r;
}

unsigned activemask() {
    Fiber* f = tls_fiber;
    return f->block->warps[f->warp].live_mask;
}

unsigned lanemask_lt() { return (1u << tls_fiber->lane) - 1u; }

void* dynamic_smem() { return tls_fiber->block->dyn_smem; }

namespace {
CopyPipeline& current_pipeline() {
    static thread_local CopyPipeline host;
    return tls_fiber ? tls_fiber->pipe : host;
}
}  // namespace

void pipeline_issue(void* dst, const void* src, size_t copied, size_t zfill) {
    NoPreempt in;
    // The copy itself runs in the simulator, so its ranges are checked here, as issued.
    if (copied) mem::check_range(src, copied, false);
    mem::check_range(dst, copied + zfill, true);
    current_pipeline().open.push_back(PendingCopy{dst, src, copied, zfill});
}

void pipeline_commit() {
    NoPreempt in;
    CopyPipeline& p = current_pipeline();
    // An empty commit still makes a group, as on the device: waits count groups, not copies.
    p.groups.push_back(std::move(p.open));
    p.open.clear();
}

void pipeline_wait_prior(size_t prior) {
    NoPreempt in;
    CopyPipeline& p = current_pipeline();
    if (!p.open.empty()) {
        const std::string msg = "cp.async wait with " + std::to_string(p.open.size()) +
                                " copy(ies) issued but not committed: the wait does not cover them";
        if (!tls_fiber) {
            std::fprintf(stderr, "vxsim: %s\n", msg.c_str());
            std::abort();
        }
        fail_block(*tls_fiber->block, cudaErrorLaunchFailure, msg);
        abandon();
    }
    while (p.groups.size() > prior) {
        for (const PendingCopy& c : p.groups.front()) {
            std::memcpy(c.dst, c.src, c.copied);
            std::memset(static_cast<unsigned char*>(c.dst) + c.copied, 0, c.zfill);
        }
        p.groups.pop_front();
    }
}

void* static_shared(const SharedSite* site, size_t bytes) {
    NoPreempt in;
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    for (const SiteStorage& s : b.sites)
        if (s.site == site) return s.ptr;
    // First use in this block: carve the site out of the static area, counted as the device
    // counts it, and fill it with garbage.
    const size_t counted = round16(b.static_bytes) + bytes;
    if (counted > kStaticLimit || counted + b.dyn_bytes > b.smem_limit) {
        b.refused = true;
        abandon_fiber(cudaErrorInvalidValue,
                      "static shared memory (" + std::to_string(counted) + " bytes) plus dynamic (" +
                          std::to_string(b.dyn_bytes) + " bytes) exceeds the block's limit of " +
                          std::to_string(std::min(b.smem_limit, kStaticLimit + b.dyn_bytes)) +
                          " bytes");
    }
    const size_t offset = round16(b.static_used + kRedZone);
    if (offset + bytes > kStaticArea || b.sites.size() + 1 >= size_t(mem::kMaxSharedRegions))
        abandon_fiber(cudaErrorLaunchFailure, "too many static shared memory declarations");
    unsigned char* p = worker().static_area() + offset;
    std::memset(p, kGarbage, bytes);
    b.static_used = offset + bytes;
    b.static_bytes = counted;
    b.sites.push_back(SiteStorage{site, p});
    const auto lo = reinterpret_cast<uintptr_t>(p);
    mem::open_shared(worker().scope, mem::Range{lo, lo + bytes});
    return p;
}

void abandon_fiber(cudaError_t e, const std::string& message) {
    tls_in_sim = 1;
    Fiber* f = tls_fiber;
    fail_block(*f->block, e, message);
    abandon();
}

}  // namespace vxsim

// A failed assert in kernel code fails its launch; anywhere else it is the C library's.
extern "C" void vxsim_assert_fail(const char* expr, const char* file, unsigned int line,
                                  const char* function) noexcept {
    using namespace vxsim;
    if (tls_on_fiber && tls_fiber) {
        tls_in_sim = 1;
        Fiber* f = tls_fiber;
        std::string msg = where(f) + ": " + file + ":" + std::to_string(line) + ": " + function +
                          ": Assertion `" + expr + "' failed.";
        std::fprintf(stderr, "%s\n", msg.c_str());
        fail_block(*f->block, cudaErrorAssert, msg);
        abandon();
    }
    __assert_fail(expr, file, line, function);
}
