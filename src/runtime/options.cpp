/*
 * Reads typed values from a string option map under one or more alias keys. find_option resolves
 * the aliases, treating empty values as unset and rejecting aliases set to different values; the
 * find_option_* and get_option_* helpers then pass the matched key and value to a parse_*_option
 * function. All number parsers share convert_number, which throws invalid_argument or out_of_range
 * in std::sto* style and names the key in a runtime_error for trailing text. The file also checks
 * tensor storage types against allowed sets and builds random seeds.
 */
#include "runtime/options.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "runtime/number_text.h"

namespace engine::runtime {

namespace {

constexpr std::int64_t kMaxMebibytes = 17592186044415;  // the largest count whose byte size fits 64 bits

// The key is prefixed directly to text, so every suffix starts with a space: fail("rate", " must
// be positive") throws "rate must be positive".
[[noreturn]] void fail(std::string_view key, const char* text) {
    std::string message(key);
    message += text;
    throw std::runtime_error(message);
}

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Needed because strtoull accepts a leading minus and negates the result, so "-1" would otherwise
// convert to the maximum unsigned value.
bool starts_with_minus(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && is_c_space(value[i])) ++i;
    return i < value.size() && value[i] == '-';
}

// The shared pattern of the number conversions: nothing converted is an
// invalid argument, a range error is out of range, leftovers name the key
// (or are ignored when `not_a_number` is null).
template <typename T, typename Convert>
T convert_number(const std::string& value, std::string_view key, const char* routine, const char* not_a_number,
                 Convert convert) {
    const char* begin = value.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    bool range_error = false;
    // A converter for a narrower type can flag a range error itself; an ERANGE from the C routine
    // is folded in right after.
    const T result = convert(begin, &end, range_error);
    if (errno == ERANGE) range_error = true;
    errno = saved;
    // Messages follow std::sto* wording: routine "stoll" gives "invalid stoll argument" and "stoll
    // argument out of range".
    if (end == begin) throw std::invalid_argument(std::string("invalid ") + routine + " argument");
    if (range_error) throw std::out_of_range(std::string(routine) + " argument out of range");
    // Leading white space is skipped by strto*, but anything left after the number fails: " 12"
    // parses while "12 " throws "<key> must be an integer".
    if (not_a_number != nullptr && end != begin + value.size()) fail(key, not_a_number);
    return result;
}

// An absent or empty option yields nullopt without parsing; a present value that fails to parse
// throws rather than falling back.
template <typename T, typename Parse>
std::optional<T> find_converted(const OptionMap& options, const OptionAliases& aliases, Parse parse) {
    const auto match = find_option(options, aliases);
    if (!match) return std::nullopt;
    return parse(match->value, match->key);
}

}  // namespace

// Every alias is checked even after a match, so conflicts are caught anywhere in the list; equal
// values under several aliases are accepted and the first matching alias names the result.
// Example: aliases {"a","b"} with a="1", b="" match key a; with b="2" it throws.
std::optional<OptionMatch> find_option(const OptionMap& options, const OptionAliases& aliases) {
    std::optional<OptionMatch> match;
    for (std::string_view alias : aliases) {
        const auto it = options.find(std::string(alias));
        if (it == options.end() || it->second.empty()) continue;
        if (!match) {
            match = OptionMatch{it->first, it->second};
        } else if (it->second != match->value) {
            throw std::runtime_error("conflicting option values for " + match->key + " and " + it->first);
        }
    }
    return match;
}

std::optional<std::string> find_option_string(const OptionMap& options, const OptionAliases& aliases) {
    auto match = find_option(options, aliases);
    if (!match) return std::nullopt;
    return std::move(match->value);
}

std::optional<float> find_option_float(const OptionMap& options, const OptionAliases& aliases) {
    return find_converted<float>(options, aliases, parse_float_option);
}

// Rejects infinities and NaNs, which classic_strtof accepts from text such as "inf" or "nan";
// overflowing text like "1e99" already throws out_of_range in the parser.
std::optional<float> find_option_finite_float(const OptionMap& options, const OptionAliases& aliases) {
    return find_converted<float>(options, aliases, [](const std::string& value, std::string_view key) {
        const float result = parse_float_option(value, key);
        if (!std::isfinite(result)) fail(key, " must be a finite float");
        return result;
    });
}

// Zero and negative zero both fail as not positive, since -0.0f <= 0.0f.
std::optional<float> find_option_positive_float(const OptionMap& options, const OptionAliases& aliases) {
    return find_converted<float>(options, aliases, [](const std::string& value, std::string_view key) {
        const float result = parse_float_option(value, key);
        if (!std::isfinite(result)) fail(key, " must be a finite float");
        if (result <= 0.0f) fail(key, " must be positive");
        return result;
    });
}

std::optional<std::int64_t> find_option_int64(const OptionMap& options, const OptionAliases& aliases) {
    return find_converted<std::int64_t>(options, aliases, parse_int64_option);
}

std::optional<std::int32_t> find_option_int(const OptionMap& options, const OptionAliases& aliases) {
    return find_converted<std::int32_t>(options, aliases, parse_int_option);
}

std::optional<std::uint32_t> find_option_uint32(const OptionMap& options, const OptionAliases& aliases) {
    return find_converted<std::uint32_t>(options, aliases, parse_uint32_option);
}

std::optional<std::uint64_t> find_option_uint64(const OptionMap& options, const OptionAliases& aliases) {
    return find_converted<std::uint64_t>(options, aliases, parse_uint64_option);
}

// The default is returned without any positivity check; only a supplied value must be above zero.
std::int64_t get_option_positive_int64(const OptionMap& options, const OptionAliases& aliases,
                                       std::int64_t default_value) {
    const auto match = find_option(options, aliases);
    if (!match) return default_value;
    const std::int64_t value = parse_int64_option(match->value, match->key);
    if (value <= 0) fail(match->key, " must be positive");
    return value;
}

// The option is a count of mebibytes while the default is already in bytes. Example: "4" gives 4 *
// 1048576 = 4194304 bytes.
std::uint64_t get_option_positive_size(const OptionMap& options, const OptionAliases& aliases,
                                       std::uint64_t default_bytes) {
    const auto match = find_option(options, aliases);
    if (!match) return default_bytes;
    const std::int64_t mebibytes = parse_int64_option(match->value, match->key);
    if (mebibytes <= 0) fail(match->key, " must be positive");
    return megabytes_to_bytes(mebibytes, match->key);
}

// Case-sensitive and untrimmed: "True" or " yes" fail. fail never returns, so no return is needed
// after it.
bool parse_bool_option(const std::string& value, std::string_view key) {
    if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
    if (value == "false" || value == "0" || value == "no" || value == "off") return false;
    fail(key, " must be true/false, yes/no, on/off, or 1/0");
}

// The converter never sets range_error itself; a float range error comes from errno, e.g. "1e50"
// overflows and throws out_of_range("stof argument out of range").
float parse_float_option(const std::string& value, std::string_view key) {
    return convert_number<float>(value, key, "stof", " must be a float",
                                 [](const char* text, char** end, bool&) { return classic_strtof(text, end); });
}

namespace {

// strtoll returns long long, at least 64 bits, so text outside its range sets ERANGE before any
// narrowing.
std::int64_t convert_int64(const std::string& value, std::string_view key, const char* not_a_number) {
    return convert_number<std::int64_t>(value, key, "stoll", not_a_number, [](const char* text, char** end, bool&) {
        return static_cast<std::int64_t>(std::strtoll(text, end, 10));
    });
}

}  // namespace

std::int64_t parse_int64_option(const std::string& value, std::string_view key) {
    return convert_int64(value, key, " must be an integer");
}

// With no trailing-text check, "42abc" yields 42; "abc" still throws invalid_argument, and the
// empty key never appears in a message.
std::int64_t parse_leading_int64(const std::string& value) { return convert_int64(value, {}, nullptr); }

// Parsing as 64-bit first lets a value just outside int32 report "is outside int range"; only text
// beyond int64 gives out_of_range.
std::int32_t parse_int_option(const std::string& value, std::string_view key) {
    const std::int64_t wide = parse_int64_option(value, key);
    if (wide < -2147483648LL || wide > 2147483647LL) fail(key, " is outside int range");
    return static_cast<std::int32_t>(wide);
}

std::uint32_t parse_uint32_option(const std::string& value, std::string_view key) {
    // The minus check runs first, so "-5" fails with the key instead of wrapping to a huge value.
    if (starts_with_minus(value)) fail(key, " must be an unsigned integer");
    // Unsigned 32-bit conversion: a value above 4294967295 is a range error.
    return convert_number<std::uint32_t>(value, key, "stoul", " must be an unsigned integer",
                                         [](const char* text, char** end, bool& range_error) {
                                             // strtoull accepts "4294967296" without ERANGE, so
                                             // this bound is what turns it into
                                             // out_of_range("stoul argument out of range").
                                             const unsigned long long wide = std::strtoull(text, end, 10);
                                             if (wide > 4294967295ULL) range_error = true;
                                             return static_cast<std::uint32_t>(wide);
                                         });
}

std::uint64_t parse_uint64_option(const std::string& value, std::string_view key) {
    if (starts_with_minus(value)) fail(key, " must be an unsigned integer");
    // Text beyond strtoull's range sets ERANGE and throws out_of_range("stoull argument out of
    // range").
    return convert_number<std::uint64_t>(
        value, key, "stoull", " must be an unsigned integer",
        [](const char* text, char** end, bool&) { return static_cast<std::uint64_t>(std::strtoull(text, end, 10)); });
}

std::uint64_t megabytes_to_bytes(std::int64_t mebibytes, std::string_view key) {
    // The upper bound is checked first; at most kMaxMebibytes the product is at most 2^64 - 2^20,
    // so the multiplication cannot wrap.
    if (mebibytes > kMaxMebibytes) fail(key, " is too large");
    // A negative count would wrap around to an enormous byte size.
    if (mebibytes < 0) fail(key, " must not be negative");
    return static_cast<std::uint64_t>(mebibytes) * 1048576u;
}

// All-white-space input yields an empty view: first reaches the end and last stops at first.
std::string_view trim_whitespace_view(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && is_c_space(text[first])) ++first;
    std::size_t last = text.size();
    while (last > first && is_c_space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// The view into the by-value parameter is turned into a new string before the parameter goes away.
std::string trim_whitespace(std::string text) { return std::string(trim_whitespace_view(text)); }

// Joins as a list with a final "and": {A} gives "A", {A,B} gives "A, and B", {A,B,C} gives "A, B,
// and C". A type whose name is "unknown" throws.
std::string join_tensor_storage_type_names(const std::vector<assets::TensorStorageType>& types) {
    std::string joined;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const std::string name = assets::tensor_storage_type_name(types[i]);
        if (name == "unknown") throw std::runtime_error("unknown tensor storage type");
        if (i > 0) joined += i + 1 == types.size() ? ", and " : ", ";
        joined += name;
    }
    return joined;
}

assets::TensorStorageType read_tensor_storage_option(const OptionMap& options, std::string_view key,
                                                     assets::TensorStorageType default_type,
                                                     const std::vector<assets::TensorStorageType>& allowlist) {
    // The allowlist is checked before the lookup, so an empty one throws even when the option is
    // absent; the default itself is never checked against the allowlist.
    if (allowlist.empty()) throw std::runtime_error("tensor storage option allowlist must not be empty");
    const auto match = find_option(options, {key});
    if (!match) return default_type;
    const assets::TensorStorageType type = assets::parse_tensor_storage_type(match->value);
    for (assets::TensorStorageType allowed : allowlist)
        if (allowed == type) return type;
    throw std::runtime_error(std::string(key) + " supports only " + join_tensor_storage_type_names(allowlist));
}

// The fallback key is read only when the primary is absent or empty; unlike aliases in
// find_option, the two keys are never compared for conflicts.
assets::TensorStorageType read_tensor_storage_option_with_fallback(
    const OptionMap& options, std::string_view primary_key, std::string_view fallback_key,
    assets::TensorStorageType default_type, const std::vector<assets::TensorStorageType>& allowlist) {
    const auto primary = options.find(std::string(primary_key));
    const bool has_primary = primary != options.end() && !primary->second.empty();
    return read_tensor_storage_option(options, has_primary ? primary_key : fallback_key, default_type, allowlist);
}

// Unlike the other readers, a present but empty value is handed to parse_tensor_storage_type
// instead of counting as unset, and a fixed set of five types stands in for an allowlist.
assets::TensorStorageType read_weight_type_option(const OptionMap& options, const std::string& key) {
    using assets::TensorStorageType;
    const auto it = options.find(key);
    if (it == options.end()) return TensorStorageType::native;
    const TensorStorageType type = assets::parse_tensor_storage_type(it->second);
    switch (type) {
        case TensorStorageType::native:
        case TensorStorageType::f32:
        case TensorStorageType::f16:
        case TensorStorageType::bf16:
        case TensorStorageType::q8_0:
            return type;
        default:
            throw std::runtime_error(key + " currently supports only native, f32, f16, bf16, and q8_0");
    }
}

std::uint64_t random_seed_u64() {
    std::random_device source;
    const std::uint64_t a = source();
    const std::uint64_t b = source();
    const auto t = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // a is shifted into the upper 32 bits and b stays in the lower bits, then the steady-clock
    // nanosecond count is XORed over both.
    return (a << 32) ^ b ^ t;
}

// Keeps the low 32 bits of the 64-bit seed.
std::uint32_t random_seed_u32() { return static_cast<std::uint32_t>(random_seed_u64()); }

}  // namespace engine::runtime
