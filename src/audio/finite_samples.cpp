/*
 * Finds the first NaN or infinite float by OR-ing an all-ones-exponent test over blocks of 1024
 * without branching, then searching only a flagged block with std::isfinite; it also formats the
 * message naming such a sample.
 */
#include "audio/finite_samples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace engine::audio {
namespace {

constexpr std::size_t kBlock = 1024;
constexpr std::uint32_t kExponentBits = 0x7f800000u;

}  // namespace

std::size_t first_non_finite_sample(const float* samples, std::size_t count) {
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t end = std::min(count, start + kBlock);
        // All exponent bits set is NaN or an infinity.
        std::uint32_t bad = 0;
        for (std::size_t i = start; i < end; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, samples + i, sizeof(bits));
            // memcpy reads the float's bits without breaking aliasing rules; 1.0f is 0x3f800000,
            // whose exponent field is not all ones.
            bad |= static_cast<std::uint32_t>((bits & kExponentBits) == kExponentBits);
        }
        if (bad == 0) continue;
        for (std::size_t i = start; i < end; ++i) {
            if (!std::isfinite(samples[i])) return i;
        }
    }
    // Also the result for an empty array: 0.
    return count;
}

std::string non_finite_sample_message(std::string_view what, std::size_t index, float value) {
    // A value that is not NaN is named by its sign.
    const char* kind = std::isnan(value) ? "NaN" : (value > 0.0f ? "+inf" : "-inf");
    std::string message(what);
    message.append(": sample ").append(std::to_string(index)).append(" is not finite (").append(kind).append(")");
    return message;
}

}  // namespace engine::audio
