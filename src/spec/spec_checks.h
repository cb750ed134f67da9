// Building blocks of the model specification validator: the failure form
// "<location>: <message>", location steps, expectation checks and the checks
// of names against closed vocabularies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "spec/json_value.h"

namespace engine::spec {

// A set of names compared byte for byte; lookups accept string views.
using SpecNameSet = std::set<std::string, std::less<>>;

// Throws std::runtime_error with the text location + ": " + message.
[[noreturn]] void raise_spec_error(std::string_view location, std::string_view message);

// "<location>.<member>" and "<location>[<index>]".
std::string spec_member_location(std::string_view location, std::string_view member);
std::string spec_index_location(std::string_view location, std::size_t index);

// Returns the member named key; an absent member, or a value that is not an
// object, fails with "missing required field '<key>'" at the object's location.
const JsonValue& require_spec_field(const JsonValue& object, const std::string& key, std::string_view location);
// True when the value is an object with a member of that name; never fails.
bool has_spec_field(const JsonValue& object, const std::string& key);

const JsonObject& require_spec_object(const JsonValue& value, std::string_view location);
const JsonArray& require_spec_array(const JsonValue& value, std::string_view location);
bool require_spec_bool(const JsonValue& value, std::string_view location);
bool require_spec_number(const JsonValue& value, std::string_view location);
// A string holding at least one byte; anything else is "expected non-empty string".
std::string require_spec_string(const JsonValue& value, std::string_view location);

// Member forms of require_spec_string: a required member ("missing required
// field '<key>'" at the object's location) or an optional one, checked at
// "<location>.<key>"; the optional form returns whether the member exists.
std::string require_spec_string_member(const JsonValue& object, const std::string& key, std::string_view location);
bool check_optional_spec_string_member(const JsonValue& object, const std::string& key, std::string_view location);

// The name must be in the vocabulary, else "unknown <what> '<name>'".
void check_spec_enum_value(std::string_view name, const SpecNameSet& vocabulary, std::string_view location,
                           std::string_view what);
// An array of non-empty strings, each in the vocabulary when one is given.
void check_spec_enum_array(const JsonValue& value, const SpecNameSet* vocabulary, std::string_view location,
                           std::string_view what);
// As check_spec_enum_array, and also non-empty and without repeats; returns the names.
SpecNameSet check_unique_string_array(const JsonValue& value, const SpecNameSet* vocabulary, std::string_view location,
                                      std::string_view what);

// The members of an object ordered by name, so that the member reported first
// does not depend on the hash map's iteration order.
template <typename Map>
std::vector<const typename Map::value_type*> spec_members_by_name(const Map& members) {
    std::vector<const typename Map::value_type*> ordered;
    ordered.reserve(members.size());
    for (const auto& member : members) ordered.push_back(&member);
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return ordered;
}

}  // namespace engine::spec
