// Device and pinned memory: allocation with its injected failures, release behind the device's
// work, and the synchronous and asynchronous copies and fills.
#include "runtime.h"

namespace vxsim::rt {
namespace {

void copy_bytes(void* dst, const void* src, size_t count) {
    if (!count) return;
    std::memmove(dst, src, count);
    vxsim::mem::copied(dst, src, count);
}

void fill_bytes(void* dst, int value, size_t count) {
    std::memset(dst, value, count);
    vxsim::mem::written(dst, count);
}

// Host memory is the process's own, so a host range is taken as it is, unless it wraps past
// 2^64; a range that starts inside an allocation must end inside it, whatever the copy's kind
// says (device memory is host memory here).
bool sound_range(const void* p, size_t count) {
    if (find_alloc(p, count)) return true;
    if (find_alloc(p, 1)) return false;  // runs past the end of the allocation it starts in
    return count <= UINTPTR_MAX - reinterpret_cast<uintptr_t>(p) + 1;
}

cudaError_t check_copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    bool ok;
    switch (kind) {
        case cudaMemcpyHostToHost:
        case cudaMemcpyDefault: ok = true; break;
        case cudaMemcpyHostToDevice: ok = is_device(dst, count); break;
        case cudaMemcpyDeviceToHost: ok = is_device(src, count); break;
        case cudaMemcpyDeviceToDevice: ok = is_device(dst, count) && is_device(src, count); break;
        default: return cudaErrorInvalidMemcpyDirection;
    }
    return ok && sound_range(dst, count) && sound_range(src, count) ? cudaSuccess
                                                                     : cudaErrorInvalidValue;
}

// The end of every free: the block no longer counts, and the registry keeps its range out of
// use for a while.
void drop_block(std::map<uintptr_t, Alloc>::iterator it) {
    State& s = S();
    if (!it->second.pinned) {
        s.live_bytes -= it->second.size;
        s.counters.frees++;
    }
    void* const base = reinterpret_cast<void*>(it->first);
    const size_t size = it->second.size;
    s.allocs.erase(it);
    vxsim::mem::retire(base, size);
}

// A free that a sticky error refuses, as a GPU's would be; the block is freed when the error is
// cleared, so a staged call's buffers do not outlive the fault that ended it. A pointer that
// names no block of that kind is refused the same way and then forgotten.
cudaError_t refuse_free(cudaError_t e, void* ptr, bool pinned) {
    State& s = S();
    if (e == s.sticky.load() && s.device_count > 0) {
        auto it = s.allocs.find(reinterpret_cast<uintptr_t>(ptr));
        if (it != s.allocs.end() && it->second.pinned == pinned) s.refused_frees.insert(it->first);
    }
    return fail(e);
}

void count_copy(Counters& c, const void* dst, const void* src, size_t count) {
    bool d = is_device(dst, count), sdev = is_device(src, count);
    if (d && sdev) c.memcpy_d2d++;
    else if (d) c.memcpy_h2d++;
    else if (sdev) c.memcpy_d2h++;
}

}  // namespace

void free_refused_blocks() {
    State& s = S();
    Lock lk(s.mu);
    for (uintptr_t base : s.refused_frees) {
        auto it = s.allocs.find(base);
        if (it != s.allocs.end()) drop_block(it);
    }
    s.refused_frees.clear();
}

}  // namespace vxsim::rt

using namespace vxsim::rt;

extern "C" {

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!free_bytes || !total_bytes) return fail(cudaErrorInvalidValue);
    *total_bytes = kTotalMemory;
    *free_bytes = kTotalMemory - std::min<size_t>(kTotalMemory, s.live_bytes);
    return cudaSuccess;
}

static cudaError_t allocate(void** ptr, size_t size, bool pinned) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!ptr) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (cudaError_t e = check_unsafe()) return fail(e);
    if (s.alloc_skip > 0) {
        s.alloc_skip--;
    } else if (s.fail_allocs > 0) {
        s.fail_allocs--;
        return fail(cudaErrorMemoryAllocation);
    }
    if (size == 0) return cudaSuccess;
    if (!pinned && s.live_bytes + size > kTotalMemory) return fail(cudaErrorMemoryAllocation);
    size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    void* p = std::aligned_alloc(kAlign, rounded);
    if (!p) return fail(cudaErrorMemoryAllocation);
    // Fresh device memory holds garbage, not zeros: all-ones bytes read as NaN and -1.
    if (!pinned) std::memset(p, 0xFF, rounded);
    s.allocs[reinterpret_cast<uintptr_t>(p)] = Alloc{size, pinned};
    vxsim::mem::track(p, size, pinned);
    if (pinned) {
        s.counters.host_allocs++;
    } else {
        s.live_bytes += size;
        s.counters.allocs++;
        s.counters.alloc_bytes += size;
    }
    *ptr = p;
    return cudaSuccess;
}

static cudaError_t release(void* ptr, bool pinned) {
    State& s = S();
    Lock lk(s.mu);
    if (cudaError_t e = device_gate()) return refuse_free(e, ptr, pinned);
    if (!ptr) return cudaSuccess;
    if (cudaError_t e = check_unsafe()) return fail(e);
    // Freeing waits for the device, so queued work never touches freed memory.
    s.sched.run_all();
    if (cudaError_t e = device_gate()) return refuse_free(e, ptr, pinned);
    auto it = s.allocs.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == s.allocs.end() || it->second.pinned != pinned) return fail(cudaErrorInvalidValue);
    drop_block(it);
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t size) { return allocate(ptr, size, false); }
cudaError_t cudaFree(void* ptr) { return release(ptr, false); }
cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int) { return allocate(ptr, size, true); }
cudaError_t cudaMallocHost(void** ptr, size_t size) { return allocate(ptr, size, true); }
cudaError_t cudaFreeHost(void* ptr) { return release(ptr, true); }

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (cudaError_t e = check_unsafe()) return fail(e);
    if (cudaError_t e = check_legacy_implicit(&s.legacy)) return fail(e);
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = check_copy(dst, src, count, kind)) return fail(e);
    s.counters.memcpy_sync++;
    count_copy(s.counters, dst, src, count);
    // On the legacy stream, behind its work and that of the blocking streams; the host waits.
    OpRef op = queue_work(&s.legacy, [dst, src, count] { copy_bytes(dst, src, count); });
    if (cudaError_t e = wait_for({op.get()})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = check_copy(dst, src, count, kind)) return fail(e);
    s.counters.memcpy_async++;
    count_copy(s.counters, dst, src, count);
    Node node{Node::Memcpy, {}, {}, {}, 0, {}, {}};
    const bool src_pageable = !is_device(src, count) && !is_pinned(src, count);
    const bool dst_pageable = !is_device(dst, count) && !is_pinned(dst, count);
    if (src_pageable) {
        // A pageable source is staged at the call; pinned and device sources are read when the
        // copy runs (or at each replay).
        auto staged = std::make_shared<std::vector<unsigned char>>(
            static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + count);
        node.body = [dst, staged] { copy_bytes(dst, staged->data(), staged->size()); };
    } else {
        node.body = [dst, src, count] { copy_bytes(dst, src, count); };
    }
    OpRef op;
    if (cudaError_t e = enqueue(st, std::move(node), &op)) return fail(e);
    // Into pageable memory the call returns only once the copy is made, as the runtime's does.
    if (op && dst_pageable)
        if (cudaError_t e = wait_for({op.get()})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (cudaError_t e = check_unsafe()) return fail(e);
    if (cudaError_t e = check_legacy_implicit(&s.legacy)) return fail(e);
    if (count == 0) return cudaSuccess;
    if (!is_device(ptr, count)) return fail(cudaErrorInvalidValue);
    s.counters.memset_sync++;
    OpRef op = queue_work(&s.legacy, [ptr, value, count] { fill_bytes(ptr, value, count); });
    if (cudaError_t e = wait_for({op.get()})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    if (!is_device(ptr, count)) return fail(cudaErrorInvalidValue);
    s.counters.memset_async++;
    Node node{Node::Memset, {}, {}, {}, 0, [ptr, value, count] { fill_bytes(ptr, value, count); }, {}};
    if (cudaError_t e = enqueue(st, std::move(node))) return fail(e);
    return cudaSuccess;
}
}  // extern "C"
