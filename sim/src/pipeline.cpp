// Asynchronous global-to-shared copies: each thread's issued copies, its committed groups, and
// the wait that lands them. For the race detector a copy's destination is in flight from its
// issue until that wait, where it lands as the waiting thread's store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "executor.h"
#include "util.h"

namespace vxsim {

using namespace exec;

namespace {
CopyPipeline& current_pipeline() {
    static thread_local CopyPipeline host;
    return tls_fiber ? tls_fiber->pipe : host;
}

// A misuse fails the launch, as the device does; outside a kernel it is a programming error.
[[noreturn]] void refuse(cudaError_t e, const std::string& msg) {
    if (!tls_fiber) {
        std::fprintf(stderr, "vxsim: %s\n", msg.c_str());
        std::abort();
    }
    NoPreempt in;
    abandon_fiber(e, where(tls_fiber) + ": " + msg);
}
}  // namespace

void pipeline_issue(void* dst, const void* src, size_t size, size_t zfill) {
    NoPreempt in;
    const std::string args = "__pipeline_memcpy_async(dst " + hex(uintptr_t(dst)) + ", src " +
                             hex(uintptr_t(src)) + ", size " + std::to_string(size) +
                             ", zfill " + std::to_string(zfill) + ")";
    if ((size != 4 && size != 8 && size != 16) || zfill > size)
        refuse(cudaErrorLaunchFailure, args + ": the size must be 4, 8 or 16 and zfill at most it");
    if (reinterpret_cast<uintptr_t>(dst) % size || reinterpret_cast<uintptr_t>(src) % size)
        refuse(cudaErrorMisalignedAddress,
               "misaligned address: " + args + ": both addresses must be aligned to the size");
    const size_t copied = size - zfill;
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // The copy itself runs in the simulator, so its ranges are checked here, as issued: the
    // source read is the thread's load now, the destination the thread's until the wait.
    if (copied) mem::check_range(src, copied, false, true, pc);
    mem::check_range(dst, size, true);
    if (tls_fiber && mem::checking() && !mem::in_shared(dst, size))
        refuse(cudaErrorIllegalAddress,
               "illegal address: " + args + ": the destination is not the block's shared memory");
    if (tls_fiber) mem::copy_issued(dst, copied ? src : nullptr, size, copied, pc);
    // For the metrics the shared write is the thread's, where it issues.
    mem::count_access(dst, size, true, pc);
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
    if (!p.open.empty())
        refuse(cudaErrorLaunchFailure,
               "cp.async wait with " + std::to_string(p.open.size()) +
                   " copy(ies) issued but not committed: the wait does not cover them");
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    while (p.groups.size() > prior) {
        for (const PendingCopy& c : p.groups.front()) {
            // The copy lands now, as the waiting thread's store into shared memory, and reads its
            // source, which it may have read any time since the issue.
            std::memcpy(c.dst, c.src, c.copied);
            std::memset(static_cast<unsigned char*>(c.dst) + c.copied, 0, c.zfill);
            if (tls_fiber) mem::copy_landed(c.dst, c.copied ? c.src : nullptr, c.copied + c.zfill, c.copied, pc);
        }
        p.groups.pop_front();
    }
}

}  // namespace vxsim
