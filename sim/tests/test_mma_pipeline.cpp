// Asynchronous copies (size, alignment and zero-fill rules) and the wmma fragment types. The
// warp-collective parts of wmma run as kernels in test_device_types_kernels.cpp.
#include <cuda_pipeline.h>
#include <gtest/gtest.h>
#include <mma.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>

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

// Sizes other than 4, 8 and 16, misaligned addresses and an oversized fill fault on the device.
TEST(PipelineCopyDeathTest, RejectsBadSizesAndAlignment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Buffers b;
    const char* msg = "must be 4, 8 or 16";
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst, b.src, 12), msg);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst, b.src, 0), msg);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst + 8, b.src, 16), msg);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst, b.src + 4, 8), msg);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst + 2, b.src + 2, 4), msg);
    EXPECT_DEATH(__pipeline_memcpy_async(b.dst, b.src, 8, 9), msg);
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

}  // namespace
