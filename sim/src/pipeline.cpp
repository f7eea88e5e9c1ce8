// Asynchronous global-to-shared copies: each thread's issued copies, its committed groups, and
// the wait that lands them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "executor.h"

namespace vxsim {

using namespace exec;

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
    // For the metrics the copy's global read and shared write are the thread's, where it issues.
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    mem::count_access(src, copied, false, pc);
    mem::count_access(dst, copied + zfill, true, pc);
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
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    while (p.groups.size() > prior) {
        for (const PendingCopy& c : p.groups.front()) {
            // The copy lands now, as the waiting thread's store into shared memory.
            mem::check_range(c.dst, c.copied + c.zfill, true, true, pc);
            std::memcpy(c.dst, c.src, c.copied);
            std::memset(static_cast<unsigned char*>(c.dst) + c.copied, 0, c.zfill);
        }
        p.groups.pop_front();
    }
}

}  // namespace vxsim
