// CPU reference samplers: one token per row, drawn with the same seed_uniform as the GPU
// samplers. Host-only; shared with the decode-step reference. They read the caller's memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vardomix {

int64_t sample_topp_ref(std::span<const float> logits, float p, float t, uint64_t seed);
int64_t sample_topk_ref(std::span<const float> logits, int k, float t, uint64_t seed);
int64_t sample_minp_ref(std::span<const float> logits, float min_p, float t, uint64_t seed);
int64_t sample_topa_ref(std::span<const float> logits, float top_a, float t, uint64_t seed);
int64_t sample_nsigma_ref(std::span<const float> logits, float nsigma, float t, uint64_t seed);
int64_t sample_tfs_ref(std::span<const float> logits, float z, float t, uint64_t seed);
int64_t sample_eta_ref(std::span<const float> logits, float eta, float t, uint64_t seed);
int64_t sample_typical_ref(std::span<const float> logits, float typical, float t, uint64_t seed);

// rows x n logits, row-major; seeds[r] is row r's seed, read as its unsigned 64-bit pattern.
std::vector<int64_t> sample_topp_batched_ref(std::span<const float> logits, int rows, int n, float p, float t,
                                             std::span<const int64_t> seeds);
std::vector<int64_t> sample_topk_batched_ref(std::span<const float> logits, int rows, int n, int k, float t,
                                             std::span<const int64_t> seeds);
std::vector<int64_t> sample_minp_batched_ref(std::span<const float> logits, int rows, int n, float min_p,
                                             float t, std::span<const int64_t> seeds);
std::vector<int64_t> sample_topa_batched_ref(std::span<const float> logits, int rows, int n, float top_a,
                                             float t, std::span<const int64_t> seeds);
std::vector<int64_t> sample_nsigma_batched_ref(std::span<const float> logits, int rows, int n, float nsigma,
                                               float t, std::span<const int64_t> seeds);
std::vector<int64_t> sample_tfs_batched_ref(std::span<const float> logits, int rows, int n, float z, float t,
                                            std::span<const int64_t> seeds);
std::vector<int64_t> sample_eta_batched_ref(std::span<const float> logits, int rows, int n, float eta, float t,
                                            std::span<const int64_t> seeds);
std::vector<int64_t> sample_typical_batched_ref(std::span<const float> logits, int rows, int n, float typical,
                                                float t, std::span<const int64_t> seeds);

// Each row penalised by the repetition rule over its ids offsets[r] .. offsets[r + 1], then
// sampled as sample_topp_ref does.
std::vector<int64_t> decode_step_batched_ref(std::span<const float> logits, int rows, int n,
                                             std::span<const int64_t> ids, std::span<const int64_t> offsets,
                                             float penalty, float p, float t, std::span<const int64_t> seeds);

}  // namespace vardomix
