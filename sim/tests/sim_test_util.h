// Shared helpers of the simulator's own tests.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vxsim.h>

#include <cstdint>
#include <string>
#include <vector>

#define VXSIM_TEST_DYN(T) (reinterpret_cast<T*>(::vxsim::dynamic_smem()))

#define SIM_LAUNCH(kernel, grid, block, smem, stream, ...) \
    ::vxsim::launch_kernel(#kernel, kernel, (grid), (block), (smem), (stream), ##__VA_ARGS__)

// The schedules a verdict must not depend on: lane orders (vxsim_set_lane_order's mode and
// seed), and block orders (vxsim_set_block_order's: in parallel, one at a time in grid order,
// one at a time shuffled).
struct Order {
    const char* name;
    int mode;
    uint64_t seed;
};
inline constexpr Order kLaneOrders[] = {
    {"fixed", 0, 0}, {"reverse", 1, 0}, {"shuffle1", 2, 1}, {"shuffle2", 2, 2}, {"shuffle3", 2, 3}};
inline constexpr Order kBlockOrders[] = {{"parallel", 0, 0}, {"grid order", 1, 0}, {"shuffled", 2, 5}};

// Every test starts from a healthy context and default scheduling, and leaves one behind.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        vxsim_clear_sticky_error();
        vxsim_set_block_order(0, 0);
        vxsim_set_lane_order(-1, 0);
        vxsim_set_barrier_check(-1);
        vxsim_set_initcheck(-1);
        vxsim_set_timeout_ms(-1);
        vxsim_set_preempt_stall_us(0);
        vxsim_set_fixed_event_step(0);
        vxsim_fail_next_allocs(0);
        vxsim_fail_next_event_creates(0);
        vxsim_fail_next_elapsed_times(0);
        vxsim_fail_next_launches(0);
        vxsim_fail_next_attribute_queries(0);
        cudaGetLastError();
        vxsim_reset_counters();
    }
};

template <class T>
struct DevArray {
    T* ptr = nullptr;
    size_t n = 0;
    explicit DevArray(size_t count, int fill = 0) : n(count) {
        EXPECT_EQ(cudaMalloc(&ptr, count * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemset(ptr, fill, count * sizeof(T)), cudaSuccess);
    }
    ~DevArray() { cudaFree(ptr); }
    std::vector<T> get() const {
        std::vector<T> h(n);
        EXPECT_EQ(cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
    }
    void put(const std::vector<T>& h) {
        EXPECT_EQ(cudaMemcpy(ptr, h.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
};

inline std::string counters() { return vxsim_counters_json(); }

// The text of the last kernel fault, "" when there is none.
inline std::string fault_message() {
    const std::string s = counters();
    const std::string key = "\"fault_message\": \"";
    const auto p = s.find(key);
    if (p == std::string::npos) return "";
    return s.substr(p + key.size(), s.rfind('"') - p - key.size());
}

// Reads one integer field of the counters' JSON text.
inline long long counter(const char* key) {
    std::string s = counters();
    std::string k = std::string("\"") + key + "\": ";
    auto p = s.find(k);
    if (p == std::string::npos) return -1;
    return std::stoll(s.substr(p + k.size()));
}
