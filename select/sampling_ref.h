// CPU reference samplers: one token per row, drawn with the same seed_uniform as the GPU
// samplers. Host-only; shared with the decode-step reference.
#pragma once

#include <cstdint>
#include <vector>

namespace vardomix {

// Sorts the token ids in `idx` by the score inv_t * logits[i]: descending, ties (and +0/-0) to
// the lower index, NaN scores after all others by index.
void sort_by_scaled_logit(std::vector<uint32_t>& idx, const std::vector<float>& logits, float inv_t);

int64_t sample_topp_ref(const std::vector<float>& logits, float p, float t, uint64_t seed);
int64_t sample_topk_ref(const std::vector<float>& logits, int k, float t, uint64_t seed);
int64_t sample_minp_ref(const std::vector<float>& logits, float min_p, float t, uint64_t seed);
int64_t sample_topa_ref(const std::vector<float>& logits, float top_a, float t, uint64_t seed);
int64_t sample_nsigma_ref(const std::vector<float>& logits, float nsigma, float t, uint64_t seed);
int64_t sample_tfs_ref(const std::vector<float>& logits, float z, float t, uint64_t seed);
int64_t sample_eta_ref(const std::vector<float>& logits, float eta, float t, uint64_t seed);
int64_t sample_typical_ref(const std::vector<float>& logits, float typical, float t, uint64_t seed);

// rows x n logits, row-major; seeds[r] is row r's seed, read as its unsigned 64-bit pattern.
std::vector<int64_t> sample_topp_batched_ref(const std::vector<float>& logits, int rows, int n, float p,
                                             float t, const std::vector<int64_t>& seeds);
std::vector<int64_t> sample_topk_batched_ref(const std::vector<float>& logits, int rows, int n, int k,
                                             float t, const std::vector<int64_t>& seeds);
std::vector<int64_t> sample_minp_batched_ref(const std::vector<float>& logits, int rows, int n, float min_p,
                                             float t, const std::vector<int64_t>& seeds);
std::vector<int64_t> sample_topa_batched_ref(const std::vector<float>& logits, int rows, int n, float top_a,
                                             float t, const std::vector<int64_t>& seeds);
std::vector<int64_t> sample_nsigma_batched_ref(const std::vector<float>& logits, int rows, int n,
                                               float nsigma, float t, const std::vector<int64_t>& seeds);
std::vector<int64_t> sample_tfs_batched_ref(const std::vector<float>& logits, int rows, int n, float z,
                                            float t, const std::vector<int64_t>& seeds);
std::vector<int64_t> sample_eta_batched_ref(const std::vector<float>& logits, int rows, int n, float eta,
                                            float t, const std::vector<int64_t>& seeds);
std::vector<int64_t> sample_typical_batched_ref(const std::vector<float>& logits, int rows, int n,
                                                float typical, float t, const std::vector<int64_t>& seeds);

// Each row penalised by the repetition rule over its ids offsets[r] .. offsets[r + 1], then
// sampled as sample_topp_ref does.
std::vector<int64_t> decode_step_batched_ref(const std::vector<float>& logits, int rows, int n,
                                             const std::vector<int64_t>& ids, const std::vector<int64_t>& offsets,
                                             float penalty, float p, float t, const std::vector<int64_t>& seeds);

}  // namespace vardomix
