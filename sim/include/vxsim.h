// Controls and counters of the CPU device simulator, exported as plain C functions so that
// tests can reach them through ctypes from the same shared library the module links.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Counters since the last reset, as a JSON object:
//   {"launches": N, "graph_launches": N, "graph_instantiations": N, "captures": N,
//    "device_syncs": N, "stream_syncs": N, "event_syncs": N, "host_syncs": N,
//    "allocs": N, "frees": N, "alloc_bytes": N, "live_bytes": N, "host_allocs": N,
//    "memcpy_sync": N, "memcpy_async": N, "memcpy_h2d": N, "memcpy_d2h": N, "memcpy_d2d": N,
//    "memset_sync": N, "memset_async": N, "event_records": N,
//    "kernels": {"name": N, ...},
//    "launch_log": [{"name": s, "grid": [x,y,z], "block": [x,y,z], "smem": n}, ...]}
// "live_bytes" is not reset: it is the device memory allocated now. "host_syncs" is the sum
// of device, stream and event synchronizations plus synchronous copies and fills.
// The text stays valid until the calling thread's next call.
const char* vxsim_counters_json(void);
void vxsim_reset_counters(void);
uint64_t vxsim_live_bytes(void);

// 1 when kernel code's memory accesses are checked (the VXSIM_MEMCHECK build), else 0.
int vxsim_memcheck_enabled(void);

// The thread count of a kernel's __launch_bounds__, as launches check it (a larger block fails
// with cudaErrorLaunchOutOfResources); 0 for a kernel without one.
int vxsim_launch_bound(const void* kernel);

// Fault injection.
void vxsim_fail_next_allocs(int n);          // the next n cudaMalloc/cudaHostAlloc fail
void vxsim_fail_allocs_after(int skip, int n);  // let `skip` succeed, then fail the next n
void vxsim_fail_next_event_creates(int n);   // the next n event creations fail
void vxsim_fail_next_elapsed_times(int n);   // the next n cudaEventElapsedTime of recorded events fail
void vxsim_fail_next_launches(int n);        // the next n launches fail as out of resources
void vxsim_fail_launches_after(int skip, int n);  // let `skip` launch, then fail the next n
void vxsim_fail_next_attribute_queries(int n);  // the next n cudaDeviceGetAttribute calls fail
void vxsim_fault_next_kernel(void);          // the next kernel run raises a sticky error
void vxsim_clear_sticky_error(void);         // test hook: recover the context after a fault

// Event timing: ms > 0 makes every event record advance a simulated clock by that many
// milliseconds; 0 restores real time.
void vxsim_set_fixed_event_step(float ms);

// Block scheduling: 0 parallel worker pool (default), 1 one block at a time in grid order,
// 2 one block at a time in an order shuffled by `seed`.
void vxsim_set_block_order(int mode, uint64_t seed);

// Streams: 0 asynchronous (the default), work is queued per stream and runs only when something
// waits for it (a synchronize, a synchronous copy or fill, a copy into pageable memory, a freed
// buffer, a destroyed stream, an event wait of another stream's work), independent streams in an
// order drawn from `seed`; 1 immediate, every operation runs as it is enqueued. The environment
// variables VXSIM_STREAMS=immediate and VXSIM_STREAM_SEED=n set the starting mode and seed.
// Switching to the immediate mode first runs whatever is pending.
void vxsim_set_stream_mode(int mode, uint64_t seed);
int vxsim_stream_mode(void);
uint64_t vxsim_stream_seed(void);  // the seed last set

// Lane order within a block, at block start, at every barrier release and after every warp
// collective: 0 fixed (thread order, the last arrival runs on), 1 reversed, 2 shuffled by
// `seed`; -1 goes back to VXSIM_LANE_ORDER=fixed|reverse|shuffle and VXSIM_SEED.
void vxsim_set_lane_order(int mode, uint64_t seed);
// Barrier call-site checks (on by default; VXSIM_BARRIER_CHECK=0 turns them off): threads of
// one barrier round must arrive at the same __syncthreads, and a __syncthreads passed by a
// thread that has since exited must not be reached again. -1 restores the environment's.
void vxsim_set_barrier_check(int on);
// A block that makes no progress (no barrier, collective or thread exit) for `ms` of its worker
// thread's CPU time (not wall time, so a loaded machine does not fail slow blocks) fails with
// cudaErrorLaunchTimeout; a fiber that runs for a few ms without yielding is preempted, so
// spin-waits between warps complete. 0 turns the watchdog off; -1 restores VXSIM_TIMEOUT_MS
// (default 5000). Fiber stacks are VXSIM_STACK_KIB (default 128) KiB, read once.
void vxsim_set_timeout_ms(int ms);
// Test hook: every preemption waits `us` microseconds before it switches, as a worker the
// machine deschedules at that point does; 0 (the default) turns it off.
void vxsim_set_preempt_stall_us(int us);

// Race detection in kernels whose memory accesses are checked (on by default; VXSIM_RACECHECK=0
// turns it off): two accesses to the same shared-memory bytes by different threads, at least one
// a plain store or one plain and one atomic, with no barrier between them (threads of different
// warps) or no barrier, __syncwarp or warp collective between them (lanes of one warp), fail the
// launch with a sticky cudaErrorLaunchFailure naming both accesses. A wmma tile access is the
// whole warp's; an asynchronous copy writes its destination from its issue to the wait that
// retires it. Read at each block's start; -1 restores the environment's setting.
void vxsim_set_racecheck(int on);
// The same in global memory within a launch, while race detection is on (on by default;
// VXSIM_GLOBAL_RACECHECK=0 turns it off): within a block as in shared memory; between blocks two
// such accesses are a hazard unless a release (the first block's __threadfence, then an atomic)
// and an acquisition (a later atomic on the same address, then a __threadfence) order them.
void vxsim_set_global_racecheck(int on);
// Reads of device memory that nothing wrote, in kernels whose accesses are checked (on by
// default; VXSIM_INITCHECK=0 turns it off; -1 restores the environment's setting): every byte of
// a cudaMalloc block starts unwritten; copies into it (a copy from device memory passes the
// source's state on), fills, kernel stores and atomics write it, in graphs too; a kernel load
// of a byte none of them wrote fails the launch with a sticky cudaErrorLaunchFailure naming the
// kernel, block, thread, source line, allocation and byte offset. Pinned host memory is the
// host's: never checked.
void vxsim_set_initcheck(int on);
int vxsim_initcheck_enabled(void);  // 1 when unwritten reads are looked for (checked build, on)

// Memory metrics of checked kernel code (off by default; VXSIM_METRICS=1 turns them on; -1
// restores the environment's setting): under "metrics" in the counters, per kernel name summed
// over launches, "load_"/"store_" + "requests" (warp requests to global memory: the lanes of a
// warp executing one access at one point between its synchronisations), "bytes" (what the lanes
// asked for), "used" (the distinct bytes per request), "sectors" (32-byte sectors touched per
// request); "footprint" (distinct global bytes per launch); "atomics"; "shared_requests",
// "shared_bytes", "wavefronts" (sm_80/86 banks: 32 of 4 bytes, a word read by several lanes
// served once, 8- and 16-byte accesses per half and quarter warp) and "ideal_wavefronts" (one
// per phase the lanes take part in, and one per 128 distinct bytes in each). Accesses the simulator makes for a thread (asynchronous
// copies, where they are issued; wmma tile loads and stores) count as the thread's.
void vxsim_set_metrics(int on);
int vxsim_racecheck_enabled(void);  // 1 when races are looked for (checked build, detector on)
int vxsim_global_racecheck_enabled(void);  // 1 when global hazards are looked for too

// Approximate device math: with mode 1 and a nonzero `seed`, kernel code's approximate functions
// (expf, exp2f, logf, log2f, tanhf, erff, sinf, cosf, sincosf, powf, rsqrtf, __expf, __logf,
// __fdividef and ex2.approx) return the correctly rounded value moved by up to the GPU's
// documented maximum error, by a hash of the seed, the function and the arguments, so one input
// gives one result in every kernel. Host code always gets the exact value. 0 turns it off (the
// default); -1 restores VXSIM_APPROX=<seed> (0 or unset is off).
void vxsim_set_approx(int mode, uint64_t seed);
uint64_t vxsim_approx_seed(void);  // the seed in force, 0 when off

#ifdef __cplusplus
}
#endif
