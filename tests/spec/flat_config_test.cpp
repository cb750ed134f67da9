/*
 * Tests for flat configs, which are string-to-string maps read from key-value lines, a JSON object
 * of scalars, or YAML. read_flat_config picks the notation from the exact file extension. The
 * cases fix how lines are split, trimmed and unquoted, how JSON numbers become text, and the
 * message for each kind of malformed input.
 */
#include "spec/flat_config.h"

#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/temp_dir.h"

namespace engine::spec {
namespace {

using test::error_of;

TEST(FlatConfig, KeyValueLines) {
    // The second argument is the separator character.
    const FlatConfig config = parse_flat_lines(
        "families = a,b\r\n"
        "   \n"
        "  # comment = ignored\n"
        "no separator here\n"
        "= empty key\n"
        "double = \"a b\"\n"
        "single='x'\n"
        "mixed = \"a'\n"
        "lone = \"\n"
        "nothing =\n"
        "eq = 1=2\n"
        "hash = value # not a comment\n"
        "dup = 1\n"
        "dup = 2\r\n"
        "last = no newline",
        '=');
    // Blank lines, comment lines, lines without the separator and lines with an empty key are
    // dropped. Only the first separator splits ("eq"). Quotes come off only when the same kind
    // opens and closes the value, so "mixed" and "lone" keep theirs. A "#" after a value stays, a
    // later duplicate wins, and a trailing CR is trimmed.
    const FlatConfig expected = {
        {"families", "a,b"}, {"double", "a b"},      {"single", "x"}, {"mixed", "\"a'"},
        {"lone", "\""},      {"nothing", ""},        {"eq", "1=2"},   {"hash", "value # not a comment"},
        {"dup", "2"},        {"last", "no newline"},
    };
    EXPECT_EQ(config, expected);
    // With ':' as the separator, "b=2" has no separator and is dropped.
    EXPECT_EQ(parse_flat_lines("a: 1\nb=2\n", ':'), (FlatConfig{{"a", "1"}}));
    // Outer blanks are trimmed before unquoting; the blanks inside the quotes are kept.
    EXPECT_EQ(unquote_flat_value("  ' padded '  "), " padded ");
}

TEST(FlatConfig, JsonObjectsOfScalars) {
    const FlatConfig config =
        parse_flat_json(R"({"s":"text","i":3,"neg":-0.0,"f":2.5,"big":1234567.5,"tiny":1e-7,"inf":1e400,"huge":1e19,)"
                        R"("t":true,"n":null})");
    // Numbers turn into text as shown: 1234567.5 becomes 1.23457e+06, 1e-7 becomes 1e-07, -0.0
    // becomes 0, and 1e400 overflows to inf. true and null keep their literal text.
    const FlatConfig expected = {{"s", "text"},          {"i", "3"},        {"neg", "0"},   {"f", "2.5"},
                                 {"big", "1.23457e+06"}, {"tiny", "1e-07"}, {"inf", "inf"}, {"huge", "1e+19"},
                                 {"t", "true"},          {"n", "null"}};
    EXPECT_EQ(config, expected);
    // Arrays and objects are refused as values, a top level that is not an object is refused, and
    // so is a repeated key.
    EXPECT_EQ(error_of([] { parse_flat_json(R"({"x":[1]})"); }), "flat json config values must be scalar");
    EXPECT_EQ(error_of([] { parse_flat_json(R"({"x":{}})"); }), "flat json config values must be scalar");
    EXPECT_EQ(error_of([] { parse_flat_json("[1]"); }), "json value is not an object");
    EXPECT_EQ(error_of([] { parse_flat_json(R"({"x":1,"x":2})"); }), "duplicate json object key: x");
}

TEST(FlatConfig, FileNotationFollowsTheExactExtension) {
    test::TempDir dir;
    const std::string json = "{\"families\": \"a,b\"}";
    const std::string lines = "families = a,b\n";
    // Only the lowercase extensions .json, .yaml and .yml choose JSON or YAML. Upper case, no
    // extension, and ".json" (a dot file, which std::filesystem treats as having no extension) are
    // all read as '=' lines. Those files hold line text that would fail as JSON.
    EXPECT_EQ(read_flat_config(dir.write("r.json", json)), (FlatConfig{{"families", "a,b"}}));
    EXPECT_EQ(read_flat_config(dir.write("r.yaml", "families: a,b\n")), (FlatConfig{{"families", "a,b"}}));
    EXPECT_EQ(read_flat_config(dir.write("r.yml", "families: a,b\n")), (FlatConfig{{"families", "a,b"}}));
    EXPECT_EQ(read_flat_config(dir.write("r.conf", lines)), (FlatConfig{{"families", "a,b"}}));
    EXPECT_EQ(read_flat_config(dir.write("noext", lines)), (FlatConfig{{"families", "a,b"}}));
    EXPECT_EQ(read_flat_config(dir.write(".json", lines)), (FlatConfig{{"families", "a,b"}}));
    EXPECT_EQ(read_flat_config(dir.write("R.JSON", lines)), (FlatConfig{{"families", "a,b"}}));
    EXPECT_EQ(read_flat_config(dir.write("R.Yaml", lines)), (FlatConfig{{"families", "a,b"}}));
    // Empty YAML and empty line files give an empty map, while an empty JSON file is an error in
    // the next test.
    EXPECT_TRUE(read_flat_config(dir.write("empty.yaml", "")).empty());
    EXPECT_TRUE(read_flat_config(dir.write("empty.txt", "")).empty());
}

TEST(FlatConfig, MalformedFiles) {
    test::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.json", ""},           {"array.json", "{\"a\": [1]}"},
        {"broken.json", "{\"a\": 1"}, {"nested.yml", "a:\n  b: 1\n"},
        {"bad.yaml", "a: [1\n"},
    };
    // Messages pair with the cases above by index. The truncated JSON "{"a": 1" fails at byte 6,
    // its last byte.
    const std::vector<std::string> messages = {
        "failed to parse json at byte 0",
        "flat json config values must be scalar",
        "failed to parse json at byte 6",
        "yaml mapping value for key 'a' must be a scalar",
        "yaml parse error: did not find expected ',' or ']' at line 2, column 1",
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto path = dir.write(cases[i].first, cases[i].second);
        EXPECT_EQ(error_of([&] { read_flat_config(path); }), messages[i]) << cases[i].first;
    }
    const auto missing = dir.path() / "missing.json";
    // A file that does not exist gives the same open message as read_text_file.
    EXPECT_EQ(error_of([&] { read_flat_config(missing); }), "failed to open text file: " + missing.string());
}

}  // namespace
}  // namespace engine::spec
