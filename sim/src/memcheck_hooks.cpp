// The hooks GCC's instrumentation of kernel code calls (with no sanitizer runtime): the
// __tsan_* ones before every load, store and atomic, the __wrap_* ones for libc's memcpy, memmove
// and memset (the linker's --wrap), and the undefined-behaviour sanitizer's alignment handler.
// Each returns at once in host code; in a kernel fiber it checks the access as the thread's.
#include <cstring>
#include <string>

#include "memcheck_access.h"

namespace vxsim::mem {

bool checking() {
#if VXSIM_MEMCHECK
    return true;
#else
    return false;
#endif
}

}  // namespace vxsim::mem

extern "C" int vxsim_memcheck_enabled(void) { return vxsim::mem::checking() ? 1 : 0; }

#if VXSIM_MEMCHECK

// The hooks GCC's thread-sanitizer instrumentation calls. The aligned forms are emitted where the
// compiler takes the access to be aligned to its size, the unaligned ones elsewhere; an aligned
// form at an address that breaks the alignment is a misaligned access (16-byte ones are checked
// at 8: a pair of 8-byte words is fine there; a vector is checked by its type, below).
using vxsim::mem::Scope;
using vxsim::mem::Op;
using vxsim::races::AtomicKind;
#define VXSIM_PC() reinterpret_cast<uintptr_t>(__builtin_return_address(0))
#define VXSIM_EXPORT extern "C" __attribute__((visibility("default")))

#define VXSIM_HOOK(size, align)                                                           \
    VXSIM_EXPORT void __tsan_read##size(void* a) {                                        \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                                \
            vxsim::mem::check(*s, uintptr_t(a), size, Op::Load, align, VXSIM_PC());       \
    }                                                                                     \
    VXSIM_EXPORT void __tsan_write##size(void* a) {                                       \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                                \
            vxsim::mem::check(*s, uintptr_t(a), size, Op::Store, align, VXSIM_PC());      \
    }                                                                                     \
    VXSIM_EXPORT void __tsan_unaligned_read##size(void* a) {                              \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                                \
            vxsim::mem::check(*s, uintptr_t(a), size, Op::Load, 1, VXSIM_PC());           \
    }                                                                                     \
    VXSIM_EXPORT void __tsan_unaligned_write##size(void* a) {                             \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                                \
            vxsim::mem::check(*s, uintptr_t(a), size, Op::Store, 1, VXSIM_PC());          \
    }
VXSIM_HOOK(1, 1)
VXSIM_HOOK(2, 2)
VXSIM_HOOK(4, 4)
VXSIM_HOOK(8, 8)
VXSIM_HOOK(16, 8)
#undef VXSIM_HOOK

VXSIM_EXPORT void __tsan_read_range(void* a, unsigned long n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) vxsim::mem::check(*s, uintptr_t(a), n, Op::Load, 1, VXSIM_PC());
}
VXSIM_EXPORT void __tsan_write_range(void* a, unsigned long n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) vxsim::mem::check(*s, uintptr_t(a), n, Op::Store, 1, VXSIM_PC());
}
// A virtual table pointer stored by a constructor, read by a virtual call.
VXSIM_EXPORT void __tsan_vptr_update(void** p, void*) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        vxsim::mem::check(*s, uintptr_t(p), sizeof(void*), Op::Store, 8, VXSIM_PC());
}
VXSIM_EXPORT void __tsan_vptr_read(void** p) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        vxsim::mem::check(*s, uintptr_t(p), sizeof(void*), Op::Load, 8, VXSIM_PC());
}
// Emitted by every instrumented object's constructor, and around functions when asked to; there
// is no runtime to start.
VXSIM_EXPORT void __tsan_init() {}
VXSIM_EXPORT void __tsan_func_entry(void*) {}
VXSIM_EXPORT void __tsan_func_exit() {}

// Atomics of instrumented code: host code's (reference counts, locks) run as they are; in a
// kernel fiber each is one atomic access of the thread, checked around the operation. Every one
// is made sequentially consistent, which every weaker order the code asks for allows.
namespace {
struct HookedAtomic {
    const volatile void* p;
    bool wrote = true;
    HookedAtomic(const volatile void* q, size_t n, AtomicKind k, uintptr_t pc) : p(q) {
        vxsim::mem::atomic_begin_at(const_cast<const void*>(q), n, k, pc);
    }
    ~HookedAtomic() { vxsim::mem::atomic_end(const_cast<const void*>(p), wrote); }
};
}  // namespace
#define VXSIM_ATOMIC_HOOKS(bits)                                                                \
    using A##bits = uint##bits##_t;                                                             \
    VXSIM_EXPORT A##bits __tsan_atomic##bits##_load(const volatile A##bits* p, int) {          \
        const HookedAtomic at(p, sizeof(A##bits), AtomicKind::Load, VXSIM_PC());                \
        return __atomic_load_n(p, __ATOMIC_SEQ_CST);                                            \
    }                                                                                           \
    VXSIM_EXPORT void __tsan_atomic##bits##_store(volatile A##bits* p, A##bits v, int) {       \
        const HookedAtomic at(p, sizeof(A##bits), AtomicKind::Store, VXSIM_PC());               \
        __atomic_store_n(p, v, __ATOMIC_SEQ_CST);                                               \
    }                                                                                           \
    VXSIM_ATOMIC_RMW(bits, exchange, __atomic_exchange_n, Exchange)                             \
    VXSIM_ATOMIC_RMW(bits, fetch_add, __atomic_fetch_add, Rmw)                                  \
    VXSIM_ATOMIC_RMW(bits, fetch_sub, __atomic_fetch_sub, Rmw)                                  \
    VXSIM_ATOMIC_RMW(bits, fetch_and, __atomic_fetch_and, Rmw)                                  \
    VXSIM_ATOMIC_RMW(bits, fetch_or, __atomic_fetch_or, Rmw)                                    \
    VXSIM_ATOMIC_RMW(bits, fetch_xor, __atomic_fetch_xor, Rmw)                                  \
    VXSIM_ATOMIC_RMW(bits, fetch_nand, __atomic_fetch_nand, Rmw)                                \
    VXSIM_ATOMIC_CAS(bits, strong, false)                                                       \
    VXSIM_ATOMIC_CAS(bits, weak, true)                                                          \
    VXSIM_EXPORT A##bits __tsan_atomic##bits##_compare_exchange_val(                           \
        volatile A##bits* p, A##bits expected, A##bits desired, int, int) {                     \
        HookedAtomic at(p, sizeof(A##bits), AtomicKind::Cas, VXSIM_PC());                       \
        at.wrote = __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,  \
                                               __ATOMIC_SEQ_CST);                               \
        return expected;                                                                        \
    }
#define VXSIM_ATOMIC_RMW(bits, name, builtin, kind)                                             \
    VXSIM_EXPORT A##bits __tsan_atomic##bits##_##name(volatile A##bits* p, A##bits v, int) {   \
        const HookedAtomic at(p, sizeof(A##bits), AtomicKind::kind, VXSIM_PC());                \
        return builtin(p, v, __ATOMIC_SEQ_CST);                                                 \
    }
#define VXSIM_ATOMIC_CAS(bits, kind, weak)                                                      \
    VXSIM_EXPORT int __tsan_atomic##bits##_compare_exchange_##kind(                            \
        volatile A##bits* p, A##bits* expected, A##bits desired, int, int) {                    \
        HookedAtomic at(p, sizeof(A##bits), AtomicKind::Cas, VXSIM_PC());                       \
        at.wrote = __atomic_compare_exchange_n(p, expected, desired, weak, __ATOMIC_SEQ_CST,    \
                                               __ATOMIC_SEQ_CST);                               \
        return at.wrote;                                                                        \
    }
VXSIM_ATOMIC_HOOKS(8)
VXSIM_ATOMIC_HOOKS(16)
VXSIM_ATOMIC_HOOKS(32)
VXSIM_ATOMIC_HOOKS(64)
#undef VXSIM_ATOMIC_CAS
#undef VXSIM_ATOMIC_RMW
#undef VXSIM_ATOMIC_HOOKS

// Volatile accesses (the instrumentation tells them apart from plain ones) are the device's
// strong ones, as atomic loads and stores are: they race with no other strong access, and a
// fence before or after one releases or acquires. The access itself follows the hook, so the
// race detector holds the word until the thread's next access or synchronisation.
#define VXSIM_VOLATILE_HOOKS(size)                                                          \
    VXSIM_EXPORT void __tsan_volatile_read##size(void* a) {                                 \
        if (vxsim::mem::tls_scope) [[unlikely]]                                             \
            vxsim::mem::volatile_access(a, size, false, VXSIM_PC());                        \
    }                                                                                       \
    VXSIM_EXPORT void __tsan_volatile_write##size(void* a) {                                \
        if (vxsim::mem::tls_scope) [[unlikely]]                                             \
            vxsim::mem::volatile_access(a, size, true, VXSIM_PC());                         \
    }
VXSIM_VOLATILE_HOOKS(1)
VXSIM_VOLATILE_HOOKS(2)
VXSIM_VOLATILE_HOOKS(4)
VXSIM_VOLATILE_HOOKS(8)
VXSIM_VOLATILE_HOOKS(16)
#undef VXSIM_VOLATILE_HOOKS

VXSIM_EXPORT void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
VXSIM_EXPORT void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// libc's block copies and fills, called by instrumented code (a run-time size, or a loop the
// compiler turned into one): in a kernel fiber they are the thread's loads and stores. The
// bounds come first; the store is judged once made, its bytes known.
VXSIM_EXPORT void* __wrap_memcpy(void* d, const void* src, size_t n) {
    Scope* s = vxsim::mem::tls_scope;
    if (!s || !n) [[likely]]
        return std::memcpy(d, src, n);
    vxsim::mem::check(*s, uintptr_t(src), n, Op::Load, 1, VXSIM_PC());
    vxsim::mem::check<false, false>(*s, uintptr_t(d), n, Op::Store, 1, VXSIM_PC());
    void* r = std::memcpy(d, src, n);
    vxsim::mem::stored(d, n, VXSIM_PC());
    return r;
}
VXSIM_EXPORT void* __wrap_memmove(void* d, const void* src, size_t n) {
    Scope* s = vxsim::mem::tls_scope;
    if (!s || !n) [[likely]]
        return std::memmove(d, src, n);
    vxsim::mem::check(*s, uintptr_t(src), n, Op::Load, 1, VXSIM_PC());
    vxsim::mem::check<false, false>(*s, uintptr_t(d), n, Op::Store, 1, VXSIM_PC());
    void* r = std::memmove(d, src, n);
    vxsim::mem::stored(d, n, VXSIM_PC());
    return r;
}
VXSIM_EXPORT void* __wrap_memset(void* d, int c, size_t n) {
    Scope* s = vxsim::mem::tls_scope;
    if (!s || !n) [[likely]]
        return std::memset(d, c, n);
    vxsim::mem::check<false, false>(*s, uintptr_t(d), n, Op::Store, 1, VXSIM_PC());
    void* r = std::memset(d, c, n);
    vxsim::mem::stored(d, n, VXSIM_PC());
    return r;
}

// A 16-byte access may be a pair of 8-byte words (fine at 8-byte alignment) or a vector that the
// device loads whole and faults on unless 16-byte aligned; the hooks cannot tell them apart. The
// type can: kernel code is also compiled with the alignment check of the undefined-behaviour
// sanitizer, which calls this (with no sanitizer runtime) when a pointer is not aligned to the
// type it is used as, before the access.
namespace {
struct UbsanLocation {
    const char* file;
    uint32_t line, column;
};
struct UbsanType {
    uint16_t kind, info;
    char name[1];
};
struct UbsanMismatch {
    UbsanLocation loc;
    const UbsanType* type;
    unsigned char log_alignment;
    unsigned char check_kind;  // 0 load, 1 store, others: references, member accesses, calls
};
}  // namespace

extern "C" __attribute__((visibility("default"))) void __ubsan_handle_type_mismatch_v1(
    UbsanMismatch* d, uintptr_t ptr) {
    Scope* s = vxsim::mem::tls_scope;
    if (!s) return;  // host code is not the device's to judge
    const uintptr_t align = uintptr_t(1) << d->log_alignment;
    if (!ptr || (ptr & (align - 1)) == 0) return;
    vxsim::mem::refuse_misaligned(*s, ptr, align, d->check_kind == 1,
                                  std::string(d->loc.file ? d->loc.file : "?") + ":" +
                                      std::to_string(d->loc.line));
}

#endif
