/*
 * Reads YAML text through libyaml into flat string tables. parse_yaml_config flattens nested
 * mappings into dotted keys and stores scalars and sequences of scalars in separate tables of a
 * YamlConfig, while parse_flat_yaml accepts only a top-level mapping of scalars. Both first run
 * require_single_yaml_document, an event-level pass that refuses several documents and excessive
 * nesting before the loader builds nodes, and then load the document through guards that free
 * libyaml state on every exit, thrown errors included. An ExpansionBudget bounds the flattened
 * output, since aliases can reuse nodes, and a per-node marker refuses aliases that make a mapping
 * contain itself; typed accessors convert the stored text on demand.
 */
#include "spec/yaml_config.h"

#include <yaml.h>

#include <stdexcept>
#include <string>

#include "runtime/number_text.h"

namespace engine::spec {

namespace {

// Every failure in this file is reported as a thrown std::runtime_error carrying the message.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Collection levels a document may nest, in its text or through aliases.
constexpr int kMaxYamlDepth = 1000;

[[noreturn]] void fail_too_deep() { fail("yaml document nests deeper than 1000 levels"); }

// libyaml marks are zero-based, hence the +1; an all-zero mark adds no position text.
std::string yaml_error_message(const yaml_parser_t& parser) {
    std::string message = "yaml parse error";
    if (parser.problem != nullptr) {
        message += ": ";
        message += parser.problem;
    }
    const yaml_mark_t& mark = parser.problem_mark;
    if (mark.line != 0 || mark.column != 0 || mark.index != 0)
        message += " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    return message;
}

// Owns one libyaml parser; initialized_ becomes true only after initialization succeeds, so the
// destructor deletes only a parser that was set up.
class YamlParserGuard {
public:
    explicit YamlParserGuard(std::string_view text) {
        if (yaml_parser_initialize(&parser_) == 0) fail("failed to initialize yaml parser");
        initialized_ = true;
        // Empty text is given a one-byte static buffer so the parser gets a non-null pointer; the
        // length passed stays 0.
        static const unsigned char empty[1] = {0};
        const auto* bytes = text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
        yaml_parser_set_input_string(&parser_, bytes, text.size());
    }
    ~YamlParserGuard() {
        if (initialized_) yaml_parser_delete(&parser_);
    }
    // Copying is deleted because two guards would both delete the same parser.
    YamlParserGuard(const YamlParserGuard&) = delete;
    YamlParserGuard& operator=(const YamlParserGuard&) = delete;

    yaml_parser_t& parser() { return parser_; }

private:
    yaml_parser_t parser_{};
    bool initialized_ = false;
};

// Owns its own parser and loads the document on the first document() call only; loaded_ is set
// after a successful load, so a failed load is never deleted.
class YamlDocumentGuard {
public:
    explicit YamlDocumentGuard(std::string_view text) : parser_(text) {}
    ~YamlDocumentGuard() {
        if (loaded_) yaml_document_delete(&document_);
    }
    YamlDocumentGuard(const YamlDocumentGuard&) = delete;
    YamlDocumentGuard& operator=(const YamlDocumentGuard&) = delete;

    yaml_document_t& document() {
        if (!loaded_) {
            if (yaml_parser_load(&parser_.parser(), &document_) == 0) fail(yaml_error_message(parser_.parser()));
            loaded_ = true;
        }
        return document_;
    }

private:
    YamlParserGuard parser_;
    yaml_document_t document_{};
    bool loaded_ = false;
};

// Node indices come from libyaml and start at 1; a missing node or any non-scalar throws with what
// naming the item.
std::string yaml_node_text(yaml_document_t& document, int index, const std::string& what) {
    const yaml_node_t* node = yaml_document_get_node(&document, index);
    if (node == nullptr) fail("yaml document is missing node for " + what);
    if (node->type != YAML_SCALAR_NODE) fail("yaml " + what + " must be a scalar");
    return std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
}

// Aliases share one node in the loaded document, so flattening can copy a
// small text many times over. The flattened tables may hold at most this many
// bytes (keys and values, plus a fixed charge per node visited).
class ExpansionBudget {
public:
    // The limit is 16 MiB plus 8 bytes per input byte: a 1,000-byte text allows 16,777,216 + 8,000
    // = 16,785,216 bytes.
    explicit ExpansionBudget(std::size_t text_size) : remaining_(16u * 1024u * 1024u + 8u * text_size) {}
    void charge(std::size_t bytes) {
        // The comparison comes before the subtraction, so the unsigned remainder never wraps below
        // zero.
        if (bytes > remaining_) fail("yaml document expands beyond the size limit when flattened");
        remaining_ -= bytes;
    }

private:
    std::size_t remaining_;
};

constexpr std::size_t kNodeCharge = 64;  // roughly a table entry

struct YamlWalk {
    yaml_document_t& document;
    YamlConfig& config;
    ExpansionBudget budget;
    // One entry per node; node indices start at 1, hence the - 1 when indexing.
    std::vector<char> on_path;  // by node index - 1: mappings being walked
};

// Each visit charges the key and kNodeCharge again, so a node reached through many aliases is
// charged on every visit.
void collect_yaml_node(YamlWalk& walk, int index, const std::string& key, int depth) {
    yaml_node_t* node = yaml_document_get_node(&walk.document, index);
    if (node == nullptr) fail("yaml document is missing node for " + key);
    walk.budget.charge(key.size() + kNodeCharge);
    switch (node->type) {
        case YAML_NO_NODE:
            fail("yaml document is missing node data");
        case YAML_SCALAR_NODE: {
            if (key.empty()) fail("yaml document root must be a mapping");
            walk.budget.charge(node->data.scalar.length);
            // A later node with the same flattened key overwrites the earlier one: a top-level
            // "a.b" and a nested a: {b: ...} both land on "a.b", and the one walked last wins.
            walk.config.scalars[key] =
                std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
            return;
        }
        case YAML_SEQUENCE_NODE: {
            if (key.empty()) fail("yaml document root sequence is not supported");
            // operator[] creates the entry, so an empty sequence is stored as an empty list, which
            // required_list treats as missing.
            std::vector<std::string>& list = walk.config.lists[key];
            const std::string what = "sequence item for key '" + key + "'";
            for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top;
                 ++item) {
                // Sequence items must be scalars; a nested mapping or sequence inside a sequence
                // throws.
                std::string text = yaml_node_text(walk.document, *item, what);
                walk.budget.charge(text.size() + kNodeCharge);
                list.push_back(std::move(text));
            }
            return;
        }
        case YAML_MAPPING_NODE: {
            // Aliases can nest mappings beyond what the event pass saw in the text, so depth is
            // checked again here; top-level values start at depth 1.
            if (depth >= kMaxYamlDepth) fail_too_deep();
            // The marker is set only while this mapping's children are walked and cleared
            // afterwards, so the same mapping reached again through an alias elsewhere is still
            // accepted.
            char& marker = walk.on_path[static_cast<std::size_t>(index - 1)];
            if (marker != 0) fail("yaml alias refers to a mapping that contains it: " + key);
            marker = 1;
            for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
                const std::string name = yaml_node_text(walk.document, pair->key, "mapping key");
                // An empty mapping key skips its whole value.
                if (name.empty()) continue;
                collect_yaml_node(walk, pair->value, join_yaml_key(key, name), depth + 1);
            }
            marker = 0;
            return;
        }
    }
    // Reached only for a node type outside the cases above, since every case either returns or
    // throws.
    fail("yaml alias nodes are not supported");
}

// Steps shared by both readers: one document, loaded, with a mapping root.
// Returns null for an empty document.
yaml_node_t* load_root_mapping(std::string_view text, YamlDocumentGuard& guard) {
    // The event pass uses its own parser over the same text, so the document count and depth are
    // checked before guard.document() loads any nodes.
    require_single_yaml_document(text);
    yaml_node_t* root = yaml_document_get_root_node(&guard.document());
    if (root == nullptr) return nullptr;
    if (root->type != YAML_MAPPING_NODE) fail("yaml config root must be a mapping");
    return root;
}

const std::string& required_scalar(const YamlConfig& config, const std::string& key) {
    const auto it = config.scalars.find(key);
    if (it == config.scalars.end()) fail("Missing yaml scalar key: " + key);
    return it->second;
}

const std::vector<std::string>& required_list(const YamlConfig& config, const std::string& key) {
    const auto it = config.lists.find(key);
    // A list key that is present but empty counts as missing.
    if (it == config.lists.end() || it->second.empty()) fail("Missing yaml list key: " + key);
    return it->second;
}

const std::string* optional_scalar(const YamlConfig& config, const std::string& key) {
    const auto it = config.scalars.find(key);
    return it == config.scalars.end() ? nullptr : &it->second;
}

}  // namespace

// ("", "a") gives "a" and ("a.b", "c") gives "a.b.c"; a name that itself contains '.' is joined
// unchanged.
std::string join_yaml_key(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    std::string key;
    key.reserve(prefix.size() + 1 + name.size());
    key += prefix;
    key += '.';
    key += name;
    return key;
}

void require_single_yaml_document(std::string_view text) {
    YamlParserGuard guard(text);
    int documents = 0;
    int depth = 0;
    for (;;) {
        yaml_event_t event;
        // yaml_parser_parse returns 0 on error; the event is deleted right after its type is
        // copied, so every path out of the switch leaves nothing to free.
        if (yaml_parser_parse(&guard.parser(), &event) == 0) fail(yaml_error_message(guard.parser()));
        const yaml_event_type_t type = event.type;
        yaml_event_delete(&event);
        switch (type) {
            case YAML_DOCUMENT_START_EVENT:
                // Each document start is counted, so a second document fails as soon as it begins;
                // a stream with no document passes.
                if (++documents > 1) fail("yaml config must contain exactly one document");
                break;
            // Deep nesting is refused here, before the loader builds it (the
            // scanner's cost grows with the nesting depth).
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                if (++depth > kMaxYamlDepth) fail_too_deep();
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                --depth;
                break;
            case YAML_STREAM_END_EVENT:
                return;
            default:
                break;
        }
    }
}

YamlConfig parse_yaml_config(std::string_view text) {
    YamlDocumentGuard guard(text);
    YamlConfig config;
    yaml_node_t* root = load_root_mapping(text, guard);
    if (root == nullptr) return config;
    yaml_document_t& document = guard.document();
    // Sizes on_path to the loaded node count, so every node index has a marker.
    const auto node_count = static_cast<std::size_t>(document.nodes.top - document.nodes.start);
    YamlWalk walk{document, config, ExpansionBudget(text.size()), std::vector<char>(node_count, 0)};
    // The root is marked as on the path, so an alias back to the root mapping fails.
    walk.on_path[0] = 1;  // the root
    for (yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
        const std::string key = yaml_node_text(document, pair->key, "mapping key");
        if (key.empty()) continue;
        collect_yaml_node(walk, pair->value, key, 1);
    }
    return config;
}

FlatConfig parse_flat_yaml(std::string_view text) {
    YamlDocumentGuard guard(text);
    FlatConfig config;
    yaml_node_t* root = load_root_mapping(text, guard);
    if (root == nullptr) return config;
    yaml_document_t& document = guard.document();
    ExpansionBudget budget(text.size());
    // Reserves one slot per top-level pair; keys that repeat take fewer.
    config.reserve(static_cast<std::size_t>(root->data.mapping.pairs.top - root->data.mapping.pairs.start));
    for (yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
        std::string key = yaml_node_text(document, pair->key, "mapping key");
        // Values must be scalars, so a nested mapping or sequence throws, naming its key.
        std::string value = yaml_node_text(document, pair->value, "mapping value for key '" + key + "'");
        budget.charge(key.size() + value.size() + kNodeCharge);
        // Pairs with an empty key are charged but not stored; a repeated key keeps its last value.
        if (!key.empty()) config[std::move(key)] = std::move(value);
    }
    return config;
}

// Only the exact lowercase "true" and "false" are accepted; "True" or "yes" throws.
bool parse_yaml_bool(const std::string& value, const std::string& key) {
    if (value == "true") return true;
    if (value == "false") return false;
    fail("yaml boolean key has invalid value: " + key);
}

std::string yaml_scalar(const YamlConfig& config, const std::string& key) { return required_scalar(config, key); }

std::vector<std::string> yaml_list(const YamlConfig& config, const std::string& key) {
    return required_list(config, key);
}

bool yaml_bool(const YamlConfig& config, const std::string& key) {
    return parse_yaml_bool(required_scalar(config, key), key);
}

float yaml_float(const YamlConfig& config, const std::string& key) {
    return runtime::classic_stof(required_scalar(config, key));
}

std::int32_t yaml_int(const YamlConfig& config, const std::string& key) {
    // std::stoi throws std::invalid_argument or std::out_of_range on bad text and stops at the
    // first non-digit, so "12abc" gives 12.
    return std::stoi(required_scalar(config, key));
}

std::int64_t yaml_int64(const YamlConfig& config, const std::string& key) {
    return std::stoll(required_scalar(config, key));
}

std::vector<std::int32_t> yaml_int_list(const YamlConfig& config, const std::string& key) {
    std::vector<std::int32_t> values;
    // Items are converted in order; the first item std::stoi cannot read throws for the whole
    // list.
    for (const std::string& item : required_list(config, key)) values.push_back(std::stoi(item));
    return values;
}

std::vector<std::int64_t> yaml_int64_list(const YamlConfig& config, const std::string& key) {
    std::vector<std::int64_t> values;
    for (const std::string& item : required_list(config, key)) values.push_back(std::stoll(item));
    return values;
}

// The fallback applies only when the key is absent; a present but invalid value still throws.
bool yaml_bool_or(const YamlConfig& config, const std::string& key, bool fallback) {
    const std::string* text = optional_scalar(config, key);
    return text == nullptr ? fallback : parse_yaml_bool(*text, key);
}

float yaml_float_or(const YamlConfig& config, const std::string& key, float fallback) {
    const std::string* text = optional_scalar(config, key);
    return text == nullptr ? fallback : runtime::classic_stof(*text);
}

std::string yaml_string_or(const YamlConfig& config, const std::string& key, const std::string& fallback) {
    const std::string* text = optional_scalar(config, key);
    return text == nullptr ? fallback : *text;
}

std::optional<std::int32_t> yaml_optional_int(const YamlConfig& config, const std::string& key) {
    const std::string* text = optional_scalar(config, key);
    if (text == nullptr) return std::nullopt;
    return std::stoi(*text);
}

std::optional<float> yaml_optional_float(const YamlConfig& config, const std::string& key) {
    const std::string* text = optional_scalar(config, key);
    if (text == nullptr) return std::nullopt;
    return runtime::classic_stof(*text);
}

std::optional<float> yaml_optional_float_or_none(const YamlConfig& config, const std::string& key) {
    const std::string* text = optional_scalar(config, key);
    // "None" and "null" read as absent like a missing key; any other text is converted.
    if (text == nullptr || *text == "None" || *text == "null") return std::nullopt;
    return runtime::classic_stof(*text);
}

}  // namespace engine::spec
