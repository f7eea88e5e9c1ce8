// Race detection in shared and global memory: a racing kernel of each kind fails in every lane
// order, and the same kernel with the missing barrier, __syncwarp or fence passes. Some racing
// kernels make the order of their two accesses certain with a spin-wait on a global flag, which
// orders execution but, like any exchange through memory without a barrier, not the accesses
// themselves.
#include <mma.h>

#include <cuda_pipeline.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sim_test_util.h"

namespace {

// Spin until *flag is set; the watchdog lets the thread that sets it run meanwhile.
__device__ void wait_for(const unsigned* flag) {
    while (atomicOr(const_cast<unsigned*>(flag), 0u) == 0u) {
    }
}
__device__ void raise(unsigned* flag) { atomicExch(flag, 1u); }

// `first` stores (or loads) s[0], then `second` loads (or stores) it; `sync` puts the right
// barrier between them instead of the spin-wait.
template <int Sync>
__global__ void pair_kernel(int* out, unsigned* flag, int first, int second, int first_store,
                            int second_store) {
    VXSIM_SHARED(int, s, [4]);
    const int t = int(threadIdx.x);
    if (t == 0) s[0] = 0;
    __syncthreads();
    if (t == first) {
        if (first_store) s[0] = 7;
        else out[1] = s[0];
        if (!Sync) raise(flag);
    }
    if (Sync == 1) __syncthreads();
    if (Sync == 2) __syncwarp();
    if (t == second) {
        if (!Sync) wait_for(flag);
        if (second_store) s[0] = 9;
        else out[0] = s[0];
    }
}

// Thread 0 sets a shared flag only if it is still clear (a test and a set, no atomic); thread 32,
// once thread 0 is done (a spin on a global flag, which orders nothing), sets it to the same 1.
// The stores agree, but thread 0's test races with thread 32's store. `Fixed`: a barrier between.
template <bool Fixed>
__global__ void test_and_set_kernel(int* out, unsigned* flag) {
    VXSIM_SHARED(int, s, [1]);
    const int t = int(threadIdx.x);
    if (t == 0) s[0] = 0;
    __syncthreads();
    if (t == 0) {
        if (s[0] == 0) s[0] = 1;
        if (!Fixed) raise(flag);
    }
    if (Fixed) __syncthreads();
    if (t == 32) {
        if (!Fixed) wait_for(flag);
        s[0] = 1;
    }
    __syncthreads();
    if (t == 0) out[0] = s[0];
}

// A tile reloaded every round; the barrier after its use is what `Fixed` adds.
template <bool Fixed>
__global__ void tile_reuse_kernel(const float* x, float* out, int rounds) {
    VXSIM_SHARED(float, tile, [128]);
    const int t = int(threadIdx.x);
    float acc = 0;
    for (int r = 0; r < rounds; ++r) {
        tile[t] = x[r * 128 + t];
        __syncthreads();
        acc += tile[(t + 33) % 128];
        if (Fixed) __syncthreads();
    }
    out[blockIdx.x * 128 + t] = acc;
}

// Lane 0 stores, lane 1 loads after a collective of the warp (or, `Skip`, with none).
template <int Kind, bool Skip>
__global__ void collective_kernel(int* out) {
    VXSIM_SHARED(int, s, [2]);
    const int lane = int(threadIdx.x);
    if (lane == 0) s[0] = 0;
    __syncthreads();
    if (lane == 0) s[0] = 5;
    int v = lane;
    if (!Skip) {
        if (Kind == 0) v = __shfl_sync(0xffffffffu, v, 3);
        if (Kind == 1) v = int(__ballot_sync(0xffffffffu, v > 4));
        if (Kind == 2) v = int(__match_any_sync(0xffffffffu, v & 1));
        if (Kind == 3) v += __reduce_add_sync(0xffffffffu, unsigned(v));
    }
    if (lane == 1) out[0] = s[0] + (v & 0);
}

// Lanes 0-15 meet in a __syncwarp of their own: it orders lane 0's store before lane 1's load,
// not before lane `reader` when that lane is outside the mask.
__global__ void partial_mask_kernel(int* out, int reader) {
    VXSIM_SHARED(int, s, [1]);
    const int lane = int(threadIdx.x);
    if (lane == 0) s[0] = 0;
    __syncthreads();
    if (lane == 0) s[0] = 3;
    if (lane < 16) __syncwarp(0xffffu);
    if (lane == reader) out[0] = s[0];
}

// Every thread adds to one shared counter: atomics never race, with each other or across the
// barrier that publishes the sum.
__global__ void shared_atomic_kernel(int* out) {
    VXSIM_SHARED(int, count, [1]);
    VXSIM_SHARED(float, fsum, [1]);
    if (threadIdx.x == 0) {
        count[0] = 0;
        fsum[0] = 0;
    }
    __syncthreads();
    atomicAdd(&count[0], 1);
    atomicAdd(&fsum[0], 0.5f);
    atomicMax(&count[0], 0);
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = count[0] + int(fsum[0]);
}

// Adjacent bytes of one word belong to different lanes: no race at byte granularity.
template <bool SameByte>
__global__ void bytes_kernel(char* out) {
    VXSIM_SHARED(char, b, [32]);
    const int lane = int(threadIdx.x);
    b[SameByte && lane == 1 ? 0 : lane] = char(lane);
    __syncwarp();
    out[lane] = b[lane];
}

// Thread 0 lands a copy into shared memory; thread 32 reads it, after a barrier or not.
template <bool Fixed>
__global__ void async_landing_kernel(const float* src, float* out, unsigned* flag) {
    VXSIM_SHARED(float, s, [4]);
    if (threadIdx.x == 0) {
        __pipeline_memcpy_async(s, src, 16);
        __pipeline_commit();
        __pipeline_wait_prior(0);
        if (!Fixed) raise(flag);
    }
    if (Fixed) __syncthreads();
    if (threadIdx.x == 32) {
        if (!Fixed) wait_for(flag);
        out[0] = s[2];
    }
}

// Warp 0 stores an accumulator tile into shared memory, each lane its share; warp 1 reads it.
template <bool Fixed>
__global__ void wmma_store_kernel(int* out, unsigned* flag) {
    namespace wmma = nvcuda::wmma;
    VXSIM_SHARED(int, tile, [256]);
    if (threadIdx.x < 32) {
        wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc;
        wmma::fill_fragment(acc, 4);
        wmma::store_matrix_sync(tile, acc, 16, wmma::mem_row_major);
        if (!Fixed && threadIdx.x == 31) raise(flag);  // the lane that stores tile[255]
    }
    if (Fixed) __syncthreads();
    if (threadIdx.x == 40) {
        if (!Fixed) wait_for(flag);
        out[0] = tile[255];
    }
}


// The exchange step of a bitonic sort: even threads swap a pair of keys, a store to each word
// the thread has just loaded; each thread then reads its own key, behind a barrier or not.
template <bool Fixed>
__global__ void exchange_kernel(unsigned* out) {
    VXSIM_SHARED(unsigned, key, [16]);
    const int t = int(threadIdx.x);
    key[t] = unsigned(t);
    __syncthreads();
    if (t % 2 == 0) {
        const unsigned a = key[t], b = key[t ^ 1];
        if (a < b) {
            key[t] = b;
            key[t ^ 1] = a;
        }
    }
    if (Fixed) __syncthreads();
    out[t] = key[t];
}

// Thread 0 resets a counter that the block's threads then add to atomically (Kind 0), or the
// other threads add to it and thread 0 reads the count (Kind 1); `Fixed` puts the barrier
// between. (Thread 0 reads without adding itself: after an add of its own the read would follow
// every add that add saw, as on the device, and race only with those that come after it.)
template <int Kind, bool Fixed>
__global__ void counter_kernel(int* out) {
    VXSIM_SHARED(int, count, [1]);
    if (threadIdx.x == 0) count[0] = 0;
    __syncthreads();
    if (Kind == 0 && threadIdx.x == 0) count[0] = 0;
    if (Kind == 0 && Fixed) __syncthreads();
    if (Kind == 0 || threadIdx.x != 0) atomicAdd(&count[0], 1);
    if (Kind == 1 && Fixed) __syncthreads();
    if (Kind == 1 && threadIdx.x == 0) out[0] = count[0];
    if (Kind == 0) {
        __syncthreads();
        if (threadIdx.x == 0) out[0] = count[0];
    }
}

// Each warp's lane 0 counts itself into a shared tally; every thread then reads the tally and
// takes one more barrier when it is above 1, as a tile loop does when its tile found keys.
// `Fixed`: a barrier between the adds and the read, so that all threads read the same tally and
// take the same barriers; without it, a thread that read early skips the barrier others reach.
template <bool Fixed>
__global__ void tally_kernel(int* out) {
    VXSIM_SHARED(int, tally, [1]);
    if (threadIdx.x == 0) tally[0] = 0;
    __syncthreads();
    if (threadIdx.x % 32 == 0) atomicAdd(&tally[0], 1);
    if (Fixed) __syncthreads();
    const int c = tally[0];
    if (c > 1) __syncthreads();
    __syncthreads();
    if (threadIdx.x == 0) out[0] = c;
}

// Warp 0 reads the stage; thread 32 then copies the next tile into it asynchronously, with the
// barrier that frees the stage between them or not.
template <bool Fixed>
__global__ void stage_refill_kernel(const float* src, float* out) {
    VXSIM_SHARED(float, stage, [32]);
    const int t = int(threadIdx.x);
    if (t < 32) stage[t] = src[t];
    __syncthreads();
    float v = t < 32 ? stage[t] : 0.0f;
    if (Fixed) __syncthreads();
    if (t == 32) {
        for (int i = 0; i < 8; ++i) __pipeline_memcpy_async(&stage[4 * i], src + 32 + 4 * i, 16);
        __pipeline_commit();
        __pipeline_wait_prior(0);
    }
    __syncthreads();
    if (t < 32) out[t] = v + stage[t];
}

// Thread 0 reads its own copy's destination before or after the wait that retires it.
template <bool Fixed>
__global__ void early_read_kernel(const float* src, float* out) {
    VXSIM_SHARED(float, s, [4]);
    if (threadIdx.x != 0) return;
    s[0] = 1.0f;
    __pipeline_memcpy_async(s, src, 16);
    __pipeline_commit();
    if (Fixed) __pipeline_wait_prior(0);
    out[0] = s[1];
    if (!Fixed) __pipeline_wait_prior(0);
}

// Lane 0 reads an element of the accumulator tile its warp just stored (Kind 0), or lane 3 writes
// an element of a tile its warp then loads (Kind 1); `Fixed` puts a __syncwarp between.
template <int Kind, bool Fixed>
__global__ void tile_lane_kernel(int* out) {
    namespace wmma = nvcuda::wmma;
    VXSIM_SHARED(int, tile, [256]);
    VXSIM_SHARED(signed char, a, [256]);
    const int lane = int(threadIdx.x);
    if (Kind == 0) {
        wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc;
        wmma::fill_fragment(acc, 4);
        wmma::store_matrix_sync(tile, acc, 16, wmma::mem_row_major);
        if (Fixed) __syncwarp();
        if (lane == 0) out[0] = tile[5];
    } else {
        for (int i = lane; i < 256; i += 32) a[i] = 1;
        __syncwarp();
        if (lane == 3) a[7] = 2;
        if (Fixed) __syncwarp();
        wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa;
        wmma::load_matrix_sync(fa, a, 16);
        if (lane == 0) out[0] = fa.x[0];
    }
}

// Both warps read the first word of a tile (one word read by more threads than a history keeps
// apart), then warp 0 loads the tile with wmma while lane 0 hands the word to warp 1 through a
// flag, which rewrites it. Lane 0 releases the flag before the tile load, or (`Fixed`) after it
// and a __syncwarp.
template <bool Fixed>
__global__ void broadcast_tile_kernel(int* out) {
    namespace wmma = nvcuda::wmma;
    VXSIM_SHARED(signed char, a, [256]);
    VXSIM_SHARED(unsigned, flag, [1]);
    const int t = int(threadIdx.x), lane = t % 32;
    if (t == 0) flag[0] = 0;
    for (int i = t; i < 256; i += 64) a[i] = 1;
    __syncthreads();
    const int first = reinterpret_cast<const int*>(a)[0];
    __syncwarp();
    auto release = [&] {
        if (lane == 0) {
            __threadfence_block();
            atomicExch(&flag[0], 1u);
        }
    };
    if (t < 32) {
        if (!Fixed) release();
        wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa;
        wmma::load_matrix_sync(fa, a, 16);
        if (Fixed) {
            __syncwarp();
            release();
        }
        if (lane == 0) out[0] = fa.x[0] + first;
    } else if (lane == 0) {
        while (atomicOr(&flag[0], 0u) == 0u) {
        }
        __threadfence_block();
        reinterpret_cast<int*>(a)[0] = 0x02020202;
    }
}

// Every thread stores its index to global memory; thread 0 sums the block's stores, behind a
// barrier or not.
template <bool Fixed>
__global__ void global_sum_kernel(int* part, int* out) {
    const int t = int(threadIdx.x);
    part[t] = t;
    if (Fixed) __syncthreads();
    if (t == 0) {
        int sum = 0;
        for (int i = 0; i < int(blockDim.x); ++i) sum += part[i];
        out[0] = sum;
    }
}

// Each block publishes a value and draws a ticket; the last block reads both values. `Fences`
// bit 0 is the writer's __threadfence before its ticket, bit 1 the reader's after it.
template <int Fences>
__global__ void ticket_kernel(int* data, unsigned* ticket, int* out) {
    if (threadIdx.x != 0) return;
    data[blockIdx.x] = int(blockIdx.x) + 5;
    if (Fences & 1) __threadfence();
    if (atomicAdd(ticket, 1u) == gridDim.x - 1) {
        if (Fences & 2) __threadfence();
        out[0] = data[0] + data[1];
    }
}

// A store made in a helper that is inlined into the kernel.
__device__ __forceinline__ void put(int* s, int i, int v) { s[i] = v; }
template <bool Fixed>
__global__ void inlined_helper_kernel(int* out) {
    VXSIM_SHARED(int, s, [64]);
    s[threadIdx.x] = 0;
    __syncthreads();
    put(s, int(threadIdx.x), 1);
    if (Fixed) __syncthreads();
    out[threadIdx.x] = s[63 - threadIdx.x];
}

// Thread 0 fills the stage, copying (`fill` < 0) or setting a run-time number of bytes, as the
// kernel's last statement: the compiler would make it a jump to memcpy or memset, leaving the
// kernel's caller as the hook's return address. Thread 32 reads the stage, behind a barrier or not.
template <bool Fixed>
__global__ void tail_copy_kernel(const unsigned char* src, unsigned char* out, size_t bytes,
                                 int fill) {
    VXSIM_SHARED(unsigned char, stage, [64]);
    if (threadIdx.x == 32) stage[5] = 0;
    __syncthreads();
    if (threadIdx.x == 32) out[0] = stage[5];
    if (Fixed) __syncthreads();
    if (threadIdx.x != 0) return;
    if (fill < 0) memcpy(stage, src, bytes);
    else memset(stage, fill, bytes);
}

struct Case {
    const char* name;
    std::function<void(bool racy)> launch;
    const char* text;  // what the racing form's fault text must match
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One pair of accesses to s[0]: threads, which of them store, and which barrier mends it.
std::function<void(bool)> pair(int first, int second, bool first_store, bool second_store,
                               int sync, int threads) {
    return [=](bool racy) {
        DevArray<int> out(2, 0);
        DevArray<unsigned> flag(1, 0);
        if (racy)
            SIM_LAUNCH(pair_kernel<0>, 1, threads, 0, nullptr, out.ptr, flag.ptr, first, second,
                       int(first_store), int(second_store));
        else if (sync == 1)
            SIM_LAUNCH(pair_kernel<1>, 1, threads, 0, nullptr, out.ptr, flag.ptr, first, second,
                       int(first_store), int(second_store));
        else
            SIM_LAUNCH(pair_kernel<2>, 1, threads, 0, nullptr, out.ptr, flag.ptr, first, second,
                       int(first_store), int(second_store));
    };
}

// Thread 0's copy or fill of the stage (see tail_copy_kernel) against thread 32's read.
std::function<void(bool)> tail_copy(int fill) {
    return [=](bool racy) {
        DevArray<unsigned char> src(64, 1), out(1, 0);
        if (racy) SIM_LAUNCH(tail_copy_kernel<false>, 1, 64, 0, nullptr, src.ptr, out.ptr, 64, fill);
        else SIM_LAUNCH(tail_copy_kernel<true>, 1, 64, 0, nullptr, src.ptr, out.ptr, 64, fill);
    };
}

constexpr const char* kSite = "test_race\\.cpp:[0-9]+";

std::vector<Case> cases() {
    const std::string warps = "with no __syncthreads between them";
    const std::string lanes = "lanes of one warp with no __syncwarp, warp collective or __syncthreads";
    static std::vector<std::string> texts;  // the regular expressions outlive the cases
    auto text = [&](const std::string& t) { return texts.emplace_back(t).c_str(); };
    texts.reserve(64);
    // The block copy's own line, whichever of the two accesses came first.
    const std::string tail_copy_text =
        "tail_copy_kernel: shared memory race \\((read after write|write after read)\\) on "
        "`stage`.*thread \\(0,0,0\\) (stores 64 byte\\(s\\)|stored) at " +
        std::string(kSite) + " \\(.*tail_copy_kernel<false>";
    return {
        {"ReadAfterWriteBetweenWarps", pair(0, 32, true, false, 1, 64),
         text(std::string("pair_kernel: shared memory race \\(read after write\\) on `s` \\(16 bytes "
                          "of static shared memory\\) at offset 0 in block \\(0,0,0\\): thread "
                          "\\(32,0,0\\) loads 4 byte\\(s\\) at ") +
              kSite + ".*thread \\(0,0,0\\) stored at " + kSite + ".*" + warps)},
        {"WriteAfterReadBetweenWarps", pair(0, 32, false, true, 1, 64),
         text("\\(write after read\\).*thread \\(32,0,0\\) stores.*thread \\(0,0,0\\) loaded.*" +
              warps)},
        {"WriteAfterWriteBetweenWarps", pair(33, 1, true, true, 1, 64),
         text("\\(write after write\\).*thread \\(1,0,0\\) stores.*thread \\(33,0,0\\) stored.*" +
              warps)},
        {"ReadAfterWriteInAWarp", pair(0, 1, true, false, 2, 32),
         text("\\(read after write\\).*thread \\(1,0,0\\) loads.*thread \\(0,0,0\\) stored.*" + lanes)},
        {"WriteAfterReadInAWarp", pair(5, 2, false, true, 2, 32),
         text("\\(write after read\\).*thread \\(2,0,0\\) stores.*thread \\(5,0,0\\) loaded.*" + lanes)},
        {"WriteAfterWriteInAWarp", pair(31, 30, true, true, 2, 32),
         text("\\(write after write\\).*thread \\(30,0,0\\) stores.*thread \\(31,0,0\\) stored.*" +
              lanes)},
        {"ATileReusedWithoutTheBarrierBeforeItIsOverwritten",
         [](bool racy) {
             DevArray<float> x(128 * 4, 0), out(2 * 128, 0);
             if (racy) SIM_LAUNCH(tile_reuse_kernel<false>, 2, 128, 0, nullptr, x.ptr, out.ptr, 4);
             else SIM_LAUNCH(tile_reuse_kernel<true>, 2, 128, 0, nullptr, x.ptr, out.ptr, 4);
         },
         "tile_reuse_kernel: shared memory race \\((read after write|write after read)\\) on `tile`"},
        {"AShuffleOrdersTheLanes",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH((collective_kernel<0, true>), 1, 32, 0, nullptr, out.ptr);
             else SIM_LAUNCH((collective_kernel<0, false>), 1, 32, 0, nullptr, out.ptr);
         },
         "collective_kernel: shared memory race"},
        {"AVoteOrdersTheLanes",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH((collective_kernel<1, true>), 1, 32, 0, nullptr, out.ptr);
             else SIM_LAUNCH((collective_kernel<1, false>), 1, 32, 0, nullptr, out.ptr);
         },
         "shared memory race"},
        {"AMatchOrdersTheLanes",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH((collective_kernel<2, true>), 1, 32, 0, nullptr, out.ptr);
             else SIM_LAUNCH((collective_kernel<2, false>), 1, 32, 0, nullptr, out.ptr);
         },
         "shared memory race"},
        {"AWarpReductionOrdersTheLanes",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH((collective_kernel<3, true>), 1, 32, 0, nullptr, out.ptr);
             else SIM_LAUNCH((collective_kernel<3, false>), 1, 32, 0, nullptr, out.ptr);
         },
         "shared memory race"},
        {"APartialSyncwarpOrdersOnlyItsLanes",
         [](bool racy) {
             DevArray<int> out(1, 0);
             SIM_LAUNCH(partial_mask_kernel, 1, 32, 0, nullptr, out.ptr, racy ? 17 : 1);
         },
         "\\((read after write|write after read)\\).*thread \\(17,0,0\\) (loads|loaded)"},
        {"TwoLanesStoreOneByte",
         [](bool racy) {
             DevArray<char> out(32, 0);
             if (racy) SIM_LAUNCH(bytes_kernel<true>, 1, 32, 0, nullptr, out.ptr);
             else SIM_LAUNCH(bytes_kernel<false>, 1, 32, 0, nullptr, out.ptr);
         },
         "\\(write after write\\) on `b` \\(32 bytes of static shared memory\\) at offset 0"},
        {"AnAsynchronousCopyLandsAtItsWait",
         [](bool racy) {
             DevArray<float> src(4, 0), out(1, 0);
             DevArray<unsigned> flag(1, 0);
             if (racy) SIM_LAUNCH(async_landing_kernel<false>, 1, 64, 0, nullptr, src.ptr, out.ptr, flag.ptr);
             else SIM_LAUNCH(async_landing_kernel<true>, 1, 64, 0, nullptr, src.ptr, out.ptr, flag.ptr);
         },
         "\\(read after write\\) on `s` .* at offset 8.*thread \\(32,0,0\\) loads.*thread \\(0,0,0\\) "
         "stored"},
        {"AWarpStoresATileItsLanesShare",
         [](bool racy) {
             DevArray<int> out(1, 0);
             DevArray<unsigned> flag(1, 0);
             if (racy) SIM_LAUNCH(wmma_store_kernel<false>, 1, 64, 0, nullptr, out.ptr, flag.ptr);
             else SIM_LAUNCH(wmma_store_kernel<true>, 1, 64, 0, nullptr, out.ptr, flag.ptr);
         },
         "\\(read after write\\) on `tile` .* at offset 1020.*thread \\(40,0,0\\) loads.*warp 0 "
         "\\(a wmma tile, any lane\\) stored at test_race.cpp:[0-9]+ \\(.*wmma_store_kernel"},
        {"ABitonicExchangeWithoutItsBarrier",
         [](bool racy) {
             DevArray<unsigned> out(16, 0);
             if (racy) SIM_LAUNCH(exchange_kernel<false>, 1, 16, 0, nullptr, out.ptr);
             else SIM_LAUNCH(exchange_kernel<true>, 1, 16, 0, nullptr, out.ptr);
         },
         // Whichever runs first, the pair is an even thread's swap store and its odd neighbour's load.
         text("exchange_kernel: shared memory race \\((read after write|write after read)\\) on "
              "`key`.*thread \\([0-9]*[02468],0,0\\) (stores 4 byte\\(s\\)|stored) at " +
              std::string(kSite) + ".*" + lanes)},
        {"AResetNotOrderedBeforeTheAtomics",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH((counter_kernel<0, false>), 1, 128, 0, nullptr, out.ptr);
             else SIM_LAUNCH((counter_kernel<0, true>), 1, 128, 0, nullptr, out.ptr);
         },
         "counter_kernel: shared memory race \\((atomic after write|write after atomic)\\) on "
         "`count`"},
        {"TheCountReadBeforeTheAtomicsAreOrdered",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH((counter_kernel<1, false>), 1, 128, 0, nullptr, out.ptr);
             else SIM_LAUNCH((counter_kernel<1, true>), 1, 128, 0, nullptr, out.ptr);
         },
         "counter_kernel: shared memory race \\((read after atomic|atomic after read)\\) on "
         "`count`"},
        {"ATallyReadBeforeItsBarrierDecidesTheNextOne",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH(tally_kernel<false>, 1, 128, 0, nullptr, out.ptr);
             else SIM_LAUNCH(tally_kernel<true>, 1, 128, 0, nullptr, out.ptr);
             if (!racy) EXPECT_EQ(out.get()[0], 4);
         },
         "tally_kernel: shared memory race \\((read after atomic|atomic after read)\\) on `tally`"},
        {"AnAsynchronousCopyIntoAStageStillRead",
         [](bool racy) {
             DevArray<float> src(64, 0), out(32, 0);
             if (racy) SIM_LAUNCH(stage_refill_kernel<false>, 1, 64, 0, nullptr, src.ptr, out.ptr);
             else SIM_LAUNCH(stage_refill_kernel<true>, 1, 64, 0, nullptr, src.ptr, out.ptr);
         },
         text("stage_refill_kernel: shared memory race \\((write after read|read during an "
              "asynchronous copy|read after write)\\) on `stage`.*thread \\(32,0,0\\)")},
        {"AThreadReadsItsOwnCopyBeforeTheWait",
         [](bool racy) {
             DevArray<float> src(4, 0), out(1, 0);
             if (racy) SIM_LAUNCH(early_read_kernel<false>, 1, 32, 0, nullptr, src.ptr, out.ptr);
             else SIM_LAUNCH(early_read_kernel<true>, 1, 32, 0, nullptr, src.ptr, out.ptr);
         },
         "\\(read during an asynchronous copy\\) on `s` .* at offset 4.*thread \\(0,0,0\\) "
         "loads.*thread \\(0,0,0\\) issued an asynchronous copy to them"},
        {"ALaneReadsTheTileItsWarpStored",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH((tile_lane_kernel<0, false>), 1, 32, 0, nullptr, out.ptr);
             else SIM_LAUNCH((tile_lane_kernel<0, true>), 1, 32, 0, nullptr, out.ptr);
         },
         text("\\(read after write\\) on `tile` .* at offset 20.*thread \\(0,0,0\\) loads.*warp "
              "0 \\(a wmma tile, any lane\\) stored.*" + lanes)},
        {"ALaneWritesTheTileItsWarpLoads",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH((tile_lane_kernel<1, false>), 1, 32, 0, nullptr, out.ptr);
             else SIM_LAUNCH((tile_lane_kernel<1, true>), 1, 32, 0, nullptr, out.ptr);
         },
         text("\\(read after write\\) on `a` .* at offset [0-9]+.*warp 0 \\(a wmma tile, any "
              "lane\\) loads.*thread \\([0-9]+,0,0\\) stored.*" + lanes)},
        {"ATestAndSetRacesWithAStoreOfTheSameValue",
         [](bool racy) {
             DevArray<int> out(1, 0);
             DevArray<unsigned> flag(1, 0);
             if (racy) SIM_LAUNCH(test_and_set_kernel<false>, 1, 64, 0, nullptr, out.ptr, flag.ptr);
             else SIM_LAUNCH(test_and_set_kernel<true>, 1, 64, 0, nullptr, out.ptr, flag.ptr);
             if (!racy) EXPECT_EQ(out.get()[0], 1);
         },
         text("\\(write after read\\) on `s` .* at offset 0.*thread \\(32,0,0\\) stores 4 byte\\(s\\).*"
              "thread \\(0,0,0\\) loaded and then stored at test_race\\.cpp:[0-9]+.*with no __syncthreads")},
        {"ATileLoadOfAWordEveryThreadRead",
         [](bool racy) {
             DevArray<int> out(1, 0);
             if (racy) SIM_LAUNCH(broadcast_tile_kernel<false>, 1, 64, 0, nullptr, out.ptr);
             else SIM_LAUNCH(broadcast_tile_kernel<true>, 1, 64, 0, nullptr, out.ptr);
             if (!racy) EXPECT_EQ(out.get()[0], 1 + 0x01010101);
         },
         text("\\((write after read|read after write)\\) on `a` .* at offset 0.*(thread "
              "\\(32,0,0\\).*warp 0 \\(a wmma tile, any lane\\)|warp 0 \\(a wmma tile, any "
              "lane\\).*thread \\(32,0,0\\))")},
        {"ABlockSumsItsGlobalStoresWithoutABarrier",
         [](bool racy) {
             DevArray<int> part(128, 0), out(1, 0);
             if (racy) SIM_LAUNCH(global_sum_kernel<false>, 1, 128, 0, nullptr, part.ptr, out.ptr);
             else SIM_LAUNCH(global_sum_kernel<true>, 1, 128, 0, nullptr, part.ptr, out.ptr);
             if (!racy) EXPECT_EQ(out.get()[0], 127 * 128 / 2);
         },
         text("global_sum_kernel: global memory race \\((read after write|write after read)\\) "
              "on a 512-byte allocation at 0x[0-9a-f]+, byte offset [0-9]+ in block \\(0,0,0\\): "
              "thread \\([0-9]+,0,0\\) (loads|stores) 4 byte\\(s\\) at " + std::string(kSite) +
              ".*, thread \\([0-9]+,0,0\\) (stored|loaded) at " + kSite + ".*between them")},
        {"TwoBlocksExchangeWithoutTheWritersFence",
         [](bool racy) {
             DevArray<int> data(2, 0), out(1, 0);
             DevArray<unsigned> ticket(1, 0);
             if (racy) SIM_LAUNCH(ticket_kernel<2>, 2, 32, 0, nullptr, data.ptr, ticket.ptr, out.ptr);
             else SIM_LAUNCH(ticket_kernel<3>, 2, 32, 0, nullptr, data.ptr, ticket.ptr, out.ptr);
             if (!racy) EXPECT_EQ(out.get()[0], 11);
         },
         "ticket_kernel: global memory race \\(read after write\\) on a 8-byte allocation.*: "
         "thread \\(0,0,0\\) loads .*, block \\([01],0,0\\) thread \\(0,0,0\\) stored at "
         ".*in another block with no release"},
        {"TwoBlocksExchangeWithoutTheReadersFence",
         [](bool racy) {
             DevArray<int> data(2, 0), out(1, 0);
             DevArray<unsigned> ticket(1, 0);
             if (racy) SIM_LAUNCH(ticket_kernel<1>, 2, 32, 0, nullptr, data.ptr, ticket.ptr, out.ptr);
             else SIM_LAUNCH(ticket_kernel<3>, 2, 32, 0, nullptr, data.ptr, ticket.ptr, out.ptr);
         },
         "ticket_kernel: global memory race \\(read after write\\).*in another block"},
        {"AnInlinedHelperIsNamedAfterItsKernel",
         [](bool racy) {
             DevArray<int> out(64, 0);
             if (racy) SIM_LAUNCH(inlined_helper_kernel<false>, 1, 64, 0, nullptr, out.ptr);
             else SIM_LAUNCH(inlined_helper_kernel<true>, 1, 64, 0, nullptr, out.ptr);
         },
         "stores 4 byte\\(s\\) at test_race\\.cpp:[0-9]+ \\(inlined_helper_kernel<false>\\) via "
         "test_race\\.cpp:[0-9]+,|stored at test_race\\.cpp:[0-9]+ "
         "\\(inlined_helper_kernel<false>\\) via test_race\\.cpp:[0-9]+,"},
        {"AMemcpyThatEndsItsKernelIsNamedAfterItsLine", tail_copy(-1), text(tail_copy_text)},
        {"AMemsetThatEndsItsKernelIsNamedAfterItsLine", tail_copy(7), text(tail_copy_text)},
    };
}

class Race : public SimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Race, TheRacingFormFailsInEveryOrderAndTheMendedOnePasses) {
    if (!vxsim_racecheck_enabled()) GTEST_SKIP() << "race detection is off or compiled out";
    const Case& c = GetParam();
    // Every lane order with blocks in parallel, then blocks one at a time with lanes shuffled:
    // most of these kernels are one or two blocks.
    std::vector<std::pair<Order, Order>> schedules;
    for (const Order& o : kLaneOrders) schedules.emplace_back(kBlockOrders[0], o);
    for (const Order& b : kBlockOrders)
        if (b.mode != 0) schedules.emplace_back(b, kLaneOrders[2]);
    for (const auto& [b, o] : schedules) {
        SCOPED_TRACE(std::string(o.name) + " lanes, blocks " + b.name);
        vxsim_set_block_order(b.mode, b.seed + o.seed);
        vxsim_set_lane_order(o.mode, o.seed);
        c.launch(false);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
        vxsim_clear_sticky_error();
        c.launch(true);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        const std::string text = fault_message();
        EXPECT_TRUE(std::regex_search(text, std::regex(c.text))) << text;
        vxsim_clear_sticky_error();
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Race, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, SharedAtomicsNeverRace) {
    if (!vxsim_racecheck_enabled()) GTEST_SKIP() << "race detection is off or compiled out";
    DevArray<int> out(2, 0);
    for (const Order& o : kLaneOrders) {
        vxsim_set_lane_order(o.mode, o.seed);
        SIM_LAUNCH(shared_atomic_kernel, 2, 256, 0, nullptr, out.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name << ": " << fault_message();
        EXPECT_EQ(out.get(), std::vector<int>(2, 256 + 128)) << o.name;
    }
}

TEST_F(SimTest, TheDetectorCanBeTurnedOff) {
    if (!vxsim_racecheck_enabled()) GTEST_SKIP() << "race detection is off or compiled out";
    DevArray<float> x(128 * 4, 0), out(128, 0);
    vxsim_set_racecheck(0);
    EXPECT_EQ(vxsim_racecheck_enabled(), 0);
    SIM_LAUNCH(tile_reuse_kernel<false>, 1, 128, 0, nullptr, x.ptr, out.ptr, 4);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
    vxsim_set_racecheck(-1);
    EXPECT_EQ(vxsim_racecheck_enabled(), 1);
    SIM_LAUNCH(tile_reuse_kernel<false>, 1, 128, 0, nullptr, x.ptr, out.ptr, 4);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
}

}  // namespace
