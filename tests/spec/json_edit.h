// Edits of a JSON text for table tests: set, add or remove the value at a
// path such as "packages[1].download.kind" ("" is the whole document).
#pragma once

#include <cjson/cJSON.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::test {

// One edit: a path to the target plus an optional replacement text.
struct JsonEdit {
    std::string path;
    std::optional<std::string> value;  // JSON text; nothing removes the member or element
};

namespace json_edit_detail {

// One path step, either a member name or an array index.
struct Step {
    bool is_index = false;
    std::string name;
    int index = 0;
};

// Splits a path into steps. Dots only separate, "[n]" gives an index, and any other run up to the
// next '.' or '[' is a name. For example, "a.b[2]" gives a, b and index 2, and the empty path
// gives no steps. An unclosed '[' throws.
inline std::vector<Step> parse_path(const std::string& path) {
    std::vector<Step> steps;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '.') {
            ++i;
        } else if (path[i] == '[') {
            const std::size_t close = path.find(']', i);
            if (close == std::string::npos) throw std::invalid_argument("bad edit path: " + path);
            // std::stoi throws std::invalid_argument when the index text is not numeric.
            steps.push_back({true, {}, std::stoi(path.substr(i + 1, close - i - 1))});
            i = close + 1;
        } else {
            const std::size_t end = path.find_first_of(".[", i);
            const std::size_t stop = end == std::string::npos ? path.size() : end;
            steps.push_back({false, path.substr(i, stop - i), 0});
            i = stop;
        }
    }
    return steps;
}

inline cJSON* child(cJSON* node, const Step& step) {
    return step.is_index ? cJSON_GetArrayItem(node, step.index)
                         : cJSON_GetObjectItemCaseSensitive(node, step.name.c_str());
}

// Walks every step but the last to reach the parent, then removes, replaces or adds at the last
// step. It needs at least one step, because steps.back() is read.
inline void apply(cJSON* root, const JsonEdit& edit) {
    const std::vector<Step> steps = parse_path(edit.path);
    cJSON* parent = root;
    for (std::size_t s = 0; s + 1 < steps.size(); ++s) {
        parent = child(parent, steps[s]);
        if (parent == nullptr) throw std::invalid_argument("edit path not found: " + edit.path);
    }
    const Step& last = steps.back();
    if (!edit.value) {
        // Removal requires the target to exist.
        if (child(parent, last) == nullptr) throw std::invalid_argument("nothing to remove: " + edit.path);
        if (last.is_index) {
            cJSON_DeleteItemFromArray(parent, last.index);
        } else {
            cJSON_DeleteItemFromObjectCaseSensitive(parent, last.name.c_str());
        }
        return;
    }
    cJSON* value = cJSON_Parse(edit.value->c_str());
    if (value == nullptr) throw std::invalid_argument("bad edit value: " + *edit.value);
    if (last.is_index) {
        // An index equal to the array size appends; any other index replaces the element in place.
        if (last.index == cJSON_GetArraySize(parent)) {
            cJSON_AddItemToArray(parent, value);
        } else {
            cJSON_ReplaceItemInArray(parent, last.index, value);
        }
    } else if (cJSON_GetObjectItemCaseSensitive(parent, last.name.c_str()) != nullptr) {
        cJSON_ReplaceItemInObjectCaseSensitive(parent, last.name.c_str(), value);
    } else {
        cJSON_AddItemToObject(parent, last.name.c_str(), value);
    }
}

}  // namespace json_edit_detail

// Returns the text with every edit applied in order.
inline std::string apply_json_edits(const std::string& text, const std::vector<JsonEdit>& edits) {
    // Each edit parses the current text, applies the change and prints it unformatted. Later edits
    // therefore see earlier results, and the output is compact JSON.
    std::string current = text;
    for (const JsonEdit& edit : edits) {
        // The empty path replaces the whole text with the value verbatim, or with "null" when
        // removing, without parsing either.
        if (edit.path.empty()) {
            current = edit.value.value_or("null");
            continue;
        }
        cJSON* root = cJSON_Parse(current.c_str());
        if (root == nullptr) throw std::invalid_argument("document to edit is not JSON");
        // The tree is deleted before the exception is rethrown, so a failing edit leaks nothing.
        try {
            json_edit_detail::apply(root, edit);
        } catch (...) {
            cJSON_Delete(root);
            throw;
        }
        // The printed buffer belongs to cJSON and is freed with cJSON_free once it has been copied
        // into the string.
        char* printed = cJSON_PrintUnformatted(root);
        current = printed;
        cJSON_free(printed);
        cJSON_Delete(root);
    }
    return current;
}

}  // namespace engine::test
