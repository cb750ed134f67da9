#pragma once

// Flat configuration documents: string keys with string values, read from a
// JSON object of scalars, a YAML mapping of scalars or key=value lines.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace engine::spec {

using FlatConfig = std::unordered_map<std::string, std::string>;

// Chooses the notation by the file name's extension (exact case): ".json",
// ".yaml" / ".yml", anything else key=value lines.
FlatConfig read_flat_config(const std::filesystem::path& path);
// A JSON object whose members are scalars; numbers, booleans and null become text.
FlatConfig parse_flat_json(std::string_view text);
// "key<separator>value" lines; blank lines, lines starting with '#' and lines
// without a separator or with an empty key are skipped.
FlatConfig parse_flat_lines(std::string_view text, char separator);
// The trimmed value without one pair of matching surrounding quotes.
std::string unquote_flat_value(std::string_view text);

}  // namespace engine::spec
