// The race shadow's bookkeeping (epochs, the warps' vector clocks), asynchronous copies in flight
// and the hazard report.
#include "race.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "executor.h"
#include "util.h"

namespace vxsim::race {

namespace {

// Keeps the race shadow over a mapped range of memory, with one cell per word, four more per word
// and one split byte per word, and starts a new epoch when a block begins. Each warp's vector
// clock over its lanes stays implicit, as a single generation, until a collective leaves out some
// lanes, and is then kept as a 32 by 32 matrix. Asynchronous copies mark their destination cells
// as in flight from the issue until the wait lands them. A hazard found on any access is reported
// by abandoning the fiber with a message that names both accesses and their source lines, looked
// up through addr2line.
std::atomic<int> g_enabled{env_int("VXSIM_RACECHECK", 1) != 0};

// "file:line" of one addr2line frame.
std::string line_text(std::string line) {
    // Drops the " (discriminator N)" suffix that addr2line may append, then keeps only the part
    // after the last slash, so "/src/k.cu:12" becomes "k.cu:12".
    if (char* d = std::strstr(line.data(), " (discriminator")) line.resize(size_t(d - line.data()));
    const size_t slash = line.rfind('/');
    return slash == std::string::npos ? line : line.substr(slash + 1);
}

}  // namespace

// "file:line (function)" of a code address when the file carries line tables, else
// "function (file+offset)". Where the access sits in code inlined into the function that holds
// it (a kernel, mostly), that function's line comes first, then " via " the line of each inlined
// call down to the access's own. Line tables alone do not name inlined functions.
std::string site_text(uintptr_t pc) {
    Dl_info info{};
    // With no address, or no loaded object that holds it, the bare hex address is all that can be
    // given.
    if (!pc || !dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname) return hex(pc);
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    // `pc` is a hook's return address: the call before it is the access's own code.
    const std::string off = hex(pc - 1 - base);
    std::string fallback = std::string(info.dli_sname ? info.dli_sname : "?") + " (" +
                           info.dli_fname + "+" + off + ")";
    // -f prints each frame's function and -i its inlined callers, so every frame is two lines, the
    // function and then "file:line", read in pairs below.
    const std::string cmd = std::string("addr2line -C -f -i -e '") + info.dli_fname + "' " + off +
                            " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return fallback;
    std::vector<std::string> lines;  // innermost first, as addr2line prints them
    std::string outer;
    char func[4096], line[4096];
    while (std::fgets(func, sizeof func, p) && std::fgets(line, sizeof line, p)) {
        func[std::strcspn(func, "\n")] = 0;
        line[std::strcspn(line, "\n")] = 0;
        if (!std::strncmp(line, "??", 2)) break;
        lines.push_back(line_text(line));
        outer = func;
    }
    pclose(p);
    if (lines.empty()) return fallback;
    // The last frame read is the outermost, so `outer` names it. For example, lines [a.cuh:5,
    // k.cu:20] give "k.cu:20 (kernel) via a.cuh:5".
    std::string text = lines.back() + " (" + outer + ")";
    for (size_t i = lines.size() - 1; i-- > 0;) text += " via " + lines[i];
    return text;
}

const char* kind_text(Op now, Op then) {
    // An earlier access still in flight is named as such, whatever the current access is, before
    // any atomic case is tested.
    if (then == Op::Flight)
        return now == Op::Load ? "read during an asynchronous copy"
               : now == Op::Store ? "write during an asynchronous copy"
                                  : "atomic during an asynchronous copy";
    if (now == Op::Atomic) return then == Op::Store ? "atomic after write" : "atomic after read";
    if (then == Op::Atomic) return now == Op::Load ? "read after atomic" : "write after atomic";
    if (now == Op::Load) return "read after write";
    return then == Op::Load ? "write after read" : "write after write";
}

std::string coords(const uint3& v) {
    return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
}

// A warp id comes from a wmma tile access; any other id indexes the block's fibers, with "?" when
// it is out of range. The current access (`now`) is written in the present tense with its byte
// count, the earlier one in the past tense; both end in " at " for the site that follows.
std::string accessor_text(uint16_t id, bool now, Op op, size_t n) {
    const exec::Block& b = *exec::tls_fiber->block;
    std::string who;
    if (id & kWarpBit) who = "warp " + std::to_string(id & ~kWarpBit) + " (a wmma tile, any lane)";
    else who = "thread " + (id < b.fibers.size() ? coords(b.fibers[id]->ctx.thread_idx) : "?");
    const char* verb;
    switch (op) {
        case Op::Load: verb = now ? " loads " : " loaded"; break;
        case Op::Store: verb = now ? " stores " : " stored"; break;
        case Op::Atomic: verb = now ? " atomically updates " : " updated atomically"; break;
        default: verb = " issued an asynchronous copy to them, in flight until its wait,"; break;
    }
    return who + verb + (now ? std::to_string(n) + " byte(s)" : std::string()) + " at ";
}

// The cases are tested in order: another block first, then a copy in flight, then lanes of one
// warp, then any other thread of the block.
std::string missing_order_text(Op then, bool other_block, bool same_warp) {
    if (other_block)
        return ", in another block with no release (__threadfence, then an atomic) and acquire "
               "(an atomic that sees it, then __threadfence) between them";
    if (then == Op::Flight) return ", with no wait for the copy and __syncthreads after it between them";
    if (same_warp)
        return ", lanes of one warp with no __syncwarp, warp collective or __syncthreads between them";
    return ", with no __syncthreads between them";
}

bool enabled() { return g_enabled.load(std::memory_order_relaxed) != 0; }

void set_enabled(int on) {
    // A negative value goes back to VXSIM_RACECHECK, which defaults to enabled.
    g_enabled = on < 0 ? env_int("VXSIM_RACECHECK", 1) != 0 : on != 0;
}

void Shadow::init(uintptr_t mapping_lo, size_t mapping_size) {
    base = mapping_lo;
    size = mapping_size;
    auto map = [](size_t bytes) {
        void* m = map_zeroed(bytes);
        if (!m) std::abort();
        return m;
    };
    // Rounds up to whole words, so a size of 10 bytes needs 3 words.
    const size_t nwords = (size + 3) / 4;
    words = static_cast<Cell*>(map(nwords * sizeof(Cell)));
    cells = static_cast<Cell*>(map(nwords * 4 * sizeof(Cell)));
    split = static_cast<uint8_t*>(map(nwords));
}

void Shadow::begin_block(unsigned threads) {
    nthreads = threads;
    // The serial skips 0 when it wraps, so a cell from a copy in flight of an earlier block never
    // matches a current one.
    if (++block_serial == 0) block_serial = 1;  // 0 means no copy in flight
    const unsigned nwarps = (threads + 31) / 32;
    warps.assign(nwarps, WarpClock{});
    for (unsigned w = 0; w < nwarps; ++w) {
        // Only the last warp can be partial. With 40 threads, warp 1 has n = 8 and lanes 0xFF; n =
        // 32 is special-cased because shifting 1u by 32 is undefined.
        const unsigned n = std::min(32u, threads - 32 * w);
        warps[w].lanes = n == 32 ? ~0u : (1u << n) - 1;
    }
    // The matrices only grow, 32 by 32 per warp, and they are only read once a warp turns
    // explicit.
    if (clocks.size() < size_t(nwarps) * 32 * 32) clocks.resize(size_t(nwarps) * 32 * 32);
    next_epoch();
}

void Shadow::next_epoch() {
    if (++epoch == 0) {
        // The epochs wrapped: forget everything, so no old cell passes for a current one.
        const size_t nwords = (size + 3) / 4;
        std::memset(static_cast<void*>(words), 0, nwords * sizeof(Cell));
        std::memset(static_cast<void*>(cells), 0, nwords * 4 * sizeof(Cell));
        std::memset(split, 0, nwords);
        epoch = 1;
    }
    // Every warp goes back to implicit at generation 0.
    for (WarpClock& w : warps) {
        w.gen = 0;
        w.explicit_ = false;
    }
}

void Shadow::join(unsigned warp, unsigned mask) {
    WarpClock& wc = warps[warp];
    // While implicit, a collective of the whole warp only moves the shared generation on.
    if (!wc.explicit_ && mask == wc.lanes) {
        ++wc.gen;
        return;
    }
    uint32_t* c = &clocks[size_t(warp) * 32 * 32];
    if (!wc.explicit_) {
        // Each lane's own entry is gen + 1, one step past the last whole-warp collective; what it
        // knows of the other lanes is gen.
        for (unsigned l = 0; l < 32; ++l)
            for (unsigned k = 0; k < 32; ++k) c[l * 32 + k] = k == l ? wc.gen + 1 : wc.gen;
        wc.explicit_ = true;
    }
    // The participants' rows are joined by taking the maximum, and each participant then takes the
    // join and advances its own entry. For example, from gen 2, mask 0b11 gives rows [4,3,2,…] and
    // [3,4,2,…].
    uint32_t j[32] = {};
    for (unsigned l = 0; l < 32; ++l) {
        if (!(mask >> l & 1u)) continue;
        for (unsigned k = 0; k < 32; ++k) j[k] = std::max(j[k], c[l * 32 + k]);
    }
    for (unsigned l = 0; l < 32; ++l) {
        if (!(mask >> l & 1u)) continue;
        std::memcpy(&c[l * 32], j, sizeof j);
        c[l * 32 + l] = j[l] + 1;
    }
}

uint32_t Shadow::known(unsigned warp, unsigned k) const {
    const WarpClock& wc = warps[warp];
    if (!wc.explicit_) return wc.gen;
    const uint32_t* c = &clocks[size_t(warp) * 32 * 32];
    uint32_t least = UINT32_MAX;
    // The least that any other lane of the warp knows of lane k. After the example above, known(k
    // = 0) is 2, since lanes 2 to 31 still hold 2; a warp with lane k alone gives UINT32_MAX.
    for (uint32_t m = wc.lanes & ~(1u << k); m; m &= m - 1)
        least = std::min(least, c[unsigned(__builtin_ctz(m)) * 32 + k]);
    return least;
}

uint32_t Shadow::known_all(unsigned warp) const {
    const WarpClock& wc = warps[warp];
    if (!wc.explicit_) return wc.gen;
    uint32_t least = UINT32_MAX;
    for (uint32_t m = wc.lanes; m; m &= m - 1) least = std::min(least, known(warp, unsigned(__builtin_ctz(m))));
    return least;
}

Now Shadow::warp_now(unsigned warp) const {
    const WarpClock& wc = warps[warp];
    // A whole-warp (wmma) access is stamped past every lane's own time: gen + 1 while implicit,
    // else the largest diagonal entry.
    uint32_t clk = wc.gen + 1;
    if (wc.explicit_) {
        clk = 0;
        const uint32_t* c = &clocks[size_t(warp) * 32 * 32];
        for (uint32_t m = wc.lanes; m; m &= m - 1) {
            const unsigned l = unsigned(__builtin_ctz(m));
            clk = std::max(clk, c[l * 32 + l]);
        }
    }
    return Now{uint16_t(kWarpBit | warp), warp, wc.lanes, clk};
}

void async_issue(Shadow& sh, uintptr_t a, size_t n, uintptr_t pc) {
    const Now now = sh.thread_now();
    // The destination is checked as the issuing thread's store now, and each cell then records the
    // block serial, thread and pc, so a later access can report it as in flight.
    for_cells(sh.words, sh.cells, sh.split, a - sh.base, n, true, [&](Cell& c) {
        const Hazard h = access_cell(sh, c, now, Op::Store, pc);
        if (h.other != kNoThread) report(sh, now, h, a, n, pc);
        c.flight_block = sh.block_serial;
        c.flight_tid = uint16_t(sh.cur.tid);
        c.flight_pc = pc;
    });
}

void async_land(Shadow& sh, uintptr_t a, size_t n, uintptr_t pc) {
    const Now now = sh.thread_now();
    for_cells(sh.words, sh.cells, sh.split, a - sh.base, n, true, [&](Cell& c) {
        // Only the issuing thread's copy of this block clears the mark; the landing is then
        // checked as that thread's store.
        if (c.flight_block == sh.block_serial && c.flight_tid == sh.cur.tid) c.flight_block = 0;
        const Hazard h = access_cell(sh, c, now, Op::Store, pc);
        if (h.other != kNoThread) report(sh, now, h, a, n, pc);
    });
}

void report(Shadow&, const Now& now, const Hazard& h, uintptr_t addr, size_t n, uintptr_t pc) {
    NoPreempt in;
    mem::set_scope(nullptr);  // what follows is the simulator's own work
    // Shared memory never spans blocks, so the other-block case is never asked for here.
    abandon_fiber(cudaErrorLaunchFailure,
                  std::string("shared memory race (") + kind_text(h.now, h.then) + ") on " +
                      exec::describe_shared(addr) + " in block " +
                      coords(exec::tls_fiber->ctx.block_idx) + ": " +
                      accessor_text(now.id, true, h.now, n) + site_text(pc) + ", " +
                      accessor_text(h.other, false, h.then, n) + site_text(h.other_pc) +
                      missing_order_text(h.then, false, warp_of(h.other) == now.warp));
}

}  // namespace vxsim::race
