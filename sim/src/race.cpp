// The race shadow's bookkeeping (epochs, the warps' vector clocks) and the hazard report.
#include "race.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>

#include "executor.h"

namespace vxsim::race {

namespace {

std::atomic<int> g_enabled{exec::env_int("VXSIM_RACECHECK", 1) != 0};

std::string d3(const uint3& v) {
    return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
}

// "file:line" of a code address when the file carries line tables, else "function+offset".
std::string site_text(uintptr_t pc) {
    Dl_info info{};
    if (!pc || !dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname)
        return "0x" + [&] {
            char b[32];
            std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(pc));
            return std::string(b);
        }();
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    char off[32];
    std::snprintf(off, sizeof off, "0x%llx", static_cast<unsigned long long>(pc - base));
    std::string fallback = std::string(info.dli_sname ? info.dli_sname : "?") + " (" +
                           info.dli_fname + "+" + off + ")";
    // The instruction that made the access follows the hook's call: its line is the access's.
    const std::string cmd = std::string("addr2line -C -f -i -e '") + info.dli_fname + "' " + off +
                            " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return fallback;
    char func[4096] = {}, line[4096] = {};
    const bool got = std::fgets(func, sizeof func, p) && std::fgets(line, sizeof line, p);
    pclose(p);
    if (!got) return fallback;
    func[std::strcspn(func, "\n")] = 0;
    line[std::strcspn(line, "\n")] = 0;
    if (!std::strncmp(line, "??", 2)) return fallback;
    if (char* d = std::strstr(line, " (discriminator")) *d = 0;
    const char* slash = std::strrchr(line, '/');
    return std::string(slash ? slash + 1 : line) + " (" + func + ")";
}

const char* kind_text(Kind k) {
    switch (k) {
        case Kind::ReadAfterWrite: return "read after write";
        case Kind::WriteAfterRead: return "write after read";
        default: return "write after write";
    }
}

}  // namespace

bool enabled() { return g_enabled.load(std::memory_order_relaxed) != 0; }

void set_enabled(int on) {
    g_enabled = on < 0 ? exec::env_int("VXSIM_RACECHECK", 1) != 0 : on != 0;
}

void Shadow::init(uintptr_t mapping_lo, size_t mapping_size) {
    base = mapping_lo;
    size = mapping_size;
    auto map = [](size_t bytes) {
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) std::abort();
        return m;
    };
    const size_t nwords = (size + 3) / 4;
    words = static_cast<Cell*>(map(nwords * sizeof(Cell)));
    cells = static_cast<Cell*>(map(nwords * 4 * sizeof(Cell)));
    split = static_cast<uint8_t*>(map(nwords));
}

void Shadow::begin_block(unsigned threads) {
    nthreads = threads;
    const unsigned nwarps = (threads + 31) / 32;
    warps.assign(nwarps, WarpClock{});
    for (unsigned w = 0; w < nwarps; ++w) {
        const unsigned n = std::min(32u, threads - 32 * w);
        warps[w].lanes = n == 32 ? ~0u : (1u << n) - 1;
    }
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
    for (WarpClock& w : warps) {
        w.gen = 0;
        w.explicit_ = false;
    }
}

void Shadow::join(unsigned warp, unsigned mask) {
    WarpClock& wc = warps[warp];
    if (!wc.explicit_ && mask == wc.lanes) {
        ++wc.gen;
        return;
    }
    uint32_t* c = &clocks[size_t(warp) * 32 * 32];
    if (!wc.explicit_) {
        for (unsigned l = 0; l < 32; ++l)
            for (unsigned k = 0; k < 32; ++k) c[l * 32 + k] = k == l ? wc.gen + 1 : wc.gen;
        wc.explicit_ = true;
    }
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

void report(Shadow& sh, Kind kind, uintptr_t addr, size_t n, uintptr_t pc, uint32_t other_tid,
            uintptr_t other_pc) {
    NoPreempt in;
    mem::set_scope(nullptr);  // what follows is the simulator's own work
    const exec::Block& b = *exec::tls_fiber->block;
    const auto thread = [&](uint32_t tid) {
        return tid < b.fibers.size() ? d3(b.fibers[tid]->ctx.thread_idx) : std::string("?");
    };
    const bool same_warp = other_tid / 32 == sh.cur.warp;
    const bool now_store = kind != Kind::ReadAfterWrite;
    const bool then_store = kind != Kind::WriteAfterRead;
    std::string text = std::string("shared memory race (") + kind_text(kind) + ") on " +
                       exec::describe_shared(addr) + " in block " +
                       d3(exec::tls_fiber->ctx.block_idx) + ": thread " + thread(sh.cur.tid) +
                       (now_store ? " stores " : " loads ") + std::to_string(n) + " byte(s) at " +
                       site_text(pc) + ", thread " + thread(other_tid) +
                       (then_store ? " stored" : " loaded") + " at " + site_text(other_pc) +
                       (same_warp ? ", lanes of one warp with no __syncwarp, warp collective or "
                                    "__syncthreads between them"
                                  : ", with no __syncthreads between them");
    abandon_fiber(cudaErrorLaunchFailure, text);
}

}  // namespace vxsim::race
