// The simulated runtime: memory, copies, last-error rules, streams, events, stream capture
// with its refusals, graphs and the counters.
#include <functional>
#include <thread>

#include "sim_test_util.h"

namespace {

using Runtime = SimTest;

// Each thread adds v to one element, and threads whose index reaches n do nothing. That guard is
// what lets a 128-thread block run over 100 floats, and lets a launch with a null pointer and n of
// 0 touch no memory at all.
__global__ void add_kernel(float* p, int n, float v) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) p[i] += v;
}

// The live-byte counter moves by the exact requested sizes. Freeing a null pointer succeeds, while
// a pointer that no allocation returned is refused and also sets the last error.
TEST_F(Runtime, AllocationsAreAlignedTrackedAndFreed) {
    const uint64_t before = vxsim_live_bytes();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 3), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 1000), cudaSuccess);
    // The 256-byte alignment holds even for the 3-byte request.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 256, 0u);
    // The counter adds the requested sizes, 3 + 1000 = 1003, not sizes rounded up to the
    // alignment.
    EXPECT_EQ(vxsim_live_bytes(), before + 1003);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(vxsim_live_bytes(), before);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    int local = 0;
    EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // The output is preset to a non-null value so the next check proves that a zero-byte
    // allocation succeeds and writes nullptr rather than leaving the pointer untouched.
    void* z = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&z, 0), cudaSuccess);
    EXPECT_EQ(z, nullptr);
}

TEST_F(Runtime, InjectedAllocationFailures) {
    // The two injected failures are shared across allocation calls: one cudaMalloc and one
    // cudaHostAlloc use them up, and the third allocation succeeds.
    vxsim_fail_next_allocs(2);
    void* p = reinterpret_cast<void*>(1);
    // A failed allocation clears its output pointer instead of leaving the preset value.
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaHostAlloc(&p, 64, cudaHostAllocDefault), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    cudaFree(p);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);  // the last failure stays until read

    void* ok = nullptr;
    vxsim_fail_allocs_after(1, 1);  // the second allocation from now fails, the others work
    ASSERT_EQ(cudaMalloc(&ok, 64), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    cudaFree(ok);
    cudaFree(p);
    // Reads, and so clears, the failure from the refused second allocation, leaving this thread's
    // last error empty.
    cudaGetLastError();
}

// Every case is run once through cudaMemcpy and once through cudaMemcpyAsync on a created stream,
// and both must give the same result. The last error is read after each call so one refusal never
// shows up as another case's error.
TEST_F(Runtime, CopiesCheckTheirRanges) {
    DevArray<int> d(4);
    std::vector<int> h(8, 1);
    struct Case {
        void* dst;
        const void* src;
        size_t bytes;
        cudaMemcpyKind kind;
        cudaError_t expect;
    };
    // d holds 16 bytes and h holds 32. Explicit kinds check the named device side against its
    // allocation, so a host pointer given as the device source is refused, and a zero-byte copy
    // succeeds whatever its kind. For the ranges that wrap, d.ptr + (SIZE_MAX - d.ptr + 9) ends at
    // 8, and UINTPTR_MAX - 3 + 60 also passes 2^64. In the default case, d.ptr + 2 lies 8 bytes
    // into the block, and 8 + 9 = 17 runs one byte past its 16.
    const Case cases[] = {
        {d.ptr, h.data(), 16, cudaMemcpyHostToDevice, cudaSuccess},
        {d.ptr, h.data(), 17, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // overruns
        {h.data(), d.ptr, 16, cudaMemcpyDeviceToHost, cudaSuccess},
        {h.data(), h.data() + 4, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {d.ptr + 1, d.ptr, 8, cudaMemcpyDeviceToDevice, cudaSuccess},
        {d.ptr, h.data(), 0, cudaMemcpyDeviceToDevice, cudaSuccess},  // nothing to copy
        // Ranges whose end wraps past 2^64 lie in no allocation.
        {h.data(), reinterpret_cast<void*>(UINTPTR_MAX - 3), 60, cudaMemcpyDeviceToHost,
         cudaErrorInvalidValue},
        {h.data(), d.ptr, SIZE_MAX - reinterpret_cast<uintptr_t>(d.ptr) + 9, cudaMemcpyDeviceToHost,
         cudaErrorInvalidValue},
        {d.ptr, h.data(), SIZE_MAX, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        // Copies that name no side are checked on both: an allocation's range must end in it,
        // a host range must not wrap.
        {d.ptr, h.data(), 16, cudaMemcpyDefault, cudaSuccess},
        {d.ptr, h.data(), 17, cudaMemcpyDefault, cudaErrorInvalidValue},
        {h.data(), d.ptr + 2, 9, cudaMemcpyDefault, cudaErrorInvalidValue},
        {h.data(), h.data() + 4, 16, cudaMemcpyDefault, cudaSuccess},
        {reinterpret_cast<void*>(UINTPTR_MAX - 7), h.data(), 32, cudaMemcpyDefault,
         cudaErrorInvalidValue},
        {d.ptr, h.data(), 20, cudaMemcpyHostToHost, cudaErrorInvalidValue},
        {h.data(), h.data() + 4, 16, cudaMemcpyHostToHost, cudaSuccess},
        {reinterpret_cast<void*>(UINTPTR_MAX - 7), h.data(), 32, cudaMemcpyHostToHost,
         cudaErrorInvalidValue},
    };
    cudaStream_t st = nullptr;
    ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
    for (const Case& c : cases) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), c.expect) << c.bytes << " " << c.kind;
        cudaGetLastError();
        EXPECT_EQ(cudaMemcpyAsync(c.dst, c.src, c.bytes, c.kind, st), c.expect) << c.bytes;
        cudaGetLastError();
    }
    // Synchronizing the stream after all the async calls shows that the accepted copies completed
    // without leaving an error on it.
    EXPECT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(st), cudaSuccess);
    // cudaMemset accepts only device memory, so a host vector is refused.
    EXPECT_EQ(cudaMemset(h.data(), 0, 4), cudaErrorInvalidValue);
    cudaGetLastError();
}

// The last error belongs to the calling thread. Peeking leaves it in place, reading it clears it,
// and a later successful call does not overwrite it.
TEST_F(Runtime, LastErrorIsPerThreadPeekKeepsItGetClearsIt) {
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(8)), cudaErrorInvalidValue);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    cudaError_t other = cudaErrorUnknown;
    // A fresh thread starts with no error, and reading its own error leaves this thread's stored
    // failure untouched, as the next check shows.
    std::thread([&] { other = cudaGetLastError(); }).join();
    EXPECT_EQ(other, cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // A later success does not clear an earlier failure.
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(8)), cudaErrorInvalidValue);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 4), cudaSuccess);
    cudaFree(p);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // The error strings are checked as exact text.
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
}

// Two created streams, one blocking and one non-blocking, each get a kernel, and a third kernel
// goes on the legacy stream. d gets 1.5 then 0.5, so every element ends at 2.0, while other, on
// the non-blocking stream, gets only its own 1.0.
TEST_F(Runtime, StreamsAndTheirHandles) {
    cudaStream_t s = nullptr, nb = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&nb, cudaStreamNonBlocking), cudaSuccess);
    DevArray<float> d(100, 0), other(100, 0);
    SIM_LAUNCH(add_kernel, 1, 128, 0, s, d.ptr, 100, 1.5f);
    SIM_LAUNCH(add_kernel, 1, 128, 0, nb, other.ptr, 100, 1.0f);
    SIM_LAUNCH(add_kernel, 1, 128, 0, nullptr, d.ptr, 100, 0.5f);  // after s's: s is blocking
    // Synchronizing the legacy stream waits for both launches that add into d.
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(nb), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(nb), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    for (float v : d.get()) EXPECT_EQ(v, 2.0f);
    for (float v : other.get()) EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    // A destroyed stream's handle is refused from then on, by a second destroy, by synchronize and
    // by the capture query alike.
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    cudaStreamCaptureStatus st = cudaStreamCaptureStatusActive;
    EXPECT_EQ(cudaStreamIsCapturing(s, &st), cudaErrorInvalidResourceHandle);
    cudaGetLastError();
    cudaStreamDestroy(nb);
}

// With a fixed step of 0.25 ms per record, recording a and then b twice gives an elapsed time of
// 0.5. The second record of b replaces the first, so it lands two steps after a.
TEST_F(Runtime, EventTimingWithFixedSteps) {
    vxsim_set_fixed_event_step(0.25f);
    cudaEvent_t a, b, untimed;
    ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
    float ms = -1;
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);  // not recorded
    cudaGetLastError();
    EXPECT_EQ(cudaEventRecord(a, 0), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(b, 0), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(b, 0), cudaSuccess);
    EXPECT_EQ(cudaEventSynchronize(b), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(b), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
    EXPECT_FLOAT_EQ(ms, 0.5f);
    // Only one failure is injected, so only the next elapsed-time query fails, and it sets the
    // last error.
    vxsim_fail_next_elapsed_times(1);
    ms = -1;
    EXPECT_NE(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
    EXPECT_EQ(ms, -1.0f) << "a failed query writes nothing";
    EXPECT_NE(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess) << "only the next query fails";
    EXPECT_FLOAT_EQ(ms, 0.5f);
    EXPECT_EQ(cudaEventRecord(untimed, 0), cudaSuccess);
    // An event created with timing disabled is refused as an endpoint of an elapsed-time query
    // even after it has been recorded.
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, untimed), cudaErrorInvalidResourceHandle);
    cudaGetLastError();
    // The injected failure makes the next event creation fail.
    vxsim_fail_next_event_creates(1);
    cudaEvent_t c;
    EXPECT_NE(cudaEventCreate(&c), cudaSuccess);
    cudaGetLastError();
    for (cudaEvent_t e : {a, b, untimed}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    // Destroying an event a second time is refused.
    EXPECT_EQ(cudaEventDestroy(a), cudaErrorInvalidResourceHandle);
    cudaGetLastError();
}

// Each capture test gets its own freshly created stream. TearDown ends any capture still open on
// it, whether active or invalidated, and destroys the resulting graph if ending the capture
// produced one. Only then does it destroy the stream, so a failed test cannot leave a capture open
// behind it.
struct Capturing : Runtime {
    cudaStream_t s = nullptr;
    void SetUp() override {
        Runtime::SetUp();
        ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    }
    void TearDown() override {
        cudaStreamCaptureStatus st;
        if (cudaStreamIsCapturing(s, &st) == cudaSuccess && st != cudaStreamCaptureStatusNone) {
            cudaGraph_t g = nullptr;
            cudaStreamEndCapture(s, &g);
            if (g) cudaGraphDestroy(g);
        }
        cudaStreamDestroy(s);
        Runtime::TearDown();
    }
    // Also checks that the capture query itself succeeds, so a refused query cannot pass for a
    // stream that is not capturing.
    cudaStreamCaptureStatus status() {
        cudaStreamCaptureStatus st = cudaStreamCaptureStatusNone;
        EXPECT_EQ(cudaStreamIsCapturing(s, &st), cudaSuccess);
        return st;
    }
};

TEST_F(Capturing, RecordedWorkRunsOnlyOnReplay) {
    DevArray<float> d(64, 0);
    float* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, 64 * 4, cudaHostAllocDefault), cudaSuccess);
    std::vector<float> pageable(64, 10.0f);
    // The pinned buffer holds 1.0 at capture time but 2.0 by replay, which shows whether its
    // contents were read early or late.
    for (int i = 0; i < 64; ++i) pinned[i] = 1.0f;

    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    EXPECT_EQ(status(), cudaStreamCaptureStatusActive);
    EXPECT_EQ(cudaMemcpyAsync(d.ptr, pageable.data(), 32 * 4, cudaMemcpyHostToDevice, s), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(d.ptr + 32, pinned, 32 * 4, cudaMemcpyHostToDevice, s), cudaSuccess);
    SIM_LAUNCH(add_kernel, 1, 64, 0, s, d.ptr, 64, 0.5f);
    // A launch into an active capture reports no error, even though it does not run yet.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cudaGraph_t g = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(status(), cudaStreamCaptureStatusNone);
    for (float v : d.get()) EXPECT_EQ(v, 0.0f);  // nothing ran during capture
    EXPECT_EQ(counter("captured_launches"), 1);
    EXPECT_EQ(counter("kernel_runs"), 0);

    // The pageable source was taken at the call; the pinned one is read at each replay.
    pageable.assign(64, 99.0f);
    for (int i = 0; i < 64; ++i) pinned[i] = 2.0f;
    // Each replay copies again and then adds 0.5, so two replays leave the first half at 10 + 0.5
    // = 10.5, not 11, and the pinned half at 2 + 0.5 = 2.5.
    cudaGraphExec_t x = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&x, g, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(x, s), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(x, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    auto h = d.get();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(h[i], 10.5f);
    for (int i = 32; i < 64; ++i) EXPECT_EQ(h[i], 2.5f);
    EXPECT_EQ(counter("graph_launches"), 2);
    EXPECT_EQ(counter("kernel_runs"), 2);
    EXPECT_EQ(counter("graph_instantiations"), 1);
    cudaGraphExecDestroy(x);
    cudaGraphDestroy(g);
    cudaFreeHost(pinned);
}

// The inner graph adds 1.0 once. Launching its exec twice into the outer capture records both
// launches, so one replay of the outer graph adds 1.0 twice and gives 2.0. Nothing runs while the
// outer capture is open.
TEST_F(Capturing, GraphLaunchedIntoACaptureBecomesPartOfIt) {
    DevArray<float> d(8, 0);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    SIM_LAUNCH(add_kernel, 1, 8, 0, s, d.ptr, 8, 1.0f);
    cudaGraph_t inner = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &inner), cudaSuccess);
    cudaGraphExec_t inner_x = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&inner_x, inner, 0), cudaSuccess);

    cudaStream_t outer_s;
    ASSERT_EQ(cudaStreamCreate(&outer_s), cudaSuccess);
    ASSERT_EQ(cudaStreamBeginCapture(outer_s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(inner_x, outer_s), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(inner_x, outer_s), cudaSuccess);
    cudaGraph_t outer = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(outer_s, &outer), cudaSuccess);
    for (float v : d.get()) EXPECT_EQ(v, 0.0f);
    cudaGraphExec_t outer_x = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&outer_x, outer, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(outer_x, 0), cudaSuccess);
    for (float v : d.get()) EXPECT_EQ(v, 2.0f);
    cudaGraphExecDestroy(outer_x);
    cudaGraphExecDestroy(inner_x);
    cudaGraphDestroy(outer);
    cudaGraphDestroy(inner);
    cudaStreamDestroy(outer_s);
}

// Each refused call during a global capture fails with the runtime's code and invalidates the
// capture, so the capture can no longer be ended into a graph.
TEST_F(Capturing, RefusalsInvalidateTheCapture) {
    struct Case {
        const char* name;
        cudaError_t expect;
        std::function<cudaError_t(cudaStream_t)> call;
    };
    // Making the array static lets the capture-less lambdas use it directly, since only dp has to
    // be captured.
    static float host[16];
    DevArray<float> d(16);
    float* dp = d.ptr;
    const Case cases[] = {
        {"cudaMalloc", cudaErrorStreamCaptureUnsupported,
         [](cudaStream_t) {
             void* p = nullptr;
             return cudaMalloc(&p, 64);
         }},
        {"synchronize the capturing stream", cudaErrorStreamCaptureUnsupported,
         [](cudaStream_t st) { return cudaStreamSynchronize(st); }},
        {"query the capturing stream", cudaErrorStreamCaptureUnsupported,
         [](cudaStream_t st) { return cudaStreamQuery(st); }},
        {"synchronize the device", cudaErrorStreamCaptureUnsupported,
         [](cudaStream_t) { return cudaDeviceSynchronize(); }},
        {"synchronous memcpy", cudaErrorStreamCaptureUnsupported,
         [dp](cudaStream_t) { return cudaMemcpy(dp, host, 64, cudaMemcpyHostToDevice); }},
        {"synchronous memset", cudaErrorStreamCaptureUnsupported,
         [dp](cudaStream_t) { return cudaMemset(dp, 0, 64); }},
        {"query the legacy stream", cudaErrorStreamCaptureImplicit,
         [](cudaStream_t) {
             cudaStreamCaptureStatus st;
             return cudaStreamIsCapturing(0, &st);
         }},
        {"launch on the legacy stream", cudaErrorStreamCaptureImplicit,
         [dp](cudaStream_t) {
             SIM_LAUNCH(add_kernel, 1, 16, 0, nullptr, dp, 16, 1.0f);
             return cudaGetLastError();
         }},
    };
    for (const Case& c : cases) {
        // Each case begins a new capture, because the previous case's failed end left the stream
        // with no capture.
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess) << c.name;
        EXPECT_EQ(c.call(s), c.expect) << c.name;
        EXPECT_EQ(status(), cudaStreamCaptureStatusInvalidated) << c.name;
        // Further work on the invalidated capture is refused too.
        SIM_LAUNCH(add_kernel, 1, 1, 0, s, nullptr, 0, 0.0f);
        EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureInvalidated) << c.name;
        // g is preset to a non-null value so the next check proves that a failed end writes
        // nullptr.
        cudaGraph_t g = reinterpret_cast<cudaGraph_t>(1);
        EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorStreamCaptureInvalidated) << c.name;
        EXPECT_EQ(g, nullptr) << c.name;
        // Even though ending the capture fails, it closes the capture, which is what lets the next
        // case begin a new one.
        EXPECT_EQ(status(), cudaStreamCaptureStatusNone) << c.name;
        cudaGetLastError();
    }
}

// For each mode, a cudaMalloc is tried from the capturing thread and then from another thread. A
// refused allocation invalidates the capture, so the capture ends into a graph exactly when the
// allocation was allowed.
TEST_F(Capturing, ModesDecideWhoIsRefused) {
    struct Case {
        cudaStreamCaptureMode mode;
        bool same_thread_refused;
        bool other_thread_refused;
    };
    const Case cases[] = {
        {cudaStreamCaptureModeGlobal, true, true},
        {cudaStreamCaptureModeThreadLocal, true, false},
        {cudaStreamCaptureModeRelaxed, false, false},
    };
    for (const Case& c : cases) {
        // Frees any memory it got and clears its own thread's last error, so nothing carries from
        // one attempt into the next.
        auto try_malloc = [] {
            void* p = nullptr;
            cudaError_t e = cudaMalloc(&p, 64);
            if (p) cudaFree(p);
            cudaGetLastError();
            return e;
        };
        for (bool same_thread : {true, false}) {
            ASSERT_EQ(cudaStreamBeginCapture(s, c.mode), cudaSuccess);
            cudaError_t e = cudaSuccess;
            if (same_thread) e = try_malloc();
            else std::thread([&] { e = try_malloc(); }).join();
            const bool refused = same_thread ? c.same_thread_refused : c.other_thread_refused;
            EXPECT_EQ(e != cudaSuccess, refused) << c.mode << " " << same_thread;
            cudaGraph_t g = nullptr;
            EXPECT_EQ(cudaStreamEndCapture(s, &g) == cudaSuccess, !refused) << c.mode;
            if (g) cudaGraphDestroy(g);
            cudaGetLastError();
        }
    }
    // A thread that switched itself to relaxed may allocate during a global capture.
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
    // The exchange swaps the thread's mode with the value passed in. The second exchange restores
    // the earlier mode and hands back the relaxed mode that was in force.
    ASSERT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    cudaFree(p);
    ASSERT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
    EXPECT_EQ(mode, cudaStreamCaptureModeRelaxed);
    // The allowed allocation left the capture active. TearDown ends it.
    EXPECT_EQ(status(), cudaStreamCaptureStatusActive);
}

// Ending with no capture open is an illegal state, the legacy stream cannot be captured, and a
// second begin on a capturing stream is refused. In global mode, another thread cannot end the
// capture. The capture info reports an active status and a non-zero id.
TEST_F(Capturing, CaptureStateErrors) {
    cudaGraph_t g = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorIllegalState);
    EXPECT_EQ(cudaStreamBeginCapture(0, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaErrorIllegalState);
    cudaError_t other = cudaSuccess;
    std::thread([&] {
        cudaGraph_t og = nullptr;
        other = cudaStreamEndCapture(s, &og);
    }).join();
    EXPECT_EQ(other, cudaErrorStreamCaptureWrongThread);
    unsigned long long id = 0;
    cudaStreamCaptureStatus st = cudaStreamCaptureStatusNone;
    EXPECT_EQ(cudaStreamGetCaptureInfo(s, &st, &id), cudaSuccess);
    EXPECT_EQ(st, cudaStreamCaptureStatusActive);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    cudaGraphDestroy(g);
    cudaGetLastError();
}

// The counters are reset after d is allocated and filled, so allocs stays 0. The device
// synchronize and the blocking copy to host are the only host-side waits afterward, which accounts
// for host_syncs of 2.
TEST_F(Runtime, CountersTrackLaunchesSyncsAndCopies) {
    DevArray<float> d(256, 0);
    vxsim_reset_counters();
    // The kernel name in parentheses and the dim3 arguments exercise the macro with that form.
    SIM_LAUNCH((add_kernel), dim3(2), dim3(128), 0, nullptr, d.ptr, 256, 1.0f);
    cudaDeviceSynchronize();
    std::vector<float> h(256);
    cudaMemcpy(h.data(), d.ptr, 1024, cudaMemcpyDeviceToHost);
    EXPECT_EQ(counter("launches"), 1);
    EXPECT_EQ(counter("device_syncs"), 1);
    EXPECT_EQ(counter("memcpy_d2h"), 1);
    EXPECT_EQ(counter("host_syncs"), 2);
    EXPECT_EQ(counter("allocs"), 0);
    // The counters come back as JSON text holding a per-kernel launch count and the grid and block
    // shape of each launch.
    std::string js = counters();
    EXPECT_NE(js.find("\"add_kernel\": 1"), std::string::npos) << js;
    EXPECT_NE(js.find("\"grid\": [2, 1, 1], \"block\": [128, 1, 1]"), std::string::npos) << js;
}

TEST_F(Runtime, DeviceAttributes) {
    int v = 0, count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_GE(count, 1);
    ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_GT(v, 0);
    ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
    EXPECT_GE(v, 8);
    // Device 7 is outside the device count, so the query is refused.
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 7), cudaErrorInvalidDevice);
    cudaGetLastError();
}

// Two injected failures each return cudaErrorInvalidDevice, set the last error and leave the
// output at -1. The third query works again.
TEST_F(Runtime, FailedAttributeQueriesSetTheLastErrorThenRecover) {
    int v = -1;
    vxsim_fail_next_attribute_queries(2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0), cudaErrorInvalidDevice);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    }
    EXPECT_EQ(v, -1);
    ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_GT(v, 0);
}

// The block writes n consecutive ints into dynamic shared memory, and thread 0 reports the last
// one, n - 1, which shows the whole requested size was usable.
__global__ void large_smem_kernel(int* out, int n) {
    int* s = VXSIM_TEST_DYN(int);
    for (int i = threadIdx.x; i < n; i += blockDim.x) s[i] = i;
    __syncthreads();
    if (threadIdx.x == 0) out[0] = s[n - 1];
}

// A limit raised for a kernel belongs to the context: after a reset the kernel has the default
// 48 KiB again until it is raised anew.
TEST_F(Runtime, ResetDropsRaisedSharedMemoryLimits) {
    const int n = 20000;  // 80000 bytes
    ASSERT_EQ(cudaFuncSetAttribute(large_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, n * 4),
              cudaSuccess);
    {
        DevArray<int> out(1, 0);
        // 80000 bytes is more than 48 KiB, that is 49152 bytes, so this launch works only because
        // of the raised limit above.
        SIM_LAUNCH(large_smem_kernel, 1, 128, n * 4, nullptr, out.ptr, n);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(out.get()[0], n - 1);
    }
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    DevArray<int> out(1, 0);
    // The counters are reset after out is set up, so the launch counter reflects only the launch
    // that follows.
    vxsim_reset_counters();
    SIM_LAUNCH(large_smem_kernel, 1, 128, n * 4, nullptr, out.ptr, n);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // The oversized launch is refused before it is counted, so no kernel run took place.
    EXPECT_EQ(counter("launches"), 0);
    ASSERT_EQ(cudaFuncSetAttribute(large_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, n * 4),
              cudaSuccess);
    SIM_LAUNCH(large_smem_kernel, 1, 128, n * 4, nullptr, out.ptr, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.get()[0], n - 1);
}

// Everything the old context held is gone: its handles and pointers are refused, its memory
// no longer counts, its queued work ran before it went, and its lost state is healthy again.
TEST_F(Runtime, ResetEndsTheContextsResources) {
    void* dev = nullptr;
    void* pinned = nullptr;
    cudaStream_t st = nullptr;
    cudaEvent_t ev = nullptr;
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&pinned, 64, cudaHostAllocDefault), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
    // An empty capture still ends into a graph, which gives a graph handle that the reset must
    // invalidate.
    ASSERT_EQ(cudaStreamBeginCapture(st, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(cudaStreamEndCapture(st, &graph), cudaSuccess);
    vxsim_reset_counters();
    SIM_LAUNCH(add_kernel, 1, 64, 0, st, static_cast<float*>(dev), 64, 1.0f);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(counter("kernel_runs"), 0);  // queued behind nothing that waits for it

    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // The reset ran the queued kernel before tearing the context down, and it freed every tracked
    // byte.
    EXPECT_EQ(counter("kernel_runs"), 1);
    EXPECT_EQ(vxsim_live_bytes(), 0u);

    struct Case {
        const char* name;
        std::function<cudaError_t()> call;
        cudaError_t expect;
    };
    cudaGraphExec_t exec = nullptr;
    const Case cases[] = {
        {"free the device block", [&] { return cudaFree(dev); }, cudaErrorInvalidValue},
        {"free the pinned block", [&] { return cudaFreeHost(pinned); }, cudaErrorInvalidValue},
        {"copy into the device block",
         [&] {
             float h = 0;
             return cudaMemcpy(dev, &h, 4, cudaMemcpyHostToDevice);
         },
         cudaErrorInvalidValue},
        {"synchronize the stream", [&] { return cudaStreamSynchronize(st); }, cudaErrorInvalidResourceHandle},
        {"record the event", [&] { return cudaEventRecord(ev, 0); }, cudaErrorInvalidResourceHandle},
        {"instantiate the graph", [&] { return cudaGraphInstantiate(&exec, graph); }, cudaErrorInvalidValue},
    };
    // Each refused call also sets the last error to the same code, and reading it clears the error
    // before the next case.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expect) << c.name;
        EXPECT_EQ(cudaGetLastError(), c.expect) << c.name;
    }

    // A fault is sticky until the context it lost is replaced.
    DevArray<float> d(64, 0);
    vxsim_fault_next_kernel();
    SIM_LAUNCH(add_kernel, 1, 64, 0, nullptr, d.ptr, 64, 1.0f);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    void* p = nullptr;
    // After the fault, even an unrelated allocation fails with the same code.
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorIllegalAddress);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // A reset replaces the faulted context, and calls succeed again.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    cudaGetLastError();
}

// After a fault every call fails, frees included, as on a GPU; the blocks whose frees were
// refused are freed when the context recovers, once each, and nothing else goes with them.
TEST_F(Runtime, FreesRefusedByAStickyErrorAreMadeAtRecovery) {
    const uint64_t before = vxsim_live_bytes();
    void* dev = nullptr;
    void* pinned = nullptr;
    void* kept = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 1000), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&pinned, 64, cudaHostAllocDefault), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&kept, 256), cudaSuccess);
    vxsim_fault_next_kernel();
    SIM_LAUNCH(add_kernel, 1, 64, 0, nullptr, static_cast<float*>(kept), 64, 1.0f);

    // The first free waits for the kernel, whose fault refuses it and every call after it.
    EXPECT_EQ(cudaFree(dev), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaFree(dev), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaFreeHost(pinned), cudaErrorIllegalAddress);
    int local = 0;
    EXPECT_EQ(cudaFree(&local), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaFree(static_cast<char*>(kept) + 16), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaFree(pinned), cudaErrorIllegalAddress);  // pinned, not device memory
    // The figure counts the two device blocks, 1000 + 256 = 1256 bytes, and not the 64-byte pinned
    // one.
    EXPECT_EQ(vxsim_live_bytes(), before + 1256);

    vxsim_clear_sticky_error();
    // Clearing the error runs the refused frees: dev's 1000 bytes go once even though its free was
    // refused twice. kept stays, because its only refused free named an interior pointer.
    EXPECT_EQ(vxsim_live_bytes(), before + 256);
    // dev and pinned were already freed at recovery, so freeing them again is refused, which shows
    // each deferred free ran once.
    EXPECT_EQ(cudaFree(dev), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue);
    void* fresh = nullptr;
    ASSERT_EQ(cudaMalloc(&fresh, 64), cudaSuccess);
    EXPECT_EQ(cudaFree(fresh), cudaSuccess);
    // kept survived the recovery, and it frees normally here.
    EXPECT_EQ(cudaFree(kept), cudaSuccess);
    EXPECT_EQ(vxsim_live_bytes(), before);
    cudaGetLastError();
}

// A reset would tear the capture down under its owner: refused, and the capture invalidated,
// whichever mode it was begun in.
TEST_F(Capturing, ResetIsRefusedWhileACaptureIsOpen) {
    // In all three modes, including relaxed, a reset is refused, sets the last error and
    // invalidates the capture. The failed end then closes the capture, so the next mode can begin
    // a new one on the same stream.
    for (cudaStreamCaptureMode mode :
         {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeThreadLocal, cudaStreamCaptureModeRelaxed}) {
        ASSERT_EQ(cudaStreamBeginCapture(s, mode), cudaSuccess) << mode;
        EXPECT_EQ(cudaDeviceReset(), cudaErrorStreamCaptureUnsupported) << mode;
        EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureUnsupported) << mode;
        EXPECT_EQ(status(), cudaStreamCaptureStatusInvalidated) << mode;
        cudaGraph_t g = nullptr;
        EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorStreamCaptureInvalidated) << mode;
        cudaGetLastError();
    }
    // The stream outlived the refusals.
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
}

}  // namespace
