// The simulator's counters and test controls, exported as plain C functions (vxsim.h).
#include "runtime.h"

using namespace vxsim::rt;

extern "C" {

// Builds the JSON in a thread_local string, so the returned pointer stays valid until the same
// thread calls again, and calls from other threads never overwrite it. Everything is read while
// holding s.mu, so the counters, live bytes and fault message are one consistent snapshot.
const char* vxsim_counters_json(void) {
    static thread_local std::string out;
    State& s = S();
    Lock lk(s.mu);
    const Counters& c = s.counters;
    // A derived total, not a stored counter: with 2 device syncs, 1 stream sync and 3 synchronous
    // memcpys, host_syncs is 6.
    const uint64_t host_syncs =
        c.device_syncs + c.stream_syncs + c.event_syncs + c.memcpy_sync + c.memset_sync;
    out.clear();
    // Every field ends with ", ", which is why the "kernels" key below is appended without a
    // separator of its own.
    auto field = [&](const char* k, uint64_t v) {
        out += '"';
        out += k;
        out += "\": ";
        out += std::to_string(v);
        out += ", ";
    };
    out += "{";
    field("launches", c.launches);
    field("captured_launches", c.captured_launches);
    field("kernel_runs", c.kernel_runs);
    field("graph_launches", c.graph_launches);
    field("graph_instantiations", c.graph_instantiations);
    field("captures", c.captures);
    field("device_syncs", c.device_syncs);
    field("stream_syncs", c.stream_syncs);
    field("event_syncs", c.event_syncs);
    field("host_syncs", host_syncs);
    field("allocs", c.allocs);
    field("frees", c.frees);
    field("alloc_bytes", c.alloc_bytes);
    // live_bytes lives in the state, not in the counters, so vxsim_reset_counters leaves it as it
    // is.
    field("live_bytes", s.live_bytes);
    field("host_allocs", c.host_allocs);
    field("memcpy_sync", c.memcpy_sync);
    field("memcpy_async", c.memcpy_async);
    field("memcpy_h2d", c.memcpy_h2d);
    field("memcpy_d2h", c.memcpy_d2h);
    field("memcpy_d2d", c.memcpy_d2d);
    field("memset_sync", c.memset_sync);
    field("memset_async", c.memset_async);
    field("event_records", c.event_records);
    field("sticky_error", static_cast<uint64_t>(s.sticky.load()));
    out += "\"kernels\": {";
    bool first = true;
    // `first` puts ", " only between entries, so an empty map gives "kernels": {}.
    for (const auto& [name, n] : c.kernels) {
        if (!first) out += ", ";
        first = false;
        out += '"' + name + "\": " + std::to_string(n);
    }
    out += "}, \"metrics\": " + vxsim::metrics::json(c.metrics);
    out += ", \"launch_log\": [";
    first = true;
    auto d3 = [](dim3 d) {
        return "[" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + "]";
    };
    for (const auto& l : c.log) {
        if (!first) out += ", ";
        first = false;
        out += "{\"name\": \"" + l.name + "\", \"grid\": " + d3(l.grid) + ", \"block\": " +
               d3(l.block) + ", \"smem\": " + std::to_string(l.smem) +
               ", \"captured\": " + (l.captured ? "true" : "false") + "}";
    }
    out += "], \"fault_message\": \"";
    // Only quotes and backslashes get a backslash before them; every other character is copied
    // unchanged.
    for (char ch : s.fault_message) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    out += "\"}";
    return out.c_str();
}

// Replaces only the counters; live bytes, the sticky error and the failure controls are kept in
// other members of the state and are left alone.
void vxsim_reset_counters(void) {
    State& s = S();
    Lock lk(s.mu);
    s.counters = Counters{};
}

uint64_t vxsim_live_bytes(void) {
    State& s = S();
    Lock lk(s.mu);
    return s.live_bytes;
}

void vxsim_fail_next_allocs(int n) { vxsim_fail_allocs_after(0, n); }

// The skip count is stored only when n is positive; with n of zero or less it is reset to 0.
void vxsim_fail_allocs_after(int skip, int n) {
    State& s = S();
    Lock lk(s.mu);
    s.alloc_skip = n > 0 ? skip : 0;
    s.fail_allocs = n;
}

void vxsim_fail_next_event_creates(int n) {
    State& s = S();
    Lock lk(s.mu);
    s.fail_events = n;
}

void vxsim_fail_next_elapsed_times(int n) {
    State& s = S();
    Lock lk(s.mu);
    s.fail_elapsed = n;
}

void vxsim_fail_next_attribute_queries(int n) {
    State& s = S();
    Lock lk(s.mu);
    s.fail_attributes = n;
}

void vxsim_fail_next_launches(int n) { vxsim_fail_launches_after(0, n); }

void vxsim_fail_launches_after(int skip, int n) {
    State& s = S();
    Lock lk(s.mu);
    s.launch_skip = n > 0 ? skip : 0;
    s.fail_launches = n;
}

// The flag stays set until vxsim_clear_sticky_error clears it.
void vxsim_fault_next_kernel(void) {
    State& s = S();
    Lock lk(s.mu);
    s.fault_next_kernel = true;
}

void vxsim_clear_sticky_error(void) {
    State& s = S();
    Lock lk(s.mu);
    // The recovered context is a new one: work queued in the lost one is gone.
    if (s.sticky.load() != cudaSuccess) s.sched.discard_all();
    s.sticky = cudaSuccess;
    free_refused_blocks();  // nothing queued is left to touch them
    s.fault_next_kernel = false;
    s.fault_message.clear();
    // Only the calling thread's last error is reset; other threads keep theirs.
    tls_last_error = cudaSuccess;
}

void vxsim_set_fixed_event_step(float ms) {
    State& s = S();
    Lock lk(s.mu);
    s.fixed_event_step = ms;
    // The simulated clock restarts at 0, so the new step counts from a known origin.
    s.sim_clock_ms = 0;
}

void vxsim_set_block_order(int mode, uint64_t seed) { vxsim::set_block_order(mode, seed); }

void vxsim_set_stream_mode(int mode, uint64_t seed) {
    State& s = S();
    Lock lk(s.mu);
    // Mode 1 selects Immediate; every other value, 0 included, selects Async.
    s.sched.set_mode(mode == 1 ? vxsim::StreamMode::Immediate : vxsim::StreamMode::Async, seed);
}

int vxsim_stream_mode(void) {
    State& s = S();
    Lock lk(s.mu);
    return static_cast<int>(s.sched.mode());
}

uint64_t vxsim_stream_seed(void) {
    State& s = S();
    Lock lk(s.mu);
    return s.sched.seed();
}
// A negative mode makes set_lane_order read its defaults from the environment again.
void vxsim_set_lane_order(int mode, uint64_t seed) { vxsim::set_lane_order(mode, seed); }
void vxsim_set_barrier_check(int on) { vxsim::set_barrier_check(on); }
void vxsim_set_timeout_ms(int ms) { vxsim::set_timeout_ms(ms); }
void vxsim_set_preempt_stall_us(int us) { vxsim::exec::set_preempt_stall_us(us); }
void vxsim_set_metrics(int on) { vxsim::metrics::set_enabled(on); }
void vxsim_set_racecheck(int on) { vxsim::races::set_enabled(on); }
int vxsim_racecheck_enabled(void) {
    // Reports 1 only when memory checking is also on, so vxsim_set_racecheck(1) by itself can
    // still read back 0.
    return vxsim::mem::checking() && vxsim::races::enabled() ? 1 : 0;
}
void vxsim_set_global_racecheck(int on) { vxsim::races::set_global_enabled(on); }
void vxsim_set_initcheck(int on) { vxsim::mem::set_initcheck(on); }
int vxsim_initcheck_enabled(void) { return vxsim::mem::initcheck_enabled() ? 1 : 0; }
int vxsim_global_racecheck_enabled(void) {
    // Global race checking counts as on only when ordinary race checking is on as well.
    return vxsim_racecheck_enabled() && vxsim::races::global_enabled() ? 1 : 0;
}

}  // extern "C"
