#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace engine::audio {

// Product of non-negative sizes into `product`; false when a factor is
// negative or the product does not fit in int64.
inline bool size_product(std::initializer_list<int64_t> factors, int64_t& product) {
    product = 1;
    for (int64_t f : factors) {
        if (f < 0 || __builtin_mul_overflow(product, f, &product)) return false;
    }
    return true;
}

// Product of non-negative sizes; throws std::length_error(message) when a
// factor is negative or the product does not fit in int64.
inline int64_t checked_size_product(std::initializer_list<int64_t> factors, const std::string& message) {
    int64_t product = 1;
    if (!size_product(factors, product)) throw std::length_error(message);
    return product;
}

}  // namespace engine::audio
