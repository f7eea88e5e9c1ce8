// Device-side language of the simulator: qualifiers, built-in variables, barriers, warp
// collectives, atomics, fences and the kernel launch entry. Kernels compiled by g++ against
// this header run on the simulator's executor, one fiber per CUDA thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <source_location>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vxsim_types.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ __inline__ __attribute__((always_inline))
// Bare __shared__: one instance per worker thread; a worker runs one block at a time and all
// fibers of a block run on it, so this is per-block storage, but neither checked nor counted.
#define __shared__ static thread_local
// Checked static shared memory: VXSIM_SHARED(T, name, [extents]) binds `name` to storage the
// executor hands each block per declaration site, inside the block's guarded shared mapping.
#define VXSIM_SHARED(T, name, ...)                                                          \
    static const ::vxsim::SharedSite vxsim_site_##name{#name};                              \
    T(&name) __VA_ARGS__ = *static_cast<T(*) __VA_ARGS__>(                                  \
        ::vxsim::static_shared(&vxsim_site_##name, sizeof(T __VA_ARGS__)))
#define __constant__
// The bound n travels in the kernel's code: n NOPs before its entry and one at it, whose start
// the compiler records in __patchable_function_entries, where the launch finds it. That takes
// any constant expression and stays on template instances (a section name would take only a
// literal and is dropped on instances). A call picks the first argument, so commas inside
// template arguments are fine; the min-blocks argument is evaluated and ignored. GCC 12 files
// all records of an object under its first such function, so a bounded template of external
// linkage that several objects instantiate can fail to link: keep bounded templates in an
// anonymous namespace.
namespace vxsim {
constexpr long launch_bound_threads(long threads, auto...) { return threads; }
}  // namespace vxsim
#define __launch_bounds__(...)                                                  \
    __attribute__((noinline,                                                    \
                   patchable_function_entry(                                    \
                       ::vxsim::launch_bound_threads(__VA_ARGS__) + 1,          \
                       ::vxsim::launch_bound_threads(__VA_ARGS__))))
#define __align__(n) __attribute__((aligned(n)))
#define __grid_constant__

namespace vxsim {

// State of the CUDA thread whose fiber is running on this worker; switched with the fiber.
struct ThreadCtx {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    unsigned linear_tid;  // x + y*bx + z*bx*by
    void* block;          // executor-private block state
};

// The executor's few per-thread words use the initial-exec model: every switch and every
// built-in variable reads them, and the signal handlers may too (no lazy allocation).
#define VXSIM_TLS __thread __attribute__((tls_model("initial-exec")))
extern VXSIM_TLS ThreadCtx* tls_current;

inline ThreadCtx& cur() { return *tls_current; }

// Barriers, with the call site that every thread of one round must share.
void syncthreads(std::source_location where);
int syncthreads_count(int pred, std::source_location where);
int syncthreads_and(int pred, std::source_location where);
int syncthreads_or(int pred, std::source_location where);

// Warp collectives; every lane named in `mask` must call the same collective.
enum class WarpOp : int {
    Sync, Shfl, ShflUp, ShflDown, ShflXor, Ballot, Any, All, MatchAny, MatchAll,
    ReduceAddU, ReduceMinU, ReduceMaxU, ReduceMinI, ReduceMaxI, ReduceAnd, ReduceOr, ReduceXor,
    Tile,  // a wmma operation: no order between the lanes' accesses
};
// Returns the value the calling lane receives; for Ballot/Any/All/Match/Reduce the result.
uint64_t warp_collective(unsigned mask, WarpOp op, uint64_t value, int arg, int width,
                         int* pred_out = nullptr);
// A wmma operation of the calling lane: the whole warp meets in it, none of its lanes'
// accesses ordered by it. With a tile (`p` not null) the last lane in checks and records the
// warp's access to it: 16 lines of 16 elements of `elem` bytes, `ldm` elements apart, from `p`
// (32-byte aligned, the stride a multiple of 16 bytes, or the launch fails).
void wmma_tile(const void* p, unsigned ldm, unsigned elem, bool store);
unsigned activemask();  // lanes of the calling warp that have not exited
unsigned lanemask_lt();

// Dynamic shared memory of the running block (128-byte aligned).
void* dynamic_smem();

// Asynchronous copies of the calling CUDA thread (cuda_pipeline.h): `size` bytes of which the
// last `zfill` are zeros. Outside a kernel they act on a per-host-thread state, and a misuse
// aborts instead of faulting the block.
void pipeline_issue(void* dst, const void* src, size_t size, size_t zfill);
void pipeline_commit();
void pipeline_wait_prior(size_t prior);

// One static shared declaration site; its address identifies the site.
struct SharedSite {
    const char* name = nullptr;  // as declared, for fault texts
};
// The running block's storage for `site` (16-byte aligned, `bytes` long, garbage on first use).
void* static_shared(const SharedSite* site, size_t bytes);

using KernelBody = std::function<void()>;

// A launched kernel with its arguments: `run(args)` is the body of every thread. The argument
// block is what kernel code may read besides memory it was given, so its extent is known.
struct KernelCall {
    void (*run)(const void* args) = nullptr;
    std::shared_ptr<const void> args;
    size_t args_size = 0;
};

template <class K, class Tuple>
struct LaunchArgs {
    K kernel;
    Tuple values;
    static void run(const void* p) {
        const auto* self = static_cast<const LaunchArgs*>(p);
        std::apply(self->kernel, self->values);
    }
};

// Launch entry: validates the configuration as the runtime does, then runs the grid on the
// stream (or records it when the stream is capturing). Sets the thread's last error.
void submit_launch(const char* name, const void* func, dim3 grid, dim3 block, size_t smem,
                   cudaStream_t stream, KernelCall call);

template <class... P, class... A>
inline void launch_kernel(const char* name, void (*k)(P...), dim3 grid, dim3 block, size_t smem,
                          cudaStream_t stream, A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "kernel launched with the wrong argument count");
    // Arguments are converted to the parameter types now, as the real launch copies them.
    using Args = LaunchArgs<void (*)(P...), std::tuple<std::decay_t<P>...>>;
    auto held = std::make_shared<const Args>(
        Args{k, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)});
    submit_launch(name, reinterpret_cast<const void*>(k), grid, block, smem, stream,
                  KernelCall{&Args::run, held, sizeof(Args)});
}

template <class T>
inline uint64_t to_bits(T v) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable<T>::value, "collective value");
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
}
template <class T>
inline T from_bits(uint64_t b) {
    T v;
    std::memcpy(static_cast<void*>(&v), &b, sizeof(T));
    return v;
}

}  // namespace vxsim

#define threadIdx (::vxsim::tls_current->thread_idx)
#define blockIdx (::vxsim::tls_current->block_idx)
#define blockDim (::vxsim::tls_current->block_dim)
#define gridDim (::vxsim::tls_current->grid_dim)
constexpr int warpSize = 32;

// The call's source location goes over as it is (a pointer to the compiler's static record):
// reading it here would be kernel code reading static data.
inline void __syncthreads(std::source_location s = std::source_location::current()) {
    ::vxsim::syncthreads(s);
}
inline int __syncthreads_count(int p, std::source_location s = std::source_location::current()) {
    return ::vxsim::syncthreads_count(p, s);
}
inline int __syncthreads_and(int p, std::source_location s = std::source_location::current()) {
    return ::vxsim::syncthreads_and(p, s);
}
inline int __syncthreads_or(int p, std::source_location s = std::source_location::current()) {
    return ::vxsim::syncthreads_or(p, s);
}

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    ::vxsim::warp_collective(mask, ::vxsim::WarpOp::Sync, 0, 0, 32);
}
inline unsigned __activemask() { return ::vxsim::activemask(); }

template <class T>
inline T __shfl_sync(unsigned mask, T v, int src, int width = 32) {
    return ::vxsim::from_bits<T>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::Shfl,
                                                          ::vxsim::to_bits(v), src, width));
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = 32) {
    return ::vxsim::from_bits<T>(::vxsim::warp_collective(
        mask, ::vxsim::WarpOp::ShflUp, ::vxsim::to_bits(v), static_cast<int>(delta), width));
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = 32) {
    return ::vxsim::from_bits<T>(::vxsim::warp_collective(
        mask, ::vxsim::WarpOp::ShflDown, ::vxsim::to_bits(v), static_cast<int>(delta), width));
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = 32) {
    return ::vxsim::from_bits<T>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ShflXor,
                                                          ::vxsim::to_bits(v), lane_mask, width));
}
inline unsigned __ballot_sync(unsigned mask, int pred) {
    return static_cast<unsigned>(
        ::vxsim::warp_collective(mask, ::vxsim::WarpOp::Ballot, pred != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int pred) {
    return static_cast<int>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::Any, pred != 0, 0, 32));
}
inline int __all_sync(unsigned mask, int pred) {
    return static_cast<int>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::All, pred != 0, 0, 32));
}
template <class T>
inline unsigned __match_any_sync(unsigned mask, T v) {
    return static_cast<unsigned>(
        ::vxsim::warp_collective(mask, ::vxsim::WarpOp::MatchAny, ::vxsim::to_bits(v), 0, 32));
}
template <class T>
inline unsigned __match_all_sync(unsigned mask, T v, int* pred) {
    return static_cast<unsigned>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::MatchAll,
                                                          ::vxsim::to_bits(v), 0, 32, pred));
}
inline unsigned __reduce_add_sync(unsigned mask, unsigned v) {
    return static_cast<unsigned>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ReduceAddU, v, 0, 32));
}
inline unsigned __reduce_min_sync(unsigned mask, unsigned v) {
    return static_cast<unsigned>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ReduceMinU, v, 0, 32));
}
inline unsigned __reduce_max_sync(unsigned mask, unsigned v) {
    return static_cast<unsigned>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ReduceMaxU, v, 0, 32));
}
inline int __reduce_min_sync(unsigned mask, int v) {
    return static_cast<int>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ReduceMinI,
                                                     static_cast<uint32_t>(v), 0, 32));
}
inline int __reduce_max_sync(unsigned mask, int v) {
    return static_cast<int>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ReduceMaxI,
                                                     static_cast<uint32_t>(v), 0, 32));
}
inline unsigned __reduce_and_sync(unsigned mask, unsigned v) {
    return static_cast<unsigned>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ReduceAnd, v, 0, 32));
}
inline unsigned __reduce_or_sync(unsigned mask, unsigned v) {
    return static_cast<unsigned>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ReduceOr, v, 0, 32));
}
inline unsigned __reduce_xor_sync(unsigned mask, unsigned v) {
    return static_cast<unsigned>(::vxsim::warp_collective(mask, ::vxsim::WarpOp::ReduceXor, v, 0, 32));
}

// Fences: blocks run on parallel worker threads, so these are real fences; a __threadfence is
// also an event of the global race detector, where it orders a block's accesses before a later
// atomic, or after an earlier one, for the other blocks.
namespace vxsim {
namespace races {
enum class AtomicKind : uint8_t;
}
namespace mem {
void fence(bool device);
void atomic_begin(const void* p, size_t n, races::AtomicKind kind);
void atomic_end(const void* p, bool wrote);
}  // namespace mem
}  // namespace vxsim
inline void __threadfence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ::vxsim::mem::fence(true);
}
inline void __threadfence_block() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ::vxsim::mem::fence(false);
}
inline void __threadfence_system() { __threadfence(); }

// Atomics on global or shared memory; they return the old value, as on the device. Each is one
// atomic access for the checks (bounds, alignment, races with plain accesses, the order between
// blocks), which `Atomic` makes around the operation; the operation's own loads and stores are
// left out of the memory hooks (`raw_*`).
namespace vxsim {
#define VXSIM_RAW [[gnu::no_sanitize("thread")]] inline
template <class T>
VXSIM_RAW bool raw_cas(T* p, T& expected, T desired) {
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
template <class T>
VXSIM_RAW T raw_add(T* p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
template <class T>
VXSIM_RAW T raw_sub(T* p, T v) { return __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST); }
template <class T>
VXSIM_RAW T raw_and(T* p, T v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
template <class T>
VXSIM_RAW T raw_or(T* p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
template <class T>
VXSIM_RAW T raw_xor(T* p, T v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
template <class T>
VXSIM_RAW T raw_exchange(T* p, T v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Read-modify-write of any trivially copyable object by compare-and-swap on its bits.
template <class T, class Bits, class Op>
VXSIM_RAW T raw_update(T* p, Op op) {
    static_assert(sizeof(T) == sizeof(Bits));
    Bits* b = reinterpret_cast<Bits*>(p);
    Bits old = __atomic_load_n(b, __ATOMIC_SEQ_CST), next;
    T value;
    do {
        __builtin_memcpy(&value, &old, sizeof value);
        const T updated = op(value);
        __builtin_memcpy(&next, &updated, sizeof next);
    } while (!__atomic_compare_exchange_n(b, &old, next, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return value;
}
#undef VXSIM_RAW

// The kinds of atomics for the checks (as races::AtomicKind): read and write, compare-and-swap,
// exchange (reads nothing it needs to have been written), maximum or minimum.
inline constexpr uint8_t kAtomicRmw = 0, kAtomicCas = 1, kAtomicExchange = 2, kAtomicExtremum = 5;

// The checks' view of one atomic: an access before the operation, what it did after (a
// compare-and-swap that failed wrote nothing).
template <class T>
struct Atomic {
    T* p;
    bool wrote = true;
    explicit Atomic(T* q, uint8_t kind = kAtomicRmw) : p(q) {
        mem::atomic_begin(q, sizeof(T), races::AtomicKind(kind));
    }
    ~Atomic() { mem::atomic_end(p, wrote); }
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;
};
template <class T, class Bits, class Op>
inline T atomic_update(T* p, Op op, uint8_t kind = kAtomicRmw) {
    Atomic<T> at(p, kind);
    return raw_update<T, Bits>(p, op);
}
}  // namespace vxsim

#define VXSIM_ATOMIC_RMW(name, T, raw, kind) \
    inline T name(T* p, T v) {               \
        ::vxsim::Atomic<T> at(p, kind);      \
        return ::vxsim::raw(p, v);           \
    }
VXSIM_ATOMIC_RMW(atomicAdd, int, raw_add, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicAdd, unsigned int, raw_add, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicAdd, unsigned long long, raw_add, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicSub, int, raw_sub, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicSub, unsigned int, raw_sub, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicAnd, int, raw_and, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicAnd, unsigned int, raw_and, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicAnd, unsigned long long, raw_and, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicOr, int, raw_or, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicOr, unsigned int, raw_or, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicOr, unsigned long long, raw_or, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicXor, int, raw_xor, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicXor, unsigned int, raw_xor, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicXor, unsigned long long, raw_xor, ::vxsim::kAtomicRmw)
VXSIM_ATOMIC_RMW(atomicExch, int, raw_exchange, ::vxsim::kAtomicExchange)
VXSIM_ATOMIC_RMW(atomicExch, unsigned int, raw_exchange, ::vxsim::kAtomicExchange)
VXSIM_ATOMIC_RMW(atomicExch, unsigned long long, raw_exchange, ::vxsim::kAtomicExchange)
#undef VXSIM_ATOMIC_RMW

inline float atomicAdd(float* p, float v) {
    return ::vxsim::atomic_update<float, uint32_t>(p, [v](float x) { return x + v; });
}
inline double atomicAdd(double* p, double v) {
    return ::vxsim::atomic_update<double, uint64_t>(p, [v](double x) { return x + v; });
}
inline float atomicExch(float* p, float v) {
    return ::vxsim::atomic_update<float, uint32_t>(p, [v](float) { return v; }, ::vxsim::kAtomicExchange);
}

#define VXSIM_ATOMIC_CAS(T)                                 \
    inline T atomicCAS(T* p, T expected, T desired) {       \
        ::vxsim::Atomic<T> at(p, ::vxsim::kAtomicCas);      \
        at.wrote = ::vxsim::raw_cas(p, expected, desired);  \
        return expected;                                    \
    }
VXSIM_ATOMIC_CAS(int)
VXSIM_ATOMIC_CAS(unsigned int)
VXSIM_ATOMIC_CAS(unsigned long long)
#undef VXSIM_ATOMIC_CAS

#define VXSIM_ATOMIC_MINMAX(T, B)                                                                 \
    inline T atomicMax(T* p, T v) {                                                               \
        return ::vxsim::atomic_update<T, B>(p, [v](T x) { return x < v ? v : x; },                \
                                            ::vxsim::kAtomicExtremum);                            \
    }                                                                                             \
    inline T atomicMin(T* p, T v) {                                                               \
        return ::vxsim::atomic_update<T, B>(p, [v](T x) { return v < x ? v : x; },                \
                                            ::vxsim::kAtomicExtremum);                            \
    }
VXSIM_ATOMIC_MINMAX(int, uint32_t)
VXSIM_ATOMIC_MINMAX(unsigned int, uint32_t)
VXSIM_ATOMIC_MINMAX(long long, uint64_t)
VXSIM_ATOMIC_MINMAX(unsigned long long, uint64_t)
#undef VXSIM_ATOMIC_MINMAX

// atomicInc/atomicDec with the device's wrap-around rules.
inline unsigned int atomicInc(unsigned int* p, unsigned int limit) {
    return ::vxsim::atomic_update<unsigned, uint32_t>(
        p, [limit](unsigned old) { return old >= limit ? 0u : old + 1u; });
}
inline unsigned int atomicDec(unsigned int* p, unsigned int limit) {
    return ::vxsim::atomic_update<unsigned, uint32_t>(
        p, [limit](unsigned old) { return (old == 0u || old > limit) ? limit : old - 1u; });
}

inline long long clock64() {
    return static_cast<long long>(__builtin_ia32_rdtsc());
}

// A failed assert in kernel code fails the launch with cudaErrorAssert instead of aborting
// the process; outside kernels it is the C library's. Later includes of <cassert> keep this.
extern "C" [[noreturn]] void vxsim_assert_fail(const char* expr, const char* file,
                                               unsigned int line, const char* function) noexcept;
#include <cassert>
#define __assert_fail vxsim_assert_fail

#include "vxsim_math.h"
