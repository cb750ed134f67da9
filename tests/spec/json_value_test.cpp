/*
 * Tests for JsonValue trees built by parse_json. Accessors throw instead of converting between
 * kinds, and as_int64 accepts only integral doubles within int64. Parse failures carry a byte
 * offset, copies are deep, and a move leaves the source's object pointer null. Relaxed parsing
 * removes line comments and trailing commas before parsing strictly, and the writers give
 * unformatted text and convert to and from cJSON trees. The file readers prefix a parse failure
 * with the file path.
 */
#include "spec/json_value.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/error_text.h"
#include "support/temp_dir.h"

namespace engine::spec {
namespace {

using test::error_of;

TEST(JsonValue, ParsesEveryKind) {
    // One member of each kind, with white space around the document.
    const JsonValue value = parse_json(
        " {\"n\": null, \"t\": true, \"f\": false, \"x\": -2.5e1, \"s\": \"h\\u00e9\\n\", "
        "\"a\": [1, [2], {}], \"o\": {\"k\": \"v\"}} \n");
    ASSERT_TRUE(value.is_object());
    EXPECT_TRUE(value.at("n").is_null());
    EXPECT_TRUE(value.at("t").as_bool());
    EXPECT_FALSE(value.at("f").as_bool());
    EXPECT_EQ(value.at("x").as_double(), -25.0);
    // -2.5e1 is exactly -25.0, so as_int64 accepts it.
    EXPECT_EQ(value.at("x").as_int64(), -25);
    EXPECT_EQ(value.at("s").as_string(), "h\xC3\xA9\n");
    const JsonArray& array = value.at("a").as_array();
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[1].as_array()[0].as_int64(), 2);
    EXPECT_TRUE(array[2].as_object().empty());
    EXPECT_EQ(value.at("o").at("k").as_string(), "v");
    EXPECT_EQ(value.find("missing"), nullptr);
    // find on a non-object gives nullptr, whereas at throws.
    EXPECT_EQ(array[0].find("k"), nullptr);
}

TEST(JsonValue, AccessorsNeverConvertBetweenKinds) {
    const JsonValue doc = parse_json(R"({"s":"5","one":1,"arr":[1],"t":true})");
    // The numeric string "5" is not a number, and 1 is not a bool.
    EXPECT_EQ(error_of([&] { doc.at("s").as_int64(); }), "json value is not a number");
    EXPECT_EQ(error_of([&] { doc.at("s").as_float(); }), "json value is not a number");
    EXPECT_EQ(error_of([&] { doc.at("one").as_bool(); }), "json value is not a bool");
    EXPECT_EQ(error_of([&] { doc.at("one").as_string(); }), "json value is not a string");
    EXPECT_EQ(error_of([&] { doc.at("one").as_array(); }), "json value is not an array");
    EXPECT_EQ(error_of([&] { doc.at("arr").as_object(); }), "json value is not an object");
    EXPECT_EQ(error_of([&] { doc.at("t").as_double(); }), "json value is not a number");
    // at on an array reports a missing key, not a wrong kind.
    EXPECT_EQ(error_of([&] { doc.at("arr").at("k"); }), "missing required json key: k");
    EXPECT_EQ(error_of([&] { doc.at("nope"); }), "missing required json key: nope");
}

TEST(JsonValue, IntegerConversion) {
    struct Case {
        const char* text;
        const char* error;  // null: accepted
        std::int64_t value;
    };
    // Traced limits: -2^63 is exactly a double and is accepted. 9223372036854774784 is 2^63 minus
    // 1024, the largest double below 2^63, while 2^63 itself is out of range. -9223372036854777856
    // is -2^63 minus 2048, the next double below the minimum. 1e400 parses as infinity, which
    // counts as not an integer rather than out of range.
    const Case cases[] = {
        {"3.0", nullptr, 3},
        {"-0.0", nullptr, 0},
        {"-9223372036854775808", nullptr, std::numeric_limits<std::int64_t>::min()},
        {"9223372036854774784", nullptr, 9223372036854774784},  // largest double below 2^63
        {"2.5", "json number is not an integer", 0},
        {"1e400", "json number is not an integer", 0},
        {"9223372036854775808", "json number is outside int64 range", 0},
        {"-9223372036854777856", "json number is outside int64 range", 0},
        {"1e300", "json number is outside int64 range", 0},
        {"true", "json value is not a number", 0},
    };
    for (const Case& c : cases) {
        const JsonValue value = parse_json(c.text);
        if (c.error == nullptr) {
            EXPECT_EQ(value.as_int64(), c.value) << c.text;
        } else {
            EXPECT_EQ(error_of([&] { value.as_int64(); }), c.error) << c.text;
        }
    }
    // An overflowing literal stays infinite as a double.
    EXPECT_TRUE(std::isinf(parse_json("1e400").as_double()));
    // as_float gives the float nearest the parsed double.
    EXPECT_EQ(parse_json("0.1").as_float(), 0.1f);
}

TEST(JsonValue, MalformedDocuments) {
    struct Case {
        std::string text;
        std::string error;
    };
    // 1200 unclosed brackets exceed the limit of 1000 before the missing closers matter, so
    // parsing fails at byte 1000, the 1001st '['.
    std::string deep;
    for (int i = 0; i < 1200; ++i) deep += '[';
    const std::vector<Case> cases = {
        {"", "failed to parse json at byte 0"},
        {"   ", "failed to parse json at byte 2"},
        {"[1,2", "failed to parse json at byte 3"},
        {"{\"a\":1,}", "failed to parse json at byte 7"},
        {"tru", "failed to parse json at byte 0"},
        {"\"\\ud800\"", "failed to parse json at byte 1"},
        {"{} x", "unexpected trailing json content"},
        {std::string("{}\0", 3), "unexpected trailing json content"},
        {"1 2", "unexpected trailing json content"},
        {R"({"a":1,"a":2})", "duplicate json object key: a"},
        {R"({"o":{"b":1,"b":1}})", "duplicate json object key: b"},
        {"/* c */ {}", "failed to parse json at byte 0"},
        {deep, "failed to parse json at byte 1000"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { parse_json(c.text); }), c.error) << c.text;
    EXPECT_EQ(error_of([] { parse_json(std::string_view()); }), "failed to parse json at byte -1");
}

TEST(JsonValue, OddButValidText) {
    EXPECT_TRUE(parse_json(" \t\n{}\r\n ").as_object().empty());
    // An escaped NUL ends the string; bytes that are not UTF-8 pass through untouched.
    EXPECT_EQ(parse_json(R"("ab\u0000cd")").as_string(), "ab");
    EXPECT_EQ(parse_json("\"\xFF\xFE\"").as_string(), "\xFF\xFE");
    std::string nested;
    // 900 levels is under the limit and parses.
    for (int i = 0; i < 900; ++i) nested += '[';
    for (int i = 0; i < 900; ++i) nested += ']';
    EXPECT_TRUE(parse_json(nested).is_array());
}

TEST(JsonValue, CopiesAreDeepAndMovesEmptyTheSource) {
    JsonValue original = parse_json(R"({"a":[1,{"b":"x"}]})");
    JsonValue copy = original;
    (*copy.object->at("a").array)[0] = JsonValue(7.0);
    EXPECT_EQ(original.at("a").as_array()[0].as_int64(), 1);
    EXPECT_EQ(copy.at("a").as_array()[0].as_int64(), 7);
    JsonValue moved = std::move(original);
    EXPECT_EQ(moved.at("a").as_array()[1].at("b").as_string(), "x");
    EXPECT_EQ(original.object, nullptr);  // NOLINT(bugprone-use-after-move)
    // Copy-assigning from the moved-to value replaces the changed tree.
    copy = moved;
    EXPECT_EQ(copy.at("a").as_array()[0].as_int64(), 1);
}

TEST(JsonValue, RelaxedParsing) {
    // Line comments outside strings are removed, including one on a last line without a line feed.
    // "//" inside strings, after an escaped quote too, is kept, and trailing commas in arrays and
    // objects are dropped.
    const JsonValue value = parse_json_relaxed(
        "// header comment\n"
        "{\r\n"
        "  \"url\": \"http://x//y\", // trailing comment\r\n"
        "  \"quote\": \"a\\\"//b\",\n"
        "  \"list\": [1, 2, ],\n"
        "  \"obj\": {\"k\": 1,},\n"
        "}\n"
        "// last line without line feed");
    EXPECT_EQ(value.at("url").as_string(), "http://x//y");
    EXPECT_EQ(value.at("quote").as_string(), "a\"//b");
    EXPECT_EQ(value.at("list").as_array().size(), 2u);
    EXPECT_EQ(value.at("obj").at("k").as_int64(), 1);
    EXPECT_EQ(parse_json_relaxed("[1,\n]").as_array().size(), 1u);
    // After stripping, parsing is strict: trailing content is refused and block comments are not
    // removed.
    EXPECT_EQ(error_of([] { parse_json_relaxed("1,"); }), "unexpected trailing json content");
    EXPECT_EQ(error_of([] { parse_json_relaxed("/* block */ {}"); }), "failed to parse json at byte 0");
    // A comment is cut from "//" through its CR, so only the LF remains, while a single '/' stays.
    EXPECT_EQ(strip_json_line_comments("a/b // c\r\nd"), "a/b \nd");
    // A comma inside a string is kept; the trailing one is deleted and the spaces around it stay.
    EXPECT_EQ(strip_json_trailing_commas("[\",]\" , ]"), "[\",]\"  ]");
}

TEST(JsonValue, WritesUnformattedText) {
    EXPECT_EQ(to_json_text(JsonValue()), "null");
    EXPECT_EQ(to_json_text(JsonValue(JsonArray{})), "[]");
    JsonObject members;
    members.emplace("a", JsonValue(1.0));
    // Integral numbers are written without a decimal point.
    EXPECT_EQ(to_json_text(JsonValue(std::move(members))), "{\"a\":1}");
    EXPECT_EQ(number_to_json_text(2.5), "2.5");
    EXPECT_EQ(string_to_json_text("a\"b\n"), "\"a\\\"b\\n\"");
    const std::string text = R"({"x":[true,false,null,"s",{"y":-3}],"z":0.5})";
    const JsonValue value = parse_json(text);
    const JsonValue round_trip = parse_json(to_json_text(value));
    EXPECT_EQ(round_trip.at("x").as_array()[4].at("y").as_int64(), -3);
    EXPECT_EQ(round_trip.at("z").as_double(), 0.5);
    EXPECT_EQ(error_of([] { print_cjson(nullptr); }), "cannot print null cJSON root");
    // to_cjson gives a tree the caller frees with cJSON_Delete. Printing it matches the compact
    // source text in length.
    cJSON* tree = value.to_cjson();
    EXPECT_EQ(print_cjson(tree).size(), text.size());
    cJSON_Delete(tree);
    EXPECT_EQ(error_of([] { json_from_cjson(nullptr); }), "json conversion received null node");
}

TEST(JsonValue, IntegerArrays) {
    // 2.0 counts as an integer, and any element's error stops the whole conversion.
    EXPECT_EQ(json_int64_array(parse_json("[1, 2.0, -3]")), (std::vector<std::int64_t>{1, 2, -3}));
    EXPECT_EQ(error_of([] { json_int64_array(parse_json("[1, \"2\"]")); }), "json value is not a number");
    EXPECT_EQ(error_of([] { json_int64_array(parse_json("{}")); }), "json value is not an array");
}

TEST(JsonValue, ReadsFiles) {
    test::TempDir dir;
    EXPECT_EQ(read_json_file(dir.write("a.json", "{\"k\": [1]}")).at("k").as_array().size(), 1u);
    // The relaxed reader accepts the line comment and the trailing comma.
    EXPECT_EQ(read_json_file_relaxed(dir.write("b.json", "{\"k\": 1, // c\n}")).at("k").as_int64(), 1);
    const auto missing = dir.path() / "none.json";
    EXPECT_EQ(error_of([&] { read_json_file(missing); }), "failed to open text file: " + missing.string());
    EXPECT_EQ(error_of([&] { read_json_file_relaxed(missing); }), "failed to open text file: " + missing.string());

    // A file that does not parse is named, with what is wrong in it.
    const struct {
        const char* name;
        const char* text;
        const char* failure;
    } malformed[] = {
        {"config.json", "{\"rms_norm_eps\": NaN}", "failed to parse json at byte 17"},
        {"generation_config.json", "{\"a\": 1} x", "unexpected trailing json content"},
        {"processor_config.json", "{\"a\": 1, \"a\": 2}", "duplicate json object key: a"},
    };
    for (const auto& c : malformed) {
        const auto path = dir.write(c.name, c.text);
        // Both readers report "invalid json file: <path>: <failure>".
        const std::string expected = "invalid json file: " + path.string() + ": " + c.failure;
        EXPECT_EQ(error_of([&] { read_json_file(path); }), expected);
        EXPECT_EQ(error_of([&] { read_json_file_relaxed(path); }), expected);
    }
}

}  // namespace
}  // namespace engine::spec
