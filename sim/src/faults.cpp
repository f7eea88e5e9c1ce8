// Faults and progress: the signal handlers that turn a fault in kernel code into a failed
// launch, the watchdog that preempts a fiber that never yields and fails a block that stops
// making progress, and failed asserts in kernel code.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executor.h"
#include "util.h"

// The device header routes asserts here; this file forwards to the C library's own.
#undef __assert_fail
extern "C" void __assert_fail(const char*, const char*, unsigned int, const char*) noexcept
    __attribute__((noreturn));

namespace vxsim {
namespace exec {

std::string trap_text(const Block& b) {
    const Fiber* f = b.trap_fiber;
    const std::string addr = hex(reinterpret_cast<uintptr_t>(b.trap_addr));
    switch (b.trap) {
        case Trap::Segv:
            return where(f) + ": illegal address " + addr + " (segmentation fault)";
        case Trap::Bus:
            return where(f) + (b.trap_code == BUS_ADRALN ? ": misaligned address " : ": bus error at ") +
                   addr;
        case Trap::Fpe:
            return where(f) + (b.trap_code == FPE_INTDIV ? ": integer division by zero"
                               : b.trap_code == FPE_INTOVF ? ": integer overflow in division"
                                                            : ": arithmetic trap");
        case Trap::StackOverflow:
            return where(f) + ": stack overflow (fiber stacks are " +
                   std::to_string(stack_size() / 1024) + " KiB; raise VXSIM_STACK_KIB)";
        case Trap::Timeout:
            return where(f) + ": no progress for " + std::to_string(g_timeout_ms.load()) +
                   " ms of its worker's CPU time (VXSIM_TIMEOUT_MS)";
        case Trap::Stopped:
            return where(f) + ": stopped, another block of the launch faulted";
        default:
            return "";
    }
}

cudaError_t trap_error(const Block& b) {
    switch (b.trap) {
        case Trap::Segv: return cudaErrorIllegalAddress;
        case Trap::Bus:
            return b.trap_code == BUS_ADRALN ? cudaErrorMisalignedAddress : cudaErrorIllegalAddress;
        case Trap::Timeout: return cudaErrorLaunchTimeout;
        default: return cudaErrorLaunchFailure;
    }
}

namespace {

// --- signals ------------------------------------------------------------------------------

struct sigaction g_prev[NSIG];
VXSIM_TLS int tls_chaining = 0;

// A fault outside any kernel fiber belongs to someone else: hand it on.
void chain(int sig, siginfo_t* si, void* uc) {
    const struct sigaction& p = g_prev[sig];
    if (!tls_chaining && (p.sa_flags & SA_SIGINFO) && p.sa_sigaction) {
        tls_chaining = 1;
        p.sa_sigaction(sig, si, uc);
        tls_chaining = 0;
        return;
    }
    if (!tls_chaining && !(p.sa_flags & SA_SIGINFO) && p.sa_handler != SIG_DFL &&
        p.sa_handler != SIG_IGN) {
        tls_chaining = 1;
        p.sa_handler(sig);
        tls_chaining = 0;
        return;
    }
    // Default action: returning re-runs the faulting instruction, which now kills the process.
    signal(sig, SIG_DFL);
}

void on_fault(int sig, siginfo_t* si, void* uc) {
    Fiber* f = tls_fiber;
    if (!tls_on_fiber || !f) return chain(sig, si, uc);
    Block& b = *f->block;
    auto addr = reinterpret_cast<uintptr_t>(si->si_addr);
    auto stack = reinterpret_cast<uintptr_t>(f->stack);
    Trap t = sig == SIGBUS ? Trap::Bus : sig == SIGFPE ? Trap::Fpe : Trap::Segv;
    if (sig == SIGSEGV && addr < stack && addr + kStackGuard >= stack) t = Trap::StackOverflow;
    b.trap_code = si->si_code;
    b.trap_addr = si->si_addr;
    b.trap_fiber = f;
    b.trap = t;
    to_scheduler(f, true);  // from the alternate stack: this fiber is never resumed
    std::abort();
}

int64_t now_ns(clockid_t c) {
    timespec ts{};
    clock_gettime(c, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<int> g_preempt_stall_us{0};

// The watchdog's nudge: a fiber that has not yielded for a tick gives way to the others of
// its block, so a spin-wait on another warp can complete. A stalled block is failed here.
void on_preempt(int, siginfo_t*, void*) {
    if (!tls_on_fiber || tls_in_sim || !tls_fiber) return;
    // The handler runs with the signal unblocked (the fiber may never return from it), so a
    // second nudge can land inside this one: it must find the fiber in the simulator, or its
    // switch would go first and this one would leave the fiber unqueued.
    tls_in_sim = 1;
    compiler_fence();
    const int saved_errno = errno;
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    if (tls_worker->watch.timed_out.load(std::memory_order_relaxed)) {
        b.trap_fiber = f;
        b.trap = Trap::Timeout;
        to_scheduler(f, true);
        std::abort();
    }
    if (b.launch_failed && b.launch_failed->load(std::memory_order_relaxed)) {
        b.trap_fiber = f;
        b.trap = Trap::Stopped;
        to_scheduler(f, true);
        std::abort();
    }
    // A store waiting for its bytes holds its word until the fiber's next access: another fiber
    // of this worker must not reach the word first. The next nudge will find it settled.
    if (races::store_pending_on_this_thread() &&
        !(tls_worker->scope.races && tls_worker->scope.races->unhold())) {
        tls_in_sim = 0;
        errno = saved_errno;
        return;
    }
    b.preempted = f;
    if (const int us = g_preempt_stall_us.load(std::memory_order_relaxed); us > 0) {
        // A worker descheduled right here, as a loaded machine does, gets the watchdog's next
        // nudge before it switches.
        const int64_t until = now_ns(CLOCK_MONOTONIC) + int64_t(us) * 1000;
        while (now_ns(CLOCK_MONOTONIC) < until) {
        }
    }
    to_scheduler(f, false);  // runs on this fiber's stack, so it can be resumed here
    resumed(0);
    errno = saved_errno;
}

bool is_ours(int sig, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction cur{};
    sigaction(sig, nullptr, &cur);
    return (cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == handler;
}

void install(int sig, void (*handler)(int, siginfo_t*, void*), int flags) {
    if (is_ours(sig, handler)) return;
    struct sigaction sa{};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART | flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_prev[sig]);
}

std::mutex g_signal_mu;

// Checked at every launch: someone (faulthandler, a sanitizer) may have taken over since.
}  // namespace

void install_signal_handlers() {
    std::lock_guard<std::mutex> lk(g_signal_mu);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) install(sig, &on_fault, SA_ONSTACK);
    install(kPreemptSignal, &on_preempt, 0);
}

// --- watchdog -----------------------------------------------------------------------------

// Immortal, like the workers: the watchdog thread outlives static destruction at exit.
std::mutex& watch_mu() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<Watch*>& watches() {
    static auto* v = new std::vector<Watch*>;
    return *v;
}

void register_watch(Watch* w) {
    std::lock_guard<std::mutex> lk(watch_mu());
    watches().push_back(w);
}

void watchdog_loop() {
    bool busy = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(busy ? kTickUs : kIdleTickUs));
        busy = false;
        const int timeout = g_timeout_ms.load(std::memory_order_relaxed);
        if (timeout <= 0) continue;
        std::lock_guard<std::mutex> lk(watch_mu());
        for (Watch* w : watches()) {
            if (!w->active.load(std::memory_order_acquire)) {
                w->still_ticks = 0;
                continue;
            }
            busy = true;
            const uint64_t sw = w->switches.load(std::memory_order_relaxed);
            const uint64_t pr = w->progress.load(std::memory_order_relaxed);
            const int64_t now = now_ns(w->cpu_clock);
            if (pr != w->seen_progress) {
                w->seen_progress = pr;
                w->progress_since_ns = now;
            } else if (now - w->progress_since_ns > int64_t(timeout) * 1000000) {
                w->timed_out.store(true, std::memory_order_relaxed);
                pthread_kill(w->thread, kPreemptSignal);
                continue;
            }
            if (sw != w->seen_switches) {
                w->seen_switches = sw;
                w->still_ticks = 0;
            } else if (++w->still_ticks >= 2) {
                w->still_ticks = 0;
                pthread_kill(w->thread, kPreemptSignal);
            }
        }
    }
}


void start_watchdog() {
    static std::once_flag once;
    std::call_once(once, [] { std::thread(watchdog_loop).detach(); });
}

void set_preempt_stall_us(int us) { g_preempt_stall_us = us < 0 ? 0 : us; }

}  // namespace exec

using namespace exec;

void abandon_fiber(cudaError_t e, const std::string& message) {
    tls_in_sim = 1;
    Fiber* f = tls_fiber;
    fail_block(*f->block, e, message);
    abandon();
}

}  // namespace vxsim

// A failed assert in kernel code fails its launch; anywhere else it is the C library's.
extern "C" void vxsim_assert_fail(const char* expr, const char* file, unsigned int line,
                                  const char* function) noexcept {
    using namespace vxsim;
    if (tls_on_fiber && tls_fiber) {
        tls_in_sim = 1;
        Fiber* f = tls_fiber;
        std::string msg = where(f) + ": " + file + ":" + std::to_string(line) + ": " + function +
                          ": Assertion `" + expr + "' failed.";
        std::fprintf(stderr, "%s\n", msg.c_str());
        fail_block(*f->block, cudaErrorAssert, msg);
        abandon();
    }
    __assert_fail(expr, file, line, function);
}
