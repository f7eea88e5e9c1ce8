// Kernel launches: the configuration checks the runtime makes at the launch, the run of the grid
// when its stream gets to it, and the function attributes that change the shared-memory limit.
#include "runtime.h"

namespace vxsim::rt {
namespace {

// Runs a launch's grid when its stream reaches the node that submit_launch queued. Once the sticky
// error is set, every later kernel returns here without running or being counted.
void run_kernel_now(const std::string& name, const void* func, const vxsim::KernelCall& call,
                    dim3 grid, dim3 block, size_t smem) {
    State& s = S();
    if (s.sticky.load() != cudaSuccess) return;  // a lost context runs nothing
    s.counters.kernel_runs++;
    if (s.fault_next_kernel) {
        s.fault_next_kernel = false;
        s.fault_message = "injected fault in " + name;
        s.sticky = cudaErrorIllegalAddress;
        return;
    }
    // A function given a MaxDynamicSharedMemorySize attribute runs against kSharedOptin; any other
    // runs against kSharedDefault.
    const size_t limit = s.max_dyn_smem.count(func) ? kSharedOptin : kSharedDefault;
    vxsim::GridResult r = vxsim::run_grid(name.c_str(), call, grid, block, smem, limit);
    if (r.measured) s.counters.metrics[name].add(r.metrics);
    // Static shared memory is learned only from a run and kept as the largest seen, so
    // submit_launch and cudaFuncSetAttribute count it only after the kernel's first run.
    if (r.static_smem) {
        size_t& known = s.static_smem[func];
        known = std::max(known, r.static_smem);
    }
    // A refused run fails like a rejected launch call and leaves later kernels running, while any
    // other error becomes sticky.
    if (r.refused) {
        // Found out only now, but it is the launch the runtime refuses: not a lost context.
        s.fault_message = name + ": " + r.message;
        fail(r.error);
    } else if (r.error != cudaSuccess) {
        s.fault_message = name + ": " + r.message;
        s.sticky = r.error;
    }
}

// The kernel's name as the counters show it: no namespace, template arguments or parentheses.
std::string base_name(const char* text) {
    // For example, "(ns::k<int>)" loses its leading '(', is cut at '<' to "ns::k", and keeps what
    // follows the last "::", giving "k". Cutting at '<' first keeps a "::" inside template
    // arguments out of the search.
    std::string n(text);
    n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
    while (!n.empty() && n.front() == '(') n.erase(n.begin());
    auto lt = n.find('<');
    if (lt != std::string::npos) n.resize(lt);
    while (!n.empty() && n.back() == ')') n.pop_back();
    auto colon = n.rfind("::");
    if (colon != std::string::npos) n = n.substr(colon + 2);
    return n;
}

}  // namespace
}  // namespace vxsim::rt

using namespace vxsim::rt;

namespace vxsim {

void submit_launch(const char* name, const void* func, dim3 grid, dim3 block, size_t smem,
                   cudaStream_t stream, KernelCall call) {
    State& s = S();
    Lock lk(s.mu);
    // Each check fails the call and returns before anything is counted or queued.
    if (cudaError_t e = device_gate()) {
        fail(e);
        return;
    }
    CUstream_st* st = resolve(stream);
    if (!st) {
        fail(cudaErrorInvalidResourceHandle);
        return;
    }
    // The thread count is computed in 64 bits so the product of three dimensions cannot wrap.
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    // Each dimension can be in range while the total is not: block (32,32,2) has 2048 threads and
    // is refused.
    const bool bad_block = block.x == 0 || block.y == 0 || block.z == 0 || block.x > 1024 ||
                           block.y > 1024 || block.z > 64 || threads > 1024;
    const bool bad_grid = grid.x == 0 || grid.y == 0 || grid.z == 0 ||
                          grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535;
    cudaError_t err = cudaSuccess;
    if (bad_block || bad_grid) {
        err = cudaErrorInvalidConfiguration;
    } else {
        auto it = s.max_dyn_smem.find(func);
        const bool opted_in = it != s.max_dyn_smem.end();
        const size_t allowed = opted_in ? size_t(it->second) : kSharedDefault;
        auto st_it = s.static_smem.find(func);
        const size_t static_bytes = st_it == s.static_smem.end() ? 0 : st_it->second;
        // When opted in, dynamic bytes must stay within the attribute value and static plus
        // dynamic within kSharedOptin. Otherwise static plus dynamic must fit kSharedDefault.
        if (opted_in ? smem > allowed || static_bytes + smem > kSharedOptin
                     : static_bytes + smem > kSharedDefault)
            err = cudaErrorInvalidValue;
        else if (cudaError_t e = vxsim::check_launch_bounds(func, block)) err = e;
    }
    // Injected failures apply only to launches that passed every check: launch_skip of them go
    // through, then each of the next fail_launches gets out-of-resources.
    if (err == cudaSuccess && s.fail_launches > 0) {
        if (s.launch_skip > 0) {
            s.launch_skip--;
        } else {
            s.fail_launches--;
            err = cudaErrorLaunchOutOfResources;
        }
    }
    if (err != cudaSuccess) {
        // A refused launch during capture invalidates the capture as well as failing the call.
        if (st->capture) st->capture->invalidated = true;
        fail(err);
        return;
    }
    std::string kname = base_name(name);
    Counters& c = s.counters;
    c.kernels[kname]++;
    if (c.log.size() < kLogLimit) c.log.push_back({kname, grid, block, smem, st->capture != nullptr});
    if (st->capture) c.captured_launches++;
    else c.launches++;
    Node node{Node::Kernel, kname, grid, block, smem, {}};
    // The node's body owns copies of everything it needs, because it runs later when the stream
    // gets to it.
    node.body = [kname, func, call = std::move(call), grid, block, smem] {
        run_kernel_now(kname, func, call, grid, block, smem);
    };
    // The counters and log above already include this launch even if queuing it fails.
    if (cudaError_t e = enqueue(st, std::move(node))) fail(e);
}

}  // namespace vxsim

extern "C" {

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
    State& s = S();
    Lock lk(s.mu);
    GATE();
    if (!func) return fail(cudaErrorInvalidDeviceFunction);
    if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
        auto known = s.static_smem.find(func);
        const size_t static_bytes = known == s.static_smem.end() ? 0 : known->second;
        // Negative values are rejected before the cast to size_t. The limit covers the kernel's
        // known static bytes too.
        if (value < 0 || size_t(value) + static_bytes > kSharedOptin)
            return fail(cudaErrorInvalidValue);
        s.max_dyn_smem[func] = value;
        return cudaSuccess;
    }
    if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) {
        // The carveout is range-checked to -1..100 and then ignored.
        if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
        return cudaSuccess;
    }
    return fail(cudaErrorInvalidValue);
}

}  // extern "C"
