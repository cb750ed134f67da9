/*
 * Parses JSON text from a string_view, either into a whole JsonValue tree (parse_json, read_value
 * and the recursive parse_value family) or step by step through begin_object/begin_array,
 * next_member/next_element and read_string/read_number. Both ways share the position p_, the open_
 * stack of containers being walked and the kMaxDepth nesting limit. Each syntax error throws
 * runtime_error naming a byte offset. A repeated key keeps its first value and is only recorded;
 * finish() reports it after checking that nothing but whitespace follows the value.
 */
#include "spec/json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "runtime/number_text.h"

namespace engine::spec {
namespace {

// Nesting limit for both ways of reading, so that deeply nested input fails with an error instead
// of exhausting the stack.
constexpr int kMaxDepth = 1000;

// Used only by finish(): after the value, only these six bytes are accepted, although skip_space
// lets any byte up to 0x20 stand between tokens.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E' || c == '.';
}

// A raw NUL byte stops a plain run so that parse_string can drop the rest of the string's text.
bool is_plain_string_byte(char c) { return c != '"' && c != '\\' && c != '\0'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the UTF-8 form of a code point; NUL ends the string's text.
void append_code_point(std::string& out, std::uint32_t cp, bool& ended) {
    if (cp == 0) ended = true;
    if (ended) return;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

JsonReader::JsonReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    // A view with no data at all fails before any reading; an empty view that does have data fails
    // in peek at offset 0.
    if (begin_ == nullptr) throw std::runtime_error("failed to parse json at byte -1");
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    skip_space();
}

void JsonReader::fail_at(const char* where) const {
    const std::ptrdiff_t size = end_ - begin_;
    std::ptrdiff_t offset = where - begin_;
    // Errors found at the end of input report the last byte, and an empty text reports 0.
    if (offset >= size) offset = size > 0 ? size - 1 : 0;
    throw std::runtime_error("failed to parse json at byte " + std::to_string(offset));
}

void JsonReader::skip_space() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= 0x20) ++p_;
}

JsonKind JsonReader::peek() {
    if (p_ < end_) {
        switch (*p_) {
            case '"':
                return JsonKind::String;
            case '{':
                return JsonKind::Object;
            case '[':
                return JsonKind::Array;
            case 't':
            case 'f':
                return JsonKind::Bool;
            case 'n':
                return JsonKind::Null;
            default:
                // Only the first byte is looked at, so "tru" is classed as Bool and fails later in
                // parse_literal; the end of input or any other byte fails here.
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return JsonKind::Number;
        }
    }
    fail_at(p_);
}

JsonValue JsonReader::read_value() {
    JsonValue value;
    // The depth starts from the containers already entered step by step, so both ways of reading
    // share the one limit.
    parse_value(value, static_cast<int>(open_.size()));
    return value;
}

void JsonReader::read_string(std::string& out) {
    if (peek() != JsonKind::String) read_value().as_string();
    parse_string(out);
}

double JsonReader::read_number() {
    if (peek() != JsonKind::Number) read_value().as_double();
    JsonValue value;
    parse_number(value);
    return value.number;
}

void JsonReader::enter(char open) {
    if (!next_is(open)) fail_at(p_);
    // The depth check comes before the bracket is consumed, so the error points at the bracket
    // that is too deep.
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) fail_at(p_);
    ++p_;
    open_.push_back(true);
}

void JsonReader::begin_object() { enter('{'); }
void JsonReader::begin_array() { enter('['); }

bool JsonReader::next_in_container(char close) {
    skip_space();
    const bool first = open_.back();
    // open_.back() is true until the first element or member, and a comma is required before every
    // one after it. "[1,]" passes here after the comma, then fails when ']' is read as a value;
    // "[,1]" fails when ',' is read as a value.
    open_.back() = false;
    if (next_is(close)) {
        ++p_;
        open_.pop_back();
        return false;
    }
    if (!first) {
        if (!next_is(',')) fail_at(p_);
        ++p_;
        skip_space();
    }
    return true;
}

bool JsonReader::next_member(std::string& key) {
    // Keys are not checked for repeats here; repeated_key is what records one for finish().
    if (!next_in_container('}')) return false;
    if (!next_is('"')) fail_at(p_);
    parse_string(key);
    skip_space();
    if (!next_is(':')) fail_at(p_);
    ++p_;
    skip_space();
    return true;
}

bool JsonReader::next_element() { return next_in_container(']'); }

void JsonReader::repeated_key(const std::string& key) {
    // Only the first repeated key is kept for the error message.
    if (has_duplicate_) return;
    has_duplicate_ = true;
    duplicate_ = key;
}

void JsonReader::finish() {
    // Trailing content is reported before any repeated key.
    for (const char* q = p_; q < end_; ++q)
        if (!is_c_space(*q)) throw std::runtime_error("unexpected trailing json content");
    if (has_duplicate_) throw std::runtime_error("duplicate json object key: " + duplicate_);
}

void JsonReader::parse_value(JsonValue& out, int depth) {
    switch (peek()) {
        case JsonKind::String:
            parse_string(out.string);
            out.kind = JsonKind::String;
            return;
        case JsonKind::Object:
            return parse_object(out, depth);
        case JsonKind::Array:
            return parse_array(out, depth);
        case JsonKind::Number:
            return parse_number(out);
        case JsonKind::Bool:
            if (*p_ == 't') return parse_literal("true", 4, out, JsonKind::Bool, true);
            return parse_literal("false", 5, out, JsonKind::Bool, false);
        case JsonKind::Null:
            return parse_literal("null", 4, out, JsonKind::Null, false);
    }
}

void JsonReader::parse_literal(const char* word, std::size_t length, JsonValue& out, JsonKind kind, bool value) {
    // The literal must match byte for byte; "trueX" passes here and then fails at 'X' on the next
    // separator or trailing check.
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) fail_at(p_);
    p_ += length;
    out.kind = kind;
    out.boolean = value;
}

void JsonReader::parse_number(JsonValue& out) {
    const char* const start = p_;
    const char* run_end = p_;
    while (run_end < end_ && is_number_char(*run_end)) ++run_end;

    // Short plain integers (every vocabulary id) convert exactly without the
    // general reader.
    const char* const digits = start + (*start == '-' ? 1 : 0);
    // At most 15 digits, and 999999999999999 is below 2^53, so the sum is exact. "-42" gives 42,
    // then -42.0; "-0" gives -0.0.
    if (run_end > digits && run_end - digits <= 15) {
        std::uint64_t whole = 0;
        const char* d = digits;
        while (d < run_end && *d >= '0' && *d <= '9') whole = whole * 10 + std::uint64_t(*d++ - '0');
        if (d == run_end) {
            const double magnitude = static_cast<double>(whole);
            out.number = *start == '-' ? -magnitude : magnitude;
            out.kind = JsonKind::Number;
            p_ = run_end;
            return;
        }
    }

    double value = 0.0;
    // from_chars stops at the longest valid number, so for "1.5.2" p_ is left at ".2" and the
    // caller fails there. A lone "-" is invalid_argument.
    const auto [stop, error] = std::from_chars(start, run_end, value);
    if (error == std::errc::invalid_argument) fail_at(start);
    // Out of range: overflow to infinity, underflow to zero or a subnormal,
    // as strtod gives them.
    if (error == std::errc::result_out_of_range)
        value = runtime::classic_strtod(std::string(start, stop).c_str(), nullptr);
    out.number = value;
    out.kind = JsonKind::Number;
    p_ = stop;
}

long JsonReader::read_hex4(const char* q) const {
    if (end_ - q < 6 || q[0] != '\\' || q[1] != 'u') return -1;
    long value = 0;
    for (int i = 2; i < 6; ++i) {
        const int digit = hex_digit(q[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// p_ is at the opening quote; leaves p_ after the closing one.
void JsonReader::parse_string(std::string& out) {
    const char* q = p_ + 1;
    const char* run = q;
    while (q < end_ && is_plain_string_byte(*q)) ++q;
    // The leading run without escapes or NUL is copied in one step before the loop handles the
    // rest.
    out.assign(run, q);
    bool ended = false;
    for (;;) {
        // An unterminated string fails at the end of input, reported as the last byte.
        if (q == end_) fail_at(end_);
        const char c = *q;
        if (c == '"') break;
        if (c == '\0') {
            ended = true;
            ++q;
            continue;
        }
        if (c != '\\') {
            run = q;
            while (q < end_ && is_plain_string_byte(*q)) ++q;
            if (!ended) out.append(run, q);
            continue;
        }
        if (q + 1 == end_) fail_at(end_);
        char plain = 0;
        switch (q[1]) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                // An unknown escape fails at its backslash.
                fail_at(q);
        }
        if (plain != 0) {
            if (!ended) out += plain;
            q += 2;
            continue;
        }
        // A lone or reversed surrogate fails at its escape.
        const long first = read_hex4(q);
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) fail_at(q);
        if (first >= 0xD800 && first <= 0xDBFF) {
            const long second = read_hex4(q + 6);
            if (second < 0xDC00 || second > 0xDFFF) fail_at(q);
            const std::uint32_t high = std::uint32_t(first) & 0x3FF, low = std::uint32_t(second) & 0x3FF;
            append_code_point(out, 0x10000 + (high << 10 | low), ended);
            q += 12;
        } else {
            append_code_point(out, std::uint32_t(first), ended);
            q += 6;
        }
    }
    // p_ moves past the closing quote.
    p_ = q + 1;
}

void JsonReader::parse_array(JsonValue& out, int depth) {
    // The depth is checked before the bracket is consumed, so the error offset is the bracket
    // itself.
    if (depth >= kMaxDepth) fail_at(p_);
    ++p_;
    skip_space();
    // Elements collect on a stack shared by all levels, so that each array is
    // allocated once, at its final size.
    const std::size_t base = stack_.size();
    if (next_is(']')) {
        ++p_;
    } else {
        for (;;) {
            skip_space();
            JsonValue element;
            parse_value(element, depth + 1);
            stack_.push_back(std::move(element));
            skip_space();
            if (next_is(',')) {
                ++p_;
                continue;
            }
            if (next_is(']')) {
                ++p_;
                break;
            }
            fail_at(p_);
        }
    }
    // A nested array erases its own elements before returning, so [base, end) holds only this
    // level's elements. In [1,[2,3]], 2 and 3 sit at indices 1 and 2 until the inner array takes
    // them, and the inner array then takes index 1.
    const auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base);
    out.array = std::make_unique<JsonArray>(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    out.kind = JsonKind::Array;
    // The moved-from elements are erased, so the stack is back to base for the caller.
    stack_.erase(first, stack_.end());
}

void JsonReader::parse_object(JsonValue& out, int depth) {
    if (depth >= kMaxDepth) fail_at(p_);
    ++p_;
    out.object = std::make_unique<JsonObject>();
    out.kind = JsonKind::Object;
    JsonObject& members = *out.object;
    skip_space();
    if (next_is('}')) {
        ++p_;
        return;
    }
    for (;;) {
        skip_space();
        if (!next_is('"')) fail_at(p_);
        std::string key;
        parse_string(key);
        skip_space();
        if (!next_is(':')) fail_at(p_);
        ++p_;
        skip_space();
        // try_emplace keeps the first value; a repeated key's value is still parsed, into ignored,
        // so that its syntax is checked and p_ moves past it.
        const auto [it, inserted] = members.try_emplace(std::move(key));
        if (inserted) {
            parse_value(it->second, depth + 1);
        } else {
            repeated_key(it->first);
            JsonValue ignored;
            parse_value(ignored, depth + 1);
        }
        skip_space();
        if (next_is(',')) {
            ++p_;
            continue;
        }
        if (next_is('}')) {
            ++p_;
            return;
        }
        // A trailing comma, as in {"a":1,}, fails at the '"' check instead, because a key must
        // follow.
        fail_at(p_);
    }
}

JsonValue parse_json(std::string_view text) {
    JsonReader reader(text);
    JsonValue value = reader.read_value();
    // Trailing content and repeated keys are checked only after the whole tree is built, so a
    // repeated key is reported only when the text is otherwise valid.
    reader.finish();
    return value;
}

}  // namespace engine::spec
