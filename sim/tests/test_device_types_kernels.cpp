// The device-side types inside kernels: warp shuffles of 16-bit floats, wmma int8 tiles against a
// scalar reference (every layout pairing, strided tiles, several warps, saturation), the warp
// collectives' refusal of divergent use, and asynchronous copies into shared memory.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_pipeline.h>
#include <mma.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "sim_test_util.h"

namespace {

using namespace nvcuda;
using DeviceTypes = SimTest;

// Lane i holds (i, -2i) as a pair and i/4 as a scalar; the butterfly sums the pairs, the
// broadcast and down-shift move the scalars.
template <class T, class T2>
__global__ void shuffle_kernel(T2* sums, T* broadcast, T* shifted) {
    const int lane = threadIdx.x;
    T2 v(T(float(lane)), T(float(-2 * lane)));
    for (int offset = 16; offset > 0; offset /= 2)
        v = __hadd2(v, __shfl_xor_sync(0xffffffffu, v, offset));
    sums[lane] = v;
    const T s = T(lane / 4.0f);
    broadcast[lane] = __shfl_sync(0xffffffffu, s, 5);
    shifted[lane] = __shfl_down_sync(0xffffffffu, s, 3);
}

template <class T, class T2>
void check_shuffles(const char* name) {
    DevArray<T2> sums(32);
    DevArray<T> broadcast(32), shifted(32);
    SIM_LAUNCH((shuffle_kernel<T, T2>), dim3(1), dim3(32), 0, nullptr, sums.ptr, broadcast.ptr,
               shifted.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << name;
    // The same butterfly on the host, in the format (bfloat16 partial sums are not all exact).
    T2 host[32];
    for (int l = 0; l < 32; ++l) host[l] = T2(T(float(l)), T(float(-2 * l)));
    for (int offset = 16; offset > 0; offset /= 2) {
        T2 next[32];
        for (int l = 0; l < 32; ++l) next[l] = __hadd2(host[l], host[l ^ offset]);
        std::copy(next, next + 32, host);
    }
    const auto s = sums.get();
    const auto b = broadcast.get();
    const auto d = shifted.get();
    for (int lane = 0; lane < 32; ++lane) {
        EXPECT_EQ(float(s[lane].x), float(host[lane].x)) << name << " lane " << lane;
        EXPECT_EQ(float(s[lane].y), float(host[lane].y)) << name << " lane " << lane;
        EXPECT_EQ(float(b[lane]), 1.25f) << name << " lane " << lane;
        const int src = lane + 3 < 32 ? lane + 3 : lane;  // lanes past the end keep their own
        EXPECT_EQ(float(d[lane]), float(T(src / 4.0f))) << name << " lane " << lane;
    }
}

TEST_F(DeviceTypes, SixteenBitValuesShuffleAcrossTheWarp) {
    check_shuffles<__half, __half2>("half");
    check_shuffles<__nv_bfloat16, __nv_bfloat162>("bfloat16");
}

// One 16x16x16 tile per warp: D = A * B + C, then D ^ 0x5a through the fragment elements, stored
// with the requested layout. Each warp's tiles sit `tile_stride` elements apart.
template <class LayoutA, class LayoutB>
__global__ void wmma_kernel(const signed char* a, const signed char* b, const int* c, int* d,
                            unsigned lda, unsigned ldb, unsigned ldc, wmma::layout_t c_layout,
                            wmma::layout_t d_layout, size_t tile_stride, bool satf) {
    const size_t w = threadIdx.x / 32;
    wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, LayoutA> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, signed char, LayoutB> fb;
    wmma::fragment<wmma::accumulator, 16, 16, 16, int> fc;
    wmma::load_matrix_sync(fa, a + w * tile_stride, lda);
    wmma::load_matrix_sync(fb, b + w * tile_stride, ldb);
    wmma::load_matrix_sync(fc, c + w * tile_stride, ldc, c_layout);
    wmma::mma_sync(fc, fa, fb, fc, satf);
    for (int i = 0; i < fc.num_elements; ++i) fc.x[i] ^= 0x5a;
    wmma::store_matrix_sync(d + w * tile_stride, fc, ldc, d_layout);
}

// Element (r, c) of a tile stored with leading dimension ld.
inline size_t at(bool row_major, int r, int c, unsigned ld) {
    return row_major ? size_t(r) * ld + c : size_t(c) * ld + r;
}

struct WmmaCase {
    const char* name;
    bool a_row, b_row, c_row, d_row;
    void (*kernel)(const signed char*, const signed char*, const int*, int*, unsigned, unsigned,
                   unsigned, wmma::layout_t, wmma::layout_t, size_t, bool);
};

void run_wmma(const WmmaCase& k, int warps, bool satf, int c_bias) {
    const unsigned lda = 32, ldb = 48, ldc = 20;  // strides wider than the tile
    const size_t stride = 48 * 16;                // elements between the warps' tiles
    const size_t n = stride * warps;
    std::mt19937 rng(42);
    std::vector<signed char> ha(n), hb(n);
    std::vector<int> hc(n);
    for (auto& v : ha) v = static_cast<signed char>(rng() % 256 - 128);
    for (auto& v : hb) v = static_cast<signed char>(rng() % 256 - 128);
    for (auto& v : hc) v = static_cast<int>(rng() % 20001) - 10000 + c_bias;
    if (satf)  // extreme operands that push the sums past int32
        for (size_t i = 0; i < n; ++i) {
            ha[i] = (i % 2) ? 127 : -128;
            hb[i] = (i % 3) ? -128 : 127;
        }
    DevArray<signed char> a(n), b(n);
    DevArray<int> c(n), d(n, 0x55);
    a.put(ha);
    b.put(hb);
    c.put(hc);
    const auto cl = k.c_row ? wmma::mem_row_major : wmma::mem_col_major;
    const auto dl = k.d_row ? wmma::mem_row_major : wmma::mem_col_major;
    SIM_LAUNCH(k.kernel, dim3(1), dim3(32 * warps), 0, nullptr, a.ptr, b.ptr, c.ptr, d.ptr, lda,
               ldb, ldc, cl, dl, stride, satf);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << k.name;
    const auto hd = d.get();
    std::vector<int> expect(n, 0x55555555);
    for (int w = 0; w < warps; ++w) {
        const size_t base = w * stride;
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) {
                int64_t sum = hc[base + at(k.c_row, i, j, ldc)];
                for (int kk = 0; kk < 16; ++kk)
                    sum += int64_t(ha[base + at(k.a_row, i, kk, lda)]) *
                           hb[base + at(k.b_row, kk, j, ldb)];
                int32_t v = satf ? int32_t(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX))
                                 : int32_t(uint32_t(sum));
                expect[base + at(k.d_row, i, j, ldc)] = v ^ 0x5a;
            }
    }
    // Everything outside the stored tiles is untouched.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hd[i], expect[i]) << k.name << " at " << i;
}

const WmmaCase kWmmaCases[] = {
    {"a row, b col", true, false, true, true, wmma_kernel<wmma::row_major, wmma::col_major>},
    {"a row, b row", true, true, false, true, wmma_kernel<wmma::row_major, wmma::row_major>},
    {"a col, b col", false, false, true, false, wmma_kernel<wmma::col_major, wmma::col_major>},
    {"a col, b row", false, true, false, false, wmma_kernel<wmma::col_major, wmma::row_major>},
};

TEST_F(DeviceTypes, WmmaMatchesTheScalarReferenceInEveryLayout) {
    for (const WmmaCase& k : kWmmaCases) run_wmma(k, 1, false, 0);
}

TEST_F(DeviceTypes, WmmaWarpsOfABlockWorkOnTheirOwnTiles) {
    for (const WmmaCase& k : kWmmaCases) run_wmma(k, 4, false, 0);
}

TEST_F(DeviceTypes, WmmaWrapsOrSaturatesTheInt32Sum) {
    // C near the top of the range: 16 products of up to 2^14 overflow it.
    run_wmma(kWmmaCases[0], 1, false, INT32_MAX - 20000);
    run_wmma(kWmmaCases[0], 1, true, INT32_MAX - 20000);
    run_wmma(kWmmaCases[2], 2, true, INT32_MIN + 20000);
}

// Half the warp reaches a warp-collective tile load: on the device that hangs or faults.
__global__ void divergent_wmma_kernel(const signed char* a) {
    if (threadIdx.x >= 16) return;
    wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa;
    wmma::load_matrix_sync(fa, a, 16);
}

TEST_F(DeviceTypes, DivergentWmmaFaultsInsteadOfPassing) {
    DevArray<signed char> a(256);
    SIM_LAUNCH(divergent_wmma_kernel, dim3(1), dim3(32), 0, nullptr, a.ptr);
    EXPECT_NE(cudaDeviceSynchronize(), cudaSuccess);
}

__global__ void misaligned_wmma_kernel(const signed char* a, unsigned ld) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa;
    wmma::load_matrix_sync(fa, a, ld);
}

// On the device a tile that is not 256-bit aligned, or a stride that is not a multiple of 16
// bytes, faults: a sticky error, and the process goes on.
TEST_F(DeviceTypes, WmmaRejectsMisalignedTilesAndStrides) {
    DevArray<signed char> a(1024);
    struct Case {
        int offset;
        unsigned ld;
    };
    for (Case c : {Case{16, 16u}, Case{0, 24u}, Case{0, 8u}}) {
        SIM_LAUNCH(misaligned_wmma_kernel, dim3(1), dim3(32), 0, nullptr, a.ptr + c.offset, c.ld);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorMisalignedAddress) << c.offset << " " << c.ld;
        EXPECT_NE(fault_message().find("misaligned address: a wmma tile at"), std::string::npos)
            << fault_message();
        vxsim_clear_sticky_error();
    }
    SIM_LAUNCH(misaligned_wmma_kernel, dim3(1), dim3(32), 0, nullptr, a.ptr + 32, 32u);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
}

// Each thread stages 16 bytes into shared memory asynchronously; thread 0's copy zero-fills its
// last 6 bytes. After the wait and a barrier every thread reads its neighbour's chunk.
__global__ void async_copy_kernel(const unsigned char* src, unsigned char* out) {
    VXSIM_SHARED(unsigned char, stage, [64 * 16]);  // where the copies' ranges are checked
    const int t = threadIdx.x;
    __pipeline_memcpy_async(stage + 16 * t, src + 16 * t, 16, t == 0 ? 6 : 0);
    __pipeline_commit();
    __pipeline_wait_prior(0);
    __syncthreads();
    const int from = (t + 1) % blockDim.x;
    for (int i = 0; i < 16; ++i) out[16 * t + i] = stage[16 * from + i];
}

TEST_F(DeviceTypes, AsyncCopiesLandInSharedMemoryBeforeTheBarrier) {
    const int threads = 64;
    DevArray<unsigned char> src(threads * 16), out(threads * 16, 0xee);
    std::vector<unsigned char> hs(threads * 16);
    for (size_t i = 0; i < hs.size(); ++i) hs[i] = static_cast<unsigned char>(i * 7 + 1);
    src.put(hs);
    SIM_LAUNCH(async_copy_kernel, dim3(1), dim3(threads), 0, nullptr, src.ptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto ho = out.get();
    for (int t = 0; t < threads; ++t) {
        const int from = (t + 1) % threads;
        for (int i = 0; i < 16; ++i) {
            const unsigned char want = (from == 0 && i >= 10) ? 0 : hs[16 * from + i];
            ASSERT_EQ(ho[16 * t + i], want) << "thread " << t << " byte " << i;
        }
    }
}

}  // namespace
