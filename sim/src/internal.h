// Internal interfaces between the simulator's runtime and its kernel executor.
#pragma once

#include <cuda_runtime.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "metrics.h"

namespace vxsim {

// Outcome of running one grid.
struct GridResult {
    cudaError_t error = cudaSuccess;  // sticky error raised by the grid (fault, deadlock)
    std::string message;
    bool refused = false;    // a launch error found on the first run, not a fault
    size_t static_smem = 0;  // static shared memory a block declared
    bool measured = false;   // the memory metrics were on: `metrics` holds the grid's figures
    metrics::Totals metrics;
};

// Runs every block of the grid to completion on the worker pool (or serially, as configured).
// A block's static plus dynamic shared memory may not exceed `smem_limit`.
GridResult run_grid(const char* name, const KernelCall& call, dim3 grid, dim3 block, size_t smem,
                    size_t smem_limit);

// cudaErrorLaunchOutOfResources when `block` has more threads than the kernel's __launch_bounds__.
cudaError_t check_launch_bounds(const void* func, dim3 block);

// Fails the running block with `e` and abandons the calling fiber; never returns.
[[noreturn]] void abandon_fiber(cudaError_t e, const std::string& message);

// Set while a kernel thread runs the simulator's own code (built-ins, memory hooks); the
// watchdog never preempts it there, so that code may take locks and allocate. Such code opens
// a NoPreempt scope.
extern VXSIM_TLS volatile sig_atomic_t tls_in_sim;
struct NoPreempt {
    sig_atomic_t saved;
    NoPreempt() : saved(tls_in_sim) {
        tls_in_sim = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~NoPreempt() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        tls_in_sim = saved;
    }
    NoPreempt(const NoPreempt&) = delete;
    NoPreempt& operator=(const NoPreempt&) = delete;
};

// Block scheduling mode (see vxsim_set_block_order).
void set_block_order(int mode, uint64_t seed);

// Schedule and barrier checks (see vxsim_set_lane_order and its neighbours in vxsim.h).
void set_lane_order(int mode, uint64_t seed);
void set_barrier_check(int on);
void set_timeout_ms(int ms);
namespace exec {
void set_preempt_stall_us(int us);
}

}  // namespace vxsim
