/*
 * Provides the validator's building blocks: each check either returns the checked value or throws
 * std::runtime_error with "<location>: <message>". Locations grow by appending ".member" and
 * "[index]" steps, so a failure names a path such as "options.request[2].name". Higher checks
 * compose lower ones: member checks find the field at the object's location and then check its
 * value at the member's own location, and the array checks test every element before looking at
 * the array as a whole.
 */
#include "spec/spec_checks.h"

#include <stdexcept>

namespace engine::spec {

void raise_spec_error(std::string_view location, std::string_view message) {
    std::string text;
    text.reserve(location.size() + 2 + message.size());
    text.append(location).append(": ").append(message);
    throw std::runtime_error(text);
}

std::string spec_member_location(std::string_view location, std::string_view member) {
    std::string out;
    out.reserve(location.size() + 1 + member.size());
    out.append(location).append(".").append(member);
    return out;
}

std::string spec_index_location(std::string_view location, std::size_t index) {
    std::string out(location);
    // For example, location "options.load" and index 3 give "options.load[3]".
    out.append("[").append(std::to_string(index)).append("]");
    return out;
}

const JsonValue& require_spec_field(const JsonValue& object, const std::string& key, std::string_view location) {
    const JsonValue* member = object.find(key);
    // The missing-field error is reported at the object's location, because the member has no
    // location of its own to point at.
    if (member == nullptr) raise_spec_error(location, "missing required field '" + key + "'");
    return *member;
}

bool has_spec_field(const JsonValue& object, const std::string& key) { return object.find(key) != nullptr; }

const JsonObject& require_spec_object(const JsonValue& value, std::string_view location) {
    if (!value.is_object()) raise_spec_error(location, "expected object");
    return value.as_object();
}

const JsonArray& require_spec_array(const JsonValue& value, std::string_view location) {
    if (!value.is_array()) raise_spec_error(location, "expected array");
    return value.as_array();
}

bool require_spec_bool(const JsonValue& value, std::string_view location) {
    if (!value.is_bool()) raise_spec_error(location, "expected bool");
    return value.as_bool();
}

// Only the kind is checked; the number itself is not returned, and a successful check always
// yields true.
bool require_spec_number(const JsonValue& value, std::string_view location) {
    if (!value.is_number()) raise_spec_error(location, "expected number");
    return true;
}

std::string require_spec_string(const JsonValue& value, std::string_view location) {
    // Rejects both non-strings and the empty string, so every name accepted here has at least one
    // byte.
    if (!value.is_string() || value.as_string().empty()) {
        raise_spec_error(location, "expected non-empty string");
    }
    return value.as_string();
}

std::string require_spec_string_member(const JsonValue& object, const std::string& key, std::string_view location) {
    // A wrong type is therefore reported at "<location>.<key>", while an absent member is reported
    // at "<location>".
    return require_spec_string(require_spec_field(object, key, location), spec_member_location(location, key));
}

bool check_optional_spec_string_member(const JsonValue& object, const std::string& key, std::string_view location) {
    const JsonValue* member = object.find(key);
    if (member == nullptr) return false;
    require_spec_string(*member, spec_member_location(location, key));
    return true;
}

void check_spec_enum_value(std::string_view name, const SpecNameSet& vocabulary, std::string_view location,
                           std::string_view what) {
    if (vocabulary.find(name) != vocabulary.end()) return;
    std::string message = "unknown ";
    message.append(what).append(" '").append(name).append("'");
    raise_spec_error(location, message);
}

void check_spec_enum_array(const JsonValue& value, const SpecNameSet* vocabulary, std::string_view location,
                           std::string_view what) {
    // Elements are checked in array order, each at its own indexed location, so the first bad
    // element is the one reported.
    const JsonArray& items = require_spec_array(value, location);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string element_location = spec_index_location(location, i);
        const std::string name = require_spec_string(items[i], element_location);
        // A null vocabulary accepts any non-empty string.
        if (vocabulary != nullptr) check_spec_enum_value(name, *vocabulary, element_location, what);
    }
}

SpecNameSet check_unique_string_array(const JsonValue& value, const SpecNameSet* vocabulary, std::string_view location,
                                      std::string_view what) {
    // The element checks pass trivially on an empty array, so emptiness is rejected only
    // afterward, when every item is already known to be a string.
    check_spec_enum_array(value, vocabulary, location, what);
    const JsonArray& items = value.as_array();
    if (items.empty()) {
        raise_spec_error(location, std::string(what) + " array must not be empty");
    }
    SpecNameSet names;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& name = items[i].as_string();
        // A duplicate is reported at its second occurrence; for ["a", "b", "a"] the error lands at
        // "<location>[2]".
        if (!names.insert(name).second) {
            std::string message = "duplicate ";
            message.append(what).append(" '").append(name).append("'");
            raise_spec_error(spec_index_location(location, i), message);
        }
    }
    return names;
}

}  // namespace engine::spec
