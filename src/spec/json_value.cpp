/*
 * Implements JsonValue and the free JSON helpers. A value stores its kind plus one payload field,
 * and arrays and objects sit behind unique_ptrs that copying clones deeply. Typed accessors throw
 * std::runtime_error when the kind does not match. Output goes through a cJSON tree that to_cjson
 * builds and print_cjson serializes. json_from_cjson converts the other way. Relaxed parsing is
 * plain text preprocessing: line comments are stripped first, then trailing commas, and the result
 * goes to the strict parse_json.
 */
#include "spec/json_value.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <stdexcept>

#include "spec/file_helpers.h"

namespace engine::spec {

namespace {

// Every failure in this file goes through here, so callers only ever see std::runtime_error with a
// fixed message.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The text of a file parsed by `parse`; a parse failure names the file.
template <typename Parse>
JsonValue parse_json_file(const std::filesystem::path& path, Parse parse) {
    // The file is read before the try, so only failures thrown by `parse` get the "invalid json
    // file: <path>: " prefix. Exceptions other than std::runtime_error are not caught and pass
    // through unchanged.
    const std::string text = read_text_file(path);
    try {
        return parse(text);
    } catch (const std::runtime_error& error) {
        // fail is [[noreturn]], so the function needs no return after the catch.
        fail("invalid json file: " + path.string() + ": " + error.what());
    }
}

// Copies the text, handing every character outside string literals to
// `rewrite` (output, text, index — which it may advance); string literals,
// escapes included, pass unchanged. `rewrite` returning false ends the text.
template <typename Rewrite>
std::string rewrite_outside_strings(std::string_view text, Rewrite rewrite) {
    std::string out;
    out.reserve(text.size());
    // A backslash sets `escaped`, and the next byte is then copied without being examined, so in
    // "a\"b" the escaped quote does not end the string. An unterminated string copies the rest of
    // the text verbatim.
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            out += c;
            in_string = true;
        } else if (!rewrite(out, text, i)) {
            break;
        }
    }
    return out;
}

// Matches isspace in the C locale without depending on the current locale. Other bytes up to 0x20
// are not counted as space here.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Holds partly built cJSON trees so that a fail thrown midway through to_cjson frees them.
struct CjsonDeleter {
    void operator()(cJSON* node) const { cJSON_Delete(node); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

}  // namespace

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(bool value) noexcept : kind(JsonKind::Bool), boolean(value) {}
JsonValue::JsonValue(double value) noexcept : kind(JsonKind::Number), number(value) {}
JsonValue::JsonValue(std::string&& value) noexcept : kind(JsonKind::String), string(std::move(value)) {}
JsonValue::JsonValue(JsonArray&& value) : kind(JsonKind::Array), array(std::make_unique<JsonArray>(std::move(value))) {}
JsonValue::JsonValue(JsonObject&& value)
    : kind(JsonKind::Object), object(std::make_unique<JsonObject>(std::move(value))) {}

// Copies every field, including the payload fields of the other kinds. Arrays and objects are
// cloned element by element, and a null pointer stays null.
JsonValue::JsonValue(const JsonValue& other)
    : kind(other.kind),
      boolean(other.boolean),
      number(other.number),
      string(other.string),
      array(other.array ? std::make_unique<JsonArray>(*other.array) : nullptr),
      object(other.object ? std::make_unique<JsonObject>(*other.object) : nullptr) {}

JsonValue::JsonValue(JsonValue&& other) noexcept = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
    // Builds the whole copy first and then move-assigns it, which cannot throw; if copying throws,
    // *this is left as it was.
    if (this != &other) *this = JsonValue(other);
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

bool JsonValue::as_bool() const {
    if (kind != JsonKind::Bool) fail("json value is not a bool");
    return boolean;
}

double JsonValue::as_double() const {
    if (kind != JsonKind::Number) fail("json value is not a number");
    return number;
}

float JsonValue::as_float() const { return static_cast<float>(as_double()); }

std::int64_t JsonValue::as_int64() const {
    const double value = as_double();
    // NaN and infinities fail the isfinite test. 2.5 fails because floor gives 2. -0.0 passes and
    // becomes 0.
    if (!std::isfinite(value) || std::floor(value) != value) fail("json number is not an integer");
    // 2^63 is exactly representable; every double below it converts exactly.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) fail("json number is outside int64 range");
    return static_cast<std::int64_t>(value);
}

const std::string& JsonValue::as_string() const {
    if (kind != JsonKind::String) fail("json value is not a string");
    return string;
}

const JsonArray& JsonValue::as_array() const {
    // Also checks the pointer, because the fields are public and a value could hold kind Array
    // with no array behind it.
    if (kind != JsonKind::Array || !array) fail("json value is not an array");
    return *array;
}

const JsonObject& JsonValue::as_object() const {
    if (kind != JsonKind::Object || !object) fail("json value is not an object");
    return *object;
}

const JsonValue* JsonValue::find(const std::string& key) const noexcept {
    if (kind != JsonKind::Object || !object) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

const JsonValue& JsonValue::at(const std::string& key) const {
    const JsonValue* member = find(key);
    if (member == nullptr) fail("missing required json key: " + key);
    return *member;
}

// A leaf node comes straight from the matching cJSON_Create* call and is returned even if it is
// null. Container cases fail instead, and CjsonPtr frees the partial tree. Object members are
// added in hash-map order.
cJSON* JsonValue::to_cjson() const {
    switch (kind) {
        case JsonKind::Null:
            return cJSON_CreateNull();
        case JsonKind::Bool:
            return cJSON_CreateBool(boolean ? 1 : 0);
        case JsonKind::Number:
            return cJSON_CreateNumber(number);
        case JsonKind::String:
            return cJSON_CreateString(string.c_str());
        case JsonKind::Array: {
            CjsonPtr node(cJSON_CreateArray());
            if (!node) fail("failed to create json array");
            if (array) {
                for (const JsonValue& element : *array) {
                    cJSON* child = element.to_cjson();
                    if (child == nullptr) fail("failed to create json array element");
                    cJSON_AddItemToArray(node.get(), child);
                }
            }
            return node.release();
        }
        case JsonKind::Object: {
            CjsonPtr node(cJSON_CreateObject());
            if (!node) fail("failed to create json object");
            if (object) {
                for (const auto& [name, member] : *object) {
                    // `child` stays owned here until the add succeeds. It is released only then,
                    // because the parent now owns it. If the add fails, CjsonPtr frees the child
                    // when fail throws.
                    CjsonPtr child(member.to_cjson());
                    if (!child) fail("failed to create json object field");
                    if (!cJSON_AddItemToObject(node.get(), name.c_str(), child.get()))
                        fail("failed to add json object field");
                    child.release();
                }
            }
            return node.release();
        }
    }
    // Reached only for a kind outside the six enumerators.
    fail("unsupported json value kind");
}

JsonValue json_from_cjson(const cJSON* node) {
    if (node == nullptr) fail("json conversion received null node");
    if (cJSON_IsNull(node)) return JsonValue();
    if (cJSON_IsBool(node)) return JsonValue(cJSON_IsTrue(node) != 0);
    if (cJSON_IsNumber(node)) return JsonValue(node->valuedouble);
    // A string node without a buffer becomes the empty string.
    if (cJSON_IsString(node)) return JsonValue(std::string(node->valuestring ? node->valuestring : ""));
    if (cJSON_IsArray(node)) {
        JsonArray elements;
        // cJSON_GetArraySize counts the same child/next links walked below, so the reserve matches
        // the final size.
        elements.reserve(static_cast<std::size_t>(cJSON_GetArraySize(node)));
        for (const cJSON* child = node->child; child != nullptr; child = child->next)
            elements.push_back(json_from_cjson(child));
        return JsonValue(std::move(elements));
    }
    if (cJSON_IsObject(node)) {
        JsonObject members;
        for (const cJSON* child = node->child; child != nullptr; child = child->next) {
            if (child->string == nullptr) fail("json object key is missing");
            std::string name(child->string);
            // This rejects the first duplicate during the walk, in cJSON's child order.
            if (members.count(name) != 0) fail("duplicate json object key: " + name);
            members.emplace(std::move(name), json_from_cjson(child));
        }
        return JsonValue(std::move(members));
    }
    // Any other node type, such as a raw node, is rejected.
    fail("unsupported json node type");
}

JsonValue read_json_file(const std::filesystem::path& path) {
    return parse_json_file(path, [](std::string_view text) { return parse_json(text); });
}

JsonValue parse_json_relaxed(std::string_view text) {
    // Comments are stripped first so a comma followed by a comment line is still seen as trailing.
    // For example, "[1, // x\n]" becomes "[1, \n]" and then "[1 \n]". In the opposite order, the
    // '/' after the comma would keep the comma.
    return parse_json(strip_json_trailing_commas(strip_json_line_comments(text)));
}

JsonValue read_json_file_relaxed(const std::filesystem::path& path) {
    return parse_json_file(path, [](std::string_view text) { return parse_json_relaxed(text); });
}

std::string strip_json_line_comments(std::string_view text) {
    return rewrite_outside_strings(text, [](std::string& out, std::string_view t, std::size_t& i) {
        // The comment is replaced by one '\n', and `i` is set to the original newline, which the
        // loop's ++i then skips, so line count is kept. A comment with no newline after it ends
        // the output there.
        if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') {
            const std::size_t line_end = t.find('\n', i + 2);
            if (line_end == std::string_view::npos) return false;
            out += '\n';
            i = line_end;
        } else {
            out += t[i];
        }
        return true;
    });
}

std::string strip_json_trailing_commas(std::string_view text) {
    return rewrite_outside_strings(text, [](std::string& out, std::string_view t, std::size_t& i) {
        // The comma is dropped only when the next non-space byte is } or ]. For example, "[1, ]"
        // becomes "[1 ]", and the space itself passes through on its own iteration.
        if (t[i] == ',') {
            std::size_t next = i + 1;
            while (next < t.size() && is_c_space(t[next])) ++next;
            if (next < t.size() && (t[next] == '}' || t[next] == ']')) return true;
        }
        out += t[i];
        return true;
    });
}

std::string print_cjson(const cJSON* root) {
    if (root == nullptr) fail("cannot print null cJSON root");
    // The buffer is allocated by cJSON, so it is copied into the string and released with
    // cJSON_free.
    char* printed = cJSON_PrintUnformatted(root);
    if (printed == nullptr) fail("failed to serialize json");
    std::string text(printed);
    cJSON_free(printed);
    return text;
}

std::string to_json_text(const JsonValue& value) {
    // CjsonPtr deletes the tree after printing, and also when print_cjson throws.
    CjsonPtr root(value.to_cjson());
    if (!root) fail("failed to convert value to json");
    return print_cjson(root.get());
}

std::string number_to_json_text(double value) { return to_json_text(JsonValue(value)); }

std::string string_to_json_text(std::string_view value) { return to_json_text(JsonValue(std::string(value))); }

// The first element that is not an integer throws, and no partial vector is returned.
std::vector<std::int64_t> json_int64_array(const JsonValue& value) {
    const JsonArray& elements = value.as_array();
    std::vector<std::int64_t> result;
    result.reserve(elements.size());
    for (const JsonValue& element : elements) result.push_back(element.as_int64());
    return result;
}

}  // namespace engine::spec
