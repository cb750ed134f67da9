/*
 * Tests for the option helpers. They cover alias lookup in an OptionMap and number parsing with
 * exact exception class and message. They also cover booleans, finite, positive and size lookups
 * in megabytes, white-space trimming, tensor storage options limited by an allowlist, and random
 * seeds. `outcome` turns each conversion into a string of exception kind and message, so one table
 * row can compare five parsers at once.
 */
#include "runtime/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "support/error_text.h"

namespace engine::runtime {
namespace {

using assets::TensorStorageType;
using test::error_of;

// The exception class and text a conversion throws, or "ok:<value>".
template <typename F>
std::string outcome(F&& f) {
    // std::invalid_argument and std::out_of_range are logic errors, not runtime errors, so each
    // catch here matches only its own kind; any other exception escapes and fails the test.
    try {
        std::ostringstream out;
        // Unary plus promotes 8-bit results to int so they print as numbers; floats print with the
        // stream's default 6 significant digits, hence "3e+09" and "1.23457e+19".
        out << "ok:" << +f();
        return out.str();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument:") + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range:") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error:") + error.what();
    }
}

TEST(Options, AliasLookup) {
    const OptionMap options = {{"a", "1"}, {"b", "2"}, {"c", ""}, {"d", "2"}, {"e", "2"}};
    // Two aliases with different non-empty values are a conflict, reported with both keys.
    EXPECT_EQ(error_of([&] { find_option(options, {"a", "b"}); }), "conflicting option values for a and b");
    // The empty value of "c" counts as absent, so "b" matches.
    auto match = find_option(options, {"c", "b"});
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->key, "b");
    EXPECT_EQ(match->value, "2");
    // Equal values under several aliases are not a conflict, and the first alias listed is the
    // reported key.
    match = find_option(options, {"d", "e", "b"});
    EXPECT_EQ(match->key, "d");
    // An alias with only an empty value, or none set, gives nullopt rather than an error.
    EXPECT_FALSE(find_option(options, {"c", "missing"}).has_value());
    EXPECT_FALSE(find_option(options, {"A"}).has_value());  // keys are case-sensitive
    EXPECT_EQ(find_option_string(options, {"missing", "a"}), "1");
    // Messages name the alias the user wrote.
    const OptionMap alias_only = {{"chunk_mode", "x"}};
    // Text with no leading number passes the std::stoll message through without the key, while
    // trailing garbage gets a message naming the alias.
    EXPECT_EQ(error_of([&] {
                  find_option_int(alias_only, {"text_chunk_mode", "chunk_mode"});
              }),
              "invalid stoll argument");
    const OptionMap alias_float = {{"chunk_mode", "1x"}};
    EXPECT_EQ(error_of([&] {
                  find_option_float(alias_float, {"text_chunk_mode", "chunk_mode"});
              }),
              "chunk_mode must be a float");
}

TEST(Options, NumberConversions) {
    struct Case {
        std::string text;
        std::string int64, int32, uint32, uint64, float32;
    };
    const std::string k = "runtime_error:k";
    // Leading white space and "+" are accepted, but any trailing character, even a space, is
    // rejected. The int32 parser reads via stoll and then range-checks. Unsigned parsers reject
    // "-5" instead of wrapping it. 12345678901234567890 fits uint64 but not int64, and one more
    // digit fits neither. Integer parsers stop at "e" in "1e39" and report trailing text, while
    // stof overflows. stof accepts "inf". The embedded NUL row shows the full std::string length
    // is checked, not just the C-string prefix.
    const std::vector<Case> cases = {
        {"12", "ok:12", "ok:12", "ok:12", "ok:12", "ok:12"},
        {" 12", "ok:12", "ok:12", "ok:12", "ok:12", "ok:12"},
        {"+7", "ok:7", "ok:7", "ok:7", "ok:7", "ok:7"},
        {"12 ", k + " must be an integer", k + " must be an integer", k + " must be an unsigned integer",
         k + " must be an unsigned integer", k + " must be a float"},
        {"1.5", k + " must be an integer", k + " must be an integer", k + " must be an unsigned integer",
         k + " must be an unsigned integer", "ok:1.5"},
        {"12abc", k + " must be an integer", k + " must be an integer", k + " must be an unsigned integer",
         k + " must be an unsigned integer", k + " must be a float"},
        {"abc", "invalid_argument:invalid stoll argument", "invalid_argument:invalid stoll argument",
         "invalid_argument:invalid stoul argument", "invalid_argument:invalid stoull argument",
         "invalid_argument:invalid stof argument"},
        {"", "invalid_argument:invalid stoll argument", "invalid_argument:invalid stoll argument",
         "invalid_argument:invalid stoul argument", "invalid_argument:invalid stoull argument",
         "invalid_argument:invalid stof argument"},
        {"-5", "ok:-5", "ok:-5", k + " must be an unsigned integer", k + " must be an unsigned integer", "ok:-5"},
        {"  -5", "ok:-5", "ok:-5", k + " must be an unsigned integer", k + " must be an unsigned integer", "ok:-5"},
        {"3000000000", "ok:3000000000", k + " is outside int range", "ok:3000000000", "ok:3000000000", "ok:3e+09"},
        {"-2147483648", "ok:-2147483648", "ok:-2147483648", k + " must be an unsigned integer",
         k + " must be an unsigned integer", "ok:-2.14748e+09"},
        {"4294967295", "ok:4294967295", k + " is outside int range", "ok:4294967295", "ok:4294967295",
         "ok:4.29497e+09"},
        {"5000000000", "ok:5000000000", k + " is outside int range", "out_of_range:stoul argument out of range",
         "ok:5000000000", "ok:5e+09"},
        {"12345678901234567890", "out_of_range:stoll argument out of range", "out_of_range:stoll argument out of range",
         "out_of_range:stoul argument out of range", "ok:12345678901234567890", "ok:1.23457e+19"},
        {"123456789012345678901", "out_of_range:stoll argument out of range",
         "out_of_range:stoll argument out of range", "out_of_range:stoul argument out of range",
         "out_of_range:stoull argument out of range", "ok:1.23457e+20"},
        {"1e39", k + " must be an integer", k + " must be an integer", k + " must be an unsigned integer",
         k + " must be an unsigned integer", "out_of_range:stof argument out of range"},
        {"inf", "invalid_argument:invalid stoll argument", "invalid_argument:invalid stoll argument",
         "invalid_argument:invalid stoul argument", "invalid_argument:invalid stoull argument", "ok:inf"},
        {std::string("1\0"
                     "2",
                     3),
         k + " must be an integer", k + " must be an integer", k + " must be an unsigned integer",
         k + " must be an unsigned integer", k + " must be a float"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { return parse_int64_option(c.text, "k"); }), c.int64) << c.text;
        EXPECT_EQ(outcome([&] { return parse_int_option(c.text, "k"); }), c.int32) << c.text;
        EXPECT_EQ(outcome([&] { return parse_uint32_option(c.text, "k"); }), c.uint32) << c.text;
        EXPECT_EQ(outcome([&] { return parse_uint64_option(c.text, "k"); }), c.uint64) << c.text;
        EXPECT_EQ(outcome([&] { return parse_float_option(c.text, "k"); }), c.float32) << c.text;
    }
    // "nan" parses, so the plain float parser rejects neither NaN nor infinity.
    EXPECT_EQ(parse_float_option("0.25", "k"), 0.25f);
    EXPECT_TRUE(std::isnan(parse_float_option("nan", "k")));
}

TEST(Options, Booleans) {
    // Only these exact lowercase words and digits are accepted, with no trimming or case folding.
    for (const char* text : {"true", "1", "yes", "on"}) EXPECT_TRUE(parse_bool_option(text, "k")) << text;
    for (const char* text : {"false", "0", "no", "off"}) EXPECT_FALSE(parse_bool_option(text, "k")) << text;
    for (const char* text : {"Yes", "TRUE", " on", "2", ""})
        EXPECT_EQ(error_of([&] { parse_bool_option(text, "k"); }), "k must be true/false, yes/no, on/off, or 1/0")
            << text;
}

TEST(Options, TypedLookups) {
    const OptionMap options = {{"inf", "inf"},
                               {"zero", "0"},
                               {"neg", "-1.5"},
                               {"half", "0.5"},
                               {"n", "-4"},
                               {"u", "7"},
                               {"big_mib", "17592186044415"},
                               {"too_big", "17592186044416"}};
    EXPECT_EQ(find_option_float(options, {"inf"}), std::numeric_limits<float>::infinity());
    // The finite lookup rejects infinity that the plain float lookup returns.
    EXPECT_EQ(error_of([&] { find_option_finite_float(options, {"inf"}); }), "inf must be a finite float");
    // The positive lookup reports infinity with the finite message, so finiteness is checked
    // before sign.
    EXPECT_EQ(error_of([&] { find_option_positive_float(options, {"inf"}); }), "inf must be a finite float");
    EXPECT_EQ(error_of([&] { find_option_positive_float(options, {"zero"}); }), "zero must be positive");
    EXPECT_EQ(error_of([&] { find_option_positive_float(options, {"neg"}); }), "neg must be positive");
    EXPECT_EQ(find_option_finite_float(options, {"neg"}), -1.5f);
    EXPECT_EQ(find_option_positive_float(options, {"half"}), 0.5f);
    // A missing key gives nullopt rather than an error.
    EXPECT_FALSE(find_option_positive_float(options, {"missing"}).has_value());
    EXPECT_EQ(find_option_int64(options, {"n"}), -4);
    EXPECT_EQ(find_option_int(options, {"n"}), -4);
    EXPECT_EQ(find_option_uint32(options, {"u"}), 7u);
    EXPECT_EQ(find_option_uint64(options, {"u"}), 7u);
    EXPECT_EQ(error_of([&] { find_option_uint64(options, {"n"}); }), "n must be an unsigned integer");

    EXPECT_EQ(get_option_positive_int64(options, {"u"}, 3), 7);
    // A default is returned as given without the positive check, even -3.
    EXPECT_EQ(get_option_positive_int64(options, {"missing"}, -3), -3);
    EXPECT_EQ(error_of([&] { get_option_positive_int64(options, {"zero"}, 3); }), "zero must be positive");
    // The value is in megabytes: 7 becomes 7 * 1048576 bytes.
    EXPECT_EQ(get_option_positive_size(options, {"u"}, 1), 7u * 1048576u);
    EXPECT_EQ(get_option_positive_size(options, {"missing"}, 0), 0u);
    // 17592186044415 is 2^44 - 1, and times 2^20 it is 2^64 - 2^20, which still fits in 64 bits;
    // one more (2^44) would make exactly 2^64, which overflows, hence "too large" below.
    EXPECT_EQ(get_option_positive_size(options, {"big_mib"}, 1), 17592186044415ull * 1048576ull);
    EXPECT_EQ(error_of([&] { get_option_positive_size(options, {"too_big"}, 1); }), "too_big is too large");
    EXPECT_EQ(error_of([&] { get_option_positive_size(options, {"zero"}, 1); }), "zero must be positive");
    EXPECT_EQ(megabytes_to_bytes(2, "m"), 2u * 1048576u);
    EXPECT_EQ(error_of([] { megabytes_to_bytes(-1, "m"); }), "m must not be negative");
}

TEST(Options, TrimWhitespace) {
    EXPECT_EQ(trim_whitespace("\tx \n"), "x");
    EXPECT_EQ(trim_whitespace("   "), "");
    EXPECT_EQ(trim_whitespace("\v\f\r a b \r"), "a b");
    EXPECT_EQ(trim_whitespace("\xC2\xA0x"), "\xC2\xA0x");  // only C-locale white space
}

TEST(Options, TensorStorageOptions) {
    const std::vector<TensorStorageType> f32_f16 = {TensorStorageType::f32, TensorStorageType::f16};
    // Names are joined with ", " and ", and " before the last, even for two names.
    EXPECT_EQ(join_tensor_storage_type_names({TensorStorageType::native}), "native");
    EXPECT_EQ(join_tensor_storage_type_names({TensorStorageType::native, TensorStorageType::f32}), "native, and f32");
    EXPECT_EQ(
        join_tensor_storage_type_names({TensorStorageType::native, TensorStorageType::f32, TensorStorageType::f16}),
        "native, f32, and f16");
    // A value outside the enum's named members throws rather than printing a placeholder.
    EXPECT_EQ(error_of([] { join_tensor_storage_type_names({static_cast<TensorStorageType>(15)}); }),
              "unknown tensor storage type");

    const OptionMap options = {{"weights", "q8_0"}, {"ok", "FLOAT16"}, {"blank", ""}, {"bad", "f64"}};
    // An empty allowlist is rejected before the option is looked at.
    EXPECT_EQ(error_of([&] { read_tensor_storage_option(options, "weights", TensorStorageType::f32, {}); }),
              "tensor storage option allowlist must not be empty");
    // q8_0 is a known type but not allowed, so the error lists the allowlist; f64 below is not a
    // known type at all.
    EXPECT_EQ(error_of([&] { read_tensor_storage_option(options, "weights", TensorStorageType::f32, f32_f16); }),
              "weights supports only f32, and f16");
    EXPECT_EQ(error_of([&] { read_tensor_storage_option(options, "bad", TensorStorageType::f32, f32_f16); }),
              "unsupported tensor storage type: f64");
    // "FLOAT16" is accepted as f16.
    EXPECT_EQ(read_tensor_storage_option(options, "ok", TensorStorageType::f32, f32_f16), TensorStorageType::f16);
    // An absent or empty option gives the default even when the allowlist lacks it.
    EXPECT_EQ(read_tensor_storage_option(options, "blank", TensorStorageType::q4_0, f32_f16), TensorStorageType::q4_0);
    // A blank primary key falls back to the second key's value.
    EXPECT_EQ(read_tensor_storage_option_with_fallback(options, "blank", "ok", TensorStorageType::f32, f32_f16),
              TensorStorageType::f16);
    // A primary value that is set but not allowed is an error; it does not fall back.
    EXPECT_EQ(error_of([&] {
                  read_tensor_storage_option_with_fallback(options, "weights", "ok", TensorStorageType::f32, f32_f16);
              }),
              "weights supports only f32, and f16");
}

TEST(Options, RandomSeedsDiffer) {
    const std::uint64_t a = random_seed_u64();
    const std::uint64_t b = random_seed_u64();
    // Two draws in a row are expected to differ.
    EXPECT_NE(a, b);
    EXPECT_NE(random_seed_u32(), random_seed_u32());
}

}  // namespace
}  // namespace engine::runtime
