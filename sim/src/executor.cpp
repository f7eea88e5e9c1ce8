// Kernel executor: one fiber per CUDA thread, a ready queue per block, barriers that count
// only live threads, two-phase warp collectives, blocks spread over a pool of worker threads.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fiber.h"
#include "internal.h"
#include "memcheck.h"

namespace vxsim {

__thread ThreadCtx* tls_current = nullptr;

namespace {

constexpr size_t kStackSize = 128 * 1024;
constexpr size_t kGuard = 4096;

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

struct Fiber {
    void* sp = nullptr;
    char* stack = nullptr;  // usable region (above the guard page)
    ThreadCtx ctx{};
    Block* block = nullptr;
    unsigned lane = 0;
    unsigned warp = 0;
    bool done = false;
    int bar_result = 0;
    WarpGroup* group = nullptr;
    CopyPipeline pipe;
};

struct Warp {
    unsigned live_mask = 0;
    std::vector<WarpGroup*> pending;
};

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
};

__thread Fiber* tls_fiber = nullptr;

void fail_block(Block& b, cudaError_t e, const std::string& msg) {
    if (b.fault == cudaSuccess) {
        b.fault = e;
        b.fault_msg = msg;
    }
}

// Per worker thread: pooled fibers with their stacks, the shared-memory mapping and what the
// memory checks allow the running fiber.
struct Worker {
    std::vector<Fiber*> pool;
    unsigned char* mapping = nullptr;
    mem::Scope scope;
    std::vector<WarpGroup*> free_groups;

    Worker() {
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
            void* mem = mmap(nullptr, kStackSize + kGuard, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (mem == MAP_FAILED) std::abort();
            mprotect(mem, kGuard, PROT_NONE);  // a stack overflow faults instead of corrupting
            auto* f = new Fiber;
            f->stack = static_cast<char*>(mem) + kGuard;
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
    static thread_local Worker* w = new Worker;
    return *w;
}

void push_ready(Block& b, Fiber* f) { b.ready.push_back(f); }

// Suspends the calling fiber until someone queues it again.
void park() {
    Fiber* f = tls_fiber;
    vxsim_switch(&f->sp, f->block->sched_sp);
}

// Releases every waiter of the block barrier; returns the barrier's value.
int complete_barrier(Block& b) {
    const int result = b.bar_kind == 0 ? b.bar_count : b.bar_kind == 1 ? b.bar_and : b.bar_or;
    for (Fiber* w : b.bar_waiters) {
        w->bar_result = result;
        push_ready(b, w);
    }
    b.bar_waiters.clear();
    b.bar_arrived = 0;
    b.bar_count = 0;
    b.bar_and = 1;
    b.bar_or = 0;
    return result;
}

void fiber_main(void* arg) {
    auto* f = static_cast<Fiber*>(arg);
    Block& b = *f->block;
    try {
        b.call->run(b.call->args.get());
    } catch (...) {
        fail_block(b, cudaErrorLaunchFailure, "exception thrown inside a kernel");
    }
    // Copies still in flight at exit would land whenever the device gets to them, racing
    // whatever the block does with that memory; no correct kernel leaves them behind.
    if (!f->pipe.open.empty() || !f->pipe.groups.empty()) {
        fail_block(b, cudaErrorLaunchFailure,
                   "thread exited with cp.async copies never waited for (" +
                       std::to_string(f->pipe.groups.size()) + " committed group(s), " +
                       std::to_string(f->pipe.open.size()) + " uncommitted copy(ies))");
    }
    f->done = true;
    b.live -= 1;
    b.warps[f->warp].live_mask &= ~(1u << f->lane);
    // An exiting thread no longer counts toward the barrier; it may be the one that completes it.
    if (b.bar_arrived > 0 && b.bar_arrived == b.live) complete_barrier(b);
    vxsim_switch(&f->sp, b.sched_sp);
    std::abort();  // a finished fiber is never resumed
}

int barrier(int pred, int kind) {
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    b.bar_arrived += 1;
    b.bar_count += pred != 0;
    b.bar_and &= pred != 0;
    b.bar_or |= pred != 0;
    b.bar_kind = kind;
    if (b.bar_arrived == b.live) return complete_barrier(b);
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

// Runs one block to completion on the calling worker thread.
void run_block(const KernelCall& call, dim3 grid, dim3 blockdim, uint3 bidx, size_t smem,
               size_t smem_limit, Block& b) {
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
    b.bar_waiters.clear();
    b.warps.assign(nwarps, Warp{});
    b.fault = cudaSuccess;
    b.fault_msg.clear();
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

    for (unsigned t = 0; t < nthreads; ++t) {
        Fiber* f = w.fiber(t);
        f->block = &b;
        f->done = false;
        f->group = nullptr;
        f->pipe.clear();  // groups never waited for die with their block
        f->lane = t % 32;
        f->warp = t / 32;
        f->ctx.thread_idx = uint3{t % blockdim.x, (t / blockdim.x) % blockdim.y,
                                  t / (blockdim.x * blockdim.y)};
        f->ctx.block_idx = bidx;
        f->ctx.block_dim = blockdim;
        f->ctx.grid_dim = grid;
        f->ctx.linear_tid = t;
        f->ctx.block = &b;
        f->sp = prepare_fiber_stack(f->stack, kStackSize, &fiber_main, f);
        b.fibers[t] = f;
        b.warps[t / 32].live_mask |= 1u << (t % 32);
        b.ready.push_back(f);
    }

    ThreadCtx* saved_ctx = tls_current;
    Fiber* saved_fiber = tls_fiber;
    mem::Scope* saved_scope = mem::current_scope();
    while (b.ready_head < b.ready.size() && b.fault == cudaSuccess) {
        Fiber* f = b.ready[b.ready_head++];
        tls_current = &f->ctx;
        tls_fiber = f;
        const auto stack = reinterpret_cast<uintptr_t>(f->stack);
        scope.stack = mem::Range{stack, stack + kStackSize};
        const auto ctx = reinterpret_cast<uintptr_t>(&f->ctx);
        scope.ctx = mem::Range{ctx, ctx + sizeof f->ctx};
        scope.thread = f->ctx.thread_idx;
        if (mem::checking()) mem::set_scope(&scope);  // a refused access clears it
        vxsim_switch(&b.sched_sp, f->sp);
        if (b.ready_head > 4096 && b.ready_head * 2 > b.ready.size()) {
            b.ready.erase(b.ready.begin(), b.ready.begin() + long(b.ready_head));
            b.ready_head = 0;
        }
    }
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

std::atomic<int> g_order_mode{0};
std::atomic<uint64_t> g_order_seed{0};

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

}  // namespace

void set_block_order(int mode, uint64_t seed) {
    g_order_mode = mode;
    g_order_seed = seed;
}

GridResult run_grid(const char* /*name*/, const KernelCall& call, dim3 grid, dim3 block,
                    size_t smem, size_t smem_limit) {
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
            run_block(call, grid, block, index(mode == 2 ? order[i] : i), smem, smem_limit, b);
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
            run_block(call, grid, block, index(i), smem, smem_limit, b);
            record(b);
            if (b.fault != cudaSuccess) stop = true;
        }
    });
    return result;
}

// Device-side entry points.

void syncthreads() { barrier(1, 0); }
int syncthreads_count(int pred) { return barrier(pred, 0); }
int syncthreads_and(int pred) { return barrier(pred, 1); }
int syncthreads_or(int pred) { return barrier(pred, 2); }

uint64_t warp_collective(unsigned mask, WarpOp op, uint64_t value, int arg, int width,
                         int* pred_out) {
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    const unsigned lane = f->lane;
    if (!(mask >> lane & 1u)) {
        fail_block(b, cudaErrorLaunchFailure,
                   "warp collective called by lane " + std::to_string(lane) +
                       " outside its mask");
        park();  // never resumed: the block is abandoned
    }
    if (width <= 0 || width > 32 || (width & (width - 1)) != 0) {
        fail_block(b, cudaErrorLaunchFailure, "warp shuffle width must be a power of two <= 32");
        park();
    }
    Warp& w = b.warps[f->warp];
    WarpGroup* g = nullptr;
    for (WarpGroup* p : w.pending)
        if (p->mask == mask) {
            g = p;
            break;
        }
    if (!g) {
        g = worker().group();
        g->mask = mask;
        g->op = op;
        g->refs = __builtin_popcount(mask);
        w.pending.push_back(g);
    } else if (g->op != op) {
        fail_block(b, cudaErrorLaunchFailure, "lanes of one mask meet in different collectives");
        park();
    }
    g->values[lane] = value;
    g->arrived |= 1u << lane;
    f->group = g;
    if (g->arrived == mask) {
        // Last lane in: the posted values are complete; wake the others to read them.
        w.pending.erase(std::find(w.pending.begin(), w.pending.end(), g));
        for (unsigned l = 0; l < 32; ++l) {
            if (!(mask >> l & 1u) || l == lane) continue;
            push_ready(b, b.fibers[f->warp * 32 + l]);
        }
    } else {
        park();
    }
    uint64_t r = collective_result(*g, lane, arg, width, pred_out);
    if (--g->refs == 0) worker().release(g);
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
    // The copy itself runs in the simulator, so its ranges are checked here, as issued.
    if (copied) mem::check_range(src, copied, false);
    mem::check_range(dst, copied + zfill, true);
    current_pipeline().open.push_back(PendingCopy{dst, src, copied, zfill});
}

void pipeline_commit() {
    CopyPipeline& p = current_pipeline();
    // An empty commit still makes a group, as on the device: waits count groups, not copies.
    p.groups.push_back(std::move(p.open));
    p.open.clear();
}

void pipeline_wait_prior(size_t prior) {
    CopyPipeline& p = current_pipeline();
    if (!p.open.empty()) {
        const std::string msg = "cp.async wait with " + std::to_string(p.open.size()) +
                                " copy(ies) issued but not committed: the wait does not cover them";
        if (!tls_fiber) {
            std::fprintf(stderr, "vxsim: %s\n", msg.c_str());
            std::abort();
        }
        fail_block(*tls_fiber->block, cudaErrorLaunchFailure, msg);
        park();  // never resumed: the block is abandoned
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
    Fiber* f = tls_fiber;
    fail_block(*f->block, e, message);
    park();  // never resumed: the block is abandoned
    std::abort();
}

}  // namespace vxsim
