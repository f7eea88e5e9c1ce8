// Streams and events: creation, synchronization, queries, cross-stream waits and timing.
#include "runtime.h"

using namespace vxsim::rt;

extern "C" {

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!stream || (flags & ~1u)) return fail(cudaErrorInvalidValue);
    auto* st = new CUstream_st;
    st->flags = flags;
    st->queue.blocking = !(flags & cudaStreamNonBlocking);
    s.streams.insert(st);
    s.sched.add(&st->queue);
    *stream = st;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!live(s.streams, stream)) return fail(cudaErrorInvalidResourceHandle);
    if (stream->capture) {
        // Destroying a capturing stream abandons its capture.
        auto& cs = s.captures;
        cs.erase(std::remove(cs.begin(), cs.end(), stream->capture), cs.end());
        delete stream->capture;
    }
    // The stream's work still runs; with nothing left to wait for it, it runs now.
    s.sched.run_queue(&stream->queue);
    s.sched.remove(&stream->queue);
    s.streams.erase(stream);
    delete stream;
    return cudaSuccess;
}

namespace {

// The stream a host wait or query names. Either is refused on a capturing stream, and ends its
// capture; on the legacy stream both meet its implicit rules first.
cudaError_t host_waitable(cudaStream_t stream, CUstream_st*& st) {
    st = resolve(stream);
    if (!st) return cudaErrorInvalidResourceHandle;
    if (st->capture) {
        st->capture->invalidated = true;
        return cudaErrorStreamCaptureUnsupported;
    }
    return check_legacy_implicit(st);
}

}  // namespace

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = nullptr;
    if (cudaError_t e = host_waitable(stream, st)) return fail(e);
    s.counters.stream_syncs++;
    if (cudaError_t e = wait_for(s.sched.tails_of(&st->queue))) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = nullptr;
    if (cudaError_t e = host_waitable(stream, st)) return fail(e);
    std::vector<Op*> pending = s.sched.tails_of(&st->queue);
    if (!pending.empty()) {
        s.sched.note_poll(pending);
        return cudaErrorNotReady;  // an answer, not an error: the last error is left alone
    }
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st || !live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    if (st->capture) {
        if (st->capture->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
        return cudaSuccess;
    }
    // The stream's later work waits for the record that is the event's latest at this call.
    OpRef record = pending_record(*event->state);
    if (!record) return cudaSuccess;
    Node marker{Node::EventWait, {}, {}, {}, 0, {}, {}};
    if (cudaError_t e = enqueue(st, std::move(marker), nullptr, {record})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!event || (flags & ~7u)) return fail(cudaErrorInvalidValue);
    if (s.fail_events > 0) {
        s.fail_events--;
        return fail(cudaErrorMemoryAllocation);
    }
    auto* e = new CUevent_st;
    e->flags = flags;
    s.events.insert(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    CUstream_st* st = resolve(stream);
    if (!st || !live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    s.counters.event_records++;
    std::shared_ptr<EventState> state = event->state;
    // The time is taken when the record runs, so timed work lies between two records.
    Node node{Node::EventRecord, {}, {}, {}, 0,
              [state] {
                  state->recorded = true;
                  state->time_ms = now_ms();
              },
              {state}};
    OpRef op;
    if (cudaError_t e = enqueue(st, std::move(node), &op)) return fail(e);
    if (op) state->pending = op;
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    if (OpRef record = pending_record(*event->state)) {
        s.sched.note_poll({record.get()});
        return cudaErrorNotReady;  // not set as the last error
    }
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    s.counters.event_syncs++;
    if (OpRef record = pending_record(*event->state))
        if (cudaError_t e = wait_for({record.get()})) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!ms) return fail(cudaErrorInvalidValue);
    if (!live(s.events, start) || !live(s.events, end)) return fail(cudaErrorInvalidResourceHandle);
    if ((start->flags | end->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
    if (pending_record(*start->state) || pending_record(*end->state)) return cudaErrorNotReady;
    if (!start->state->recorded || !end->state->recorded) return fail(cudaErrorInvalidResourceHandle);
    if (s.fail_elapsed > 0) {
        s.fail_elapsed--;
        return fail(cudaErrorNotReady);  // leaves *ms as it was, like every failure
    }
    *ms = static_cast<float>(end->state->time_ms - start->state->time_ms);
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!live(s.events, event)) return fail(cudaErrorInvalidResourceHandle);
    s.events.erase(event);
    delete event;
    return cudaSuccess;
}
}  // extern "C"
