#pragma once

// The system's owned JSON value, read by JsonReader (spec/json_reader.h) and
// written through the cJSON library. Every failure is a std::runtime_error
// with a fixed message.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct cJSON;

namespace engine::spec {

enum class JsonKind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Member order is not kept: iteration and printing follow the hash map.
using JsonObject = std::unordered_map<std::string, JsonValue>;

class JsonValue {
public:
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    std::unique_ptr<JsonArray> array;
    std::unique_ptr<JsonObject> object;

    JsonValue() noexcept;
    explicit JsonValue(bool value) noexcept;
    explicit JsonValue(double value) noexcept;
    explicit JsonValue(std::string&& value) noexcept;
    JsonValue(const char*) = delete;  // would silently become a bool
    explicit JsonValue(JsonArray&& value);
    explicit JsonValue(JsonObject&& value);
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    bool is_null() const noexcept { return kind == JsonKind::Null; }
    bool is_bool() const noexcept { return kind == JsonKind::Bool; }
    bool is_number() const noexcept { return kind == JsonKind::Number; }
    bool is_string() const noexcept { return kind == JsonKind::String; }
    bool is_array() const noexcept { return kind == JsonKind::Array; }
    bool is_object() const noexcept { return kind == JsonKind::Object; }

    bool as_bool() const;      // "json value is not a bool"
    double as_double() const;  // "json value is not a number"
    float as_float() const;    // "json value is not a number"
    // "json number is not an integer" for infinite, NaN or fractional numbers,
    // "json number is outside int64 range" for magnitudes beyond int64.
    std::int64_t as_int64() const;
    const std::string& as_string() const;  // "json value is not a string"
    const JsonArray& as_array() const;     // "json value is not an array"
    const JsonObject& as_object() const;   // "json value is not an object"

    // The member's value, or null when this is not an object or has no such member.
    const JsonValue* find(const std::string& key) const noexcept;
    // The member's value, or "missing required json key: <key>".
    const JsonValue& at(const std::string& key) const;

    // A new cJSON tree owned by the caller (free with cJSON_Delete); may be null
    // when the library failed to create a leaf node.
    cJSON* to_cjson() const;
};

// Strict parse of the whole text with JsonReader: "failed to parse json at
// byte <offset>", "unexpected trailing json content", "duplicate json object
// key: <name>".
JsonValue parse_json(std::string_view text);
// A file's text parsed as parse_json (or parse_json_relaxed) does; a parse
// failure reads "invalid json file: <path>: <failure>".
JsonValue read_json_file(const std::filesystem::path& path);

// Parse after removing // line comments and trailing commas before } or ].
JsonValue parse_json_relaxed(std::string_view text);
JsonValue read_json_file_relaxed(const std::filesystem::path& path);
std::string strip_json_line_comments(std::string_view text);
std::string strip_json_trailing_commas(std::string_view text);

// Unformatted JSON text of a value.
std::string to_json_text(const JsonValue& value);
std::string number_to_json_text(double value);
std::string string_to_json_text(std::string_view value);
// Unformatted text of a cJSON tree that stays the caller's.
std::string print_cjson(const cJSON* root);

// The value of a cJSON node and everything below it; the node stays the caller's.
JsonValue json_from_cjson(const cJSON* node);

// as_array, then as_int64 of every element.
std::vector<std::int64_t> json_int64_array(const JsonValue& value);

}  // namespace engine::spec
