// The MarbleNet feature front end: natural-log mel power of a centred,
// zero-padded STFT with the checkpoint's own window and filterbank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "models/marblenet_vad/marblenet_weights.h"

namespace engine::models::marblenet_vad {

// Features of mono audio at the model's rate, frame-major (band m of frame t
// at t x n_mels + m), padded with whole frames of 0.0 to a multiple of pad_to
// when pad_to > 1. `threads` is the STFT's thread count (0: one per core).
std::vector<float> compute_marblenet_features(const std::vector<float>& waveform, const MarbleNetWeights& weights,
                                              std::size_t threads);

// The fewest samples at the model's rate whose features (padding included)
// are at least `frames` frames; at least 1.
std::int64_t marblenet_least_samples(const MarbleNetConfig& config, std::int64_t frames);

}  // namespace engine::models::marblenet_vad
