/*
 * Checks the JSON reader against cJSON: over a table of texts, parse_json must accept exactly what
 * cJSON accepts and give the same values. A few intended differences are pinned separately.
 * Further tests fix the byte offsets in failure messages and the pull-style JsonReader walk. In
 * that walk the caller peeks, enters containers, steps through members or elements, reads scalars
 * or whole subtrees, and calls finish. Repeated keys and the nesting limit of 1000 are also
 * covered.
 */
#include "spec/json_reader.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/error_text.h"

namespace engine::spec {
namespace {

using test::error_of;

// Deep equality: kinds must match, arrays compare element by element, and objects need equal size
// with every key of a found in b holding an equal value, so member order does not matter.
bool same_value(const JsonValue& a, const JsonValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case JsonKind::Null:
            return true;
        case JsonKind::Bool:
            return a.boolean == b.boolean;
        case JsonKind::Number:
            // Bitwise comparison rather than ==, so -0 and 0 differ and the two readers must round
            // each number to the same double.
            return std::memcmp(&a.number, &b.number, sizeof(double)) == 0;
        case JsonKind::String:
            return a.string == b.string;
        case JsonKind::Array:
            if (a.array->size() != b.array->size()) return false;
            for (std::size_t i = 0; i < a.array->size(); ++i)
                if (!same_value((*a.array)[i], (*b.array)[i])) return false;
            return true;
        case JsonKind::Object:
            if (a.object->size() != b.object->size()) return false;
            for (const auto& [key, value] : *a.object) {
                const JsonValue* other = b.find(key);
                if (other == nullptr || !same_value(value, *other)) return false;
            }
            return true;
    }
    // Reached only for a kind outside the enum.
    return false;
}

// What cJSON, an independent reader, makes of a whole document: the value, or
// nothing when it refuses the text, leaves more than white space after it, or
// repeats a key.
std::optional<JsonValue> cjson_reading(const std::string& text) {
    const char* end = nullptr;
    // The parse is bounded by the length and reports where it stopped. The last argument, 0, does
    // not require the value to end the text, so the caller checks what follows.
    cJSON* root = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
    if (root == nullptr) return std::nullopt;
    std::optional<JsonValue> value;
    // Only C white space may follow the value; any other byte, NUL included, counts as a refusal.
    if (std::string_view(end, text.size() - std::size_t(end - text.data())).find_first_not_of(" \t\n\v\f\r") ==
        std::string_view::npos) {
        try {
            // A failing conversion is caught, so the value stays empty and the tree is still freed
            // below.
            value = json_from_cjson(root);
        } catch (const std::runtime_error&) {}
    }
    cJSON_Delete(root);
    return value;
}

// parse_json with every runtime_error mapped to an empty optional, so it is comparable with
// cjson_reading.
std::optional<JsonValue> our_reading(const std::string& text) {
    try {
        return parse_json(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

TEST(JsonReader, AcceptsAndRefusesWhatCjsonDoes) {
    using namespace std::string_literals;
    // Each row only has to give the same outcome from both readers; no row states the expected
    // result itself.
    const std::vector<std::string> texts = {
        // Numbers, including the forms strtod takes that strict JSON does not.
        "0",
        "-0",
        "01",
        "-01",
        "1.",
        "-.5",
        "1e5",
        "1E+5",
        "1e-5",
        "1.5e",
        "1e5e5",
        "1e400",
        "-1e400",
        "1e-400",
        "4.9e-324",
        "2.2250738585072014e-308",
        "0.1",
        "123456789012345678",
        "9007199254740993",
        "-9007199254740993",
        "999999999999999",
        "1234567890123456",
        "1"s + std::string(69, '0'),
        "0."s + std::string(70, '0') + "1",
        "+1",
        ".5",
        "-",
        "--1",
        "-+1",
        "0x10",
        "Infinity",
        "NaN",
        "-Infinity",
        // Literals and structure.
        "true",
        "false",
        "null",
        "nul",
        "truex",
        "[true,false,null]",
        "[]",
        "{}",
        "[1,2]",
        " [ 1 , 2 ] ",
        "[",
        "[1,]",
        "[,1]",
        "[1 2]",
        "{,}",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\" 1}",
        "{1:2}",
        "{\"a\":1 \"b\":2}",
        "{}}",
        "[]]",
        "{\"a\":{\"b\":[{}]}}",
        "'a'",
        "/*c*/1",
        "1 //c",
        "[1]\n\v\f\r\t ",
        "1 2",
        // Every byte up to 0x20 separates tokens, NUL included; only C spaces may trail.
        "\x01[1,\x02 2]",
        "[1,\0 2]"s,
        "[1]\0"s,
        "\xEF\xBB\xBF{\"a\":1}",
        // Strings: raw bytes pass, escapes decode, a NUL ends the text.
        "\"a\x01\nb\"",
        "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
        "\"\\u00e9\\u4e2d\\ud83d\\ude00\"",
        "\"\\uD83D\\uDE00\"",
        "\"x\\u0000y\"",
        "\"x\0y\""s,
        "\"\xFF\xC3\"",
        "\"abc",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\ud800x\"",
        "\"\\ud800\\udc00\"",
        "\"\\",
        "[\"a\\\"]",
        "{\"a\\u0000b\":1,\"a\":2}",
        // Repeated keys, also nested.
        "{\"a\":1,\"a\":2}",
        "[{\"b\":1,\"b\":2}]",
        "{\"a\":1,\"b\":{\"a\":2}}",
    };
    for (const std::string& text : texts) {
        const std::optional<JsonValue> expected = cjson_reading(text);
        const std::optional<JsonValue> actual = our_reading(text);
        // ASSERT leaves the test at the first disagreement, so below both optionals are either
        // empty or filled.
        ASSERT_EQ(actual.has_value(), expected.has_value()) << text;
        if (expected) {
            EXPECT_TRUE(same_value(*actual, *expected)) << text;
        }
    }
}

TEST(JsonReader, DeliberateDifferencesFromCjson) {
    // A \u escape with bad hex digits is refused, not read as an ending NUL.
    EXPECT_TRUE(cjson_reading("\"ab\\u00zzcd\"").has_value());
    EXPECT_EQ(error_of([] { parse_json("\"ab\\u00zzcd\""); }), "failed to parse json at byte 3");
    // A byte order mark is skipped before any value, however short.
    EXPECT_FALSE(cjson_reading("\xEF\xBB\xBF"
                               "7")
                     .has_value());
    EXPECT_EQ(parse_json("\xEF\xBB\xBF"
                         "7")
                  .as_int64(),
              7);
}

TEST(JsonReader, FailureOffsets) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Offsets, traced: in "[1 2]" byte 3 is the '2' where ',' or ']' was due; in "[truex]" byte 5
    // is the 'x' after "true". The repeated-key rows show that trailing content is reported before
    // a repeat, and the first repeat in text order wins. In the last row, the syntax error at byte
    // 12, the '}', wins over the repeat found before it.
    const Case cases[] = {
        {"[\"abc", "failed to parse json at byte 4"},      // unterminated: the last byte
        {"[\"a\\x\"]", "failed to parse json at byte 3"},  // the bad escape
        {"[\"a\\ud800\\u0041\"]", "failed to parse json at byte 3"},
        {"[1 2]", "failed to parse json at byte 3"},
        {"{\"a\" 1}", "failed to parse json at byte 5"},
        {"[truex]", "failed to parse json at byte 5"},
        {"[nul]", "failed to parse json at byte 1"},                  // the start of the literal
        {"[-]", "failed to parse json at byte 1"},                    // the start of the number
        {"{\"a\":1,\"a\":2} x", "unexpected trailing json content"},  // before the repeated key
        {"{\"a\":1,\"a\":2,\"b\":{\"c\":1,\"c\":2}}", "duplicate json object key: a"},
        {"{\"a\":{\"c\":1,\"c\":2},\"a\":2}", "duplicate json object key: c"},
        {"{\"a\":1,\"a\":[}", "failed to parse json at byte 12"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { parse_json(c.text); }), c.error) << c.text;
}

TEST(JsonReader, WalksMembersAndElements) {
    // White space surrounds the document.
    JsonReader reader(" {\"big\": [1, \"two\", [3], {}], \"skip\": {\"x\": null}, \"s\": \"\\u00e9\", \"e\": []} ");
    std::string key, text;
    ASSERT_EQ(reader.peek(), JsonKind::Object);
    // next_member returns true with the key, or false at the end of the container.
    reader.begin_object();
    ASSERT_TRUE(reader.next_member(key));
    EXPECT_EQ(key, "big");
    reader.begin_array();
    ASSERT_TRUE(reader.next_element());
    EXPECT_EQ(reader.read_number(), 1.0);
    ASSERT_TRUE(reader.next_element());
    reader.read_string(text);
    EXPECT_EQ(text, "two");
    ASSERT_TRUE(reader.next_element());
    // read_value reads a whole subtree, here [3], as a JsonValue in one call.
    EXPECT_EQ(reader.read_value().as_array()[0].as_int64(), 3);
    ASSERT_TRUE(reader.next_element());
    reader.begin_object();
    // A false from next_member or next_element leaves the innermost container, and the walk
    // resumes in its parent: first the empty object, then the outer array, then back in the top
    // object.
    EXPECT_FALSE(reader.next_member(key));
    EXPECT_FALSE(reader.next_element());
    ASSERT_TRUE(reader.next_member(key));
    EXPECT_EQ(key, "skip");
    EXPECT_TRUE(reader.read_value().at("x").is_null());
    ASSERT_TRUE(reader.next_member(key));
    reader.read_string(text);
    EXPECT_EQ(text, "\xC3\xA9");
    ASSERT_TRUE(reader.next_member(key));
    reader.begin_array();
    // The empty array ends at once, and the next false ends the top object.
    EXPECT_FALSE(reader.next_element());
    EXPECT_FALSE(reader.next_member(key));
    // finish checks that only white space follows the top-level value.
    reader.finish();
}

TEST(JsonReader, WalkErrors) {
    std::string key, text;
    EXPECT_EQ(error_of([&] {
                  // Reading the wrong kind names the kind that was wanted.
                  JsonReader r("5");
                  r.read_string(text);
              }),
              "json value is not a string");
    EXPECT_EQ(error_of([&] {
                  JsonReader r("\"5\"");
                  r.read_number();
              }),
              "json value is not a number");
    EXPECT_EQ(error_of([&] {
                  // Entering the wrong container reports byte 0, where the value starts.
                  JsonReader r("[1]");
                  r.begin_object();
              }),
              "failed to parse json at byte 0");
    // A default string_view, whose data pointer is null, fails at construction with offset -1; the
    // empty literal "" is reported at byte 0.
    EXPECT_EQ(error_of([&] { JsonReader r{std::string_view()}; }), "failed to parse json at byte -1");
    EXPECT_EQ(error_of([&] {
                  JsonReader r("");
                  r.peek();
              }),
              "failed to parse json at byte 0");
    EXPECT_EQ(error_of([&] {
                  // The trailing comma is found by the next_member after it, at byte 7, the '}'.
                  JsonReader r("{\"a\":1,}");
                  r.begin_object();
                  r.next_member(key);
                  r.read_value();
                  r.next_member(key);
              }),
              "failed to parse json at byte 7");
    EXPECT_EQ(error_of([&] {
                  // In "[1,]" the failure is at byte 3, the ']' that follows the comma.
                  JsonReader r("[1,]");
                  r.begin_array();
                  r.next_element();
                  r.read_value();
                  if (r.next_element()) r.read_value();
              }),
              "failed to parse json at byte 3");
    // A repeat the caller found is reported after the whole text, trailing content first.
    EXPECT_EQ(error_of([&] {
                  JsonReader r("[] x");
                  r.repeated_key("k");
                  r.read_value();
                  r.finish();
              }),
              "unexpected trailing json content");
    // With two repeats recorded, the first one is reported.
    EXPECT_EQ(error_of([&] {
                  JsonReader r("[]");
                  r.repeated_key("k");
                  r.repeated_key("later");
                  r.read_value();
                  r.finish();
              }),
              "duplicate json object key: k");
    // Containers entered by hand count towards the nesting limit of 1000.
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    EXPECT_EQ(error_of([&] {
                  JsonReader r(deep);
                  for (int i = 0; i < 500; ++i) {
                      r.begin_array();
                      r.next_element();
                  }
                  r.read_value();
              }),
              "failed to parse json at byte 1000");
    // Exactly 1000 levels are allowed: 999 entered by hand and the innermost read by read_value.
    const std::string limit = std::string(1000, '[') + std::string(1000, ']');
    JsonReader r(limit);
    for (int i = 0; i < 999; ++i) {
        r.begin_array();
        r.next_element();
    }
    EXPECT_TRUE(r.read_value().as_array().empty());
}

}  // namespace
}  // namespace engine::spec
