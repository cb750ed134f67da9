#pragma once

// YAML configuration documents read once with libyaml and flattened into
// string tables. Scalars keep their exact text; only the getters convert.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spec/flat_config.h"

namespace engine::spec {

struct YamlConfig {
    // Text of every scalar by dotted key ("a.b.c").
    std::unordered_map<std::string, std::string> scalars;
    // Item texts of every sequence by dotted key, in document order.
    std::unordered_map<std::string, std::vector<std::string>> lists;
};

// The whole document flattened: nested mappings give dotted keys, sequences of
// scalars give lists. Throws std::runtime_error with the reader's messages.
YamlConfig parse_yaml_config(std::string_view text);
// A top-level mapping whose values are all scalars.
FlatConfig parse_flat_yaml(std::string_view text);
// Throws "yaml config must contain exactly one document" for two or more documents.
void require_single_yaml_document(std::string_view text);
std::string join_yaml_key(std::string_view prefix, std::string_view name);

// "true" or "false" exactly, else "yaml boolean key has invalid value: <key>".
bool parse_yaml_bool(const std::string& value, const std::string& key);

std::string yaml_scalar(const YamlConfig& config, const std::string& key);
std::vector<std::string> yaml_list(const YamlConfig& config, const std::string& key);
bool yaml_bool(const YamlConfig& config, const std::string& key);
float yaml_float(const YamlConfig& config, const std::string& key);
std::int32_t yaml_int(const YamlConfig& config, const std::string& key);
std::int64_t yaml_int64(const YamlConfig& config, const std::string& key);
std::vector<std::int32_t> yaml_int_list(const YamlConfig& config, const std::string& key);
std::vector<std::int64_t> yaml_int64_list(const YamlConfig& config, const std::string& key);
bool yaml_bool_or(const YamlConfig& config, const std::string& key, bool fallback);
float yaml_float_or(const YamlConfig& config, const std::string& key, float fallback);
std::string yaml_string_or(const YamlConfig& config, const std::string& key, const std::string& fallback);
std::optional<std::int32_t> yaml_optional_int(const YamlConfig& config, const std::string& key);
std::optional<float> yaml_optional_float(const YamlConfig& config, const std::string& key);
// Also empty when the text is exactly "None" or "null".
std::optional<float> yaml_optional_float_or_none(const YamlConfig& config, const std::string& key);

}  // namespace engine::spec
