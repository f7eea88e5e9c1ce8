// Barriers and warp collectives. A barrier completes when every live thread has arrived at the
// same call site; a warp collective is two-phase: each lane posts its value, the last lane of
// the mask to arrive wakes the others, and each reads its result from the group's snapshot.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "executor.h"
#include "util.h"

namespace vxsim {
namespace exec {
namespace {

int barrier(int pred, int kind, const Site& site) {
    NoPreempt in;
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    bump(tls_worker->watch.progress);
    // A load that raced with atomics stays open until its thread reaches a barrier; once one is
    // there, a mismatched arrival must not hide it.
    if (races::Detector* r = tls_worker->scope.races; r && contests::any()) {
        r->at_barrier(f->ctx.linear_tid);
        for (const Fiber* w : b.bar_waiters) r->at_barrier(w->ctx.linear_tid);
    }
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
        case WarpOp::Tile:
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

}  // namespace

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
    // Everything before the barrier is ordered before everything after it.
    if (races::Detector* r = tls_worker->scope.races) r->barrier();
    if (metrics::Recorder* m = tls_worker->scope.metrics) m->flush_all();
    b.bar_arrived = 0;
    b.bar_count = 0;
    b.bar_and = 1;
    b.bar_or = 0;
    b.bar_site = Site{};
    return result;
}

}  // namespace exec

using namespace exec;

// Device-side entry points.

namespace {
Site site_of(const std::source_location& w) { return Site{w.file_name(), w.line(), w.column()}; }
}  // namespace

void syncthreads(std::source_location where) { barrier(1, 0, site_of(where)); }
int syncthreads_count(int pred, std::source_location where) { return barrier(pred, 0, site_of(where)); }
int syncthreads_and(int pred, std::source_location where) { return barrier(pred, 1, site_of(where)); }
int syncthreads_or(int pred, std::source_location where) { return barrier(pred, 2, site_of(where)); }

namespace {
// The tile of the wmma operation a lane is in, for the last lane in (Fiber::tile).
struct TileAccess {
    const void* p;
    unsigned ldm, elem;
    bool store;
    uintptr_t pc;
};
}  // namespace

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
        if (op == WarpOp::Tile) {
            // Every lane names the same tile, accessed once for the warp; no order between the
            // lanes' own accesses comes of it.
            for (unsigned l = 0; l < 32; ++l)
                if ((mask >> l & 1u) && g->values[l] != value) {
                    fail_block(b, cudaErrorLaunchFailure,
                               where(f) + ": the lanes of a wmma operation name different tiles");
                    abandon();
                }
            if (const auto* t = static_cast<const TileAccess*>(f->tile); t && t->p)
                mem::tile_access(t->p, size_t(16) * t->elem, size_t(t->ldm) * t->elem, t->store,
                                 t->pc);
        } else if (races::Detector* r = tls_worker->scope.races) {
            // The collective orders what its lanes did before it before what they do after it.
            r->collective(f->warp, mask);
        }
        if (metrics::Recorder* m = tls_worker->scope.metrics) m->flush(f->warp);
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

void wmma_tile(const void* p, unsigned ldm, unsigned elem, bool store) {
    const TileAccess t{p, ldm, elem, store, reinterpret_cast<uintptr_t>(__builtin_return_address(0))};
    if (p) {
        NoPreempt in;
        // The device faults on a tile that is not 256-bit aligned or a stride that is not a
        // multiple of 16 bytes.
        if (reinterpret_cast<uintptr_t>(p) % 32 != 0 || (size_t(ldm) * elem) % 16 != 0 || ldm < 16) {
            const std::string text = "misaligned address: a wmma tile at " + hex(reinterpret_cast<uintptr_t>(p)) +
                                     " with a stride of " + std::to_string(ldm) + " elements of " +
                                     std::to_string(elem) +
                                     " bytes (it must be 32-byte aligned, the stride a multiple of 16 bytes)";
            if (!tls_fiber) {
                std::fprintf(stderr, "vxsim: %s\n", text.c_str());
                std::abort();
            }
            abandon_fiber(cudaErrorMisalignedAddress, where(tls_fiber) + ": " + text);
        }
    }
    if (!tls_fiber) return;  // host code: there is no warp to meet
    tls_fiber->tile = &t;
    warp_collective(0xffffffffu, WarpOp::Tile, reinterpret_cast<uint64_t>(p), 0, 32);
    tls_fiber->tile = nullptr;
}

unsigned activemask() {
    Fiber* f = tls_fiber;
    return f->block->warps[f->warp].live_mask;
}

unsigned lanemask_lt() { return (1u << tls_fiber->lane) - 1u; }

}  // namespace vxsim
