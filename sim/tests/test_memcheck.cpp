// Checked memory and the sm_86 shared-memory and launch limits: small wrong kernels, each
// failing the way a GPU fails it, beside the same kernels put right, which pass.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <cuda_pipeline.h>

#define REDUCE_NS checked
#include "reduce_kernel.h"
#undef REDUCE_NS

double checked_reduce_ns_per_thread(int blocks) { return checked::reduce_ns_per_thread(blocks); }
double checked_stream_ns_per_access(int per) { return checked::stream_ns_per_access(per); }

namespace {

__global__ void store_kernel(int* p, long long i) {
    if (threadIdx.x == 0) p[i] = 1;
}

__global__ void vector_load_kernel(const float* p, float* out, int offset) {
    float4 v = *reinterpret_cast<const float4*>(p + offset);
    if (threadIdx.x == 0) out[0] = v.x + v.y + v.z + v.w;
}

// The simulator performs the copy, so its source range is checked when it is issued.
__global__ void async_copy_kernel(const float* src, float* out, int offset) {
    VXSIM_SHARED(float, s, [4]);
    if (threadIdx.x != 0) return;
    __pipeline_memcpy_async(s, src + offset, 16);
    __pipeline_commit();
    __pipeline_wait_prior(0);
    out[0] = s[3];
}

// libc's copy and fill with a size known only at run time, as a kernel may call them.
__global__ void block_copy_kernel(const unsigned char* src, unsigned char* out, size_t bytes,
                                  int fill) {
    VXSIM_SHARED(unsigned char, s, [64]);
    if (threadIdx.x != 0) return;
    if (fill) std::memset(s, fill, bytes);
    else std::memcpy(s, src, bytes);
    out[0] = s[0];
}

// An asynchronous copy of `size` bytes from `offset` bytes into `src`.
__global__ void async_shape_kernel(const unsigned char* src, unsigned char* out, int offset,
                                   int size) {
    VXSIM_SHARED(unsigned char, s, [32]);
    if (threadIdx.x != 0) return;
    __pipeline_memcpy_async(s + 16, src + offset, size_t(size));
    __pipeline_commit();
    __pipeline_wait_prior(0);
    out[0] = s[16];
}

__global__ void dynamic_store_kernel(int i) {
    int* s = VXSIM_TEST_DYN(int);
    if (threadIdx.x == 0) s[i] = 1;
}

__global__ void static_store_kernel(int* out, int i) {
    VXSIM_SHARED(int, s, [32]);
    if (threadIdx.x == 0) s[i] = 1;
    __syncthreads();
    if (threadIdx.x == 0) out[0] = s[i % 32];
}

// Reads its block's static shared memory before (or after) writing it; a one-byte declaration
// first, so that the array's alignment is not a matter of luck.
__global__ void static_first_read_kernel(unsigned* out, bool write_first) {
    VXSIM_SHARED(bool, flag);
    VXSIM_SHARED(unsigned, s, [4]);
    if (threadIdx.x == 0) flag = true;
    if (write_first && threadIdx.x == 0) s[0] = 7;
    __syncthreads();
    if (threadIdx.x == 0) {
        out[blockIdx.x] = reinterpret_cast<uintptr_t>(s) % 16 == 0 && flag ? s[0] : 0;
        s[0] = 1234;  // what the next block must not see
    }
}

template <int Form>
__global__ void big_dynamic_kernel(int* out, int n) {
    int* s = VXSIM_TEST_DYN(int);
    for (int i = threadIdx.x; i < n; i += blockDim.x) s[i] = i;
    __syncthreads();
    if (threadIdx.x == 0) out[0] = s[n - 1];
}

__global__ void __launch_bounds__(128) bounded_kernel(int* out) {
    if (threadIdx.x == 0) out[0] = int(blockDim.x);
}

// 40000 bytes of static shared memory, used together with dynamic shared memory; one instance
// per form, so that the wrong one meets the limit on its first run.
template <int Form>
__global__ void static_and_dynamic_kernel(int* out) {
    VXSIM_SHARED(int, s, [10000]);
    int* d = VXSIM_TEST_DYN(int);
    if (threadIdx.x == 0) {
        s[9999] = 3;
        d[0] = 4;
        out[0] = s[9999] + d[0];
    }
}


// The first thread looks up static data in more loaded files than the checks remember at once,
// so each access takes the registry's lock, for long enough that the watchdog preempts it; the
// last one then touches a bogus address, which refreshes the file list under the lock held
// exclusively. Were the holder preempted inside the lock, the bogus thread on the same worker
// would wait for it forever.
int g_static_words[64];

__global__ void static_lookups_then_bogus_kernel(const unsigned char* const* statics, int nstatic,
                                                 int rounds, const int* bogus, int* out) {
    int acc = 0;
    // The first thread runs long enough to be preempted, the others pass quickly.
    const int mine = threadIdx.x == 0 ? rounds : 1;
    for (int r = 0; r < mine; ++r)
        for (int i = 0; i < nstatic; ++i) acc += statics[i][r % 8];
    if (threadIdx.x == blockDim.x - 1) acc += *bogus;
    out[threadIdx.x] = acc;
}


struct Case {
    const char* name;
    std::function<void(bool wrong)> launch;
    cudaError_t error;       // what the wrong form fails with
    const char* text;        // regular expression the fault text must match (sticky faults)
    bool sticky = true;      // a fault of the context, not a refused launch
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

bool checked() { return vxsim_memcheck_enabled() != 0; }

std::vector<Case> cases() {
    return {
        {"OneElementPastAnAllocation",
         [](bool wrong) {
             DevArray<int> a(10, 0);
             SIM_LAUNCH(store_kernel, 1, 32, 0, nullptr, a.ptr, wrong ? 10 : 9);
             cudaDeviceSynchronize();
         },
         cudaErrorIllegalAddress,
         "store_kernel: illegal address: 4-byte store at 0x[0-9a-f]+ by block \\(0,0,0\\) thread "
         "\\(0,0,0\\).*0 bytes past the end of a 40-byte allocation"},
        {"FarPastAnAllocation",
         [](bool wrong) {
             DevArray<int> a(10, 0);
             SIM_LAUNCH(store_kernel, 1, 32, 0, nullptr, a.ptr, wrong ? (1ll << 36) : 0);
             cudaDeviceSynchronize();
         },
         cudaErrorIllegalAddress, "store_kernel: illegal address: .* is not device memory"},
        {"FreedMemory",
         [](bool wrong) {
             int* p = nullptr;
             ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
             if (wrong) ASSERT_EQ(cudaFree(p), cudaSuccess);
             SIM_LAUNCH(store_kernel, 1, 32, 0, nullptr, p, 3);
             cudaDeviceSynchronize();
             if (!wrong) cudaFree(p);
         },
         cudaErrorIllegalAddress, "is inside a freed 64-byte block"},
        {"PageableHostMemory",
         [](bool wrong) {
             std::vector<int> host(16, 0);
             int* pinned = nullptr;
             ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
             SIM_LAUNCH(store_kernel, 1, 32, 0, nullptr, wrong ? host.data() : pinned, 3);
             cudaDeviceSynchronize();
             if (!wrong) EXPECT_EQ(pinned[3], 1);
             cudaFreeHost(pinned);
         },
         cudaErrorIllegalAddress, "is not device memory"},
        {"VectorLoadFromAFourByteAlignedAddress",
         [](bool wrong) {
             DevArray<float> a(16, 0), out(1, 0);
             SIM_LAUNCH(vector_load_kernel, 1, 32, 0, nullptr, a.ptr, out.ptr, wrong ? 1 : 4);
             cudaDeviceSynchronize();
         },
         cudaErrorMisalignedAddress,
         "vector_load_kernel: misaligned address: 16-byte-aligned load at 0x[0-9a-f]+4 by block "
         "\\(0,0,0\\) thread \\(0,0,0\\) \\(.*test_memcheck.cpp:29\\)"},
        {"VectorLoadFromAnEightByteAlignedAddress",
         [](bool wrong) {
             DevArray<float> a(16, 0), out(1, 0);
             SIM_LAUNCH(vector_load_kernel, 1, 32, 0, nullptr, a.ptr, out.ptr, wrong ? 2 : 8);
             cudaDeviceSynchronize();
         },
         cudaErrorMisalignedAddress,
         "vector_load_kernel: misaligned address: 16-byte-aligned load at 0x[0-9a-f]+8 by block "
         "\\(0,0,0\\) thread \\(0,0,0\\) \\(.*test_memcheck.cpp:29\\) is not aligned"},
        {"AsyncCopyFromPastAnAllocation",
         [](bool wrong) {
             DevArray<float> a(8, 0), out(1, 0);
             SIM_LAUNCH(async_copy_kernel, 1, 32, 0, nullptr, a.ptr, out.ptr, wrong ? 8 : 4);
             cudaDeviceSynchronize();
         },
         cudaErrorIllegalAddress,
         "async_copy_kernel: illegal address: 16-byte load .*past the end of a 32-byte allocation"},
        {"AMemcpyOfARunTimeSizePastASharedArray",
         [](bool wrong) {
             DevArray<unsigned char> src(256, 1), out(1, 0);
             SIM_LAUNCH(block_copy_kernel, 1, 32, 0, nullptr, src.ptr, out.ptr,
                        size_t(wrong ? 256 : 64), 0);
             cudaDeviceSynchronize();
         },
         cudaErrorIllegalAddress,
         "block_copy_kernel: illegal address: 256-byte store .*runs past the end of a 64-byte "
         "shared memory region"},
        {"AMemsetOfARunTimeSizePastASharedArray",
         [](bool wrong) {
             DevArray<unsigned char> src(1, 0), out(1, 0);
             SIM_LAUNCH(block_copy_kernel, 1, 32, 0, nullptr, src.ptr, out.ptr,
                        size_t(wrong ? 65 : 64), 7);
             cudaDeviceSynchronize();
         },
         cudaErrorIllegalAddress, "block_copy_kernel: illegal address: 65-byte store"},
        {"AsyncCopyFromAMisalignedSource",
         [](bool wrong) {
             DevArray<unsigned char> src(64, 0), out(1, 0);
             SIM_LAUNCH(async_shape_kernel, 1, 32, 0, nullptr, src.ptr, out.ptr, wrong ? 8 : 16, 16);
             cudaDeviceSynchronize();
         },
         cudaErrorMisalignedAddress,
         "async_shape_kernel: block \\(0,0,0\\) thread \\(0,0,0\\): misaligned address: "
         "__pipeline_memcpy_async.*both addresses must be aligned to the size"},
        {"AsyncCopyOfASizeTheDeviceHasNot",
         [](bool wrong) {
             DevArray<unsigned char> src(64, 0), out(1, 0);
             SIM_LAUNCH(async_shape_kernel, 1, 32, 0, nullptr, src.ptr, out.ptr, 0, wrong ? 12 : 8);
             cudaDeviceSynchronize();
         },
         cudaErrorLaunchFailure, "the size must be 4, 8 or 16"},
        {"DynamicSharedMemoryPastTheLaunchSize",
         [](bool wrong) {
             SIM_LAUNCH(dynamic_store_kernel, 2, 32, 64, nullptr, wrong ? 16 : 15);
             cudaDeviceSynchronize();
         },
         cudaErrorIllegalAddress, "runs past the end of a 64-byte shared memory region|outside"},
        {"StaticSharedMemoryOverflow",
         [](bool wrong) {
             DevArray<int> out(1, 0);
             SIM_LAUNCH(static_store_kernel, 1, 32, 0, nullptr, out.ptr, wrong ? 32 : 31);
             cudaDeviceSynchronize();
         },
         cudaErrorIllegalAddress, "static_store_kernel: illegal address: 4-byte store .*shared"},
        {"NinetyNineKiBWithoutTheAttribute",
         [](bool wrong) {
             const int n = 101376 / 4;
             DevArray<int> out(1, 0);
             if (!wrong)
                 ASSERT_EQ(cudaFuncSetAttribute(big_dynamic_kernel<0>,
                                                cudaFuncAttributeMaxDynamicSharedMemorySize, n * 4),
                           cudaSuccess);
             if (wrong)
                 SIM_LAUNCH(big_dynamic_kernel<1>, 1, 256, n * 4, nullptr, out.ptr, n);
             else
                 SIM_LAUNCH(big_dynamic_kernel<0>, 1, 256, n * 4, nullptr, out.ptr, n);
             if (!wrong) EXPECT_EQ(out.get()[0], n - 1);
         },
         cudaErrorInvalidValue, "", false},
        {"MoreThreadsThanTheLaunchBounds",
         [](bool wrong) {
             DevArray<int> out(1, 0);
             SIM_LAUNCH(bounded_kernel, 1, wrong ? 129 : 128, 0, nullptr, out.ptr);
             if (!wrong) EXPECT_EQ(out.get()[0], 128);
         },
         cudaErrorLaunchOutOfResources, "", false},
        {"StaticPlusDynamicSharedMemoryAbove48KiB",
         [](bool wrong) {
             DevArray<int> out(1, 0);
             // The first run learns the static size and fails as a refused launch, reported
             // where it runs (at the synchronize when streams are asynchronous); a later launch
             // is refused up front.
             for (int i = 0; i < 2; ++i) {
                 if (wrong)
                     SIM_LAUNCH(static_and_dynamic_kernel<1>, 1, 32, 10000, nullptr, out.ptr);
                 else
                     SIM_LAUNCH(static_and_dynamic_kernel<0>, 1, 32, 8000, nullptr, out.ptr);
                 cudaDeviceSynchronize();
                 if (wrong) EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << i;
             }
             if (!wrong) EXPECT_EQ(out.get()[0], 7);
         },
         cudaSuccess, "", false},
    };
}

class MemCheck : public SimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(MemCheck, WrongFailsAndRightPasses) {
    const Case& c = GetParam();
    if (c.sticky && !checked()) GTEST_SKIP() << "memory checks are compiled out";
    c.launch(false);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();

    c.launch(true);
    if (c.sticky) {
        // A lost context: every later call fails with the fault, and the process goes on.
        EXPECT_EQ(cudaDeviceSynchronize(), c.error);
        EXPECT_EQ(cudaMemset(nullptr, 0, 4), c.error);
        const std::string text = fault_message();
        EXPECT_TRUE(std::regex_search(text, std::regex(c.text))) << text;
        vxsim_clear_sticky_error();
    } else {
        if (c.error != cudaSuccess) EXPECT_EQ(cudaGetLastError(), c.error);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "a refused launch is not sticky";
    }
    cudaGetLastError();
}

INSTANTIATE_TEST_SUITE_P(Kernels, MemCheck, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each block's shared memory starts unwritten: a read of it fails the launch, naming the
// variable; with the check off it reads as garbage, never as what the previous block left.
TEST_F(SimTest, StaticSharedMemoryStartsUnwrittenInEveryBlock) {
    DevArray<unsigned> out(3, 0);
    vxsim_set_block_order(1, 0);
    SIM_LAUNCH(static_first_read_kernel, 3, 32, 0, nullptr, out.ptr, false);
    if (vxsim_initcheck_enabled()) {
        ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        EXPECT_NE(fault_message().find("uninitialized read: 4-byte load"), std::string::npos) << fault_message();
        EXPECT_NE(fault_message().find("`s` (16 bytes of static shared memory) at offset 0 that no thread of the "
                                       "block has written"),
                  std::string::npos)
            << fault_message();
        vxsim_clear_sticky_error();
        vxsim_set_initcheck(0);
        SIM_LAUNCH(static_first_read_kernel, 3, 32, 0, nullptr, out.ptr, false);
    }
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
    for (unsigned v : out.get()) EXPECT_EQ(v, 0xA5A5A5A5u);
    vxsim_set_initcheck(-1);
    SIM_LAUNCH(static_first_read_kernel, 3, 32, 0, nullptr, out.ptr, true);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
    for (unsigned v : out.get()) EXPECT_EQ(v, 7u);
}

TEST_F(SimTest, AFreedBlockIsNotHandedOutAgainAtOnce) {
    std::vector<void*> seen;
    for (int i = 0; i < 8; ++i) {
        void* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, 256), cudaSuccess);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), p), 0) << i;
        seen.push_back(p);
        ASSERT_EQ(cudaFree(p), cudaSuccess);
    }
}

TEST_F(SimTest, OptInSharedMemoryFollowsSm86) {
    int optin = 0, major = 0, minor = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0), cudaSuccess);
    EXPECT_EQ(optin, 101376);
    EXPECT_EQ(major * 10 + minor, 86);
    EXPECT_EQ(cudaFuncSetAttribute(big_dynamic_kernel<2>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   101376),
              cudaSuccess);
    EXPECT_EQ(cudaFuncSetAttribute(big_dynamic_kernel<2>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   101377),
              cudaErrorInvalidValue);
    cudaGetLastError();
    DevArray<int> out(1, 0);
    SIM_LAUNCH(big_dynamic_kernel<2>, 1, 256, 101376, nullptr, out.ptr, 101376 / 4);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.get()[0], 101376 / 4 - 1);
    for (int bytes : {101377, 100 * 1024}) {
        SIM_LAUNCH(big_dynamic_kernel<2>, 1, 256, bytes, nullptr, out.ptr, 16);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << bytes;
    }
}

TEST_F(SimTest, BogusAddressesUnderTheWatchdogNeverDeadlockTheChecks) {
    if (!checked()) GTEST_SKIP() << "memory checks are compiled out";
    // Code and data of several loaded files: more segments than the checks remember at once.
    auto at = [](const void* p) { return static_cast<const unsigned char*>(p); };
    std::vector<const unsigned char*> host = {
        at(g_static_words), at(stdout), at(reinterpret_cast<const void*>(&std::printf)),
        at(&std::cout), at(reinterpret_cast<const void*>(&std::terminate)), at(&signgam),
        at(reinterpret_cast<const void*>(&sinf)), at(&::testing::FLAGS_gtest_repeat),
        at(reinterpret_cast<const void*>(&vxsim_reset_counters))};
    DevArray<const unsigned char*> statics(host.size(), 0);
    statics.put(host);
    DevArray<int> out(32, 0);
    vxsim_set_timeout_ms(60000);  // preemption on; a block that really hangs is not ours to time
    for (int launch = 0; launch < 100; ++launch) {
        SIM_LAUNCH(static_lookups_then_bogus_kernel, 2, 32, 0, nullptr, statics.ptr, int(host.size()),
                   40000, reinterpret_cast<const int*>(0x10), out.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << launch << ": " << fault_message();
        vxsim_clear_sticky_error();
    }
}

}  // namespace

namespace {

// Thread 0 adds up the words of `p` in order, or each thread writes its word (store or atomic).
__global__ void read_words_kernel(const int* p, int* out) {
    if (threadIdx.x != 0) return;
    int sum = 0;
    for (int i = 0; i < 64; ++i) sum += p[i];
    out[0] = sum;
}
__global__ void store_words_kernel(int* p) { p[threadIdx.x] = int(threadIdx.x); }
__global__ void atomic_words_kernel(int* p) { atomicExch(p + threadIdx.x, 1); }

constexpr int kWords = 64;

// Ways to write all 256 bytes of a block before a kernel reads them.
struct Writer {
    const char* name;
    std::function<void(int* p, cudaStream_t s)> write;
};

std::vector<Writer> writers() {
    return {
        {"copy",
         [](int* p, cudaStream_t) {
             std::vector<int> h(kWords, 3);
             ASSERT_EQ(cudaMemcpy(p, h.data(), sizeof(int) * kWords, cudaMemcpyHostToDevice),
                       cudaSuccess);
         }},
        {"async copy",
         [](int* p, cudaStream_t s) {
             std::vector<int> h(kWords, 3);
             ASSERT_EQ(cudaMemcpyAsync(p, h.data(), sizeof(int) * kWords, cudaMemcpyHostToDevice, s),
                       cudaSuccess);
             ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
         }},
        {"device-to-device copy of written bytes",
         [](int* p, cudaStream_t) {
             DevArray<int> src(kWords, 0);
             ASSERT_EQ(cudaMemcpy(p, src.ptr, sizeof(int) * kWords, cudaMemcpyDeviceToDevice),
                       cudaSuccess);
         }},
        {"memset", [](int* p, cudaStream_t) { ASSERT_EQ(cudaMemset(p, 0, sizeof(int) * kWords), cudaSuccess); }},
        {"async memset",
         [](int* p, cudaStream_t s) {
             ASSERT_EQ(cudaMemsetAsync(p, 0, sizeof(int) * kWords, s), cudaSuccess);
             ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
         }},
        {"kernel store",
         [](int* p, cudaStream_t s) { SIM_LAUNCH(store_words_kernel, 1, kWords, 0, s, p); }},
        {"atomic", [](int* p, cudaStream_t s) { SIM_LAUNCH(atomic_words_kernel, 1, kWords, 0, s, p); }},
        {"graph replay",
         [](int* p, cudaStream_t s) {
             cudaGraph_t g = nullptr;
             cudaGraphExec_t x = nullptr;
             ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
             ASSERT_EQ(cudaMemsetAsync(p, 0, sizeof(int) * kWords / 2, s), cudaSuccess);
             SIM_LAUNCH(store_words_kernel, 1, kWords / 2, 0, s, p + kWords / 2);
             ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
             ASSERT_EQ(cudaGraphInstantiate(&x, g, 0), cudaSuccess);
             ASSERT_EQ(cudaGraphLaunch(x, s), cudaSuccess);
             ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
             cudaGraphExecDestroy(x);
             cudaGraphDestroy(g);
         }},
    };
}

// The fault text of a read of `p` (with its first unwritten byte at `offset`), or "" if none.
std::string read_fault(const int* p) {
    DevArray<int> out(kWords, 0);
    SIM_LAUNCH(read_words_kernel, 1, kWords, 0, nullptr, p, out.ptr);
    const cudaError_t e = cudaDeviceSynchronize();
    const std::string text = e == cudaSuccess ? "" : fault_message();
    vxsim_clear_sticky_error();
    return e == cudaSuccess || e == cudaErrorLaunchFailure ? text : "unexpected error";
}

}  // namespace

TEST_F(SimTest, AKernelReadOfBytesNothingWroteFailsItsLaunch) {
    if (!vxsim_initcheck_enabled()) GTEST_SKIP() << "the check is off or compiled out";
    for (const Order& o : kLaneOrders) {
        vxsim_set_lane_order(o.mode, o.seed);
        int* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, sizeof(int) * kWords), cudaSuccess);
        EXPECT_TRUE(std::regex_search(
            read_fault(p),
            std::regex("read_words_kernel: uninitialized read: 4-byte load at 0x[0-9a-f]+ by block "
                       "\\(0,0,0\\) thread \\(0,0,0\\) at test_memcheck\\.cpp:[0-9]+ .*: byte "
                       "offset 0 of a 256-byte allocation at 0x[0-9a-f]+ that no copy, fill, "
                       "kernel store or atomic has written")))
            << o.name;
        // Half of it written by a copy: the report names the first byte past that half.
        std::vector<int> h(kWords / 2, 1);
        ASSERT_EQ(cudaMemcpy(p, h.data(), sizeof(int) * kWords / 2, cudaMemcpyHostToDevice), cudaSuccess);
        const std::string half = read_fault(p);
        EXPECT_NE(half.find("byte offset 128 of a 256-byte allocation"), std::string::npos)
            << o.name << ": " << half;
        // Written whole, freed, and a fresh block: unwritten again.
        ASSERT_EQ(cudaMemset(p, 0, sizeof(int) * kWords), cudaSuccess);
        EXPECT_EQ(read_fault(p), "") << o.name;
        ASSERT_EQ(cudaFree(p), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&p, sizeof(int) * kWords), cudaSuccess);
        EXPECT_NE(read_fault(p), "") << o.name;
        // A device-to-device copy of unwritten bytes passes them on unwritten.
        int* q = nullptr;
        ASSERT_EQ(cudaMalloc(&q, sizeof(int) * kWords), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(q, p, sizeof(int) * kWords, cudaMemcpyDeviceToDevice), cudaSuccess);
        EXPECT_NE(read_fault(q), "") << o.name;
        cudaFree(q);
        cudaFree(p);
    }
}

// A struct with padding, written member by member, then copied whole.
struct Padded {
    char tag;
    float value;
};
__global__ void write_members_kernel(Padded* p) {
    p[threadIdx.x].tag = 'a';
    p[threadIdx.x].value = float(threadIdx.x);
}
__global__ void copy_structs_kernel(const Padded* in, Padded* out) { out[threadIdx.x] = in[threadIdx.x]; }

TEST_F(SimTest, ALoadMayCarryUnwrittenBytesWithWrittenOnes) {
    if (!vxsim_initcheck_enabled()) GTEST_SKIP() << "the check is off or compiled out";
    Padded *in = nullptr, *out = nullptr;
    ASSERT_EQ(cudaMalloc(&in, 32 * sizeof(Padded)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&out, 32 * sizeof(Padded)), cudaSuccess);
    // Nothing written: the copy reads garbage.
    SIM_LAUNCH(copy_structs_kernel, 1, 32, 0, nullptr, in, out);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_NE(fault_message().find("uninitialized read: 8-byte load"), std::string::npos) << fault_message();
    vxsim_clear_sticky_error();
    // The members written, the padding not: a whole-struct copy is fine.
    SIM_LAUNCH(write_members_kernel, 1, 32, 0, nullptr, in);
    SIM_LAUNCH(copy_structs_kernel, 1, 32, 0, nullptr, in, out);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
    std::vector<Padded> h(32);
    ASSERT_EQ(cudaMemcpy(h.data(), out, sizeof(Padded) * 32, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(h[7].tag, 'a');
    EXPECT_EQ(h[7].value, 7.0f);
    cudaFree(in);
    cudaFree(out);
}

TEST_F(SimTest, EveryWayOfWritingDeviceMemoryCounts) {
    if (!vxsim_initcheck_enabled()) GTEST_SKIP() << "the check is off or compiled out";
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    for (const Order& o : kLaneOrders)
        for (const Writer& w : writers()) {
            vxsim_set_lane_order(o.mode, o.seed);
            int* p = nullptr;
            ASSERT_EQ(cudaMalloc(&p, sizeof(int) * kWords), cudaSuccess);
            w.write(p, s);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << w.name << ": " << fault_message();
            EXPECT_EQ(read_fault(p), "") << w.name << ", " << o.name;
            cudaFree(p);
        }
    cudaStreamDestroy(s);
}

TEST_F(SimTest, TheWrittenBytesCheckCanBeTurnedOff) {
    if (!vxsim_initcheck_enabled()) GTEST_SKIP() << "the check is off or compiled out";
    int* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, sizeof(int) * kWords), cudaSuccess);
    vxsim_set_initcheck(0);
    EXPECT_EQ(vxsim_initcheck_enabled(), 0);
    EXPECT_EQ(read_fault(p), "");
    vxsim_set_initcheck(-1);
    EXPECT_NE(read_fault(p), "");
    cudaFree(p);
}
