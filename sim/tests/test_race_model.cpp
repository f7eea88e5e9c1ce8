// What a GPU's memory model orders and what it leaves open, in kernels as they are written: each
// wrong kernel fails its launch with a report naming both accesses (or the unwritten bytes it
// reads), and its mended twin passes and computes the right result, in every lane order, with
// blocks in parallel and one at a time.
#include <cuda_pipeline.h>
#include <math_constants.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "sim_test_util.h"

namespace {

// Spin until *flag is set; the watchdog lets the thread that sets it run meanwhile.
__device__ void wait_flag(unsigned* flag) {
    while (atomicOr(flag, 0u) == 0u) {
    }
}
__device__ void signal_flag(unsigned* flag) { atomicExch(flag, 1u); }

// Leaves the sum of s[0, blockDim.x) in s[0].
__device__ void block_sum(float* s, int t) {
    for (int k = int(blockDim.x) / 2; k > 0; k >>= 1) {
        if (t < k) s[t] += s[t + k];
        __syncthreads();
    }
}

// ---- A float maximum by compare-and-swap ----

// The plain load is only a first guess: a swap that fails returns the word's current bits, and
// the swap always comes (a thread that returned on the guess alone would race with the swaps).
__device__ __forceinline__ float atomic_max_float(float* addr, float v) {
    int* word = reinterpret_cast<int*>(addr);
    int old = *word, assumed;
    do {
        assumed = old;
        old = atomicCAS(word, assumed, __float_as_int(fmaxf(v, __int_as_float(assumed))));
    } while (assumed != old);
    return __int_as_float(old);
}

// Every thread folds its value into one word: the grid's in global memory, or its block's in
// shared memory. Without `Cas`, the compare-and-store everybody writes first.
template <bool Cas, bool Shared>
__global__ void max_kernel(const float* x, float* best) {
    const float v = x[blockIdx.x * blockDim.x + threadIdx.x];
    if constexpr (Shared) {
        VXSIM_SHARED(float, m, [1]);
        if (threadIdx.x == 0) m[0] = -CUDART_INF_F;
        __syncthreads();
        if (Cas) atomic_max_float(&m[0], v);
        else if (v > m[0]) m[0] = v;
        __syncthreads();
        if (threadIdx.x == 0) best[blockIdx.x] = m[0];
    } else {
        if (Cas) atomic_max_float(best, v);
        else if (v > *best) *best = v;
    }
}

// ---- Last-block tickets ----

// Each block publishes its partial sum and draws a ticket; the last block does one more atomic
// on another word before its acquiring fence, then totals the partials. Form 0: it counts itself
// done, and thread 0 totals; 1: it posts a status word instead; 2: thread 0 tells the block,
// which totals after thread 0's fence and a barrier; 3 and 4: forms 0 and 2 without the
// acquiring fence.
template <int Form>
__global__ void partial_sum_kernel(const float* x, float* partial, unsigned* ticket, unsigned* done,
                                   float* total) {
    VXSIM_SHARED(float, s, [128]);
    VXSIM_SHARED(int, last, [1]);
    constexpr bool kAcquire = Form < 3, kWholeBlock = Form == 2 || Form == 4;
    const int t = int(threadIdx.x);
    s[t] = x[blockIdx.x * blockDim.x + t];
    __syncthreads();
    block_sum(s, t);
    if (t == 0) {
        partial[blockIdx.x] = s[0];
        __threadfence();
        last[0] = atomicAdd(ticket, 1u) == gridDim.x - 1;
        if (last[0]) {
            if (Form == 1) atomicExch(done, 1u);
            else atomicAdd(done, 1u);
            if (kAcquire) __threadfence();
            if (!kWholeBlock) {
                float sum = 0;
                for (unsigned b = 0; b < gridDim.x; ++b) sum += partial[b];
                *total = sum;
            }
        }
    }
    if (!kWholeBlock) return;
    __syncthreads();
    if (!last[0]) return;
    s[t] = t < int(gridDim.x) ? partial[t] : 0.0f;
    __syncthreads();
    block_sum(s, t);
    if (t == 0) *total = s[0];
}

// Thread 0 of every block makes `rounds` fences first (the earlier rounds of a long kernel), then
// publishes its value with the writer's fence (`WriterFence` 2; 1: a block-scope fence, which
// orders nothing for other blocks; 0: none) and a ticket; the last block adds the values.
template <int WriterFence>
__global__ void publish_kernel(float* partial, unsigned* ticket, float* total, int rounds) {
    if (threadIdx.x != 0) return;
    for (int r = 0; r < rounds; ++r) __threadfence();
    partial[blockIdx.x] = float(blockIdx.x + 1);
    if (WriterFence == 1) __threadfence_block();
    if (WriterFence == 2) __threadfence();
    if (atomicAdd(ticket, 1u) == gridDim.x - 1) {
        __threadfence();
        float sum = 0;
        for (unsigned b = 0; b < gridDim.x; ++b) sum += partial[b];
        *total = sum;
    }
}

// The ticket made ready for the next launch: by the last block after its acquiring fence, or
// (`AtTheEnd` false) by block 0 as it starts, when other blocks may have drawn theirs.
template <bool AtTheEnd>
__global__ void reusable_ticket_kernel(int* partial, unsigned* ticket, int* total) {
    if (threadIdx.x != 0) return;
    if (!AtTheEnd && blockIdx.x == 0) *ticket = 0;
    partial[blockIdx.x] = int(blockIdx.x) * 3;
    __threadfence();
    if (atomicAdd(ticket, 1u) == gridDim.x - 1) {
        __threadfence();
        int sum = 0;
        for (unsigned b = 0; b < gridDim.x; ++b) sum += partial[b];
        *total = sum;
        if (AtTheEnd) *ticket = 0;
    }
}

// Every thread scales its element by params[0], which is then updated for the next call.
// Form 0: the last block stores it after the ticket and both fences; 1: block 37 stores it with
// no order at all; 2: every block's thread 0 stores its own update; 3: the last block, without
// the acquiring fence; 4: blocks past the end leave early without a ticket, having read it.
template <int Form>
__global__ void scale_kernel(const float* x, float* y, float* params, unsigned* ticket, int n) {
    const float s = params[0];
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (Form == 4 && int(blockIdx.x * blockDim.x) >= n) return;
    if (i < n) y[i] = x[i] * s;
    __syncthreads();
    if (threadIdx.x != 0) return;
    if (Form == 1) {
        if (blockIdx.x == 37) params[0] = 0.5f;
        return;
    }
    if (Form == 2) {
        params[0] = s * 0.25f;
        return;
    }
    const unsigned blocks = Form == 4 ? unsigned(n + blockDim.x - 1) / blockDim.x : gridDim.x;
    __threadfence();
    if (atomicAdd(ticket, 1u) == blocks - 1) {
        if (Form != 3) __threadfence();
        params[0] = 0.5f;
    }
}

// Blocks add how many of their elements pass a threshold to a global count. Wrong: the grid's
// last block peeks at the count before its own add, while others may still be adding (a read
// right after its own add would follow every add that one saw, and race only with those that
// come after it, which a schedule that runs that block last has none of); right: the block with
// the last ticket reads it after both fences.
template <bool Ticket>
__global__ void count_kernel(const float* x, float threshold, unsigned* count, unsigned* ticket,
                             unsigned* seen) {
    VXSIM_SHARED(unsigned, local, [1]);
    if (threadIdx.x == 0) local[0] = 0;
    __syncthreads();
    if (x[blockIdx.x * blockDim.x + threadIdx.x] > threshold) atomicAdd(&local[0], 1u);
    __syncthreads();
    if (threadIdx.x != 0) return;
    if (!Ticket) {
        if (blockIdx.x == gridDim.x - 1) *seen = *count;
        atomicAdd(count, local[0]);
        return;
    }
    atomicAdd(count, local[0]);
    __threadfence();
    if (atomicAdd(ticket, 1u) == gridDim.x - 1) {
        __threadfence();
        *seen = *count;
    }
}

// Blocks take the maximum of their keys with atomicMax and a ticket; the last block reads the
// maximum and clears it and the ticket for the next launch. Form 0: with the writers' fence and
// its acquiring one; 1: without the writers' fence; 2: without the acquiring fence. Its read
// reads the latest maximum here, but on a device only the fences make it.
template <int Form>
__global__ void max_reset_kernel(const unsigned long long* keys, unsigned long long* best,
                                 unsigned* ticket, unsigned long long* out) {
    if (threadIdx.x != 0) return;
    atomicMax(best, keys[blockIdx.x]);
    if (Form != 1) __threadfence();
    if (atomicAdd(ticket, 1u) == gridDim.x - 1) {
        if (Form != 2) __threadfence();
        const unsigned long long b = *static_cast<volatile unsigned long long*>(best);
        *best = 0;
        *ticket = 0;
        *out = b;
    }
}

// ---- Handing data over through a flag ----

// Warp 0 fills a buffer and raises a flag; warp 1 waits for the flag and reads the buffer, with
// no barrier between: a fence on each side orders the exchange. `Volatile` flags are stored and
// polled through a volatile pointer instead of atomics.
template <bool Volatile, bool WriterFence, bool ReaderFence>
__global__ void handoff_kernel(const int* in, int* out) {
    VXSIM_SHARED(int, buf, [32]);
    VXSIM_SHARED(unsigned, flag, [1]);
    volatile unsigned* vflag = &flag[0];
    const int lane = int(threadIdx.x) % 32, warp = int(threadIdx.x) / 32;
    if (threadIdx.x == 0) flag[0] = 0;
    __syncthreads();
    if (warp == 0) {
        buf[lane] = in[lane] * 2;
        __syncwarp();
        if (lane == 0) {
            if (WriterFence) __threadfence_block();
            if (Volatile) *vflag = 1u;
            else atomicExch(&flag[0], 1u);
        }
    } else {
        if (lane == 0) {
            if (Volatile)
                while (*vflag == 0u) {
                }
            else
                while (atomicOr(&flag[0], 0u) == 0u) {
                }
            if (ReaderFence) __threadfence_block();
        }
        __syncwarp();
        out[lane] = buf[lane];
    }
}

// Two blocks hand data over through a global flag. Roles go by a ticket, so the block that waits
// never waits for one that has not started; the ticket's atomic comes before any fence, so it
// orders nothing. The reader's wait may end in a block-scope fence (a helper's), before its own
// __threadfence or instead of it.
enum ReaderFence { kGridFence, kBlockThenGridFence, kBlockFenceOnly };
template <bool Volatile, bool WriterFence, int Reader = kGridFence>
__global__ void block_handoff_kernel(int* data, unsigned* flag, unsigned* next, int* out) {
    if (threadIdx.x != 0) return;
    volatile unsigned* vflag = flag;
    if (atomicAdd(next, 1u) == 0) {
        data[0] = 42;
        data[1] = 58;
        if (WriterFence) __threadfence();
        if (Volatile) *vflag = 1u;
        else atomicExch(flag, 1u);
    } else {
        if (Volatile)
            while (*vflag == 0u) {
            }
        else wait_flag(flag);
        if (Reader != kGridFence) __threadfence_block();
        if (Reader != kBlockFenceOnly) __threadfence();
        out[0] = data[0] + data[1];
    }
}

// Lane 0 of every warp takes a global spin lock and appends its number to a history under it.
template <bool Fenced>
__global__ void lock_kernel(int* lock, int* count, int* history) {
    if (threadIdx.x % 32 != 0) return;
    const int who = int(blockIdx.x * (blockDim.x / 32) + threadIdx.x / 32);
    while (atomicCAS(lock, 0, 1) != 0) {
    }
    if (Fenced) __threadfence();
    const int n = count[0];
    history[n] = who;
    count[0] = n + 1;
    if (Fenced) __threadfence();
    atomicExch(lock, 0);
}

// Lane 0 of warp 0 holds a global lock until lane 0 of warp 1 has tested it three times, then
// releases it; warp 1 takes it with a test-and-test-and-set. Wrong: the test loop reads the
// lock with plain loads, which race with the holder's atomics (only the last, the swap's guess,
// is checked by the swap); right: with volatile loads.
template <bool Volatile>
__device__ int read_lock(int* lock) {
    if constexpr (Volatile) return *static_cast<volatile int*>(lock);
    else return *lock;
}
template <bool Volatile>
__global__ void ttas_kernel(int* lock, int* count, unsigned* spun) {
    const int t = int(threadIdx.x);
    if (t == 0) {
        while (atomicCAS(lock, 0, 1) != 0) {
        }
        __threadfence();
        *count += 1;
        while (atomicOr(spun, 0u) == 0u) {
        }
        __threadfence();
        atomicExch(lock, 0);
    } else if (t == 32) {
        int tests = 0;
        for (;;) {
            while (read_lock<Volatile>(lock) != 0) {
                if (++tests == 3) atomicExch(spun, 1u);
                __threadfence();
            }
            if (tests >= 3 && atomicCAS(lock, 0, 1) == 0) break;
        }
        __threadfence();
        *count += 1;
        __threadfence();
        atomicExch(lock, 0);
    }
}

// A compare-and-swap loop on a word whose guess is one 16-bit half of it, read plainly.
__global__ void half_guess_kernel(unsigned short* h) {
    unsigned* word = reinterpret_cast<unsigned*>(h);
    unsigned old = h[0], assumed;  // the high half is 0 throughout
    do {
        assumed = old;
        old = atomicCAS(word, assumed, assumed + 1u);
    } while (assumed != old);
}

// Each block publishes a partial sum in a __device__ array and draws a __device__ ticket; the
// last block totals the partials and resets the ticket. Wrong: no fences.
__device__ unsigned g_ticket;
__device__ float g_partial[16];
template <bool Fenced>
__global__ void device_variables_kernel(float* total) {
    if (threadIdx.x != 0) return;
    g_partial[blockIdx.x] = float(blockIdx.x + 1);
    if (Fenced) __threadfence();
    if (atomicAdd(&g_ticket, 1u) == gridDim.x - 1) {
        if (Fenced) __threadfence();
        float s = 0;
        for (unsigned b = 0; b < gridDim.x; ++b) s += g_partial[b];
        total[0] = s;
        g_ticket = 0;
    }
}

// Two producers each publish a word of data behind a volatile byte flag of their own; the flags
// share a word. The consumer (roles by ticket) waits for one producer's flag and reads that
// producer's data; wrong: it waits for B's flag and reads A's data.
template <bool Wrong>
__global__ void byte_flags_kernel(int* data, unsigned char* flags, unsigned* roles, int* out) {
    if (threadIdx.x != 0) return;
    volatile unsigned char* f = flags;
    const unsigned role = atomicAdd(roles, 1u);
    if (role < 2) {
        data[role] = int(role) + 10;
        __threadfence();
        f[role] = 1;
    } else {
        while (f[Wrong ? 1 : 0] == 0) {
        }
        __threadfence();
        out[0] = data[0];
    }
}

// One block publishes data behind a flag (fence, then an atomic); thread 0 of the other polls it
// with volatile loads, fences and reads the data, then thread 32 clears the flag with a plain
// store for the next round. Right: after a barrier, which passes on what the poll observed;
// wrong: as soon as thread 0 says so through a shared volatile word, which orders nothing.
template <bool Barrier>
__global__ void flag_clear_kernel(int* data, unsigned* flag, unsigned* roles, int* out) {
    VXSIM_SHARED(unsigned, role, [1]);
    VXSIM_SHARED(unsigned, seen, [1]);
    const int t = int(threadIdx.x);
    if (t == 0) {
        role[0] = atomicAdd(roles, 1u);
        seen[0] = 0;
    }
    __syncthreads();
    if (role[0] == 0) {
        if (t == 0) {
            data[0] = 5;
            __threadfence();
            atomicExch(flag, 1u);
        }
        return;
    }
    if (t == 0) {
        while (*static_cast<volatile unsigned*>(flag) == 0u) {
        }
        __threadfence();
        out[0] = data[0];
        *static_cast<volatile unsigned*>(&seen[0]) = 1u;
    }
    if (Barrier) __syncthreads();
    if (t == 32) {
        if (!Barrier)
            while (*static_cast<volatile unsigned*>(&seen[0]) == 0u) {
            }
        *flag = 0u;
    }
}

// ---- Plain stores of one value ----

// Every thread scans its slice of a row and, on a NaN, stores a mark to a flag the host (or,
// `Shared`, thread 0 after a barrier) reads. Right: the mark is 1; wrong: it is the block's (or
// the thread's) number.
template <bool Shared, bool SameValue>
__global__ void nan_flag_kernel(const float* row, int per_thread, int* flag) {
    const int first = int(blockIdx.x * blockDim.x + threadIdx.x) * per_thread;
    bool nan = false;
    for (int i = 0; i < per_thread; ++i) nan |= isnan(row[first + i]);
    const int mark = SameValue ? 1 : int(Shared ? threadIdx.x : blockIdx.x) + 1;
    if constexpr (Shared) {
        VXSIM_SHARED(int, found, [1]);
        if (threadIdx.x == 0) found[0] = 0;
        __syncthreads();
        if (nan) found[0] = mark;
        __syncthreads();
        if (threadIdx.x == 0) flag[blockIdx.x] = found[0];
    } else {
        if (nan) *flag = mark;
    }
}

// Every thread stores one 32-byte setting (a range store, not a vector); wrong: its last field
// is the thread's own number.
struct Setting {
    float scale[4];
    int offset[4];
};
template <bool SameValue>
__global__ void setting_kernel(Setting* s) {
    const int me = int(blockIdx.x * blockDim.x + threadIdx.x);
    *s = Setting{{1.0f, 2.0f, 3.0f, 4.0f}, {5, 6, 7, SameValue ? 8 : me}};
}

// Every thread of a large grid adds to one word and marks another; the wrong form's thread 0 of
// every block also peeks at the count.
template <bool Peeks>
__global__ void hammer_kernel(unsigned* count, int* seen, unsigned* peek) {
    atomicAdd(count, 1u);
    *seen = 1;
    if (Peeks && threadIdx.x == 0) peek[blockIdx.x] = *count;
}

// Every thread of a large grid counts itself twice into one word, by an atomic add and by a
// compare-and-swap loop, and polls it with a volatile load: with blocks in parallel, every worker
// updates that one word's history at once. Wrong: thread 0 of block 0 first clears the count
// with a plain store, unordered with the other blocks' atomics.
template <bool Clears>
__global__ void one_word_kernel(unsigned* count, unsigned* polled) {
    if (Clears && blockIdx.x == 0 && threadIdx.x == 0) *count = 0;
    const unsigned seen = *static_cast<volatile unsigned*>(count);
    atomicAdd(count, 1u);
    unsigned old = *count, assumed;
    do {
        assumed = old;
        old = atomicCAS(count, assumed, assumed + 1);
    } while (assumed != old);
    if (seen > 0) atomicMax(polled, seen);
}

// ---- Atomics on device memory nothing wrote ----

// A histogram, the largest key of each bin, the first claim of each bin, the last writer of each
// bin, and a histogram of weights, into tables the host may not have filled.
enum TableOp { kCount, kLargest, kClaim, kLastWriter, kWeight };
template <int Op>
__global__ void bin_kernel(const int* keys, int* table, float* weights) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int k = keys[i], bin = k % 16;
    if (Op == kCount) atomicAdd(&table[bin], 1);
    if (Op == kLargest) atomicMax(&table[bin], k);
    if (Op == kClaim) atomicCAS(&table[bin], 0, i + 1);
    if (Op == kLastWriter) atomicExch(&table[bin], i);
    if (Op == kWeight) atomicAdd(&weights[bin], 0.5f);
}

// ---- Asynchronous copies ----

// Thread 0 copies a tile of `src` into shared memory asynchronously; thread 32 (or, `Self`,
// thread 0 itself) then refills the source with the next tile. Wrong: the refill lands between
// the copy's issue and its wait (a pair of flags makes sure of it); right: after the wait, and
// for thread 32 a barrier.
template <bool Self, bool Fixed>
__global__ void refill_kernel(float* src, float* out, unsigned* issued, unsigned* refilled) {
    VXSIM_SHARED(float, tile, [4]);
    const int t = int(threadIdx.x);
    if (t == 0) {
        __pipeline_memcpy_async(tile, src, 16);
        __pipeline_commit();
        if (Self && !Fixed) src[1] = 9.0f;
        if (!Self && !Fixed) {
            signal_flag(issued);
            wait_flag(refilled);
        }
        __pipeline_wait_prior(0);
        if (Self && Fixed) src[1] = 9.0f;
    }
    if (Fixed) __syncthreads();
    if (!Self && t == 32) {
        if (!Fixed) wait_flag(issued);
        src[1] = 9.0f;
        if (!Fixed) signal_flag(refilled);
    }
    __syncthreads();
    if (t < 4) out[blockIdx.x * 4 + t] = tile[t];
}

// Each block stages its 64-float tile of `src` through shared memory with asynchronous copies
// and stores the tile's sum; the host filled only the first `len` floats of a buffer with room
// for more. Wrong: every block of the buffer's capacity copies its tile; right: a block past
// `len` stages zeros instead.
template <bool Guarded>
__global__ void stage_tiles_kernel(const float* src, int len, float* out) {
    VXSIM_SHARED(float, tile, [64]);
    const int t = int(threadIdx.x);  // 16 threads, four floats each
    const int at = int(blockIdx.x) * 64 + t * 4;
    if (!Guarded || at < len) {
        __pipeline_memcpy_async(tile + t * 4, src + at, 16);
        __pipeline_commit();
        __pipeline_wait_prior(0);
    } else {
        for (int i = 0; i < 4; ++i) tile[t * 4 + i] = 0.0f;
    }
    __syncthreads();
    if (t == 0) {
        float s = 0;
        for (int i = 0; i < 64; ++i) s += tile[i];
        out[blockIdx.x] = s;
    }
}

// ---- Shared memory nothing wrote ----

// Thread 0 adds up one slot per thread, of which only the first `valid` threads stored theirs
// (`Fixed`: every thread stores its slot, 0 when it has no value).
template <bool Fixed>
__device__ void sum_slots(float* sum, const float* x, int valid, float* out) {
    const int t = int(threadIdx.x);
    if (Fixed) sum[t] = t < valid ? x[blockIdx.x * valid + t] : 0.0f;
    else if (t < valid) sum[t] = x[blockIdx.x * valid + t];
    __syncthreads();
    if (t == 0) {
        float s = 0;
        for (int i = 0; i < int(blockDim.x); ++i) s += sum[i];
        out[blockIdx.x] = s;
    }
}
template <bool Fixed>
__global__ void static_slots_kernel(const float* x, int valid, float* out) {
    VXSIM_SHARED(float, sum, [128]);
    sum_slots<Fixed>(sum, x, valid, out);
}
template <bool Fixed>
__global__ void dynamic_slots_kernel(const float* x, int valid, float* out) {
    sum_slots<Fixed>(VXSIM_TEST_DYN(float), x, valid, out);
}

// ---- The harness ----

struct Case {
    const char* name;
    // Runs the right form (false) and checks its result, or the wrong one (true).
    std::function<void(bool wrong)> run;
    std::string text;  // what the wrong form's report must match; empty: there is no wrong form
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Whether what was launched so far ran without a fault: a right form's result is checked then.
bool ran() { return cudaDeviceSynchronize() == cudaSuccess; }

// Device memory as cudaMalloc hands it out: nothing written.
template <class T>
struct Unwritten {
    T* ptr = nullptr;
    size_t n;
    explicit Unwritten(size_t count) : n(count) {
        EXPECT_EQ(cudaMalloc(&ptr, count * sizeof(T)), cudaSuccess);
    }
    ~Unwritten() { cudaFree(ptr); }
    std::vector<T> get() const {
        std::vector<T> h(n);
        EXPECT_EQ(cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
    }
};

// Device memory holding `h`.
template <class T>
struct Filled : DevArray<T> {
    explicit Filled(const std::vector<T>& h) : DevArray<T>(h.size(), 0) { this->put(h); }
};

// Report texts. A site is this file's line in the kernel (or, where the access is in an inlined
// helper, the kernel's line that calls it), named with the kernel's name or its signature.
std::string site(const std::string& kernel) {
    return "test_race_model\\.cpp:[0-9]+ \\((void \\(anonymous namespace\\)::)?" + kernel + "[<()]";
}
const std::string kThread = "thread \\([0-9]+,0,0\\)";
const std::string kBlock = "block \\([0-9]+,0,0\\) ";
std::string thread(int t) { return "thread \\(" + std::to_string(t) + ",0,0\\)"; }

// One access of a race: who makes it, and what it may be (l load, s store, a atomic, r a strong
// read, c the source read of an asynchronous copy).
struct Access {
    std::string who;
    std::string ops;
};

std::string kind(char now, char then) {
    if (then == 'c') return now == 's' ? "write to the source of an asynchronous copy" : "";
    if (now == 'a' || now == 'r')
        return then == 's' ? "atomic after write" : now == 'a' && then == 'l' ? "atomic after read" : "";
    if (then == 'a' || then == 'r') return now == 'l' ? "read after atomic" : "write after atomic";
    if (now == 'l') return then == 's' ? "read after write" : "";
    return then == 'l' ? "write after read" : "write after write";
}
std::string verb_now(char op) {
    return op == 'l' ? "loads" : op == 's' ? "stores" : op == 'r' ? "atomically reads" : "atomically updates";
}
std::string verb_then(char op) {
    return op == 'l'   ? "loaded"
           : op == 's' ? "stored"
           : op == 'a' ? "updated atomically"
           : op == 'r' ? "read atomically"
                       : "issued an asynchronous copy.*";
}

// The report of a race in `kernel` on `mem` ("global" or "shared") at `where` (the memory as the
// report names it) between `later` and `earlier`, or either way round when `either`. `other` is
// the earlier access's block prefix: kBlock when it is another block's, "" when it is the same
// block's.
std::string race(const std::string& kernel, const std::string& mem, const std::string& where,
                 const Access& later, const Access& earlier, const std::string& other,
                 bool either) {
    std::vector<std::string> forms;
    auto add = [&](const Access& a, const Access& b) {
        for (char x : a.ops)
            for (char y : b.ops) {
                const std::string k = kind(x, y);
                if (k.empty()) continue;
                forms.push_back(kernel + ": " + mem + " memory race \\(" + k + "\\) on " + where +
                                " in block \\([0-9]+,0,0\\): " + a.who + " " + verb_now(x) +
                                " [0-9]+ byte\\(s\\) at " + site(kernel) + ".*, " + other + b.who +
                                " " + verb_then(y) + " at " + site(kernel));
            }
    };
    add(later, earlier);
    if (either) add(earlier, later);
    std::string text;
    for (const std::string& f : forms) text += (text.empty() ? "(?:" : "|(?:") + f + ")";
    return text;
}
std::string allocation(int bytes, const std::string& offset = "[0-9]+") {
    return "a " + std::to_string(bytes) + "-byte allocation at 0x[0-9a-f]+, byte offset " + offset;
}
std::string shared_var(const std::string& name, int bytes, const std::string& offset = "[0-9]+") {
    return "`" + name + "` \\(" + std::to_string(bytes) +
           " bytes of static shared memory\\) at offset " + offset;
}
// The report of a read of bytes nothing wrote: `what` is "load" or "atomic", `where` the memory.
std::string unwritten(const std::string& kernel, const std::string& what, const std::string& who,
                      const std::string& where, int bytes = 4) {
    return kernel + ": uninitialized read: " + std::to_string(bytes) + "-byte " + what +
           " at 0x[0-9a-f]+ by block \\([0-9]+,0,0\\) " + who + " at " + site(kernel) + ".*" +
           where;
}

// Deterministic values in [-1000, 1000).
std::vector<float> values(int n) {
    std::vector<float> v(n);
    unsigned s = 12345;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = float(int(s >> 8) % 2000 - 1000) + 0.25f;
    }
    return v;
}

// A lambda that launches one of a kernel's instances names the kernel itself: SIM_LAUNCH would
// name it after the lambda's parameter.
std::vector<Case> cases() {
    std::vector<Case> c;

    // -- A float maximum by compare-and-swap, against the plain compare-and-store.
    c.push_back(
        {"ACasLoopMaximumOverTheGrid",
         [](bool wrong) {
             const std::vector<float> h = values(16 * 128);
             Filled<float> x(h), best({-CUDART_INF_F});
             if (wrong)
                 SIM_LAUNCH((max_kernel<false, false>), 16, 128, 0, nullptr, x.ptr, best.ptr);
             else SIM_LAUNCH((max_kernel<true, false>), 16, 128, 0, nullptr, x.ptr, best.ptr);
             if (!wrong && ran()) EXPECT_EQ(best.get()[0], *std::max_element(h.begin(), h.end()));
         },
         race("max_kernel", "global", allocation(4, "0"), {kThread, "ls"}, {kThread, "ls"},
              "(" + kBlock + ")?", true)});
    c.push_back({"ACasLoopMaximumInSharedMemory",
                 [](bool wrong) {
                     const std::vector<float> h = values(4 * 128);
                     Filled<float> x(h);
                     DevArray<float> best(4, 0);
                     if (wrong)
                         SIM_LAUNCH((max_kernel<false, true>), 4, 128, 0, nullptr, x.ptr, best.ptr);
                     else SIM_LAUNCH((max_kernel<true, true>), 4, 128, 0, nullptr, x.ptr, best.ptr);
                     if (!wrong && ran())
                         for (int b = 0; b < 4; ++b)
                             EXPECT_EQ(best.get()[b], *std::max_element(h.begin() + b * 128,
                                                                        h.begin() + (b + 1) * 128))
                                 << b;
                 },
                 race("max_kernel", "shared", shared_var("m", 4, "0"), {kThread, "ls"},
                      {kThread, "ls"}, "", true)});

    // -- Last-block tickets with another atomic between the ticket and the acquiring fence.
    auto partial_sums = [](int right, int wrong_form) {
        return [=](bool wrong) {
            std::vector<float> h(8 * 128);
            for (size_t i = 0; i < h.size(); ++i) h[i] = float(i % 7);
            Filled<float> x(h);
            DevArray<float> partial(8, 0), total(1, 0);
            DevArray<unsigned> ticket(1, 0), done(1, 0);
            const int form = wrong ? wrong_form : right;
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel("partial_sum_kernel", kernel, 8, 128, 0, nullptr, x.ptr,
                                       partial.ptr, ticket.ptr, done.ptr, total.ptr);
            };
            if (form == 0) go(partial_sum_kernel<0>);
            if (form == 1) go(partial_sum_kernel<1>);
            if (form == 2) go(partial_sum_kernel<2>);
            if (form == 3) go(partial_sum_kernel<3>);
            if (form == 4) go(partial_sum_kernel<4>);
            if (!wrong && ran()) {
                float sum = 0;
                for (float v : h) sum += v;
                EXPECT_EQ(total.get()[0], sum);
                EXPECT_EQ(done.get()[0], 1u);
            }
        };
    };
    c.push_back({"TheLastBlockCountsItselfDoneBeforeItsAcquiringFence", partial_sums(0, 3),
                 race("partial_sum_kernel", "global", allocation(32), {thread(0), "l"},
                      {thread(0), "s"}, kBlock, false)});
    c.push_back({"TheLastBlockPostsAStatusBeforeItsAcquiringFence", partial_sums(1, 3),
                 race("partial_sum_kernel", "global", allocation(32), {thread(0), "l"},
                      {thread(0), "s"}, kBlock, false)});
    c.push_back({"TheLastBlockTotalsThePartialsAfterThreadZerosFenceAndABarrier",
                 partial_sums(2, 4),
                 race("partial_sum_kernel", "global", allocation(32), {kThread, "l"},
                      {thread(0), "s"}, kBlock, false)});

    // -- A last block reads and clears a maximum the others took atomically.
    auto max_reset = [](int wrong_form) {
        return [=](bool wrong) {
            std::vector<unsigned long long> h(8);
            for (size_t i = 0; i < h.size(); ++i) h[i] = (i * 5 + 3) % 8 + 1;
            Filled<unsigned long long> keys(h);
            DevArray<unsigned long long> best(1, 0), out(1, 0);
            DevArray<unsigned> ticket(1, 0);
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel("max_reset_kernel", kernel, 8, 32, 0, nullptr, keys.ptr,
                                       best.ptr, ticket.ptr, out.ptr);
            };
            const int form = wrong ? wrong_form : 0;
            if (form == 0) go(max_reset_kernel<0>);
            if (form == 1) go(max_reset_kernel<1>);
            if (form == 2) go(max_reset_kernel<2>);
            if (!wrong && ran()) {
                EXPECT_EQ(out.get()[0], 8u);
                EXPECT_EQ(best.get()[0], 0u);
                EXPECT_EQ(ticket.get()[0], 0u);
            }
        };
    };
    c.push_back({"TheLastBlockClearsAMaximumWithoutTheWritersFence", max_reset(1),
                 race("max_reset_kernel", "global", allocation(8, "0"), {thread(0), "s"},
                      {thread(0), "a"}, kBlock, false)});
    c.push_back({"TheLastBlockClearsAMaximumWithoutItsAcquiringFence", max_reset(2),
                 race("max_reset_kernel", "global", allocation(8, "0"), {thread(0), "s"},
                      {thread(0), "a"}, kBlock, false)});

    // -- Releases after many fences, and a fence whose scope is the block.
    auto publish = [](int wrong_fence, int rounds) {
        return [=](bool wrong) {
            DevArray<float> partial(4, 0), total(1, 0);
            DevArray<unsigned> ticket(1, 0);
            if (!wrong)
                SIM_LAUNCH(publish_kernel<2>, 4, 32, 0, nullptr, partial.ptr, ticket.ptr, total.ptr,
                           rounds);
            else if (wrong_fence == 0)
                SIM_LAUNCH(publish_kernel<0>, 4, 32, 0, nullptr, partial.ptr, ticket.ptr, total.ptr,
                           rounds);
            else
                SIM_LAUNCH(publish_kernel<1>, 4, 32, 0, nullptr, partial.ptr, ticket.ptr, total.ptr,
                           rounds);
            if (!wrong && ran()) EXPECT_EQ(total.get()[0], 10.0f);
        };
    };
    const std::string unreleased = race("publish_kernel", "global", allocation(16),
                                        {thread(0), "l"}, {thread(0), "s"}, kBlock, false);
    c.push_back({"AReleaseAfter70000Fences", publish(0, 70000), unreleased});
    c.push_back({"AReleaseByThe65536thFence", publish(0, 65535), unreleased});
    c.push_back({"ABlockScopeFenceReleasesNothingToOtherBlocks", publish(1, 0), unreleased});

    c.push_back({"TheTicketIsResetForTheNextLaunch",
                 [](bool wrong) {
                     DevArray<int> partial(8, 0), total(1, 0);
                     DevArray<unsigned> ticket(1, 0);
                     for (int launch = 0; launch < 2; ++launch) {
                         if (wrong)
                             SIM_LAUNCH(reusable_ticket_kernel<false>, 8, 32, 0, nullptr,
                                        partial.ptr, ticket.ptr, total.ptr);
                         else
                             SIM_LAUNCH(reusable_ticket_kernel<true>, 8, 32, 0, nullptr,
                                        partial.ptr, ticket.ptr, total.ptr);
                         if (!wrong && ran()) {
                             EXPECT_EQ(total.get()[0], 3 * 28) << launch;
                             EXPECT_EQ(ticket.get()[0], 0u) << launch;
                             total.put({0});
                         }
                     }
                 },
                 race("reusable_ticket_kernel", "global", allocation(4, "0"), {thread(0), "as"},
                      {thread(0), "as"}, kBlock, true)});

    // -- A value every block reads, stored by one of them.
    auto scale = [](int wrong_form) {
        return [=](bool wrong) {
            const int n = 57 * 64 - 20, grid = 64;
            std::vector<float> h(grid * 64);
            for (size_t i = 0; i < h.size(); ++i) h[i] = float(i % 11);
            Filled<float> x(h), params({2.0f});
            DevArray<float> y(h.size(), 0);
            DevArray<unsigned> ticket(1, 0);
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel("scale_kernel", kernel, grid, 64, 0, nullptr, x.ptr, y.ptr,
                                       params.ptr, ticket.ptr, n);
            };
            if (!wrong) go(scale_kernel<0>);
            else if (wrong_form == 1) go(scale_kernel<1>);
            else if (wrong_form == 2) go(scale_kernel<2>);
            else if (wrong_form == 3) go(scale_kernel<3>);
            else go(scale_kernel<4>);
            if (!wrong && ran()) {
                const std::vector<float> got = y.get();
                for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], h[i] * 2.0f) << i;
                EXPECT_EQ(params.get()[0], 0.5f);
            }
        };
    };
    const std::string param = allocation(4, "0");
    c.push_back(
        {"OneBlockStoresTheScaleOthersRead", scale(1),
         race("scale_kernel", "global", param, {thread(0), "s"}, {kThread, "l"}, kBlock, true)});
    c.push_back(
        {"EveryBlockUpdatesTheScaleOthersRead", scale(2),
         race("scale_kernel", "global", param, {kThread, "ls"}, {kThread, "ls"}, kBlock, false)});
    c.push_back(
        {"TheLastBlockStoresTheScaleWithoutItsAcquiringFence", scale(3),
         race("scale_kernel", "global", param, {thread(0), "s"}, {kThread, "l"}, kBlock, false)});
    c.push_back(
        {"BlocksPastTheEndReadTheScaleAndLeaveWithoutATicket", scale(4),
         race("scale_kernel", "global", param, {thread(0), "s"}, {kThread, "l"}, kBlock, true)});

    c.push_back({"ACountReadWhileOtherBlocksAddToIt",
                 [](bool wrong) {
                     std::vector<float> h(16 * 64);
                     for (size_t i = 0; i < h.size(); ++i) h[i] = float(i % 10);
                     Filled<float> x(h);
                     DevArray<unsigned> count(1, 0), ticket(1, 0), seen(1, 0);
                     if (wrong)
                         SIM_LAUNCH(count_kernel<false>, 16, 64, 0, nullptr, x.ptr, 6.5f, count.ptr,
                                    ticket.ptr, seen.ptr);
                     else
                         SIM_LAUNCH(count_kernel<true>, 16, 64, 0, nullptr, x.ptr, 6.5f, count.ptr,
                                    ticket.ptr, seen.ptr);
                     if (!wrong && ran()) {
                         const unsigned want = unsigned(
                             std::count_if(h.begin(), h.end(), [](float v) { return v > 6.5f; }));
                         EXPECT_EQ(count.get()[0], want);
                         EXPECT_EQ(seen.get()[0], want);
                     }
                 },
                 race("count_kernel", "global", allocation(4, "0"), {thread(0), "l"},
                      {thread(0), "a"}, kBlock, true)});

    // -- Flags between the warps of a block, and between blocks.
    auto handoff = [](bool is_volatile, int wrong_side) {
        return [=](bool wrong) {
            std::vector<int> h(32);
            for (int i = 0; i < 32; ++i) h[i] = i * 5 - 7;
            Filled<int> in(h);
            DevArray<int> out(32, 0);
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel("handoff_kernel", kernel, 2, 64, 0, nullptr, in.ptr,
                                       out.ptr);
            };
            if (!wrong) {
                if (is_volatile) go(handoff_kernel<true, true, true>);
                else go(handoff_kernel<false, true, true>);
            } else if (wrong_side == 0) {
                if (is_volatile) go(handoff_kernel<true, false, true>);
                else go(handoff_kernel<false, false, true>);
            } else {
                if (is_volatile) go(handoff_kernel<true, true, false>);
                else go(handoff_kernel<false, true, false>);
            }
            if (!wrong && ran()) {
                const std::vector<int> got = out.get();
                for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], h[i] * 2) << i;
            }
        };
    };
    const std::string reader = "thread \\((3[2-9]|[45][0-9]|6[0-3]),0,0\\)";
    const std::string writer = "thread \\(([0-9]|[12][0-9]|3[01]),0,0\\)";
    const std::string handed = race("handoff_kernel", "shared", shared_var("buf", 128),
                                    {reader, "l"}, {writer, "s"}, "", false);
    c.push_back({"AWarpHandsABufferToAnotherWithoutTheWritersFence", handoff(false, 0), handed});
    c.push_back({"AWarpHandsABufferToAnotherWithoutTheReadersFence", handoff(false, 1), handed});
    c.push_back({"AWarpHandsABufferToAnotherThroughAVolatileFlag", handoff(true, 0), handed});

    auto block_handoff = [](bool is_volatile, bool block_fence = false) {
        return [=](bool wrong) {
            DevArray<int> data(2, 0), out(1, 0);
            DevArray<unsigned> flag(1, 0), next(1, 0);
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel("block_handoff_kernel", kernel, 2, 32, 0, nullptr, data.ptr,
                                       flag.ptr, next.ptr, out.ptr);
            };
            if (block_fence) {
                if (wrong) go(block_handoff_kernel<false, true, kBlockFenceOnly>);
                else go(block_handoff_kernel<false, true, kBlockThenGridFence>);
            } else if (is_volatile) {
                if (wrong) go(block_handoff_kernel<true, false>);
                else go(block_handoff_kernel<true, true>);
            } else {
                if (wrong) go(block_handoff_kernel<false, false>);
                else go(block_handoff_kernel<false, true>);
            }
            if (!wrong && ran()) EXPECT_EQ(out.get()[0], 100);
        };
    };
    const std::string block_handed = race("block_handoff_kernel", "global", allocation(8),
                                          {thread(0), "l"}, {thread(0), "s"}, kBlock, false);
    c.push_back(
        {"ABlockHandsDataToAnotherThroughAnAtomicFlag", block_handoff(false), block_handed});
    c.push_back(
        {"ABlockHandsDataToAnotherThroughAVolatileFlag", block_handoff(true), block_handed});
    c.push_back({"AWaitEndingInABlockFenceBeforeTheGridFence", block_handoff(false, true), block_handed});

    auto lock = [](int grid, int block) {
        return [=](bool wrong) {
            const int takers = grid * block / 32;
            DevArray<int> lk(1, 0), count(1, 0), history(takers, 0);
            if (wrong)
                SIM_LAUNCH(lock_kernel<false>, grid, block, 0, nullptr, lk.ptr, count.ptr,
                           history.ptr);
            else
                SIM_LAUNCH(lock_kernel<true>, grid, block, 0, nullptr, lk.ptr, count.ptr,
                           history.ptr);
            if (!wrong && ran()) {
                EXPECT_EQ(count.get()[0], takers);
                std::vector<int> h = history.get();
                std::sort(h.begin(), h.end());
                for (int i = 0; i < takers; ++i) EXPECT_EQ(h[i], i);
                EXPECT_EQ(lk.get()[0], 0);
            }
        };
    };
    const std::string taker = "thread \\((0|32|64|96),0,0\\)";
    c.push_back(
        {"FourWarpsTakeASpinLock", lock(1, 128),
         race("lock_kernel", "global", allocation(4, "0"), {taker, "l"}, {taker, "s"}, "", false)});
    c.push_back({"FourBlocksTakeASpinLock", lock(4, 32),
                 race("lock_kernel", "global", allocation(4, "0"), {thread(0), "l"},
                      {thread(0), "s"}, kBlock, false)});
    c.push_back({"ALockTestedWithPlainLoadsBeforeItsSwap",
                 [](bool wrong) {
                     DevArray<int> lk(1, 0), count(1, 0);
                     DevArray<unsigned> spun(1, 0);
                     if (wrong) SIM_LAUNCH(ttas_kernel<false>, 1, 64, 0, nullptr, lk.ptr, count.ptr, spun.ptr);
                     else SIM_LAUNCH(ttas_kernel<true>, 1, 64, 0, nullptr, lk.ptr, count.ptr, spun.ptr);
                     if (!wrong && ran()) EXPECT_EQ(count.get()[0], 2);
                 },
                 race("ttas_kernel", "global", allocation(4, "0"), {"thread \\((0|32),0,0\\)", "la"},
                      {"thread \\((0|32),0,0\\)", "la"}, "", true)});
    c.push_back({"ACompareAndSwapLoopGuessesFromOneHalfOfTheWord",
                 [](bool) {
                     DevArray<unsigned short> h(2, 0);
                     SIM_LAUNCH(half_guess_kernel, 2, 64, 0, nullptr, h.ptr);
                     if (ran()) EXPECT_EQ(h.get(), (std::vector<unsigned short>{128, 0}));
                 },
                 ""});

    c.push_back({"AFlagIsClearedByTheBlockThatPolledIt",
                 [](bool wrong) {
                     DevArray<int> data(1, 0), out(1, 0);
                     DevArray<unsigned> flag(1, 0), roles(1, 0);
                     if (wrong) SIM_LAUNCH(flag_clear_kernel<false>, 2, 64, 0, nullptr, data.ptr, flag.ptr, roles.ptr, out.ptr);
                     else SIM_LAUNCH(flag_clear_kernel<true>, 2, 64, 0, nullptr, data.ptr, flag.ptr, roles.ptr, out.ptr);
                     if (!wrong && ran()) {
                         EXPECT_EQ(out.get()[0], 5);
                         EXPECT_EQ(flag.get()[0], 0u);
                     }
                 },
                 race("flag_clear_kernel", "global", allocation(4, "0"), {thread(32), "s"}, {thread(0), "ar"},
                      "(" + kBlock + ")?", false)});
    c.push_back({"ByteFlagsSharingAWordHandOverOnlyTheirOwnData",
                 [](bool wrong) {
                     DevArray<int> data(2, 0), out(1, 0);
                     DevArray<unsigned char> flags(4, 0);
                     DevArray<unsigned> roles(1, 0);
                     if (wrong)
                         SIM_LAUNCH(byte_flags_kernel<true>, 3, 32, 0, nullptr, data.ptr, flags.ptr, roles.ptr, out.ptr);
                     else
                         SIM_LAUNCH(byte_flags_kernel<false>, 3, 32, 0, nullptr, data.ptr, flags.ptr, roles.ptr, out.ptr);
                     if (!wrong && ran()) EXPECT_EQ(out.get()[0], 10);
                 },
                 race("byte_flags_kernel", "global", allocation(8, "0"), {thread(0), "l"}, {thread(0), "s"},
                      kBlock, false)});
    c.push_back({"ATicketAndPartialsInDeviceVariables",
                 [](bool wrong) {
                     DevArray<float> total(1, 0);
                     g_ticket = 0;  // the host's own variable here; a faulted launch leaves it anywhere
                     if (wrong) SIM_LAUNCH(device_variables_kernel<false>, 16, 32, 0, nullptr, total.ptr);
                     else SIM_LAUNCH(device_variables_kernel<true>, 16, 32, 0, nullptr, total.ptr);
                     if (!wrong && ran()) EXPECT_EQ(total.get()[0], 136.0f);
                 },
                 race("device_variables_kernel", "global",
                      "static data \\(a __device__ variable\\) at 0x[0-9a-f]+ in vxsim_memcheck_tests",
                      {thread(0), "ls"}, {thread(0), "ls"}, kBlock, true)});

    // -- Plain stores of one value by many threads.
    auto nan_row = [](bool shared) {
        return [=](bool wrong) {
            const int grid = 8, block = 64, per = 4;
            std::vector<float> h(grid * block * per, 1.0f);
            // NaNs in blocks 1, 3 and 6, in several warps and lanes of each.
            for (int i : {1 * 256 + 0, 1 * 256 + 5, 1 * 256 + 140, 3 * 256 + 9, 3 * 256 + 10,
                          3 * 256 + 200, 3 * 256 + 255, 6 * 256 + 64, 6 * 256 + 130})
                h[i] = std::numeric_limits<float>::quiet_NaN();
            Filled<float> row(h);
            DevArray<int> flag(grid, 0);
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel("nan_flag_kernel", kernel, grid, block, 0, nullptr, row.ptr,
                                       per, flag.ptr);
            };
            if (shared) {
                if (wrong) go(nan_flag_kernel<true, false>);
                else go(nan_flag_kernel<true, true>);
            } else {
                if (wrong) go(nan_flag_kernel<false, false>);
                else go(nan_flag_kernel<false, true>);
            }
            if (!wrong && ran()) {
                if (shared) EXPECT_EQ(flag.get(), (std::vector<int>{0, 1, 0, 1, 0, 0, 1, 0}));
                else EXPECT_EQ(flag.get()[0], 1);
            }
        };
    };
    c.push_back({"EveryBlockThatSeesANaNRaisesOneFlag", nan_row(false),
                 race("nan_flag_kernel", "global", allocation(32, "0"), {kThread, "s"},
                      {kThread, "s"}, kBlock, false)});
    c.push_back({"EveryThreadThatSeesANaNRaisesTheBlocksFlag", nan_row(true),
                 race("nan_flag_kernel", "shared", shared_var("found", 4, "0"), {kThread, "s"},
                      {kThread, "s"}, "", false)});

    c.push_back({"EveryThreadStoresTheSameStruct",
                 [](bool wrong) {
                     DevArray<Setting> setting(1, 0);
                     if (wrong) SIM_LAUNCH(setting_kernel<false>, 2, 32, 0, nullptr, setting.ptr);
                     else SIM_LAUNCH(setting_kernel<true>, 2, 32, 0, nullptr, setting.ptr);
                     if (!wrong && ran()) EXPECT_EQ(setting.get()[0].offset[3], 8);
                 },
                 race("setting_kernel", "global", allocation(32, "(0|28)"), {kThread, "s"}, {kThread, "s"},
                      "(" + kBlock + ")?", false)});
    c.push_back({"SixtyFourBlocksHammerOneWord",
                 [](bool wrong) {
                     DevArray<unsigned> count(1, 0), peek(64, 0);
                     DevArray<int> seen(1, 0);
                     if (wrong)
                         SIM_LAUNCH(hammer_kernel<true>, 64, 256, 0, nullptr, count.ptr, seen.ptr,
                                    peek.ptr);
                     else
                         SIM_LAUNCH(hammer_kernel<false>, 64, 256, 0, nullptr, count.ptr, seen.ptr,
                                    peek.ptr);
                     if (!wrong && ran()) {
                         EXPECT_EQ(count.get()[0], 64u * 256u);
                         EXPECT_EQ(seen.get()[0], 1);
                     }
                 },
                 race("hammer_kernel", "global", allocation(4, "0"), {kThread, "la"},
                      {kThread, "la"}, "(" + kBlock + ")?", true)});

    c.push_back({"EveryWorkerUpdatesOneWord",
                 [](bool wrong) {
                     DevArray<unsigned> count(1, 0), polled(1, 0);
                     constexpr int kLaunches = 4, kBlocks = 64, kThreads = 256;
                     for (int l = 0; l < kLaunches; ++l) {
                         if (wrong) SIM_LAUNCH(one_word_kernel<true>, kBlocks, kThreads, 0, nullptr, count.ptr, polled.ptr);
                         else SIM_LAUNCH(one_word_kernel<false>, kBlocks, kThreads, 0, nullptr, count.ptr, polled.ptr);
                     }
                     if (!wrong && ran()) {
                         EXPECT_EQ(count.get()[0], 2u * kLaunches * kBlocks * kThreads);
                         EXPECT_LT(polled.get()[0], 2u * kLaunches * kBlocks * kThreads);
                     }
                 },
                 race("one_word_kernel", "global", allocation(4, "0"), {kThread, "lasr"}, {kThread, "lasr"},
                      "(" + kBlock + ")?", true)});

    // -- Atomics that read device memory nothing wrote.
    auto table = [](int op, bool exchange_unfilled) {
        return [=](bool wrong) {
            const int n = 4 * 64;
            std::vector<int> keys(n);
            for (int i = 0; i < n; ++i) keys[i] = (i * 37 + 11) % 1000;
            Filled<int> k(keys);
            Unwritten<int> t(16);
            Unwritten<float> w(16);
            if (!wrong && !exchange_unfilled) {
                EXPECT_EQ(cudaMemset(t.ptr, 0, 16 * sizeof(int)), cudaSuccess);
                EXPECT_EQ(cudaMemset(w.ptr, 0, 16 * sizeof(float)), cudaSuccess);
            }
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel("bin_kernel", kernel, 4, 64, 0, nullptr, k.ptr, t.ptr,
                                       w.ptr);
            };
            if (op == kCount) go(bin_kernel<kCount>);
            if (op == kLargest) go(bin_kernel<kLargest>);
            if (op == kClaim) go(bin_kernel<kClaim>);
            if (op == kLastWriter) go(bin_kernel<kLastWriter>);
            if (op == kWeight) go(bin_kernel<kWeight>);
            if (wrong || !ran()) return;
            const std::vector<int> got = t.get();
            const std::vector<float> weight = w.get();
            for (int b = 0; b < 16; ++b) {
                std::vector<int> in;  // the threads whose key falls in bin b
                for (int i = 0; i < n; ++i)
                    if (keys[i] % 16 == b) in.push_back(i);
                ASSERT_FALSE(in.empty()) << b;
                int largest = 0;
                for (int i : in) largest = std::max(largest, keys[i]);
                if (op == kCount) EXPECT_EQ(got[b], int(in.size())) << b;
                if (op == kLargest) EXPECT_EQ(got[b], largest) << b;
                if (op == kClaim)
                    EXPECT_NE(std::find(in.begin(), in.end(), got[b] - 1), in.end()) << b;
                if (op == kLastWriter)
                    EXPECT_NE(std::find(in.begin(), in.end(), got[b]), in.end()) << b;
                if (op == kWeight) EXPECT_EQ(weight[b], 0.5f * float(in.size())) << b;
            }
        };
    };
    const std::string table_bytes = "byte offset [0-9]+ of a 64-byte allocation at 0x[0-9a-f]+";
    const std::string unwritten_table = unwritten("bin_kernel", "atomic", kThread, table_bytes);
    c.push_back({"AHistogramIntoABufferNobodyZeroed", table(kCount, false), unwritten_table});
    c.push_back({"AFloatHistogramIntoABufferNobodyZeroed", table(kWeight, false), unwritten_table});
    c.push_back(
        {"AnAtomicMaximumIntoABufferNobodyFilled", table(kLargest, false), unwritten_table});
    c.push_back(
        {"ACompareAndSwapClaimOfABufferNobodyCleared", table(kClaim, false), unwritten_table});
    c.push_back({"AnExchangeIntoUnwrittenMemoryReadsNothing", table(kLastWriter, true), ""});

    // -- The source of an asynchronous copy refilled before the copy's wait.
    auto refill = [](bool self) {
        return [=](bool wrong) {
            Filled<float> src({1, 2, 3, 4});
            DevArray<float> out(4, 0);
            DevArray<unsigned> issued(1, 0), refilled(1, 0);
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel("refill_kernel", kernel, 1, 64, 0, nullptr, src.ptr, out.ptr,
                                       issued.ptr, refilled.ptr);
            };
            if (self) {
                if (wrong) go(refill_kernel<true, false>);
                else go(refill_kernel<true, true>);
            } else {
                if (wrong) go(refill_kernel<false, false>);
                else go(refill_kernel<false, true>);
            }
            if (!wrong && ran()) {
                EXPECT_EQ(out.get(), (std::vector<float>{1, 2, 3, 4}));
                EXPECT_EQ(src.get()[1], 9.0f);
            }
        };
    };
    c.push_back({"AnotherThreadRefillsTheSourceOfACopyInFlight", refill(false),
                 race("refill_kernel", "global", allocation(16, "4"), {thread(32), "s"},
                      {thread(0), "cl"}, "", false)});
    c.push_back({"TheIssuingThreadRefillsTheSourceOfItsCopyInFlight", refill(true),
                 race("refill_kernel", "global", allocation(16, "4"), {thread(0), "s"},
                      {thread(0), "c"}, "", false)});

    // -- An asynchronous copy from device memory nobody filled.
    c.push_back({"TilesStagedPastWhatTheHostUploaded",
                 [](bool wrong) {
                     const int len = 128, capacity = 256;
                     Unwritten<float> src(capacity);
                     const std::vector<float> h = values(len);
                     EXPECT_EQ(cudaMemcpy(src.ptr, h.data(), len * sizeof(float), cudaMemcpyHostToDevice),
                               cudaSuccess);
                     DevArray<float> out(capacity / 64, 0);
                     if (wrong) SIM_LAUNCH(stage_tiles_kernel<false>, capacity / 64, 16, 0, nullptr, src.ptr, len, out.ptr);
                     else SIM_LAUNCH(stage_tiles_kernel<true>, capacity / 64, 16, 0, nullptr, src.ptr, len, out.ptr);
                     if (wrong || !ran()) return;
                     const std::vector<float> got = out.get();
                     for (int b = 0; b < capacity / 64; ++b) {
                         float s = 0;
                         for (int i = 0; i < 64 && b * 64 + i < len; ++i) s += h[b * 64 + i];
                         EXPECT_EQ(got[b], s) << b;
                     }
                 },
                 unwritten("stage_tiles_kernel", "load", kThread,
                           "byte offset ([5-9][0-9]{2}|10[0-9]{2}) of a 1024-byte allocation at 0x[0-9a-f]+", 16)});

    // -- Shared memory that no thread wrote.
    auto slots = [](bool dynamic) {
        return [=](bool wrong) {
            std::vector<float> h(2 * 100);
            for (size_t i = 0; i < h.size(); ++i) h[i] = float(i % 9) + 0.5f;
            Filled<float> x(h);
            DevArray<float> out(2, 0);
            auto go = [&](auto kernel) {
                ::vxsim::launch_kernel(dynamic ? "dynamic_slots_kernel" : "static_slots_kernel",
                                       kernel, 2, 128, dynamic ? 128 * sizeof(float) : 0, nullptr,
                                       x.ptr, 100, out.ptr);
            };
            if (dynamic) {
                if (wrong) go(dynamic_slots_kernel<false>);
                else go(dynamic_slots_kernel<true>);
            } else {
                if (wrong) go(static_slots_kernel<false>);
                else go(static_slots_kernel<true>);
            }
            if (!wrong && ran())
                for (int b = 0; b < 2; ++b) {
                    float s = 0;
                    for (int i = 0; i < 100; ++i) s += h[b * 100 + i];
                    EXPECT_EQ(out.get()[b], s) << b;
                }
        };
    };
    c.push_back(
        {"ABlockSumsSlotsOnlySomeThreadsStored", slots(false),
         unwritten("static_slots_kernel", "load", thread(0), shared_var("sum", 512, "400"))});
    c.push_back({"ABlockSumsDynamicSlotsOnlySomeThreadsStored", slots(true),
                 unwritten("dynamic_slots_kernel", "load", thread(0),
                           "dynamic shared memory \\(512 bytes\\) at offset 400")});
    return c;
}

class Pairs : public SimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Pairs, TheWrongFormFailsAndTheRightOnePassesInEveryOrder) {
    if (!vxsim_global_racecheck_enabled() || !vxsim_initcheck_enabled())
        GTEST_SKIP() << "race or written-bytes checks are off or compiled out";
    const Case& c = GetParam();
    // A wrong lock kernel fails inside its critical section, and the other takers spin on the
    // lock it still holds until the watchdog ends the launch: no need to wait the default 5 s.
    vxsim_set_timeout_ms(2000);
    for (const Order& b : kBlockOrders)
        for (const Order& l : kLaneOrders) {
            SCOPED_TRACE(std::string(l.name) + " lanes, blocks " + b.name);
            vxsim_set_block_order(b.mode, b.seed + l.seed);
            vxsim_set_lane_order(l.mode, l.seed);
            c.run(false);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "right form: " << fault_message();
            vxsim_clear_sticky_error();
            if (c.text.empty()) continue;
            c.run(true);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << "wrong form passed";
            const std::string text = fault_message();
            if (!text.empty())
                EXPECT_TRUE(std::regex_search(text, std::regex(c.text))) << "wrong form: " << text;
            vxsim_clear_sticky_error();
        }
}

INSTANTIATE_TEST_SUITE_P(RaceModel, Pairs, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Thread 0 polls a global flag with a volatile load, then computes for several watchdog ticks
// before its next access, so it is preempted with the load unsettled (its word let go); every
// other thread of the block then polls the same flag and stores, settling its own load.
__global__ void preempted_poll_kernel(const unsigned* flag, float* out) {
    const int t = int(threadIdx.x);
    float x = float(*static_cast<const volatile unsigned*>(flag) + unsigned(t));
    if (t == 0)
        for (int i = 0; i < (1 << 24); ++i) x = x * 0.999999f + 1.0f;
    out[t] = x;
}

TEST_F(SimTest, APreemptedThreadsUnsettledLoadIsNoOtherThreads) {
    if (!vxsim_global_racecheck_enabled()) GTEST_SKIP() << "global race checks are off or compiled out";
    DevArray<unsigned> flag(1, 0);
    DevArray<float> out(64, 0);
    // A thread that took the preempted one's load for its own would wait for its own word
    // forever: fail fast instead of hanging the suite.
    auto run = std::async(std::launch::async, [&] {
        SIM_LAUNCH(preempted_poll_kernel, 1, 64, 0, nullptr, flag.ptr, out.ptr);
        return cudaDeviceSynchronize();
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "preempted_poll_kernel never finished\n");
        std::_Exit(1);
    }
    EXPECT_EQ(run.get(), cudaSuccess) << fault_message();
    EXPECT_EQ(out.get()[5], 5.0f);
}

}  // namespace
