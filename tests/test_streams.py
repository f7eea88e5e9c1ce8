"""Launch forms under the simulator's asynchronous streams: their work is queued on the caller's
stream and runs only when something waits for it, so a caller that forgets to wait reads stale
data, and one that waits reads the result."""

from __future__ import annotations

import numpy as np
import pytest

import vxdev

N = 300
STALE = np.float32(-7.0)


@pytest.fixture
def make_stream(sim):
    made: list[int] = []

    def make(non_blocking: bool = True) -> int:
        made.append(sim.stream_create(non_blocking))
        return made[-1]

    yield make
    sim.synchronize()
    for s in made:
        sim.stream_destroy(s)


@pytest.fixture
def arrays(buffers):
    """An input of 0..N-1 and two outputs that hold STALE until something writes them."""
    x = np.arange(N, dtype=np.float32)
    return x, buffers(x), buffers(np.full(N, STALE)), buffers(np.full(N, STALE))


@pytest.mark.parametrize("mode, synchronized, fresh", [
    ("async", False, False),
    ("async", True, True),
    ("immediate", False, True),  # runs at the call, so the missing wait goes unnoticed
])
def test_a_missing_stream_synchronization_reads_stale_data(vx, sim, make_stream, arrays, mode,
                                                           synchronized, fresh):
    x, xp, yp, _ = arrays
    with sim.streams(mode):
        s = make_stream()
        vx.axpy_launch(xp, yp, N, 2.0, 1.0, stream=s)
        if synchronized:
            sim.stream_synchronize(s)
        got = sim.d2h(yp, (N,))  # a synchronous copy does not wait for a non-blocking stream
    want = 2 * x + 1 if fresh else np.full(N, STALE)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("waits", [False, True])
def test_a_missing_event_wait_between_streams_reads_stale_data(vx, sim, make_stream, arrays, waits):
    x, xp, yp, zp = arrays
    with sim.streams("async"):
        producer, consumer = make_stream(), make_stream()
        ready = sim.event_create()
        vx.axpy_launch(xp, yp, N, 2.0, 0.0, stream=producer)
        sim.event_record(ready, producer)
        if waits:
            sim.stream_wait_event(consumer, ready)
        vx.axpy_launch(yp, zp, N, 1.0, 3.0, stream=consumer)
        sim.stream_synchronize(consumer)
        got = sim.d2h(zp, (N,))
        sim.event_destroy(ready)
    want = 2 * x + 3 if waits else np.full(N, STALE + 3)
    np.testing.assert_array_equal(got, want)


def test_queries_answer_not_ready_while_a_launch_is_queued(vx, sim, make_stream, arrays):
    _, xp, yp, _ = arrays
    with sim.streams("async"):
        s = make_stream()
        done = sim.event_create()
        vx.axpy_launch(xp, yp, N, 1.0, 0.0, stream=s)
        sim.event_record(done, s)
        assert sim.stream_query(s) == vxdev.NOT_READY
        assert sim.event_query(done) == vxdev.NOT_READY
        assert sim.peek_last_error() == 0  # the answer is not an error
        sim.event_synchronize(done)
        assert sim.stream_query(s) == 0 and sim.event_query(done) == 0
        sim.event_destroy(done)


def test_a_fault_in_a_queued_launch_is_reported_by_the_wait(vx, sim, make_stream, arrays):
    _, xp, yp, _ = arrays
    with sim.streams("async"):
        s = make_stream()
        sim.fault_next_kernel()
        vx.axpy_launch(xp, yp, N, 1.0, 0.0, stream=s)  # its launch check passes: nothing ran
        assert sim.counters()["sticky_error"] == 0
        with pytest.raises(vxdev.CudaError) as err:
            sim.stream_synchronize(s)
        assert err.value.code == 700
    sim.clear_sticky_error()
