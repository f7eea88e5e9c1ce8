// Kernel executor: one fiber per CUDA thread, a ready queue per block, blocks spread over a pool
// of worker threads. Barriers and warp collectives, faults and the watchdog, asynchronous copies
// and shared memory are the stages beside this file (see executor.h).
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

#include "executor.h"
#include "fiber.h"
#include "util.h"

namespace vxsim {

// Set by run_block to the running fiber's context before each switch and restored after the block.
// tls_in_sim is a sig_atomic_t so signal handlers can read it.
VXSIM_TLS ThreadCtx* tls_current = nullptr;
VXSIM_TLS volatile sig_atomic_t tls_in_sim = 0;

namespace exec {

// tls_worker is created on first use by worker(); to_scheduler clears tls_on_fiber before any
// switch away from a fiber.
VXSIM_TLS Fiber* tls_fiber = nullptr;
VXSIM_TLS Worker* tls_worker = nullptr;
VXSIM_TLS volatile sig_atomic_t tls_on_fiber = 0;

size_t stack_size() {
    // Computed once: the VXSIM_STACK_KIB value, raised to at least 16, then rounded up to whole
    // pages. With 130 KiB and 4096-byte pages, 133120 bytes become 33 pages, 135168 bytes.
    static const size_t n = [] {
        long kib = env_int("VXSIM_STACK_KIB", 128);
        if (kib < 16) kib = 16;
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        return (size_t(kib) * 1024 + page - 1) / page * page;
    }();
    return n;
}

namespace {

int env_lane_order() {
    const char* e = env_str("VXSIM_LANE_ORDER");
    // An unset variable or "fixed" gives 0; an unknown value aborts instead of falling back
    // quietly.
    if (!e || !std::strcmp(e, "fixed")) return 0;
    if (!std::strcmp(e, "reverse")) return 1;
    if (!std::strcmp(e, "shuffle")) return 2;
    std::fprintf(stderr, "vxsim: VXSIM_LANE_ORDER must be fixed, reverse or shuffle, not '%s'\n", e);
    std::abort();
}

std::atomic<uint64_t> g_launch_serial{0};

}  // namespace

// These globals are read with relaxed loads once per block in run_block, so a change takes effect
// at the next block, never in the middle of one.
std::atomic<int> g_lane_order{env_lane_order()};
std::atomic<uint64_t> g_lane_seed{env_u64("VXSIM_SEED", 0)};
std::atomic<int> g_barrier_check{env_int("VXSIM_BARRIER_CHECK", 1) != 0};
std::atomic<int> g_timeout_ms{env_int("VXSIM_TIMEOUT_MS", 5000)};

// Only the first fault is kept, so the block reports the error that stopped it and not a later
// consequence.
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

// One Worker per OS thread. Its mapping is reserved with no access, and only the static and
// dynamic shared areas are then made writable, so a shared-memory access outside them faults. The
// shadow has one byte per 8 bytes of mapping, and shared_written one atomic per 64 bytes.
Worker::Worker() {
        watch.thread = pthread_self();
        if (pthread_getcpuclockid(watch.thread, &watch.cpu_clock) != 0) watch.cpu_clock = CLOCK_MONOTONIC;
        // Fault handlers run on an alternate stack: a fiber that overflowed has none left.
        stack_t cur{};
        // An alternate signal stack is installed only when the thread has none; an existing one is
        // left in place.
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
        scope.shared_written = new std::atomic<uint64_t>[kMappingSize / 64]();
        races.init(reinterpret_cast<uintptr_t>(mapping), kMappingSize);
}

// Fibers are created lazily and reused by every later block on this worker; the pool grows to the
// largest block run and never shrinks. The guard pages sit at the low end of each mapping, below
// the usable stack.
Fiber* Worker::fiber(size_t i) {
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

Worker& worker() {
    if (!tls_worker) tls_worker = new Worker;
    return *tls_worker;
}

// tls_on_fiber is cleared, with a compiler fence, before the switch so the store can't be moved
// past it. A finished fiber passes a null fake stack to ASan because it never returns.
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

// Suspends the calling fiber until someone queues it again.
void park() {
    // The race detector settles before the switch, because another fiber's accesses would
    // otherwise be interleaved with this thread's unsettled store.
    Fiber* f = tls_fiber;
    // Whatever the thread stored is in memory: settle it before another fiber runs.
    if (races::Detector* r = tls_worker->scope.races; r && r->pending()) r->settle();
    to_scheduler(f, false);
    resumed(1);
}

// Leaves the block for good after a fault: the scheduler stops at the block's error.
[[noreturn]] void abandon() {
    to_scheduler(tls_fiber, true);
    std::abort();
}

// The state is per block, so each block draws its own reproducible stream from the seed set in
// run_block.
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
        // A Fisher–Yates shuffle: for 3 fibers, i=3 swaps slot 2 with slot r%3, then i=2 swaps
        // slot 1 with slot r%2.
        for (size_t i = set.size(); i > 1; --i) std::swap(set[i - 1], set[next_random(b) % i]);
    }
    for (Fiber* f : set) push_ready(b, f);
}

namespace {

// Entry point of every fiber. It runs the kernel, turns any exception into a block fault, and then
// performs the exit steps in order: race bookkeeping, the cp.async check, marking the thread dead,
// clearing its lane, recording the exit site and possibly completing a barrier. After that it
// leaves to the scheduler for good.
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
    if (races::Detector* r = tls_worker->scope.races) r->thread_exit();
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
    // The lane's bit is cleared so warp collectives stop waiting on a thread that is gone.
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

// Each run rebuilds the stack from its top, so a fiber reused from an earlier block starts clean.
void prepare(Fiber* f) {
#ifdef VXSIM_ASAN
    // An abandoned fiber leaves its frames' redzones poisoned behind it.
    __asan_unpoison_memory_region(f->stack, stack_size());
    f->asan_fake = nullptr;
#endif
    f->sp = prepare_fiber_stack(f->stack, stack_size(), &fiber_main, f);
}

}  // namespace

// Where the threads of a deadlocked block wait: the barrier and each warp's open collectives.
static std::string waiting_text(const Block& b) {
    // Masks are printed as 8-digit hex, so lanes 0 and 1 read 0x00000003.
    auto mask = [](unsigned v) {
        char t[16];
        std::snprintf(t, sizeof t, "0x%08x", v);
        return std::string(t);
    };
    std::string t;
    if (b.bar_arrived > 0)
        t += "; " + std::to_string(b.bar_arrived) + " at the barrier " +
             (b.bar_site ? b.bar_site.text() : std::string("(site unchecked)"));
    for (size_t w = 0; w < b.warps.size(); ++w)
        for (const WarpGroup* g : b.warps[w].pending)
            t += "; warp " + std::to_string(w) + ": lanes " + mask(g->arrived) + " of mask " +
                 mask(g->mask) + " in a collective, live lanes " + mask(b.warps[w].live_mask);
    return t;
}

// Runs one block to completion on the calling worker thread.
void run_block(const KernelCall& call, dim3 grid, dim3 blockdim, uint3 bidx, size_t smem,
               size_t smem_limit, Block& b, uint64_t serial) {
    Worker& w = worker();
    const unsigned nthreads = blockdim.x * blockdim.y * blockdim.z;
    // Rounded up: 33 threads give 2 warps, the second with one live lane.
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
    // The seed mixes the global seed, the launch serial and the block index, so each block of each
    // launch gets its own order while the same seed reproduces it.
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
    // Race checking and metrics are attached only when memory checking is on as well; otherwise
    // the scope pointers stay null and the per-fiber hooks below are skipped.
    scope.races = mem::checking() && races::enabled() ? &w.races : nullptr;
    scope.global_races = scope.races && races::global_enabled();
    if (scope.races)
        w.races.begin_block(bidx.x + bidx.y * grid.x + bidx.z * grid.x * grid.y, nthreads, scope.global_races,
                            grid, blockdim);
    scope.metrics = mem::checking() && metrics::enabled() ? &w.metrics : nullptr;
    if (scope.metrics) w.metrics.begin_block(nwarps);
    scope.block = bidx;

    b.scratch.clear();
    for (unsigned t = 0; t < nthreads; ++t) {
        Fiber* f = w.fiber(t);
        f->block = &b;
        f->done = false;
        f->group = nullptr;
        f->tile = nullptr;
        f->pipe.clear();  // groups never waited for die with their block
        f->last_site = Site{};
        f->lane = t % 32;
        f->warp = t / 32;
        // With blockdim (8,4,1), t=13 becomes thread (5,1,0), in warp 0 at lane 13.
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

    // The caller's thread-local pointers are saved here and restored after the loop, since the
    // fibers overwrite them.
    ThreadCtx* saved_ctx = tls_current;
    Fiber* saved_fiber = tls_fiber;
    w.watch.timed_out.store(false, std::memory_order_relaxed);
    bump(w.watch.progress);
    w.watch.active.store(true, std::memory_order_release);
    mem::Scope* saved_scope = mem::current_scope();
    while (b.ready_head < b.ready.size() && b.fault == cudaSuccess) {
        // Set by another worker when its block faulted, so the remaining blocks of the launch stop
        // early.
        if (b.launch_failed && b.launch_failed->load(std::memory_order_relaxed)) [[unlikely]] {
            fail_block(b, cudaErrorLaunchFailure, "stopped: another block of the launch faulted");
            break;
        }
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
        if (scope.races) w.races.enter(f->ctx.linear_tid);
        if (scope.metrics) w.metrics.enter(f->ctx.linear_tid);
        // A refused access clears the scope, so it is set again before every switch.
        if (mem::checking()) mem::set_scope(&scope);  // a refused access clears it
        vxsim_switch(&b.sched_sp, f->sp);
#ifdef VXSIM_ASAN
        __sanitizer_finish_switch_fiber(w.sched_fake, nullptr, nullptr);
#endif
        // A fiber that left for good (a fault) may have left a store waiting for its bytes; one
        // that was preempted, a load.
        if (scope.races && scope.races->pending()) {
            if (f->done || b.fault != cudaSuccess || b.trap != Trap::None) scope.races->drop_pending();
            else scope.races->leave();
        }
        if (b.trap != Trap::None) {
            fail_block(b, trap_error(b), trap_text(b));
            break;
        }
        // A preempted fiber is queued again at the back, after the fibers that were already ready.
        if (b.preempted) {
            push_ready(b, b.preempted);
            b.preempted = nullptr;
        }
        // Compaction: once more than 4096 entries are consumed and they are over half of the queue
        // (say head 5000 of 6000), the consumed prefix is erased.
        if (b.ready_head > 4096 && b.ready_head * 2 > b.ready.size()) {
            b.ready.erase(b.ready.begin(), b.ready.begin() + long(b.ready_head));
            b.ready_head = 0;
        }
    }
    // The watchdog stops watching this worker before the block's results are checked.
    w.watch.active.store(false, std::memory_order_release);
    if (scope.races) {
        scope.races->drop_pending();
        // A load a later atomic met after its thread exited, and no compare-and-swap validated.
        if (const std::string t = scope.races->end_block(); !t.empty() && b.fault == cudaSuccess)
            fail_block(b, cudaErrorLaunchFailure, t);
    }
    if (scope.metrics) w.metrics.flush_all();
    mem::set_scope(saved_scope);
    tls_current = saved_ctx;
    tls_fiber = saved_fiber;

    // The queue is empty but threads are still alive, so every one of them waits on something no
    // other thread can complete.
    if (b.fault == cudaSuccess && b.live > 0) {
        unsigned x = bidx.x, y = bidx.y, z = bidx.z;
        fail_block(b, cudaErrorLaunchTimeout,
                   "deadlock: " + std::to_string(b.live) + " thread(s) of block (" +
                       std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) +
                       ") wait on a barrier or warp collective that can never complete" +
                       waiting_text(b));
    }
    // Abandoned fibers (after a fault) leave their groups behind; reclaim them.
    for (auto& wp : b.warps) {
        for (WarpGroup* g : wp.pending) w.release(g);
        wp.pending.clear();
    }
}


namespace {

// Worker pool for grids of several blocks; the calling thread takes part.
class Pool {
public:
    // Created once and never destroyed, so detached threads never outlive it.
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
    // The worker count includes the caller, so n workers start n−1 threads. It is capped at 16,
    // and with VXSIM_WORKERS=1 or 0 no threads start, which sends run_grid down its serial path.
    Pool() {
        unsigned n = std::thread::hardware_concurrency();
        n = unsigned(env_int("VXSIM_WORKERS", int(n)));
        if (n == 0) n = 1;
        n = std::min(n, 16u);
        for (unsigned i = 1; i < n; ++i) threads_.emplace_back([this] { loop(); });
        for (auto& t : threads_) t.detach();
    }
    void loop() {
        // Each thread runs the job once per generation and then waits for the next one.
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

// Mode 0 runs blocks on the pool, mode 2 runs them serially in a shuffled order, and any other
// value runs them serially in index order.
std::atomic<int> g_order_mode{0};
std::atomic<uint64_t> g_order_seed{0};


}  // namespace
}  // namespace exec

using namespace exec;

void set_block_order(int mode, uint64_t seed) {
    g_order_mode = mode;
    g_order_seed = seed;
}

void set_lane_order(int mode, uint64_t seed) {
    if (mode < 0) {
        mode = env_lane_order();
        seed = env_u64("VXSIM_SEED", 0);
    }
    g_lane_order = mode;
    g_lane_seed = seed;
}

// A negative value restores the VXSIM_BARRIER_CHECK setting, which defaults to on.
void set_barrier_check(int on) {
    g_barrier_check = on < 0 ? env_int("VXSIM_BARRIER_CHECK", 1) != 0 : on != 0;
}

void set_timeout_ms(int ms) { g_timeout_ms = ms < 0 ? env_int("VXSIM_TIMEOUT_MS", 5000) : ms; }

// Runs the grid either serially on the calling thread or shared across the pool. The first
// faulting block's error becomes the result, and later blocks are then skipped.
GridResult run_grid(const char* /*name*/, const KernelCall& call, dim3 grid, dim3 block,
                    size_t smem, size_t smem_limit) {
    install_signal_handlers();
    if (g_timeout_ms.load(std::memory_order_relaxed) > 0) start_watchdog();
    races::begin_grid();  // the cells of earlier launches read as empty from here on
    const uint64_t serial = g_launch_serial.fetch_add(1, std::memory_order_relaxed);
    // Computed in 64 bits so a large grid's product can't overflow. For grid (4,3,2), i=17 maps to
    // (17%4, (17/4)%3, 17/12) = (1,1,1).
    const uint64_t nblocks = uint64_t(grid.x) * grid.y * grid.z;
    auto index = [&](uint64_t i) {
        return uint3{unsigned(i % grid.x), unsigned((i / grid.x) % grid.y),
                     unsigned(i / (uint64_t(grid.x) * grid.y))};
    };
    GridResult result;
    std::mutex result_mu;
    result.measured = mem::checking() && metrics::enabled();
    std::vector<metrics::Recorder*> recorders;  // of the workers that ran blocks
    // Each worker's recorder is added once, however many blocks it ran.
    auto took_part = [&] {
        if (!result.measured) return;
        std::lock_guard<std::mutex> lk(result_mu);
        metrics::Recorder* r = &worker().metrics;
        if (std::find(recorders.begin(), recorders.end(), r) == recorders.end()) recorders.push_back(r);
    };
    auto finish = [&] {
        if (result.measured) metrics::merge_grid(recorders, result.metrics);
        // A load a later atomic met after the loading block had ended.
        if (const std::string t = races::end_grid(grid, block); !t.empty() && result.error == cudaSuccess) {
            result.error = cudaErrorLaunchFailure;
            result.message = t;
        }
        return result;
    };
    // static_smem keeps the largest value over all blocks, while error, message and refused come
    // from the first faulted block recorded.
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
            // The seed counter advances on every shuffled launch, so successive launches get
            // different orders that the same starting seed reproduces.
            std::mt19937_64 rng(g_order_seed.fetch_add(1) * 0x9E3779B97F4A7C15ull + 1);
            std::shuffle(order.begin(), order.end(), rng);
        }
        Block b;
        took_part();
        for (uint64_t i = 0; i < nblocks && result.error == cudaSuccess; ++i) {
            run_block(call, grid, block, index(mode == 2 ? order[i] : i), smem, smem_limit, b, serial);
            record(b);
        }
        return finish();
    }

    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    // Each participant has its own Block and claims block indices from `next`. A fault sets
    // `stop`, which ends this loop on every worker and, through launch_failed, the block each of
    // them is running.
    Pool::get().run([&] {
        Block b;
        b.launch_failed = &stop;
        took_part();
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) break;
            uint64_t i = next.fetch_add(1);
            if (i >= nblocks) break;
            run_block(call, grid, block, index(i), smem, smem_limit, b, serial);
            record(b);
            if (b.fault != cudaSuccess) stop = true;
        }
    });
    return finish();
}

}  // namespace vxsim
