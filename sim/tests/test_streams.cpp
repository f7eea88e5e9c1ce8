// Asynchronous streams: queued work runs only when something waits for it, queries answer
// not-ready meanwhile, the legacy stream's blocking rules, event waits between streams, pinned
// copies read and written when they run, and the immediate mode that runs everything at once.
#include <functional>
#include <set>

#include "sim_test_util.h"

namespace {

__global__ void add_kernel(float* p, int n, float v) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) p[i] += v;
}

__global__ void copy_kernel(float* dst, const float* src, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) dst[i] = src[i];
}

__global__ void set_kernel(float* p, int n, float v) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) p[i] = v;
}

constexpr int kN = 32;

// Runs every test in a chosen stream mode and puts the previous one back.
class Streams : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        saved_ = vxsim_stream_mode();
        vxsim_set_stream_mode(0, 1);
        ASSERT_EQ(cudaStreamCreateWithFlags(&probe_, cudaStreamNonBlocking), cudaSuccess);
    }
    void TearDown() override {
        cudaDeviceSynchronize();
        cudaStreamDestroy(probe_);
        vxsim_set_stream_mode(saved_, 0);
        SimTest::TearDown();
    }
    // What the device holds now, read without waiting for any other stream's work: a copy
    // into pageable memory on an idle non-blocking stream runs at the call.
    float peek(const float* p) {
        float v = -1;
        EXPECT_EQ(cudaMemcpyAsync(&v, p, sizeof v, cudaMemcpyDeviceToHost, probe_), cudaSuccess);
        return v;
    }
    cudaStream_t make_stream(unsigned flags) {
        cudaStream_t s = nullptr;
        EXPECT_EQ(cudaStreamCreateWithFlags(&s, flags), cudaSuccess);
        return s;
    }
    cudaStream_t probe_ = nullptr;
    int saved_ = 0;
};

// Each call either makes queued work on a non-blocking stream run or leaves it queued.
TEST_F(Streams, WorkRunsOnlyWhenSomethingWaitsForIt) {
    struct Case {
        const char* name;
        bool runs;
        std::function<void(cudaStream_t, cudaEvent_t)> call;
    };
    static float host[kN];
    DevArray<float> other(kN);
    float* op = other.ptr;
    const Case cases[] = {
        {"nothing", false, [](cudaStream_t, cudaEvent_t) {}},
        {"query the stream", false, [](cudaStream_t s, cudaEvent_t) { cudaStreamQuery(s); }},
        {"query the event", false, [](cudaStream_t, cudaEvent_t e) { cudaEventQuery(e); }},
        {"synchronous copy on the legacy stream", false,
         [op](cudaStream_t, cudaEvent_t) { cudaMemcpy(host, op, sizeof host, cudaMemcpyDeviceToHost); }},
        {"synchronous fill", false, [op](cudaStream_t, cudaEvent_t) { cudaMemset(op, 0, 4); }},
        {"synchronize the stream", true, [](cudaStream_t s, cudaEvent_t) { cudaStreamSynchronize(s); }},
        {"synchronize the device", true, [](cudaStream_t, cudaEvent_t) { cudaDeviceSynchronize(); }},
        {"synchronize the event", true, [](cudaStream_t, cudaEvent_t e) { cudaEventSynchronize(e); }},
        {"copy into pageable memory on the stream", true,
         [op](cudaStream_t s, cudaEvent_t) {
             cudaMemcpyAsync(host, op, sizeof host, cudaMemcpyDeviceToHost, s);
         }},
        {"free a buffer", true,
         [](cudaStream_t, cudaEvent_t) {
             void* p = nullptr;
             cudaMalloc(&p, 64);
             cudaFree(p);
         }},
        {"destroy the stream", true, [](cudaStream_t s, cudaEvent_t) { cudaStreamDestroy(s); }},
    };
    for (const Case& c : cases) {
        DevArray<float> d(kN, 0);
        cudaStream_t s = make_stream(cudaStreamNonBlocking);
        cudaEvent_t e = nullptr;
        ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
        SIM_LAUNCH(add_kernel, 1, kN, 0, s, d.ptr, kN, 1.0f);
        ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
        c.call(s, e);
        EXPECT_EQ(peek(d.ptr + kN - 1), c.runs ? 1.0f : 0.0f) << c.name;
        if (std::string(c.name) != "destroy the stream") cudaStreamDestroy(s);
        cudaEventDestroy(e);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name;
    }
}

TEST_F(Streams, QueriesAnswerNotReadyWithoutSettingTheLastError) {
    DevArray<float> d(kN, 0);
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    cudaEvent_t a, b, never;
    ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(a, s), cudaSuccess);
    SIM_LAUNCH(add_kernel, 1, kN, 0, s, d.ptr, kN, 1.0f);
    ASSERT_EQ(cudaEventRecord(b, s), cudaSuccess);

    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(b), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(never), cudaSuccess);  // never recorded: nothing to wait for
    float ms = -1;
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorNotReady);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);

    ASSERT_EQ(cudaEventSynchronize(a), cudaSuccess);  // only the work up to a has run
    EXPECT_EQ(cudaEventQuery(a), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(b), cudaErrorNotReady);
    EXPECT_EQ(peek(d.ptr), 0.0f);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(b), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    for (cudaEvent_t e : {a, b, never}) cudaEventDestroy(e);
    cudaStreamDestroy(s);
}

TEST_F(Streams, APollingLoopEnds) {
    DevArray<float> d(kN, 0);
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    SIM_LAUNCH(add_kernel, 1, kN, 0, s, d.ptr, kN, 1.0f);
    int polls = 0;
    while (cudaStreamQuery(s) == cudaErrorNotReady) ASSERT_LT(++polls, 100000);
    EXPECT_GT(polls, 0);
    EXPECT_EQ(peek(d.ptr), 1.0f);
    cudaStreamDestroy(s);
}

// Work on a non-blocking stream read back by a synchronous copy: right only once the reader
// has synchronized that stream.
TEST_F(Streams, AMissingStreamSynchronizationReadsStaleData) {
    for (bool synchronized : {false, true}) {
        DevArray<float> d(kN, 0);
        cudaStream_t s = make_stream(cudaStreamNonBlocking);
        SIM_LAUNCH(set_kernel, 1, kN, 0, s, d.ptr, kN, 7.0f);
        if (synchronized) ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(d.get()[3], synchronized ? 7.0f : 0.0f) << synchronized;
        cudaStreamDestroy(s);
    }
}

// A producer on one stream and a consumer on another: the consumer sees the producer's data
// only through an event wait.
TEST_F(Streams, AMissingEventWaitBetweenStreamsReadsStaleData) {
    for (bool waits : {false, true}) {
        DevArray<float> src(kN, 0), dst(kN, 0);
        cudaStream_t producer = make_stream(cudaStreamNonBlocking);
        cudaStream_t consumer = make_stream(cudaStreamNonBlocking);
        cudaEvent_t ready;
        ASSERT_EQ(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming), cudaSuccess);
        SIM_LAUNCH(set_kernel, 1, kN, 0, producer, src.ptr, kN, 5.0f);
        ASSERT_EQ(cudaEventRecord(ready, producer), cudaSuccess);
        if (waits) ASSERT_EQ(cudaStreamWaitEvent(consumer, ready, 0), cudaSuccess);
        SIM_LAUNCH(copy_kernel, 1, kN, 0, consumer, dst.ptr, src.ptr, kN);
        ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
        EXPECT_EQ(peek(dst.ptr), waits ? 5.0f : 0.0f) << waits;
        cudaDeviceSynchronize();
        cudaEventDestroy(ready);
        cudaStreamDestroy(producer);
        cudaStreamDestroy(consumer);
    }
}

TEST_F(Streams, AnEventWaitTakesTheRecordLatestAtTheCall) {
    DevArray<float> x(kN, 0), out(kN, 0);
    cudaStream_t a = make_stream(cudaStreamNonBlocking), b = make_stream(cudaStreamNonBlocking);
    cudaEvent_t e;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    SIM_LAUNCH(set_kernel, 1, kN, 0, a, x.ptr, kN, 1.0f);
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, e, 0), cudaSuccess);
    SIM_LAUNCH(add_kernel, 1, kN, 0, a, x.ptr, kN, 10.0f);
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);  // later than b's wait
    SIM_LAUNCH(copy_kernel, 1, kN, 0, b, out.ptr, x.ptr, kN);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(peek(out.ptr), 1.0f);
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    ASSERT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(peek(x.ptr), 11.0f);
    cudaEventDestroy(e);
    cudaStreamDestroy(a);
    cudaStreamDestroy(b);
}

// A pinned staging buffer rewritten for a second copy before the first has run: both copies
// read the second value, unless the host waits for the first copy's event before rewriting.
// A pageable source is staged at the call and always keeps its first value.
TEST_F(Streams, APinnedBufferReusedBeforeItsCopyHasRun) {
    struct Case {
        bool pinned;
        bool waits;
        float first_copy;
    };
    const Case cases[] = {
        {true, false, 2.0f},
        {true, true, 1.0f},
        {false, false, 1.0f},
    };
    for (const Case& c : cases) {
        DevArray<float> d1(kN, 0), d2(kN, 0);
        cudaStream_t s = make_stream(cudaStreamDefault);
        cudaEvent_t copied;
        ASSERT_EQ(cudaEventCreate(&copied), cudaSuccess);
        std::vector<float> pageable(kN);
        float* pinned = nullptr;
        ASSERT_EQ(cudaHostAlloc(&pinned, kN * sizeof(float), cudaHostAllocDefault), cudaSuccess);
        float* staging = c.pinned ? pinned : pageable.data();

        std::fill(staging, staging + kN, 1.0f);
        ASSERT_EQ(cudaMemcpyAsync(d1.ptr, staging, kN * 4, cudaMemcpyHostToDevice, s), cudaSuccess);
        ASSERT_EQ(cudaEventRecord(copied, s), cudaSuccess);
        if (c.waits) ASSERT_EQ(cudaEventSynchronize(copied), cudaSuccess);
        std::fill(staging, staging + kN, 2.0f);
        ASSERT_EQ(cudaMemcpyAsync(d2.ptr, staging, kN * 4, cudaMemcpyHostToDevice, s), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(d1.get()[0], c.first_copy) << c.pinned << c.waits;
        EXPECT_EQ(d2.get()[0], 2.0f) << c.pinned << c.waits;
        cudaFreeHost(pinned);
        cudaEventDestroy(copied);
        cudaStreamDestroy(s);
    }
}

TEST_F(Streams, ACopyIntoPinnedMemoryWritesItWhenItRuns) {
    DevArray<float> d(kN, 0);
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    float* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, kN * sizeof(float), cudaHostAllocDefault), cudaSuccess);
    pinned[0] = -3.0f;
    SIM_LAUNCH(set_kernel, 1, kN, 0, s, d.ptr, kN, 4.0f);
    ASSERT_EQ(cudaMemcpyAsync(pinned, d.ptr, kN * 4, cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(pinned[0], -3.0f);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(pinned[0], 4.0f);
    cudaFreeHost(pinned);
    cudaStreamDestroy(s);
}

// The legacy stream waits for the earlier work of blocking streams, and they wait for its;
// non-blocking streams stand apart. The second stream's copy is synchronized alone.
TEST_F(Streams, LegacyStreamBlockingRules) {
    enum Kind { Legacy, PerThread, Blocking, NonBlocking };
    struct Case {
        Kind first, second;
        bool waits;
    };
    const Case cases[] = {
        {Blocking, Legacy, true},     {NonBlocking, Legacy, false}, {PerThread, Legacy, true},
        {Legacy, Blocking, true},     {Legacy, NonBlocking, false}, {Legacy, PerThread, true},
        {Blocking, Blocking, false},  // two ordinary streams are independent
        {Legacy, Legacy, true},
    };
    for (const Case& c : cases) {
        DevArray<float> x(kN, 0), y(kN, 0);
        std::vector<cudaStream_t> made;
        auto stream_of = [&](Kind k) -> cudaStream_t {
            switch (k) {
                case Legacy: return cudaStreamLegacy;
                case PerThread: return cudaStreamPerThread;
                case Blocking: made.push_back(make_stream(cudaStreamDefault)); return made.back();
                case NonBlocking: made.push_back(make_stream(cudaStreamNonBlocking)); return made.back();
            }
            return nullptr;
        };
        cudaStream_t first = stream_of(c.first), second = stream_of(c.second);
        SIM_LAUNCH(set_kernel, 1, kN, 0, first, x.ptr, kN, 9.0f);
        SIM_LAUNCH(copy_kernel, 1, kN, 0, second, y.ptr, x.ptr, kN);
        ASSERT_EQ(cudaStreamSynchronize(second), cudaSuccess);
        EXPECT_EQ(peek(y.ptr), c.waits ? 9.0f : 0.0f) << c.first << " then " << c.second;
        cudaDeviceSynchronize();
        for (cudaStream_t s : made) cudaStreamDestroy(s);
    }
}

// Independent streams that the device synchronize runs together: the order between them
// follows the seed, the same seed gives the same order, and over a few seeds both orders come.
TEST_F(Streams, TheOrderBetweenIndependentStreamsFollowsTheSeed) {
    auto last_writer = [&](uint64_t seed) {
        vxsim_set_stream_mode(0, seed);
        DevArray<float> x(1, 0);
        cudaStream_t a = make_stream(cudaStreamNonBlocking), b = make_stream(cudaStreamNonBlocking);
        SIM_LAUNCH(set_kernel, 1, 1, 0, a, x.ptr, 1, 1.0f);
        SIM_LAUNCH(set_kernel, 1, 1, 0, b, x.ptr, 1, 2.0f);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        cudaStreamDestroy(a);
        cudaStreamDestroy(b);
        return peek(x.ptr);
    };
    std::set<float> seen;
    for (uint64_t seed = 0; seed < 16; ++seed) {
        const float v = last_writer(seed);
        EXPECT_EQ(last_writer(seed), v) << seed;
        seen.insert(v);
    }
    EXPECT_EQ(seen, (std::set<float>{1.0f, 2.0f}));
}

// Launches of one executable graph are ordered behind each other, whatever their streams.
TEST_F(Streams, LaunchesOfOneGraphDoNotOverlap) {
    DevArray<float> x(kN, 0);
    cudaStream_t cap = make_stream(cudaStreamNonBlocking);
    ASSERT_EQ(cudaStreamBeginCapture(cap, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    SIM_LAUNCH(add_kernel, 1, kN, 0, cap, x.ptr, kN, 1.0f);
    cudaGraph_t g = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(cap, &g), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
    cudaStream_t a = make_stream(cudaStreamNonBlocking), b = make_stream(cudaStreamNonBlocking);
    ASSERT_EQ(cudaGraphLaunch(exec, a), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, b), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(b), cudaErrorNotReady);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(peek(x.ptr), 2.0f);
    EXPECT_EQ(cudaStreamQuery(a), cudaSuccess);
    cudaGraphExecDestroy(exec);  // a launch still queued keeps what it runs
    cudaGraphDestroy(g);
    for (cudaStream_t s : {cap, a, b}) cudaStreamDestroy(s);
}

TEST_F(Streams, AnEventRecordedByAGraphIsPendingUntilTheGraphRuns) {
    DevArray<float> x(kN, 0);
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    cudaEvent_t e;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    SIM_LAUNCH(add_kernel, 1, kN, 0, s, x.ptr, kN, 1.0f);
    ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
    cudaGraph_t g = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);  // the capture recorded nothing yet
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    ASSERT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(peek(x.ptr), 1.0f);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(g);
    cudaEventDestroy(e);
    cudaStreamDestroy(s);
}

// Work queued before a capture begins stays queued; what comes during the capture is recorded.
TEST_F(Streams, ACaptureRecordsWhileEarlierWorkStaysQueued) {
    DevArray<float> x(kN, 0);
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    SIM_LAUNCH(add_kernel, 1, kN, 0, s, x.ptr, kN, 1.0f);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    SIM_LAUNCH(add_kernel, 1, kN, 0, s, x.ptr, kN, 10.0f);
    cudaGraph_t g = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    EXPECT_EQ(counter("kernel_runs"), 0);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(peek(x.ptr), 1.0f);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(peek(x.ptr), 11.0f);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(g);
    cudaStreamDestroy(s);
}

// A bad configuration fails the launch call itself; a fault inside the kernel is seen only
// once the kernel has run, by the call that waits for it, and then by every later call.
TEST_F(Streams, LaunchErrorsAtTheCallFaultsWhenTheKernelRuns) {
    DevArray<float> x(kN, 0);
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    SIM_LAUNCH(add_kernel, 1, 2048, 0, s, x.ptr, kN, 1.0f);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    vxsim_fault_next_kernel();
    SIM_LAUNCH(add_kernel, 1, kN, 0, s, x.ptr, kN, 1.0f);
    SIM_LAUNCH(add_kernel, 1, kN, 0, s, x.ptr, kN, 1.0f);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(counter("kernel_runs"), 0);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
    EXPECT_EQ(counter("kernel_runs"), 1);  // nothing runs in a lost context
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorIllegalAddress);
    vxsim_clear_sticky_error();
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    cudaStreamDestroy(s);
}

// Event times are taken when the records run: synchronizing the later record's stream first
// makes it the earlier time.
TEST_F(Streams, EventTimesAreTakenWhenTheRecordsRun) {
    vxsim_set_fixed_event_step(1.0f);
    cudaStream_t a = make_stream(cudaStreamNonBlocking), b = make_stream(cudaStreamNonBlocking);
    cudaEvent_t first, second;
    ASSERT_EQ(cudaEventCreate(&first), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&second), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(first, a), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(second, b), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    float ms = 0;
    ASSERT_EQ(cudaEventElapsedTime(&ms, first, second), cudaSuccess);
    EXPECT_FLOAT_EQ(ms, -1.0f);
    cudaEventDestroy(first);
    cudaEventDestroy(second);
    cudaStreamDestroy(a);
    cudaStreamDestroy(b);
}

// The immediate mode runs every operation as it is enqueued: the missing waits above go
// unnoticed, and switching to it runs what was pending.
TEST_F(Streams, TheImmediateModeRunsWorkAtOnce) {
    DevArray<float> x(kN, 0), y(kN, 0);
    cudaStream_t a = make_stream(cudaStreamNonBlocking), b = make_stream(cudaStreamNonBlocking);
    SIM_LAUNCH(set_kernel, 1, kN, 0, a, x.ptr, kN, 3.0f);
    EXPECT_EQ(vxsim_stream_mode(), 0);
    vxsim_set_stream_mode(1, 0);
    EXPECT_EQ(vxsim_stream_mode(), 1);
    EXPECT_EQ(cudaStreamQuery(a), cudaSuccess);
    SIM_LAUNCH(add_kernel, 1, kN, 0, a, x.ptr, kN, 1.0f);
    SIM_LAUNCH(copy_kernel, 1, kN, 0, b, y.ptr, x.ptr, kN);
    EXPECT_EQ(cudaStreamQuery(b), cudaSuccess);
    EXPECT_EQ(x.get()[0], 4.0f);
    EXPECT_EQ(y.get()[0], 4.0f);
    cudaStreamDestroy(a);
    cudaStreamDestroy(b);
}

}  // namespace
