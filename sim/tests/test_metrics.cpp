// Memory metrics: small kernels whose global sectors and shared-memory wavefronts are known.
#include <cuda_pipeline.h>
#include <mma.h>

#include <functional>
#include <regex>
#include <string>

#include "sim_test_util.h"

namespace {

// One warp loads in[lane * stride] and stores it to out[lane].
__global__ void strided_load_kernel(const float* in, float* out, int stride) {
    out[threadIdx.x] = in[threadIdx.x * stride];
}

__global__ void vector_load_kernel(const float4* in, float4* out) { out[threadIdx.x] = in[threadIdx.x]; }

// Every warp of the block reads the same 32 floats: one footprint, many requests.
__global__ void shared_footprint_kernel(const float* in, float* out) {
    out[threadIdx.x] = in[threadIdx.x % 32];
}

// A tile of 32 x 33 words filled by rows (33 requests of one wavefront), then one load per lane
// at word lane * stride.
__global__ void bank_kernel(int* out, int stride) {
    VXSIM_SHARED(int, tile, [32 * 33]);
    for (int i = 0; i < 33; ++i) tile[i * 32 + threadIdx.x] = i;
    __syncwarp();
    out[threadIdx.x] = tile[(threadIdx.x * stride) % (32 * 33)];
}

// The same tile read as 16-byte vectors, lane after lane: each quarter warp covers all banks.
__global__ void shared_vector_kernel(int4* out) {
    VXSIM_SHARED(int4, tile, [32]);
    tile[threadIdx.x] = make_int4(1, 2, 3, 4);
    __syncwarp();
    out[threadIdx.x] = tile[threadIdx.x];
}

// Eight lanes copy 128 contiguous bytes into shared memory asynchronously.
__global__ void async_copy_kernel(const int4* in, int* out) {
    VXSIM_SHARED(int4, tile, [8]);
    if (threadIdx.x < 8) {
        __pipeline_memcpy_async(&tile[threadIdx.x], &in[threadIdx.x], 16);
        __pipeline_commit();
        __pipeline_wait_prior(0);
    }
    __syncthreads();
    if (threadIdx.x == 0) out[0] = tile[7].w;
}

// A read-modify-write: each lane loads its word and stores it back, one request each way.
__global__ void increment_kernel(int* p) { p[threadIdx.x] = p[threadIdx.x] + 1; }

// A warp stores an accumulator tile to shared memory (each lane 32 bytes: two wavefronts a
// quarter-warp phase, as the ideal needs) and reads back a word per lane.
__global__ void tile_store_kernel(int* out) {
    namespace wmma = nvcuda::wmma;
    VXSIM_SHARED(int, tile, [256]);
    wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc;
    wmma::fill_fragment(acc, 1);
    wmma::store_matrix_sync(tile, acc, 16, wmma::mem_row_major);
    __syncwarp();
    out[threadIdx.x] = tile[threadIdx.x];
}

// Warp 1 spins on a shared flag until warp 0's first lane has made `loads` global loads: the
// spinning lanes record accesses into their warp's list while the watchdog preempts them.
__global__ void spin_recording_kernel(const int* in, int* out, int loads) {
    VXSIM_SHARED(int, flag, [1]);
    if (threadIdx.x == 0) flag[0] = 0;
    __syncthreads();
    if (threadIdx.x == 0) {
        int acc = 0;
        for (int i = 0; i < loads; ++i) acc += in[i % 32];
        atomicExch(&flag[0], 1);
        out[0] = acc;
    } else if (threadIdx.x >= 32) {
        while (atomicAdd(&flag[0], 0) == 0) out[threadIdx.x] = threadIdx.x;
    }
}

// The named kernel's figure in the counters' metrics.
long long metric(const std::string& kernel, const std::string& field) {
    const std::string js = counters();
    const auto m = js.find("\"metrics\": {");
    const auto k = js.find("\"" + kernel + "\": {", m);
    if (m == std::string::npos || k == std::string::npos) return -1;
    const auto f = js.find("\"" + field + "\": ", k);
    return std::stoll(js.substr(f + field.size() + 4));
}

struct Case {
    const char* name;
    const char* kernel;
    std::function<void()> launch;
    std::vector<std::pair<const char*, long long>> expect;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
    return {
        {"CoalescedFloatLoad", "strided_load_kernel",
         [] {
             DevArray<float> in(32 * 32), out(32);
             SIM_LAUNCH(strided_load_kernel, 1, 32, 0, nullptr, in.ptr, out.ptr, 1);
             cudaDeviceSynchronize();
         },
         {{"load_requests", 1}, {"load_bytes", 128}, {"load_used", 128}, {"load_sectors", 4},
          {"store_requests", 1}, {"store_sectors", 4}, {"footprint", 256}}},
        {"StrideThirtyTwoFloatLoad", "strided_load_kernel",
         [] {
             DevArray<float> in(32 * 32), out(32);
             SIM_LAUNCH(strided_load_kernel, 1, 32, 0, nullptr, in.ptr, out.ptr, 32);
             cudaDeviceSynchronize();
         },
         {{"load_requests", 1}, {"load_bytes", 128}, {"load_used", 128}, {"load_sectors", 32},
          {"footprint", 128 + 128}}},
        {"BroadcastFloatLoad", "strided_load_kernel",
         [] {
             DevArray<float> in(32), out(32);
             SIM_LAUNCH(strided_load_kernel, 1, 32, 0, nullptr, in.ptr, out.ptr, 0);
             cudaDeviceSynchronize();
         },
         {{"load_requests", 1}, {"load_bytes", 128}, {"load_used", 4}, {"load_sectors", 1}}},
        {"Float4Load", "vector_load_kernel",
         [] {
             DevArray<float4> in(32), out(32);
             SIM_LAUNCH(vector_load_kernel, 1, 32, 0, nullptr, in.ptr, out.ptr);
             cudaDeviceSynchronize();
         },
         {{"load_requests", 1}, {"load_bytes", 512}, {"load_used", 512}, {"load_sectors", 16},
          {"store_sectors", 16}}},
        {"FootprintCountsEachByteOnce", "shared_footprint_kernel",
         [] {
             DevArray<float> in(32), out(128);
             SIM_LAUNCH(shared_footprint_kernel, 1, 128, 0, nullptr, in.ptr, out.ptr);
             cudaDeviceSynchronize();
         },
         {{"load_requests", 4}, {"load_sectors", 16}, {"footprint", 128 + 512}}},
        {"SharedBroadcast", "bank_kernel",
         [] {
             DevArray<int> out(32);
             SIM_LAUNCH(bank_kernel, 1, 32, 0, nullptr, out.ptr, 0);
             cudaDeviceSynchronize();
         },
         {{"shared_requests", 34}, {"wavefronts", 33 + 1}, {"ideal_wavefronts", 34}}},
        {"SharedTwoWayConflict", "bank_kernel",
         [] {
             DevArray<int> out(32);
             SIM_LAUNCH(bank_kernel, 1, 32, 0, nullptr, out.ptr, 2);
             cudaDeviceSynchronize();
         },
         {{"shared_requests", 34}, {"wavefronts", 33 + 2}, {"ideal_wavefronts", 34}}},
        {"SharedThirtyTwoWayConflict", "bank_kernel",
         [] {
             DevArray<int> out(32);
             SIM_LAUNCH(bank_kernel, 1, 32, 0, nullptr, out.ptr, 32);
             cudaDeviceSynchronize();
         },
         {{"shared_requests", 34}, {"wavefronts", 33 + 32}}},
        {"SharedPaddedTile", "bank_kernel",
         [] {
             DevArray<int> out(32);
             SIM_LAUNCH(bank_kernel, 1, 32, 0, nullptr, out.ptr, 33);
             cudaDeviceSynchronize();
         },
         {{"shared_requests", 34}, {"wavefronts", 33 + 1}}},
        {"SharedSixteenByteVectors", "shared_vector_kernel",
         [] {
             DevArray<int4> out(32);
             SIM_LAUNCH(shared_vector_kernel, 1, 32, 0, nullptr, out.ptr);
             cudaDeviceSynchronize();
         },
         {{"shared_requests", 2}, {"shared_bytes", 1024}, {"wavefronts", 8}, {"ideal_wavefronts", 8}}},
        {"AnAsynchronousCopyIsItsThreadsAccess", "async_copy_kernel",
         [] {
             DevArray<int4> in(8);
             DevArray<int> out(1);
             SIM_LAUNCH(async_copy_kernel, 1, 32, 0, nullptr, in.ptr, out.ptr);
             cudaDeviceSynchronize();
         },
         {{"load_requests", 1}, {"load_bytes", 128}, {"load_sectors", 4}, {"shared_requests", 2},
          {"wavefronts", 2}}},
        {"AReadModifyWriteCountsItsStores", "increment_kernel",
         [] {
             DevArray<int> p(64);
             SIM_LAUNCH(increment_kernel, 1, 64, 0, nullptr, p.ptr);
             cudaDeviceSynchronize();
         },
         {{"load_requests", 2}, {"store_requests", 2}, {"store_bytes", 256}, {"store_used", 256},
          {"store_sectors", 8}, {"footprint", 256}}},
        {"ThirtyTwoByteLaneStores", "tile_store_kernel",
         [] {
             DevArray<int> out(32);
             SIM_LAUNCH(tile_store_kernel, 1, 32, 0, nullptr, out.ptr);
             cudaDeviceSynchronize();
         },
         {{"shared_requests", 2}, {"shared_bytes", 1024 + 128}, {"wavefronts", 8 + 1},
          {"ideal_wavefronts", 8 + 1}}},
    };
}

class Metrics : public SimTest, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override {
        vxsim_set_metrics(-1);
        SimTest::TearDown();
    }
};

TEST_P(Metrics, KnownFigures) {
    if (!vxsim_memcheck_enabled()) GTEST_SKIP() << "memory accesses are not checked in this build";
    const Case& c = GetParam();
    for (int order = 0; order < 3; ++order) {  // the grouping does not depend on the lane order
        vxsim_set_lane_order(order, 7);
        vxsim_set_metrics(1);
        vxsim_reset_counters();
        c.launch();
        for (const auto& [field, want] : c.expect)
            EXPECT_EQ(metric(c.kernel, field), want) << field << ", lane order " << order;
        EXPECT_EQ(metric(c.kernel, "launches"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Metrics, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, PreemptionWhileRecordingLosesNothing) {
    if (!vxsim_memcheck_enabled()) GTEST_SKIP() << "memory accesses are not checked in this build";
    // A lane preempted while its warp's access list grows must not leave the list to the next
    // lane half moved.
    DevArray<int> in(32), out(64);
    in.put(std::vector<int>(32, 1));
    vxsim_set_timeout_ms(60000);
    vxsim_set_metrics(1);
    for (int launch = 0; launch < 3; ++launch) {
        SIM_LAUNCH(spin_recording_kernel, 1, 64, 0, nullptr, in.ptr, out.ptr, 300000);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << fault_message();
        EXPECT_EQ(out.get()[0], 300000);
    }
    vxsim_set_metrics(-1);
}

TEST_F(SimTest, MetricsAreOffByDefault) {
    DevArray<float> in(32), out(32);
    vxsim_set_metrics(-1);
    SIM_LAUNCH(strided_load_kernel, 1, 32, 0, nullptr, in.ptr, out.ptr, 1);
    cudaDeviceSynchronize();
    EXPECT_EQ(metric("strided_load_kernel", "launches"), -1);
}

}  // namespace
