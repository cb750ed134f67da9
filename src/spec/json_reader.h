#pragma once

// Strict JSON reader: one pass over a text, straight into JsonValue, or member
// by member so that a caller can consume a large object or array without
// building it first. parse_json is this reader reading one whole document.
//
// What it accepts: any JSON value at the top, after an optional UTF-8 byte
// order mark; every byte up to 0x20 counts as white space between tokens;
// strings keep raw bytes as they stand (control bytes and bytes that are not
// UTF-8 included) and end at the first NUL they hold, written raw or as
// \u0000; a number is what strtod reads from a run of digits, signs, 'e', 'E'
// and '.' that starts with '-' or a digit, a magnitude out of range becoming
// infinity or zero; nesting is limited to 1000 arrays and objects.
//
// Failures: "failed to parse json at byte <offset>", the offset being the
// byte where the text stops being valid (the unexpected byte, or the start of
// a malformed literal, number or escape), clamped to the last byte of the
// text, or -1 for a text without data; "unexpected trailing json content" for
// anything but C-locale white space after the value; and, once the whole text
// has been read, "duplicate json object key: <key>" for the first key that
// repeats within one object, in document order.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "spec/json_value.h"

namespace engine::spec {

class JsonReader {
public:
    // The cursor starts at the top value. A copy of a reader reads on from
    // the same point independently (to look ahead).
    explicit JsonReader(std::string_view text);

    // Kind of the value at the cursor; fails when no value starts there.
    JsonKind peek();
    // The value at the cursor, whole.
    JsonValue read_value();
    // The string or number at the cursor; other kinds fail as if they were
    // read as a JsonValue and then asked for that kind.
    void read_string(std::string& out);
    double read_number();

    // Entering the object or array at the cursor (which must be one), then
    // stepping through it: each call that returns true leaves the cursor at
    // the next member's value (its key in `key`) or the next element, which
    // the caller must consume; false means the container has closed.
    void begin_object();
    bool next_member(std::string& key);
    void begin_array();
    bool next_element();

    // Records a key that repeats in an object the caller walks itself, to be
    // reported by finish like a repeat inside read_value.
    void repeated_key(const std::string& key);

    // After the top value: fails on trailing content, then on the first
    // repeated key.
    void finish();

private:
    [[noreturn]] void fail_at(const char* where) const;
    void skip_space();
    bool next_is(char c) const { return p_ < end_ && *p_ == c; }
    void enter(char open);
    // Steps past the separator before the next member or element; false (and
    // the container left) when `close` comes instead.
    bool next_in_container(char close);
    void parse_value(JsonValue& out, int depth);
    void parse_literal(const char* word, std::size_t length, JsonValue& out, JsonKind kind, bool value);
    void parse_number(JsonValue& out);
    void parse_string(std::string& out);
    long read_hex4(const char* q) const;
    void parse_array(JsonValue& out, int depth);
    void parse_object(JsonValue& out, int depth);

    const char* const begin_;
    const char* p_;
    const char* const end_;
    // One flag per container entered with begin_object or begin_array: no
    // member or element read yet.
    std::vector<bool> open_;
    std::vector<JsonValue> stack_;  // elements of the arrays being read
    std::string duplicate_;
    bool has_duplicate_ = false;
};

}  // namespace engine::spec
