#pragma once

// Reading load, session and request options: lookup under alias keys and
// conversion of the text to typed values with fixed messages that name the key
// the user wrote.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assets/tensor_storage_type.h"

namespace engine::runtime {

using OptionMap = std::unordered_map<std::string, std::string>;
// Names of one setting, the preferred key first.
using OptionAliases = std::vector<std::string_view>;

struct OptionMatch {
    std::string key;  // the alias that supplied the value
    std::string value;
};

// The first alias with a non-empty value; a later alias with a different
// non-empty value throws "conflicting option values for <a> and <b>".
std::optional<OptionMatch> find_option(const OptionMap& options, const OptionAliases& aliases);
std::optional<std::string> find_option_string(const OptionMap& options, const OptionAliases& aliases);

std::optional<float> find_option_float(const OptionMap& options, const OptionAliases& aliases);
std::optional<float> find_option_finite_float(const OptionMap& options, const OptionAliases& aliases);
std::optional<float> find_option_positive_float(const OptionMap& options, const OptionAliases& aliases);
std::optional<std::int64_t> find_option_int64(const OptionMap& options, const OptionAliases& aliases);
std::optional<std::int32_t> find_option_int(const OptionMap& options, const OptionAliases& aliases);
std::optional<std::uint32_t> find_option_uint32(const OptionMap& options, const OptionAliases& aliases);
std::optional<std::uint64_t> find_option_uint64(const OptionMap& options, const OptionAliases& aliases);
// The positive value, or the default (unchecked) when absent.
std::int64_t get_option_positive_int64(const OptionMap& options, const OptionAliases& aliases,
                                       std::int64_t default_value);
// A positive count of mebibytes as bytes, or the default byte count (unchecked) when absent.
std::uint64_t get_option_positive_size(const OptionMap& options, const OptionAliases& aliases,
                                       std::uint64_t default_bytes);

// Conversions of one text; messages begin with the key.
bool parse_bool_option(const std::string& value, std::string_view key);
float parse_float_option(const std::string& value, std::string_view key);
std::int64_t parse_int64_option(const std::string& value, std::string_view key);
// As std::stoll: optional white space and sign, then base-10 digits; anything
// after them is ignored. std::invalid_argument "invalid stoll argument" when
// there are no digits, std::out_of_range "stoll argument out of range".
std::int64_t parse_leading_int64(const std::string& value);
std::int32_t parse_int_option(const std::string& value, std::string_view key);
std::uint32_t parse_uint32_option(const std::string& value, std::string_view key);
std::uint64_t parse_uint64_option(const std::string& value, std::string_view key);
std::uint64_t megabytes_to_bytes(std::int64_t mebibytes, std::string_view key);

// Without leading and trailing C-locale white space (the six ASCII bytes
// space, tab, line feed, vertical tab, form feed, carriage return).
std::string trim_whitespace(std::string text);
std::string_view trim_whitespace_view(std::string_view text);

// "native, f32, and f16"; throws "unknown tensor storage type" for a value
// outside the enumeration.
std::string join_tensor_storage_type_names(const std::vector<assets::TensorStorageType>& types);
// The storage type named by the option, checked against the allowlist, or the
// default when the option is absent or empty.
assets::TensorStorageType read_tensor_storage_option(const OptionMap& options, std::string_view key,
                                                     assets::TensorStorageType default_type,
                                                     const std::vector<assets::TensorStorageType>& allowlist);
// read_tensor_storage_option under the primary key when it holds a non-empty
// value, else under the fallback key.
assets::TensorStorageType read_tensor_storage_option_with_fallback(
    const OptionMap& options, std::string_view primary_key, std::string_view fallback_key,
    assets::TensorStorageType default_type, const std::vector<assets::TensorStorageType>& allowlist);

// The weight storage type under exactly `key`, where an empty value counts as
// given: native when the key is absent; native, f32, f16, bf16 and q8_0 are
// accepted, another parsed type fails with "<key> currently supports only
// native, f32, f16, bf16, and q8_0".
assets::TensorStorageType read_weight_type_option(const OptionMap& options, const std::string& key);

// Seeds mixing the platform's random source with the monotonic clock.
std::uint32_t random_seed_u32();
std::uint64_t random_seed_u64();

}  // namespace engine::runtime
