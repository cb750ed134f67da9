/*
 * Exercises the YAML readers through their results and their exact error messages.
 * parse_yaml_config flattens nested mappings into dotted keys and keeps scalars and scalar lists
 * in separate maps. parse_flat_yaml accepts only a one-level mapping of scalars. The yaml_*
 * getters then read and convert entries of a parsed config. Errors are compared as full text
 * through error_of, so any change of wording in the readers must be made here too.
 */
#include "spec/yaml_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "support/error_text.h"

namespace engine::spec {
namespace {

using test::error_of;
using Strings = std::vector<std::string>;

// Nested keys are joined with dots, so layers under encoder under model becomes
// model.encoder.layers. null, ~ and an empty value stay as their literal text, a !!int tag is
// dropped leaving its scalar, and the double-quoted \0 escape yields a real NUL byte.
TEST(YamlConfig, FlattensNestedMappingsAndLists) {
    const YamlConfig config = parse_yaml_config(
        "---\n"
        "model:\n"
        "  name: \"tiny model\"\n"
        "  sizes: [1, 2, 3]\n"
        "  encoder:\n"
        "    layers: 4\n"
        "    empty_map: {}\n"
        "  none: null\n"
        "  tilde: ~\n"
        "  blank:\n"
        "  tagged: !!int '7'\n"
        "  bytes: \"a\\0b\"\n"
        "empty_list: []\n"
        "'': skipped\n"
        "block:\n"
        "  - x\n"
        "  - 'y'\n");
    EXPECT_EQ(config.scalars.at("model.name"), "tiny model");
    EXPECT_EQ(config.scalars.at("model.encoder.layers"), "4");
    EXPECT_EQ(config.scalars.at("model.none"), "null");
    EXPECT_EQ(config.scalars.at("model.tilde"), "~");
    EXPECT_EQ(config.scalars.at("model.blank"), "");
    EXPECT_EQ(config.scalars.at("model.tagged"), "7");
    EXPECT_EQ(config.scalars.at("model.bytes"), std::string("a\0b", 3));
    EXPECT_EQ(config.lists.at("model.sizes"), (Strings{"1", "2", "3"}));
    EXPECT_EQ(config.lists.at("block"), (Strings{"x", "y"}));
    // An empty flow list still creates an entry in the lists map, while an empty flow mapping
    // creates no scalar entry.
    EXPECT_EQ(config.lists.count("empty_list"), 1u);
    EXPECT_TRUE(config.lists.at("empty_list").empty());
    EXPECT_EQ(config.scalars.count("model.encoder.empty_map"), 0u);
    // Seven scalars: name, encoder.layers, none, tilde, blank, tagged and bytes under model. The
    // empty key '' and its value are skipped, and lists never count here.
    EXPECT_EQ(config.scalars.size(), 7u);
    // yaml_list reports a present but empty list with the same message as an absent key.
    EXPECT_EQ(error_of([&] { yaml_list(config, "empty_list"); }), "Missing yaml list key: empty_list");
}

// Repeated scalar keys keep the last value and repeated list keys concatenate in order. Aliases
// are expanded into full copies under the new key. One key may hold both a scalar and a list.
TEST(YamlConfig, DuplicatesAndAliases) {
    const YamlConfig config = parse_yaml_config(
        "a: 1\n"
        "a: 2\n"
        "l: [x]\n"
        "l: [y, z]\n"
        "base: &base {rate: 16000, name: &n vad}\n"
        "copy: *base\n"
        "alias: *n\n"
        "both: 5\n"
        "both: [6]\n");
    EXPECT_EQ(config.scalars.at("a"), "2");
    EXPECT_EQ(config.lists.at("l"), (Strings{"x", "y", "z"}));
    // copy gets the anchored mapping's members under its own prefix, including the nested anchor
    // n, which alias then reads as a plain scalar.
    EXPECT_EQ(config.scalars.at("copy.rate"), "16000");
    EXPECT_EQ(config.scalars.at("copy.name"), "vad");
    EXPECT_EQ(config.scalars.at("alias"), "vad");
    EXPECT_EQ(config.scalars.at("both"), "5");
    EXPECT_EQ(config.lists.at("both"), (Strings{"6"}));
}

// A stream with no document yields empty results from both readers. An explicit '---' starts a
// document whose root is an empty scalar, and that document is refused.
TEST(YamlConfig, EmptyDocuments) {
    for (const char* text : {"", "# only a comment\n", "\n\n"}) {
        EXPECT_TRUE(parse_yaml_config(text).scalars.empty()) << text;
        EXPECT_TRUE(parse_flat_yaml(text).empty()) << text;
    }
    // A default-constructed string_view, with null data and zero size, is read as an empty stream.
    EXPECT_TRUE(parse_yaml_config(std::string_view()).lists.empty());
    // An explicit empty document holds one empty scalar, which is not a mapping.
    EXPECT_EQ(error_of([] { parse_yaml_config("---\n"); }), "yaml config root must be a mapping");
}

// Documents that each reader must refuse with its message, never crashing or hanging.
TEST(YamlConfig, MalformedDocuments) {
    // 1500 nested flow mappings, beyond the 1000-level limit named in the expected message.
    std::string deep;
    for (int i = 0; i < 1500; ++i) deep += "{a: ";
    deep += "1";
    for (int i = 0; i < 1500; ++i) deep += "}";
    // 200000 unclosed brackets must produce the depth message rather than a parse error about the
    // missing closers.
    std::string unclosed(200000, '[');
    // Each level holds nine aliases of the previous one: 9^30 leaves when flattened.
    std::string laughs = "l0: &l0 {x: y}\n";
    // Anchors l1 to l30 each map nine keys to the previous anchor. The text stays a few kilobytes
    // while the flattened result grows by a factor of nine per line, so the size limit must trip.
    for (int i = 1; i <= 30; ++i) {
        laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {";
        for (int j = 0; j < 9; ++j) laughs += (j ? ", k" : "k") + std::to_string(j) + ": *l" + std::to_string(i - 1);
        laughs += "}\n";
    }
    // A large scalar copied through many aliases.
    std::string big_copies = "big: &b " + std::string(100000, 'x') + "\n";
    // 400 aliases of a 100000-character scalar give about 40 million characters once flattened,
    // which the expected message treats as over the size limit.
    for (int i = 0; i < 400; ++i) big_copies += "c" + std::to_string(i) + ": *b\n";
    // Nesting built from aliases rather than from the text (values of an empty key are not read).
    std::string alias_chain = "'':\n  n0: &n0 {v: 1}\n";
    // Each n_i wraps the previous anchor in one more mapping, so top, aliasing n1100, nests about
    // 1100 levels although the text itself is only a few levels deep.
    for (int i = 1; i <= 1100; ++i)
        alias_chain +=
            "  n" + std::to_string(i) + ": &n" + std::to_string(i) + " {c: *n" + std::to_string(i - 1) + "}\n";
    alias_chain += "top: *n1100\n";

    // Messages from the underlying parser keep its text, with a 1-based line and column where one
    // is given; the invalid UTF-8 case has none. Alias cycles name the dotted key of the alias
    // that closes the loop, such as a.b.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"---\na: 1\n---\nb: 2\n", "yaml config must contain exactly one document"},
        {"just a scalar\n", "yaml config root must be a mapping"},
        {"- 1\n- 2\n", "yaml config root must be a mapping"},
        {"a:\n  - {b: 1}\n", "yaml sequence item for key 'a' must be a scalar"},
        {"a:\n  b:\n    - [1]\n", "yaml sequence item for key 'a.b' must be a scalar"},
        {"? [1, 2]\n: v\n", "yaml mapping key must be a scalar"},
        {"a: 1\nb: 2\nc: [1, 2\n", "yaml parse error: did not find expected ',' or ']' at line 4, column 1"},
        {"a: 1\n b: 2\n", "yaml parse error: mapping values are not allowed in this context at line 2, column 3"},
        {"a: *nope\n", "yaml parse error: found undefined alias at line 1, column 4"},
        {"a: \"\xff\"\n", "yaml parse error: invalid leading UTF-8 octet"},
        {"key: 'unterminated\n", "yaml parse error: found unexpected end of stream at line 2, column 1"},
        {"a: &x {b: *x}\n", "yaml alias refers to a mapping that contains it: a.b"},
        {"&r {a: 1, b: *r}\n", "yaml alias refers to a mapping that contains it: b"},
        {deep, "yaml document nests deeper than 1000 levels"},
        {unclosed, "yaml document nests deeper than 1000 levels"},
        {alias_chain, "yaml document nests deeper than 1000 levels"},
        {laughs, "yaml document expands beyond the size limit when flattened"},
        {big_copies, "yaml document expands beyond the size limit when flattened"},
    };
    // Only the first 60 characters are printed on failure, so the large generated inputs do not
    // flood the log.
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of([&] { parse_yaml_config(text); }), message) << text.substr(0, 60);
}

TEST(YamlConfig, FlatYaml) {
    // The later duplicate wins (a is 2), the empty key is dropped and a bare key reads as an empty
    // string. The '' case below shows that an empty key's value must still be a scalar.
    const FlatConfig flat = parse_flat_yaml("a: 1\na: 2\nb: 'quoted'\n'': ignored\nc:\n");
    EXPECT_EQ(flat, (FlatConfig{{"a", "2"}, {"b", "quoted"}, {"c", ""}}));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a: [1, 2]\n", "yaml mapping value for key 'a' must be a scalar"},
        {"a:\n  b: 1\n", "yaml mapping value for key 'a' must be a scalar"},
        {"'': [1]\n", "yaml mapping value for key '' must be a scalar"},
        {"[1]\n", "yaml config root must be a mapping"},
        {"a: 1\n---\nb: 1\n", "yaml config must contain exactly one document"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of([&] { parse_flat_yaml(text); }), message) << text;
    std::string big_copies = "big: &b " + std::string(100000, 'x') + "\n";
    // The flat reader applies the same expansion limit as parse_yaml_config.
    for (int i = 0; i < 400; ++i) big_copies += "c" + std::to_string(i) + ": *b\n";
    EXPECT_EQ(error_of([&] { parse_flat_yaml(big_copies); }),
              "yaml document expands beyond the size limit when flattened");
}

TEST(YamlConfig, Getters) {
    const YamlConfig config = parse_yaml_config(
        "flag: true\ncaps: True\nrate: 0.5\nn: 12abc\nbig: 9223372036854775808\nwide: 3000000000\n"
        "ints: [1, -2, 3]\nnone: None\nnull_text: null\nlower_none: none\nname: x\n");
    EXPECT_TRUE(yaml_bool(config, "flag"));
    // Booleans are case-sensitive, so True is rejected. This holds even for yaml_bool_or, which
    // falls back to its default only when the key is absent.
    EXPECT_EQ(error_of([&] { yaml_bool(config, "caps"); }), "yaml boolean key has invalid value: caps");
    EXPECT_EQ(yaml_float(config, "rate"), 0.5f);
    // Integer parsing accepts a numeric prefix and ignores the rest, so 12abc reads as 12. A value
    // with no leading digits, such as x, throws std::invalid_argument.
    EXPECT_EQ(yaml_int(config, "n"), 12);
    EXPECT_EQ(yaml_int64(config, "wide"), 3000000000);
    // 3000000000 fits int64 but not int32, and 9223372036854775808 is one past the int64 maximum,
    // so both raise std::out_of_range.
    EXPECT_THROW(yaml_int(config, "wide"), std::out_of_range);
    EXPECT_THROW(yaml_int64(config, "big"), std::out_of_range);
    EXPECT_THROW(yaml_int(config, "name"), std::invalid_argument);
    EXPECT_EQ(yaml_int_list(config, "ints"), (std::vector<std::int32_t>{1, -2, 3}));
    EXPECT_EQ(yaml_int64_list(config, "ints"), (std::vector<std::int64_t>{1, -2, 3}));
    EXPECT_EQ(yaml_scalar(config, "name"), "x");
    EXPECT_EQ(error_of([&] { yaml_scalar(config, "missing"); }), "Missing yaml scalar key: missing");
    EXPECT_EQ(error_of([&] { yaml_list(config, "missing"); }), "Missing yaml list key: missing");
    // Typed getters report a missing key with the scalar lookup's message.
    EXPECT_EQ(error_of([&] { yaml_int(config, "missing"); }), "Missing yaml scalar key: missing");
    EXPECT_TRUE(yaml_bool_or(config, "missing", true));
    EXPECT_EQ(error_of([&] { yaml_bool_or(config, "caps", true); }), "yaml boolean key has invalid value: caps");
    EXPECT_EQ(yaml_float_or(config, "missing", 2.5f), 2.5f);
    EXPECT_EQ(yaml_float_or(config, "rate", 2.5f), 0.5f);
    EXPECT_EQ(yaml_string_or(config, "missing", "d"), "d");
    EXPECT_EQ(yaml_optional_int(config, "n"), 12);
    EXPECT_FALSE(yaml_optional_int(config, "missing").has_value());
    EXPECT_EQ(yaml_optional_float(config, "rate"), 0.5f);
    // None and null both count as absent for yaml_optional_float_or_none. Lowercase none is
    // neither, so it fails float parsing.
    EXPECT_FALSE(yaml_optional_float_or_none(config, "none").has_value());
    EXPECT_FALSE(yaml_optional_float_or_none(config, "null_text").has_value());
    EXPECT_FALSE(yaml_optional_float_or_none(config, "missing").has_value());
    EXPECT_THROW(yaml_optional_float_or_none(config, "lower_none"), std::invalid_argument);
    // An empty prefix yields the child key alone, with no leading dot.
    EXPECT_EQ(join_yaml_key("", "a"), "a");
    EXPECT_EQ(join_yaml_key("a.b", "c"), "a.b.c");
}

}  // namespace
}  // namespace engine::spec
