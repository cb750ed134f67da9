/*
 * Copies a [batch, features, time] feature array and normalizes the copy: it leaves it unchanged,
 * scales each feature row of each item by that row's mean and deviation, or scales each whole item
 * by one mean and deviation. Any mode other than 0 or 1 takes the whole-item path. Statistics
 * cover only the first seq_lens[b] frames of item b. The means and deviations used are returned
 * beside the features. Rows or items are spread over runtime::parallel_for workers, and each
 * worker writes only its own slice and its own statistic slots.
 */
#include "audio/feature_normalizer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/checked_size.h"
#include "runtime/parallel_for.h"

namespace engine::audio {

NormalizedFeatures FeatureNormalizer::normalize(const std::vector<float>& features,
                                                const std::vector<int64_t>& seq_lens, int64_t batch, int64_t n_features,
                                                int64_t time, int32_t mode) const {
    int64_t expected = 0;
    // The shape product must be formable and equal the vector's length, and seq_lens must hold one
    // entry per item, before any element is indexed.
    if (!size_product({batch, n_features, time}, expected) || expected != static_cast<int64_t>(features.size()))
        throw std::runtime_error("FeatureNormalizer input size mismatch");
    if (static_cast<int64_t>(seq_lens.size()) != batch)
        throw std::runtime_error("FeatureNormalizer seq_len size mismatch");

    NormalizedFeatures out;
    out.features.values = features;
    out.features.shape = {batch, n_features, time};
    float* x = out.features.values.data();
    // Lengths outside [0, time] are clamped: 150 with time 100 covers all 100 frames, and -3
    // covers none.
    auto valid_length = [&](int64_t b) { return std::clamp<int64_t>(seq_lens[static_cast<std::size_t>(b)], 0, time); };

    // Mode None returns the copied features unchanged, with zero means and deviations of shape
    // [batch].
    if (mode == static_cast<int32_t>(FeatureNormalizeMode::None)) {
        out.means.shape = {batch};
        out.means.values.assign(static_cast<std::size_t>(batch), 0.0f);
        out.stddevs = out.means;
        return out;
    }

    if (mode == static_cast<int32_t>(FeatureNormalizeMode::PerFeature)) {
        out.means.shape = {batch, n_features};
        out.means.values.assign(static_cast<std::size_t>(batch * n_features), 0.0f);
        out.stddevs = out.means;
        const int64_t rows = batch * n_features;
        // One work item per (item, feature) row, eight rows per chunk; row bc belongs to item bc /
        // n_features, so with 80 features row 165 is feature 5 of item 2.
        runtime::parallel_for(rows, 8, 0, [&](std::size_t, int64_t first, int64_t last) {
            for (int64_t bc = first; bc < last; ++bc) {
                const int64_t m = valid_length(bc / n_features);
                float* row = x + bc * time;
                float sum = 0.0f;
                for (int64_t t = 0; t < m; ++t) sum += row[t];
                const float mean = m > 0 ? sum / static_cast<float>(m) : 0.0f;
                float squares = 0.0f;
                for (int64_t t = 0; t < m; ++t) squares += (row[t] - mean) * (row[t] - mean);
                // Sample deviation with an m - 1 divisor, and 0 for fewer than two valid frames;
                // valid values 1 and 3 give mean 2, squares 2 and deviation sqrt(2) ≈ 1.414.
                float deviation = m >= 2 ? std::sqrt(squares / static_cast<float>(m - 1)) : 0.0f;
                // The 1e-5 keeps the divisor positive for constant or near-empty rows, and the
                // stored deviation includes it.
                deviation += 1e-5f;
                // Frames past the valid length are set to 0, not scaled.
                for (int64_t t = 0; t < time; ++t) row[t] = t < m ? (row[t] - mean) / deviation : 0.0f;
                out.means.values[static_cast<std::size_t>(bc)] = mean;
                out.stddevs.values[static_cast<std::size_t>(bc)] = deviation;
            }
        });
        return out;
    }

    out.means.shape = {batch};
    out.means.values.assign(static_cast<std::size_t>(batch), 0.0f);
    out.stddevs = out.means;
    // Fewer than four items run as one chunk; otherwise each item is its own chunk.
    runtime::parallel_for(batch, batch >= 4 ? 1 : batch, 0, [&](std::size_t, int64_t first, int64_t last) {
        for (int64_t b = first; b < last; ++b) {
            const int64_t m = valid_length(b);
            float* item = x + b * n_features * time;
            // One pool of n_features * m values: every feature over the item's valid frames.
            const int64_t n = n_features * m;
            float sum = 0.0f;
            for (int64_t c = 0; c < n_features; ++c)
                for (int64_t t = 0; t < m; ++t) sum += item[c * time + t];
            const float mean = n > 0 ? sum / static_cast<float>(n) : 0.0f;
            float squares = 0.0f;
            for (int64_t c = 0; c < n_features; ++c)
                for (int64_t t = 0; t < m; ++t) squares += (item[c * time + t] - mean) * (item[c * time + t] - mean);
            float deviation = n >= 2 ? std::sqrt(squares / static_cast<float>(n - 1)) : 0.0f;
            deviation += 1e-5f;
            // Every frame is scaled here, including frames past the valid length.
            for (int64_t i = 0; i < n_features * time; ++i) item[i] = (item[i] - mean) / deviation;
            out.means.values[static_cast<std::size_t>(b)] = mean;
            out.stddevs.values[static_cast<std::size_t>(b)] = deviation;
        }
    });
    return out;
}

}  // namespace engine::audio
