// Hazard report texts.
#include "race_report.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "sites.h"
#include "util.h"

namespace vxsim::race_report {

using history::Kind;

namespace {

// "file:line" of one addr2line frame.
std::string line_text(std::string line) {
    // Cuts addr2line's " (discriminator N)" suffix so only "file:line" is left; a line without
    // that suffix is kept whole.
    if (char* d = std::strstr(line.data(), " (discriminator")) line.resize(size_t(d - line.data()));
    // Keeps what follows the last slash, so "/src/k.cu:12" becomes "k.cu:12"; a line with no slash
    // is returned unchanged.
    const size_t slash = line.rfind('/');
    return slash == std::string::npos ? line : line.substr(slash + 1);
}

std::string coords(uint32_t x, uint32_t y, uint32_t z) {
    return "(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) + ")";
}

// A warp accessor carries order::kWarpAccessor over the warp index. A thread's linear index splits
// with x fastest: in a block of (8,4,1), tid 13 gives (13%8, 13/8%4, 13/32) = (5,1,0).
std::string thread_text(uint16_t tid, dim3 block) {
    if (tid & order::kWarpAccessor)
        return "warp " + std::to_string(tid & ~order::kWarpAccessor) + " (a wmma tile, any lane)";
    const uint32_t t = tid;
    return "thread " + coords(t % block.x, t / block.x % block.y, t / (block.x * block.y));
}

// Present forms end in a space because the byte count follows. Past forms have no trailing space
// because " and then stored" or " at " follows. Flight and every other kind reaching the default
// only describe the earlier party.
const char* verb(Kind k, bool now) {
    switch (k) {
        case Kind::Load: return now ? " loads " : " loaded";
        case Kind::Store: return now ? " stores " : " stored";
        case Kind::Atomic: return now ? " atomically updates " : " updated atomically";
        case Kind::AtomicRead: return now ? " atomically reads " : " read atomically";
        case Kind::Flight: return " issued an asynchronous copy to them, in flight until its wait,";
        default: return " issued an asynchronous copy from them, in flight until its wait,";
    }
}

// The first match wins, so a pair from different blocks always gets the fence-and-atomic text.
// same_warp only matters for a pair within one block that involves no copy.
std::string missing_order(Kind then, bool other_block, bool same_warp) {
    if (other_block)
        return ", in another block with no release (__threadfence, then an atomic) and acquire "
               "(an atomic that sees it, then __threadfence) between them";
    if (then == Kind::Flight || then == Kind::SourceFlight)
        return ", with no wait for the copy and __syncthreads after it between them";
    if (same_warp)
        return ", lanes of one warp with no __syncwarp, warp collective or __syncthreads between them";
    return ", with no __syncthreads between them";
}

}  // namespace

// The copy cases, keyed by `then`, are tested first, then an atomic now, then an atomic before.
// For example, now Load and then AtomicRead gives "read after atomic".
const char* kind_text(Kind now, Kind then) {
    if (then == Kind::Flight)
        return now == Kind::Load ? "read during an asynchronous copy"
               : now == Kind::Store ? "write during an asynchronous copy"
                                    : "atomic during an asynchronous copy";
    if (then == Kind::SourceFlight)
        return now == Kind::Store ? "write to the source of an asynchronous copy"
                                  : "atomic on the source of an asynchronous copy";
    if (now == Kind::Atomic || now == Kind::AtomicRead)
        return then == Kind::Store ? "atomic after write" : "atomic after read";
    if (then == Kind::Atomic || then == Kind::AtomicRead)
        return now == Kind::Load ? "read after atomic" : "write after atomic";
    if (now == Kind::Load) return "read after write";
    return then == Kind::Load ? "write after read" : "write after write";
}

std::string site_text(uintptr_t pc) {
    Dl_info info{};
    // A zero pc, or an address dladdr cannot place in an object with a file name, is reported as
    // bare hex.
    if (!pc || !dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname) return hex(pc);
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    // `pc` is a hook's return address: the call before it is the access's own code.
    const std::string off = hex(pc - 1 - base);
    std::string fallback = std::string(info.dli_sname ? info.dli_sname : "?") + " (" + info.dli_fname + "+" +
                           off + ")";
    // The object's path is single-quoted into a shell command, and addr2line's errors are
    // discarded.
    const std::string cmd = std::string("addr2line -C -f -i -e '") + info.dli_fname + "' " + off + " 2>/dev/null";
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
        // When the loop ends this holds the function of the last frame read, which is the
        // outermost one.
        outer = func;
    }
    pclose(p);
    if (lines.empty()) return fallback;
    // The text starts at the outermost frame and walks inward. Frames [a.cu:5, b.cu:9] with outer
    // function f give "b.cu:9 (f) via a.cu:5".
    std::string text = lines.back() + " (" + outer + ")";
    for (size_t i = lines.size() - 1; i-- > 0;) text += " via " + lines[i];
    return text;
}

std::string block_text(uint32_t linear1, dim3 grid) {
    // The stored value is index + 1. In a grid of (4,2,1), linear1 = 7 gives b = 6 and so (2,1,0).
    const uint32_t b = linear1 - 1;
    return "block " + coords(b % grid.x, b / grid.x % grid.y, b / (grid.x * grid.y));
}

std::string text(bool shared, const std::string& where, const Party& now, size_t bytes, const Party& then,
                 dim3 grid, dim3 block, const char* extra) {
    const bool other_block = then.block != now.block;
    std::string t = std::string(shared ? "shared" : "global") + " memory race (" + kind_text(now.kind, then.kind) +
                    ") on " + where + " in " + block_text(now.block, grid) + ": " + thread_text(now.tid, block) +
                    verb(now.kind, true) + std::to_string(bytes) + " byte(s) at " +
                    site_text(history::pc_of(now.site)) + ", ";
    // The earlier party's block is named only when it differs from the running one.
    if (other_block) t += block_text(then.block, grid) + " ";
    t += thread_text(then.tid, block) + verb(then.kind, false) + (then.with_store ? " and then stored" : "") +
         " at " + site_text(history::pc_of(then.site));
    // warp_of gives a warp accessor's own warp, so a wmma tile access counts as the same warp as
    // its lanes.
    t += missing_order(then.kind, other_block, order::warp_of(then.tid) == order::warp_of(now.tid));
    return t + extra;
}

}  // namespace vxsim::race_report
