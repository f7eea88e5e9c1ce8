// Logit penalties: the repetition and combined rules, their kernels, the count caches and the
// host entries. One stage of select/sampling.cu, included by it; not a header of its own.
#pragma once

namespace vardomix {

namespace {

constexpr int kPenaltyBlock = 256;

inline unsigned penalty_grid(long long count) {
    return static_cast<unsigned>((count + kPenaltyBlock - 1) / kPenaltyBlock);
}

// Shared by the CPU references and the kernels so both compute the same bits.
__host__ __device__ __forceinline__ float repetition_rule(float v, float penalty) {
#if defined(__CUDA_ARCH__)
    return v > 0.0f ? __fdiv_rn(v, penalty) : __fmul_rn(v, penalty);
#else
    return v > 0.0f ? v / penalty : v * penalty;
#endif
}

// Every step rounded on its own: a fused multiply-add in the frequency step would change the
// bits against the CPU reference.
__host__ __device__ __forceinline__ float combined_rule(float v, int c, float repetition, float presence,
                                                        float frequency) {
    if (c < 1) return v;
    if (repetition != 1.0f) v = repetition_rule(v, repetition);
#if defined(__CUDA_ARCH__)
    if (presence != 0.0f) v = __fsub_rn(v, presence);
    if (frequency != 0.0f) v = __fsub_rn(v, __fmul_rn(static_cast<float>(c), frequency));
#else
    if (presence != 0.0f) v = v - presence;
    if (frequency != 0.0f) v = v - static_cast<float>(c) * frequency;  // host code is built without contraction
#endif
    return v;
}

__global__ void copy_kernel(const float* src, float* dst, long long n) {
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) dst[i] = src[i];
}

__device__ __forceinline__ int low_id(long long id) { return static_cast<int>(static_cast<unsigned>(id)); }

// An id listed twice is penalised once, from its input value. Out of place every entry naming a
// token writes the same value into `out`, so one thread per entry needs nothing more. In place
// only the first entry naming a token may write it (a later one would read the value already
// penalised): each thread compares its id with the earlier ones, which come through shared
// memory a tile of the list at a time, each loaded once per block rather than once per thread.
__global__ void repetition_penalty_kernel(const float* logits, const long long* ids, int n, int m, float penalty,
                                          float* out) {
    VX_SHARED(int, earlier, [kPenaltyBlock]);
    const int t = static_cast<int>(threadIdx.x);
    const int first = static_cast<int>(blockIdx.x) * kPenaltyBlock;
    const int i = first + t;
    const int id = i < m ? low_id(ids[i]) : -1;
    bool writes = i < m && id >= 0 && id < n;
    // The same for every thread of the launch: every thread of the block takes part in every
    // tile, its own block's included.
    if (out == logits) {
        for (int base = 0; base <= first; base += kPenaltyBlock) {
            const int j = base + t;
            earlier[t] = base == first ? id : j < m ? low_id(ids[j]) : -1;
            __syncthreads();
            const int before = min(kPenaltyBlock, i - base);
            for (int q = 0; writes && q < before; ++q)
                if (earlier[q] == id) writes = false;
            __syncthreads();
        }
    }
    if (writes) out[id] = repetition_rule(logits[id], penalty);
}

__global__ void penalty_count_kernel(const long long* ids, int n, int m, int* counts) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= m) return;
    const long long id = ids[i];
    if (id >= 0 && id < n) atomicAdd(counts + id, 1);
}

// With counts = out (the fallback), each thread reads its count before it writes the float.
__global__ void logit_penalties_kernel(const float* logits, const int* counts, int n, float repetition,
                                       float presence, float frequency, float* out) {
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float v = logits[i];
    const int c = counts[i];
    out[i] = combined_rule(v, c, repetition, presence, frequency);
}

// A row whose start or end is negative is empty, as a decreasing pair is: nothing is read
// before the ids. Offsets past the end of the ids stay the caller's to avoid (their count is
// not known here).
__global__ void penalty_count_b_kernel(const long long* ids, const long long* offsets, int n, int* counts) {
    const long long r = blockIdx.x;
    const long long start = offsets[r];
    const long long end = offsets[r + 1];
    if (start < 0 || end < 0) return;
    const long long len = end - start;
    for (long long j = threadIdx.x; j < len; j += blockDim.x) {
        const long long id = ids[start + j];
        if (id >= 0 && id < n) atomicAdd(counts + r * n + id, 1);
    }
}

__global__ void logit_penalties_b_kernel(const float* logits, const int* counts, long long total, int n,
                                         float repetition, float presence, float frequency, float* out) {
    (void)n;
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= total) return;
    const float v = logits[i];
    const int c = counts[i];
    out[i] = combined_rule(v, c, repetition, presence, frequency);
}

void check_launch(const char* prefix) {
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) throw std::runtime_error(std::string(prefix) + cudaGetErrorString(err));
}

void zero_counts(int* counts, long long words, cudaStream_t stream, const char* prefix) {
    const cudaError_t err = cudaMemsetAsync(counts, 0, static_cast<size_t>(words) * sizeof(int), stream);
    if (err != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(std::string(prefix) + cudaGetErrorString(err));
    }
}

// Device buffers of one int32 per logit, one per size, never freed: a captured graph may hold
// their addresses. Filled only outside capture.
std::map<int, int*>& penalty_counts_cache() {
    static std::map<int, int*> cache;
    return cache;
}
std::mutex& penalty_counts_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<std::pair<int, int>, int*>& penalty_counts_b_cache() {
    static std::map<std::pair<int, int>, int*> cache;
    return cache;
}
std::mutex& penalty_counts_b_mutex() {
    static std::mutex mutex;
    return mutex;
}

int* try_alloc_counts(long long words) {
    void* p = nullptr;
    if (cudaMalloc(&p, static_cast<size_t>(words) * sizeof(int)) != cudaSuccess) {
        (void)cudaGetLastError();
        return nullptr;
    }
    return static_cast<int*>(p);
}

// The cached counts workspace of `key`, made on first use. Without one (under capture, where an
// allocation would break the capture, or when the allocation fails) the counts are kept in `out`
// itself, which then must not alias `logits`; `op` names the function in that refusal.
template <class Key>
int* acquire_counts(std::map<Key, int*>& cache, std::mutex& mutex, const Key& key, long long words,
                    const float* logits, float* out, cudaStream_t stream, const char* op) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto hit = cache.find(key);
    if (hit != cache.end()) return hit->second;
    const char* refusal = nullptr;
    if (stream_is_capturing(stream)) {
        refusal = "out must not alias logits when capture races first use; call once outside capture first";
    } else if (int* counts = try_alloc_counts(words)) {
        cache.emplace(key, counts);
        return counts;
    } else {
        refusal = "out must not alias logits when the counts workspace cannot be allocated";
    }
    if (logits == out) throw std::invalid_argument(std::string(op) + ": " + refusal);
    return reinterpret_cast<int*>(out);
}

constexpr const char* kPenaltiesLaunch = "logit_penalties kernel launch: ";
constexpr const char* kPenaltiesBatchedLaunch = "logit_penalties_batched kernel launch: ";

}  // namespace

void launch_repetition_penalty(const float* logits, const long long* ids, int n, int m, float penalty, float* out,
                               cudaStream_t stream) {
    if (n <= 0) return;
    constexpr const char* prefix = "repetition_penalty kernel launch: ";
    VX_LAUNCH(copy_kernel, penalty_grid(n), kPenaltyBlock, 0, stream, logits, out, static_cast<long long>(n));
    check_launch(prefix);
    if (m <= 0) return;
    VX_LAUNCH(repetition_penalty_kernel, penalty_grid(m), kPenaltyBlock, 0, stream, logits, ids, n, m, penalty,
              out);
    check_launch(prefix);
}

void launch_logit_penalties(const float* logits, const long long* ids, int n, int m, float repetition,
                            float presence, float frequency, float* out, cudaStream_t stream) {
    if (n <= 0) return;
    if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
    int* const counts = acquire_counts(penalty_counts_cache(), penalty_counts_mutex(), n, n, logits, out, stream,
                                       "logit_penalties");
    zero_counts(counts, n, stream, kPenaltiesLaunch);
    if (m > 0) VX_LAUNCH(penalty_count_kernel, penalty_grid(m), kPenaltyBlock, 0, stream, ids, n, m, counts);
    VX_LAUNCH(logit_penalties_kernel, penalty_grid(n), kPenaltyBlock, 0, stream, logits, counts, n, repetition,
              presence, frequency, out);
    check_launch(kPenaltiesLaunch);
}

namespace {

void enqueue_penalties_batched(const float* logits, const long long* ids, const long long* offsets, int rows,
                               int n, float repetition, float presence, float frequency, float* out, int* counts,
                               cudaStream_t stream) {
    const long long total = static_cast<long long>(rows) * n;
    zero_counts(counts, total, stream, kPenaltiesBatchedLaunch);
    VX_LAUNCH(penalty_count_b_kernel, static_cast<unsigned>(rows), kPenaltyBlock, 0, stream, ids, offsets, n,
              counts);
    VX_LAUNCH(logit_penalties_b_kernel, penalty_grid(total), kPenaltyBlock, 0, stream, logits, counts, total, n,
              repetition, presence, frequency, out);
    check_launch(kPenaltiesBatchedLaunch);
}

}  // namespace

void launch_logit_penalties_batched(const float* logits, const long long* ids, const long long* offsets, int rows,
                                    int n, float repetition, float presence, float frequency, float* out,
                                    cudaStream_t stream) {
    if (rows <= 0 || n <= 0) return;
    if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
    int* const counts = acquire_counts(penalty_counts_b_cache(), penalty_counts_b_mutex(), std::make_pair(rows, n),
                                       static_cast<long long>(rows) * n, logits, out, stream,
                                       "logit_penalties_batched");
    enqueue_penalties_batched(logits, ids, offsets, rows, n, repetition, presence, frequency, out, counts, stream);
}

// ---- CPU references -------------------------------------------------------------------------

namespace {

void check_ids_in_row(const std::vector<int64_t>& ids, size_t size) {
    for (int64_t id : ids) {
        if (id < 0 || static_cast<uint64_t>(id) >= size) throw std::invalid_argument("token id out of range");
    }
}

}  // namespace

std::vector<float> repetition_penalty_ref(const std::vector<float>& logits, const std::vector<int64_t>& ids,
                                          float penalty) {
    if (!(penalty > 0.0f)) throw std::invalid_argument("penalty must be > 0");
    check_ids_in_row(ids, logits.size());
    std::vector<float> out = logits;
    for (int64_t id : ids) out[static_cast<size_t>(id)] = repetition_rule(logits[static_cast<size_t>(id)], penalty);
    return out;
}

std::vector<float> logit_penalties_ref(const std::vector<float>& logits, const std::vector<int64_t>& ids,
                                       float repetition, float presence, float frequency) {
    if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
    check_ids_in_row(ids, logits.size());
    std::vector<float> out = logits;
    std::map<int64_t, int> counts;
    for (int64_t id : ids) ++counts[id];
    for (const auto& [id, c] : counts) {
        out[static_cast<size_t>(id)] = combined_rule(logits[static_cast<size_t>(id)], c, repetition, presence,
                                                     frequency);
    }
    return out;
}

std::vector<float> logit_penalties_batched_ref(const std::vector<float>& logits, int rows, int n,
                                               const std::vector<int64_t>& ids, const std::vector<int64_t>& offsets,
                                               float repetition, float presence, float frequency) {
    if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
    const int64_t total = static_cast<int64_t>(rows) * static_cast<int64_t>(n);
    if (static_cast<int64_t>(logits.size()) < total) {
        throw std::invalid_argument("logits size must be at least rows * n");
    }
    if (static_cast<int64_t>(offsets.size()) != static_cast<int64_t>(rows) + 1 || offsets.front() != 0 ||
        offsets.back() != static_cast<int64_t>(ids.size())) {
        throw std::invalid_argument(
            "token_ids offsets must have rows + 1 entries, start at 0 and end at the id count");
    }
    for (size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) throw std::invalid_argument("token_ids offsets must be non-decreasing");
    }
    for (int64_t id : ids) {
        if (id < 0 || id >= n) throw std::invalid_argument("token id out of range");
    }
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(total, 0)), 0.0f);
    for (int r = 0; r < rows; ++r) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(static_cast<int64_t>(r) * n);
        const std::vector<float> row(first, first + n);
        const std::vector<int64_t> row_ids(ids.begin() + offsets[static_cast<size_t>(r)],
                                           ids.begin() + offsets[static_cast<size_t>(r) + 1]);
        const std::vector<float> done = logit_penalties_ref(row, row_ids, repetition, presence, frequency);
        std::copy(done.begin(), done.end(), out.begin() + static_cast<std::ptrdiff_t>(static_cast<int64_t>(r) * n));
    }
    return out;
}

}  // namespace vardomix
