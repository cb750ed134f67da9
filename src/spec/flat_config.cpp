/*
 * Reads a small configuration file into an unordered map from string keys to string values,
 * choosing the parser by the file's exact extension. For a JSON object, each scalar member is
 * rendered as text and any nested value is rejected; files with no recognised extension are split
 * into key/value lines, whose values are trimmed and lose one pair of matching quotes.
 */
#include "spec/flat_config.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "runtime/number_text.h"
#include "runtime/options.h"
#include "spec/file_helpers.h"
#include "spec/json_value.h"
#include "spec/yaml_config.h"

namespace engine::spec {

namespace {

// Integral numbers in the int64 range are written as integers; every other
// number (fractional, infinite, or integral beyond int64) as a default
// formatted stream writes a double.
std::string flat_number_text(double number) {
    // The accepted range is [-2^63, 2^63): both bounds are exact doubles, and 2^63 itself is
    // excluded because the int64 cast would overflow. So 3.0 gives "3", while 2.5 or 1e19 take the
    // stream form.
    if (std::isfinite(number) && std::floor(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number));
        return std::string(buffer, result.ptr);
    }
    return runtime::format_stream_double(number);
}

}  // namespace

FlatConfig read_flat_config(const std::filesystem::path& path) {
    const std::string text = read_text_file(path);
    // Only the last extension of the file name counts, compared case-sensitively, so "a.json.bak"
    // and "a.JSON" both fall through to key=value lines.
    const std::string extension = path.filename().extension().string();
    if (extension == ".json") return parse_flat_json(text);
    if (extension == ".yaml" || extension == ".yml") return parse_flat_yaml(text);
    return parse_flat_lines(text, '=');
}

FlatConfig parse_flat_json(std::string_view text) {
    const JsonValue root = parse_json(text);
    const JsonObject& members = root.as_object();
    FlatConfig config;
    config.reserve(members.size());
    for (const auto& [name, value] : members) {
        std::string entry;
        switch (value.kind) {
            case JsonKind::String:
                entry = value.string;
                break;
            case JsonKind::Bool:
                entry = value.boolean ? "true" : "false";
                break;
            case JsonKind::Null:
                entry = "null";
                break;
            case JsonKind::Number:
                entry = flat_number_text(value.number);
                break;
            case JsonKind::Array:
            case JsonKind::Object:
                // One nested member aborts the whole read, and no partial map is returned.
                throw std::runtime_error("flat json config values must be scalar");
        }
        config.emplace(name, std::move(entry));
    }
    return config;
}

FlatConfig parse_flat_lines(std::string_view text, char separator) {
    FlatConfig config;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = runtime::trim_whitespace(std::string(text.substr(start, end - start)));
        start = end + 1;
        // Comments are recognised only at the start of a trimmed line, so "a=b # note" keeps "b #
        // note" as its value.
        if (line.empty() || line[0] == '#') continue;
        // The first separator splits the line: "a=b=c" gives key "a" and value "b=c".
        const std::size_t split = line.find(separator);
        if (split == std::string::npos) continue;
        std::string key = runtime::trim_whitespace(line.substr(0, split));
        if (key.empty()) continue;
        // Assignment lets a later line with the same key replace an earlier one, unlike the JSON
        // path.
        config[std::move(key)] = unquote_flat_value(std::string_view(line).substr(split + 1));
    }
    return config;
}

std::string unquote_flat_value(std::string_view text) {
    std::string value = runtime::trim_whitespace(std::string(text));
    // Only one outer pair is removed, and mismatched quotes stay: "x" in double quotes gives x,
    // 'x" is kept whole, and a value of one quote character is returned unchanged.
    if (value.size() >= 2 &&
        ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace engine::spec
