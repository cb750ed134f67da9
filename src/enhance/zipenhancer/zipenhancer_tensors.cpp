/*
 * Builds a zero-filled four-dimensional host tensor, storing its dims and sizing the value buffer
 * to their product.
 */
#include "enhance/zipenhancer/zipenhancer_tensors.h"

#include <limits>
#include <stdexcept>

namespace engine::enhance {

ZipEnhancerHostTensor::ZipEnhancerHostTensor(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d)
    : d0(a), d1(b), d2(c), d3(d) {
    std::int64_t count = 1;
    for (const std::int64_t dim : {a, b, c, d}) {
        // Bounding by a quarter of the maximum keeps the count, and its float byte size, in range:
        // count 1 with dim 2^62 throws, since 2^61 - 1 divided by 2^62 is 0.
        if (dim < 1 || count > std::numeric_limits<std::int64_t>::max() / 4 / dim) {
            throw std::runtime_error("ZipEnhancer host tensor dims must be positive and bounded");
        }
        count *= dim;
    }
    values.assign(static_cast<std::size_t>(count), 0.0f);
}

}  // namespace engine::enhance
