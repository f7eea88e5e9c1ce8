// Asynchronous copies (size, alignment and zero-fill rules, when they land, the wait on copies
// never committed) and the wmma fragment types (their private element order). The arithmetic of
// wmma runs as kernels in test_device_types_kernels.cpp.
#include <cuda_pipeline.h>
#include <gtest/gtest.h>
#include <mma.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "sim_test_util.h"

namespace {

struct alignas(16) Buffers {
    unsigned char src[64];
    unsigned char dst[64];
    Buffers() {
        std::iota(std::begin(src), std::end(src), 1);
        std::memset(dst, 0xee, sizeof(dst));
    }
};

TEST(PipelineCopy, CopiesTheHeadAndZeroFillsTheTail) {
    struct Case {
        size_t size, zfill;
    };
    for (Case c : {Case{4, 0}, Case{8, 0}, Case{16, 0}, Case{16, 5}, Case{8, 8}, Case{4, 3}}) {
        Buffers b;
        __pipeline_memcpy_async(b.dst + 16, b.src + 32, c.size, c.zfill);
        __pipeline_commit();
        __pipeline_wait_prior(0);
        for (size_t i = 0; i < sizeof(b.dst); ++i) {
            const bool inside = i >= 16 && i < 16 + c.size;
            const bool copied = inside && i < 16 + c.size - c.zfill;
            const unsigned char want = copied ? b.src[32 + i - 16] : (inside ? 0 : 0xee);
            EXPECT_EQ(b.dst[i], want) << "size " << c.size << " zfill " << c.zfill << " at " << i;
        }
    }
}

// Sizes other than 4, 8 and 16, misaligned addresses and an oversized fill fault on the device
// (a failed launch: test_memcheck.cpp); outside a kernel they are a programming error.
TEST(PipelineCopyDeathTest, RejectsBadSizesAndAlignment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Buffers b;
    const char* size = "the size must be 4, 8 or 16 and zfill at most it";
    const char* align = "both addresses must be aligned to the size";
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst, b.src, 12), size);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst, b.src, 0), size);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst + 8, b.src, 16), align);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst, b.src + 4, 8), align);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst + 2, b.src + 2, 4), align);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst, b.src, 8, 9), size);
}

using namespace nvcuda;

TEST(WmmaFragments, HoldTheTileAndFillWithoutTheWarp) {
    using A = wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major>;
    using B = wmma::fragment<wmma::matrix_b, 16, 16, 16, signed char, wmma::col_major>;
    using C = wmma::fragment<wmma::accumulator, 16, 16, 16, int>;
    static_assert(std::is_same_v<A::element_type, signed char>);
    static_assert(std::is_same_v<C::element_type, int>);
    static_assert(std::is_trivially_copyable_v<A> && std::is_trivially_copyable_v<C>);
    static_assert(int(C::num_elements) == 256 && int(B::num_storage_elements) == 256);
    C c;
    wmma::fill_fragment(c, -7);
    for (int i = 0; i < c.num_elements; ++i) ASSERT_EQ(c.x[i], -7) << i;
    A a;
    wmma::fill_fragment(a, static_cast<signed char>(3));
    for (int i = 0; i < a.num_elements; ++i) ASSERT_EQ(a.x[i], 3) << i;
    EXPECT_NE(int(wmma::mem_row_major), int(wmma::mem_col_major));
}

using Semantics = SimTest;

// Thread t copies 16 bytes in each of two groups. Before any wait, and between the two waits,
// it records what the destination holds; the source's second half is rewritten after the copies
// are issued but before they are waited for, so a copy that read its source at issue shows the
// old bytes.
__global__ void deferred_copy_kernel(unsigned char* src, unsigned char* seen) {
    VXSIM_SHARED(unsigned char, stage, [2][4 * 16]);
    const int t = threadIdx.x;
    for (int i = 0; i < 16; ++i) stage[0][16 * t + i] = stage[1][16 * t + i] = 0xee;
    __pipeline_memcpy_async(&stage[0][16 * t], src + 16 * t, 16);
    __pipeline_commit();
    __pipeline_memcpy_async(&stage[1][16 * t], src + 64 + 16 * t, 16);
    __pipeline_commit();
    for (int i = 0; i < 16; ++i) src[64 + 16 * t + i] = static_cast<unsigned char>(200 + t);
    unsigned char* out = seen + 96 * t;
    for (int i = 0; i < 16; ++i) out[i] = stage[0][16 * t + i];  // nothing has landed yet
    __pipeline_wait_prior(1);                                      // retires the first group only
    for (int i = 0; i < 16; ++i) out[16 + i] = stage[0][16 * t + i];
    for (int i = 0; i < 16; ++i) out[32 + i] = stage[1][16 * t + i];
    __pipeline_wait_prior(0);
    for (int i = 0; i < 16; ++i) out[48 + i] = stage[1][16 * t + i];
}

TEST_F(Semantics, AsyncCopiesLandAtTheWaitAndReadTheSourceThen) {
    DevArray<unsigned char> src(128), seen(4 * 96);
    std::vector<unsigned char> hs(128);
    std::iota(hs.begin(), hs.end(), 1);
    src.put(hs);
    SIM_LAUNCH(deferred_copy_kernel, dim3(1), dim3(4), 0, nullptr, src.ptr, seen.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto h = seen.get();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 16; ++i) {
            const unsigned char* out = h.data() + 96 * t;
            EXPECT_EQ(out[i], 0xee) << "before any wait, thread " << t;
            EXPECT_EQ(out[16 + i], hs[16 * t + i]) << "first group after its wait, thread " << t;
            EXPECT_EQ(out[32 + i], 0xee) << "second group still in flight, thread " << t;
            EXPECT_EQ(out[48 + i], 200 + t) << "second group reads the source at its wait";
        }
    }
}

// Issues a copy and waits without committing it.
__global__ void uncommitted_wait_kernel(const unsigned char* src, int* after) {
    VXSIM_SHARED(unsigned char, stage, [16]);
    __pipeline_memcpy_async(stage, src, 16);
    __pipeline_wait_prior(0);
    *after = 1;
}

TEST_F(Semantics, WaitingOnCopiesNeverCommittedIsAnError) {
    DevArray<unsigned char> src(16);
    DevArray<int> after(1);
    SIM_LAUNCH(uncommitted_wait_kernel, dim3(1), dim3(1), 0, nullptr, src.ptr, after.ptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_NE(counters().find("issued but not committed"), std::string::npos);
    vxsim_clear_sticky_error();
    cudaGetLastError();
    EXPECT_EQ(after.get()[0], 0) << "the faulting thread must not go on";
}

// Commits a copy and exits without waiting for it.
__global__ void unwaited_exit_kernel(const unsigned char* src) {
    VXSIM_SHARED(unsigned char, stage, [16]);
    __pipeline_memcpy_async(stage, src, 16);
    __pipeline_commit();
}

TEST_F(Semantics, ExitingWithCopiesInFlightIsAnError) {
    DevArray<unsigned char> src(16);
    SIM_LAUNCH(unwaited_exit_kernel, dim3(2), dim3(32), 0, nullptr, src.ptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_NE(counters().find("never waited for (1 committed group(s)"), std::string::npos);
}

// Each lane loads the same row-major tile and reports what its fragment's x[i] holds, then
// stores the fragment back: the store must give the tile, x[i] must not.
__global__ void fragment_order_kernel(const signed char* tile, const signed char* eye, int* raw,
                                      int* stored) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa;
    wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc;
    wmma::load_matrix_sync(fa, tile, 16);
    for (int i = 0; i < fa.num_elements; ++i) raw[threadIdx.x * 256 + i] = fa.x[i];
    wmma::fill_fragment(acc, 0);
    wmma::fragment<wmma::matrix_b, 16, 16, 16, signed char, wmma::col_major> identity;
    wmma::load_matrix_sync(identity, eye, 16);
    wmma::mma_sync(acc, fa, identity, acc);
    wmma::store_matrix_sync(stored, acc, 16, wmma::mem_row_major);
}

TEST_F(Semantics, FragmentElementsAreNotInTileOrder) {
    DevArray<signed char> tile(256), eye(256);
    DevArray<int> raw(32 * 256), stored(256);
    std::vector<signed char> ht(256), he(256);
    for (int i = 0; i < 256; ++i) {
        ht[i] = static_cast<signed char>(i - 128);
        he[i] = i / 16 == i % 16 ? 1 : 0;
    }
    tile.put(ht);
    eye.put(he);
    SIM_LAUNCH(fragment_order_kernel, dim3(1), dim3(32), 0, nullptr, tile.ptr, eye.ptr, raw.ptr,
               stored.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto s = stored.get();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(s[i], ht[i]) << "A times identity, element " << i;
    const auto r = raw.get();
    int in_place = 0;
    for (int lane = 0; lane < 32; ++lane) {
        std::vector<int> held(r.begin() + lane * 256, r.begin() + lane * 256 + 256);
        std::vector<int> sorted = held;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < 256; ++i) ASSERT_EQ(sorted[i], i - 128) << "lane " << lane;
        for (int i = 0; i < 256; ++i) in_place += held[i] == ht[i];
        if (lane > 0) {
            EXPECT_NE(held, std::vector<int>(r.begin(), r.begin() + 256))
                << "lane " << lane << " holds its elements in lane 0's order";
        }
    }
    EXPECT_LT(in_place, 32 * 4) << "fragment elements sit where a tile-order index expects them";
}

}  // namespace
