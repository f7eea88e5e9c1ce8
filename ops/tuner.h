// The block-size autotuner of the row-wise kernels (RMSNorm, LayerNorm, softmax), defined in
// ops/rmsnorm.cu, and the way every host entry of those families picks its block size.
#pragma once

#include <cuda_runtime.h>

#include "module/common.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace vardomix {

// One complete launch of the operation with the given block size, on the caller's stream and
// buffers; throws std::runtime_error when its launch check fails.
using TrialLaunch = std::function<void(int)>;

// Candidates tried in this order; only a strictly shorter time replaces the best, so a tie
// keeps the smaller block.
inline constexpr int kBlockCandidates[] = {128, 256, 512, 1024};
inline constexpr int kFallbackBlock = 256;

// The block size for (label, key): cached for the life of the process, otherwise timed over
// the candidates in [lo, hi]. `label` is compared by address, so each caller passes its own
// named constant.
int tune_block_size(const char* label, int64_t key, const TrialLaunch& trial, cudaStream_t stream,
                    int lo, int hi);

// rows in the upper 32 bits, cols as an unsigned 32-bit value in the lower.
inline int64_t block_shape_key(int rows, int cols) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(rows)) << 32) |
                                static_cast<uint32_t>(cols));
}

// The bytes a kernel reads from one input, or writes to its output.
struct ByteRange {
    const void* p;
    size_t bytes;
};

// Whether any byte of `out` is a byte of one of the inputs; an absent input shares none.
inline bool overlaps_any(ByteRange out, std::initializer_list<ByteRange> inputs) {
    const auto lo = reinterpret_cast<uintptr_t>(out.p);
    for (const ByteRange& in : inputs) {
        if (in.p == nullptr || in.bytes == 0 || out.bytes == 0) continue;
        const auto in_lo = reinterpret_cast<uintptr_t>(in.p);
        if (lo < in_lo + in.bytes && in_lo < lo + out.bytes) return true;
    }
    return false;
}

// Where the trial launches of a miss write. Up to 44 of them run before the real launch; when
// out shares bytes with an input they would rewrite that input (or apply the operation to its
// own result) again and again, so they write into scratch instead and only the real launch
// writes out. The scratch is made on the first trial (a failure is that trial's runtime_error,
// so the candidate is skipped) and freed when the host entry returns.
template <class T>
class TrialOutput {
public:
    TrialOutput(T* out, int64_t count, bool aliased) : out_(out), count_(count), aliased_(aliased) {}
    TrialOutput(const TrialOutput&) = delete;
    TrialOutput& operator=(const TrialOutput&) = delete;
    ~TrialOutput() {
        if (scratch_ != nullptr) (void)cudaFree(scratch_);
    }

    T* get() {
        if (!aliased_) return out_;
        if (scratch_ == nullptr) {
            void* p = nullptr;
            if (cudaMalloc(&p, static_cast<size_t>(count_) * sizeof(T)) != cudaSuccess) {
                throw_cuda_error("cudaMalloc failed");
            }
            scratch_ = static_cast<T*>(p);
        }
        return scratch_;
    }

private:
    T* out_;
    int64_t count_;
    bool aliased_;
    T* scratch_ = nullptr;
};

// The block size a host entry launches with: a capturing stream gets the fixed choice and
// never touches the cache (tuning would record its trials and events into the graph).
inline int choose_block_size(const char* label, int rows, int cols, const TrialLaunch& trial,
                             cudaStream_t stream, int lo, int hi) {
    if (stream_is_capturing(stream)) return kFallbackBlock;
    return tune_block_size(label, block_shape_key(rows, cols), trial, stream, lo, hi);
}

}  // namespace vardomix
