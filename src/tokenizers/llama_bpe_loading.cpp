#include <algorithm>
#include <climits>
#include <fstream>
#include <stdexcept>
#include <string>

#include "assets/binary_file.h"
#include "runtime/large_page_memory.h"
#include "spec/file_helpers.h"
#include "spec/json_reader.h"
#include "spec/json_value.h"
#include "tokenizers/codepoints.h"
#include "tokenizers/llama_bpe_tokenizer.h"

namespace engine::tokenizers {
namespace {

using spec::JsonValue;
using Impl = LlamaBpeTokenizer::Impl;

// Ids are int32: a value outside that range would silently alias another id.
std::int32_t checked_token_id(std::int64_t id) {
    if (id < INT32_MIN || id > INT32_MAX)
        throw std::runtime_error("llama BPE token id out of 32-bit range: " + std::to_string(id));
    return static_cast<std::int32_t>(id);
}

std::int32_t map_pre_tokenizer(std::int32_t type) {
    if (type < 0 || type > 47) throw std::runtime_error("unknown llama_bpe pre-tokenizer");
    switch (type) {
        case 26:
            return 27;
        case 27:
            return 28;
        case 28:
            return 26;
        default:
            return type;
    }
}

// Enters a merge key (left, NUL, right) with its rank unless the key is
// there. Parts that hold NUL bytes themselves spell the same key from other
// pairs: each pair that spells the key merges, as looking up the key would.
void add_merge_key(Impl& impl, std::string_view key, std::int32_t rank) {
    std::string merged;
    bool first = true;
    for (std::size_t cut = key.find('\0'); cut != std::string_view::npos; cut = key.find('\0', cut + 1)) {
        const std::string_view left = key.substr(0, cut), right = key.substr(cut + 1);
        merged.assign(left);
        merged.append(right);
        const std::int32_t left_id = impl.symbols.intern(left);
        const std::int32_t right_id = impl.symbols.intern(right);
        const bool added = impl.merges.insert(left_id, right_id, rank, impl.symbols.intern(merged));
        if (first && !added) return;  // the key is known: its first rank stays
        if (first) ++impl.merge_count;
        first = false;
    }
}

// "left right": the key is the text with its first space turned into NUL.
void add_merge_entry(Impl& impl, const std::string& text, std::int32_t rank) {
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) throw std::runtime_error("invalid tokenizer merge entry: " + text);
    std::string key = text;
    key[space] = '\0';
    add_merge_key(impl, key, rank);
}

// A JSON file's bytes, mapped read-only where possible: a tokenizer.json of
// several megabytes is parsed in place instead of being copied first. A file
// that cannot be opened fails with the message of spec::read_text_file.
assets::BinaryFile open_json_file(const std::filesystem::path& path) {
    try {
        return assets::BinaryFile(path);
    } catch (const std::runtime_error&) {
        spec::read_text_file(path);
        throw;
    }
}

std::string_view text_of(const assets::BinaryFile& file) {
    if (file.empty()) return std::string_view("", 0);
    return std::string_view(reinterpret_cast<const char*>(file.data()), static_cast<std::size_t>(file.size()));
}

// The vocabulary object at the reader's cursor, entry by entry into the maps.
void read_vocabulary(spec::JsonReader& reader, Impl& impl) {
    if (reader.peek() != spec::JsonKind::Object) reader.read_value().as_object();  // "json value is not an object"
    // Counted first on a copy of the reader, so that both maps are sized once.
    std::size_t count = 0;
    std::string text;
    spec::JsonReader probe = reader;
    for (probe.begin_object(); probe.next_member(text); ++count) probe.read_value();
    impl.token_to_id.reserve(impl.token_to_id.size() + count);
    impl.id_to_token.reserve(impl.id_to_token.size() + count);
    reader.begin_object();
    while (reader.next_member(text)) {
        const std::int32_t id = checked_token_id(JsonValue(reader.read_number()).as_int64());
        if (!impl.token_to_id.try_emplace(text, id).second) {
            reader.repeated_key(text);
            continue;
        }
        auto [it, inserted] = impl.id_to_token.try_emplace(id, LlamaBpeTokenData{text, 0});
        // Several texts sharing an id: the smallest in byte order keeps it, so
        // the result does not depend on the order of the entries.
        if (!inserted && text < it->second.text) it->second.text = text;
    }
}

void load_merges_file(Impl& impl, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open tokenizer merges: " + path.string());
    std::string line;
    std::int32_t rank = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        add_merge_entry(impl, line, rank++);
    }
}

// The merges array of a tokenizer.json model at the reader's cursor: each
// entry "left right" or ["left", "right"], ranked by position.
void read_merges(spec::JsonReader& reader, Impl& impl) {
    static const char* const kBadMerge = "tokenizer.json BPE merge must be a string or two-string array";
    if (reader.peek() != spec::JsonKind::Array) reader.read_value().as_array();  // "json value is not an array"
    // There are about as many merges, and symbols, as vocabulary entries.
    impl.merges.reserve(impl.token_to_id.size());
    impl.symbols.reserve(impl.token_to_id.size());
    reader.begin_array();
    std::string left, right, key;
    for (std::int64_t index = 0; reader.next_element(); ++index) {
        const std::int32_t rank = checked_token_id(index);
        const spec::JsonKind kind = reader.peek();
        if (kind == spec::JsonKind::String) {
            reader.read_string(left);
            add_merge_entry(impl, left, rank);
            continue;
        }
        if (kind != spec::JsonKind::Array) reader.read_value().as_array();
        reader.begin_array();
        for (std::string* part : {&left, &right}) {
            if (!reader.next_element() || reader.peek() != spec::JsonKind::String) throw std::runtime_error(kBadMerge);
            reader.read_string(*part);
        }
        if (reader.next_element()) throw std::runtime_error(kBadMerge);
        key.assign(left);
        key += '\0';
        key += right;
        add_merge_key(impl, key, rank);
    }
}

// Which members of the model were read straight into the maps.
struct StreamedModel {
    bool vocab = false;
    bool merges = false;
};

// A tokenizer.json model object, except its vocabulary and merges, which go
// straight into the maps when they have the expected kinds.
JsonValue read_model(spec::JsonReader& reader, Impl& impl, StreamedModel& streamed) {
    spec::JsonObject model;
    reader.begin_object();
    std::string key;
    while (reader.next_member(key)) {
        const bool is_vocab = key == "vocab", is_merges = key == "merges";
        if (model.count(key) != 0 || (is_vocab && streamed.vocab) || (is_merges && streamed.merges)) {
            reader.repeated_key(key);
            reader.read_value();
        } else if (is_vocab && reader.peek() == spec::JsonKind::Object) {
            read_vocabulary(reader, impl);
            streamed.vocab = true;
        } else if (is_merges && reader.peek() == spec::JsonKind::Array) {
            read_merges(reader, impl);
            streamed.merges = true;
        } else {
            model.emplace(key, reader.read_value());
        }
    }
    return JsonValue(std::move(model));
}

// The whole tokenizer.json text: the document without the model's vocabulary
// and merges, which are read into the maps on the way.
JsonValue read_tokenizer_json(std::string_view text, Impl& impl, StreamedModel& streamed) {
    spec::JsonReader reader(text);
    if (reader.peek() != spec::JsonKind::Object) {
        JsonValue root = reader.read_value();
        reader.finish();
        return root;
    }
    spec::JsonObject root;
    reader.begin_object();
    std::string key;
    while (reader.next_member(key)) {
        if (root.count(key) != 0) {
            reader.repeated_key(key);
            reader.read_value();
        } else if (key == "model" && reader.peek() == spec::JsonKind::Object) {
            root.emplace(key, read_model(reader, impl, streamed));
        } else {
            root.emplace(key, reader.read_value());
        }
    }
    reader.finish();
    return JsonValue(std::move(root));
}

void check_model(const JsonValue& root, const StreamedModel& streamed) {
    const JsonValue& model = root.at("model");
    if (model.at("type").as_string() != "BPE")
        throw std::runtime_error("llama BPE tokenizer expects a BPE tokenizer.json model");
    // Members that were not read into the maps are missing or of the wrong kind.
    if (!streamed.vocab) model.at("vocab").as_object();
    if (!streamed.merges) model.at("merges").as_array();
}

std::int32_t json_token_attr(const JsonValue& token) {
    auto flag = [&](const char* key) {
        const JsonValue* v = token.find(key);
        return v != nullptr && v->is_bool() && v->boolean;
    };
    std::int32_t attr = kLlamaBpeAttrAdded;
    if (flag("special")) attr |= kLlamaBpeAttrSpecial;
    if (flag("lstrip")) attr |= kLlamaBpeAttrLstrip;
    if (flag("rstrip")) attr |= kLlamaBpeAttrRstrip;
    return attr;
}

void set_token(Impl& impl, const std::string& content, std::int32_t id, std::int32_t attr) {
    impl.token_to_id[content] = id;
    impl.id_to_token[id] = LlamaBpeTokenData{content, attr};
}

void apply_added_tokens(Impl& impl, const JsonValue& root) {
    const JsonValue* added = root.find("added_tokens");
    if (added == nullptr || !added->is_array()) return;
    for (const JsonValue& token : *added->array) {
        if (!token.is_object()) continue;
        const JsonValue* id = token.find("id");
        const JsonValue* content = token.find("content");
        if (id == nullptr || !id->is_number() || content == nullptr || !content->is_string()) continue;
        set_token(impl, content->string, checked_token_id(id->as_int64()), json_token_attr(token));
    }
}

void apply_tokenizer_config(Impl& impl, const std::filesystem::path& path) {
    const JsonValue root = spec::read_json_file(path);
    if (const JsonValue* decoder = root.find("added_tokens_decoder")) {
        struct Entry {
            std::int64_t id;
            const std::string* key;
            const JsonValue* token;
        };
        std::vector<Entry> entries;
        for (const auto& [key, token] : decoder->as_object()) {
            const JsonValue* content = token.find("content");
            if (!token.is_object() || content == nullptr || !content->is_string()) continue;
            entries.push_back({std::stoll(key, nullptr, 10), &key, &token});
        }
        // Applied in id order, so the outcome does not depend on the order the
        // members are visited in.
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.id != b.id ? a.id < b.id : *a.key < *b.key; });
        for (const Entry& e : entries)
            set_token(impl, e.token->find("content")->string, checked_token_id(e.id), json_token_attr(*e.token));
    }
    const JsonValue* pad = root.find("pad_token");
    if (pad != nullptr && pad->is_string()) {
        const auto it = impl.token_to_id.find(pad->string);
        if (it != impl.token_to_id.end()) impl.pad_token_id = it->second;
    }
}

void apply_runtime_tokens(Impl& impl, const std::vector<LlamaBpeAddedToken>& tokens) {
    std::int64_t next_id = 0;
    for (const auto& [id, data] : impl.id_to_token) next_id = std::max<std::int64_t>(next_id, std::int64_t(id) + 1);
    for (const LlamaBpeAddedToken& token : tokens) {
        if (token.content.empty()) throw std::runtime_error("llama BPE runtime added token cannot be empty");
        const auto known = impl.token_to_id.find(token.content);
        if (known != impl.token_to_id.end()) {
            if (token.id && *token.id != known->second)
                throw std::runtime_error("llama BPE runtime added token id mismatch for token: " + token.content);
            continue;
        }
        const std::int32_t id = token.id ? *token.id : checked_token_id(next_id);
        if (impl.id_to_token.count(id) != 0)
            throw std::runtime_error("llama BPE runtime added token id collision for token: " + token.content);
        std::int32_t attr = 0;
        if (token.control) attr |= kLlamaBpeAttrControl;
        if (token.special) attr |= kLlamaBpeAttrSpecial;
        if (token.added) attr |= kLlamaBpeAttrAdded;
        if (token.lstrip) attr |= kLlamaBpeAttrLstrip;
        if (token.rstrip) attr |= kLlamaBpeAttrRstrip;
        set_token(impl, token.content, id, attr);
        next_id = std::max<std::int64_t>(next_id, std::int64_t(id) + 1);
    }
}

void build_special_tokens(Impl& impl) {
    constexpr std::int32_t kCutOut = kLlamaBpeAttrControl | kLlamaBpeAttrSpecial | kLlamaBpeAttrAdded;
    for (const auto& [id, data] : impl.id_to_token)
        if (data.attr & kCutOut) impl.special_tokens.push_back(id);
    std::sort(impl.special_tokens.begin(), impl.special_tokens.end(), [&](std::int32_t a, std::int32_t b) {
        const std::size_t la = impl.token_data(a).text.size(), lb = impl.token_data(b).text.size();
        return la != lb ? la > lb : a < b;
    });
}

std::int32_t token_or_none(const Impl& impl, const std::string& text) {
    const std::int32_t id = impl.find_token_id(text);
    return id >= 0 ? id : -1;
}

// What encoding looks up per symbol and per byte, once every token is known.
void index_symbols(Impl& impl) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        impl.byte_symbols[std::size_t(b)] = impl.symbols.intern(byte_to_utf8(std::uint8_t(b)));
        impl.single_byte_tokens[std::size_t(b)] = token_or_none(impl, std::string(1, char(b)));
        const char hex[] = {'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>', '\0'};
        impl.hex_byte_tokens[std::size_t(b)] = token_or_none(impl, hex);
    }
    impl.symbol_tokens.resize(impl.symbols.size());
    std::string text;
    for (std::size_t id = 0; id < impl.symbols.size(); ++id) {
        text.assign(impl.symbols.text(std::int32_t(id)));
        impl.symbol_tokens[id] = token_or_none(impl, text);
    }
    impl.merges.assign_tokens(impl.symbol_tokens);
}

// The maps take about three times the bytes of the files they are read from;
// the guess sizes the arena's first block.
std::shared_ptr<Impl> make_impl(std::uint64_t file_bytes, const LlamaBpeTokenizerOptions& options) {
    auto impl = std::make_shared<Impl>(static_cast<std::size_t>(std::min<std::uint64_t>(file_bytes, 1ull << 32) * 3));
    impl->space_replacement = options.space_replacement;
    impl->pre_tokenizer = map_pre_tokenizer(options.pre_tokenizer);
    return impl;
}

std::shared_ptr<const Impl> load(const LlamaBpeTokenizerOptions& options) {
    map_pre_tokenizer(options.pre_tokenizer);  // an unknown type fails before any file is read
    if (options.vocab_path.empty() != options.merges_path.empty())
        throw std::runtime_error("llama BPE tokenizer requires both vocab and merges paths");
    std::shared_ptr<Impl> impl;
    if (!options.vocab_path.empty()) {
        const assets::BinaryFile vocab_file = open_json_file(options.vocab_path);
        std::error_code no_size;
        const std::uintmax_t merges_bytes = std::filesystem::file_size(options.merges_path, no_size);
        impl = make_impl(vocab_file.size() + (no_size ? 0 : merges_bytes), options);
        spec::JsonReader reader(text_of(vocab_file));
        read_vocabulary(reader, *impl);
        reader.finish();
        load_merges_file(*impl, options.merges_path);
        if (options.tokenizer_json_path) apply_added_tokens(*impl, spec::read_json_file(*options.tokenizer_json_path));
    } else if (options.tokenizer_json_path) {
        const assets::BinaryFile file = open_json_file(*options.tokenizer_json_path);
        impl = make_impl(file.size(), options);
        StreamedModel streamed;
        const JsonValue root = read_tokenizer_json(text_of(file), *impl, streamed);
        check_model(root, streamed);
        impl->normalizer = TextNormalizer::from_json(root.find("normalizer"));
        apply_added_tokens(*impl, root);
    } else {
        throw std::runtime_error("llama BPE tokenizer requires vocab/merges or tokenizer.json");
    }
    if (!options.tokenizer_config_path.empty()) apply_tokenizer_config(*impl, options.tokenizer_config_path);
    apply_runtime_tokens(*impl, options.runtime_added_tokens);
    build_special_tokens(*impl);
    index_symbols(*impl);
    return impl;
}

}  // namespace

// The byte-level characters are the first symbols, so that the merges of
// byte pairs fall into the merge table's plain array.
LlamaBpeTokenizer::Impl::Impl(std::size_t table_bytes)
    : arena(std::max<std::size_t>(table_bytes, 4096), runtime::large_page_resource()) {
    for (int b = 0; b < 256; ++b) symbols.intern(byte_to_utf8(std::uint8_t(b)));
}

const LlamaBpeTokenData& LlamaBpeTokenizer::Impl::token_data(std::int32_t id) const {
    const auto it = id_to_token.find(id);
    if (it == id_to_token.end())
        throw std::runtime_error("llama tokenizer saw unknown token id: " + std::to_string(id));
    return it->second;
}

std::int32_t LlamaBpeTokenizer::Impl::merge_rank(const std::string& left, const std::string& right) const {
    const std::int32_t left_id = symbols.find(left), right_id = symbols.find(right);
    if (left_id < 0 || right_id < 0) return -1;
    const BpeMergeTable::Merge* merge = merges.find(left_id, right_id);
    return merge != nullptr ? merge->rank : -1;
}

std::int32_t LlamaBpeTokenizer::Impl::find_token_id(const std::string& text) const {
    const auto it = token_to_id.find(text);
    return it != token_to_id.end() ? it->second : -1;
}

LlamaBpeTokenizer::LlamaBpeTokenizer(const LlamaBpeTokenizerOptions& options) : impl_(load(options)) {}

bool LlamaBpeTokenizer::is_special_token(std::int32_t id) const {
    const auto it = impl_->id_to_token.find(id);
    return it != impl_->id_to_token.end() && (it->second.attr & kLlamaBpeAttrSpecial) != 0;
}

bool LlamaBpeTokenizer::is_added_token(std::int32_t id) const {
    const auto it = impl_->id_to_token.find(id);
    return it != impl_->id_to_token.end() &&
           (it->second.attr & (kLlamaBpeAttrControl | kLlamaBpeAttrSpecial | kLlamaBpeAttrAdded)) != 0;
}

std::optional<std::int32_t> LlamaBpeTokenizer::token_id(const std::string& text) const {
    const auto it = impl_->token_to_id.find(text);
    if (it == impl_->token_to_id.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int32_t> LlamaBpeTokenizer::pad_token_id() const { return impl_->pad_token_id; }

std::shared_ptr<LlamaBpeTokenizer> make_llama_bpe_tokenizer(const LlamaBpeTokenizerOptions& options) {
    return std::make_shared<LlamaBpeTokenizer>(options);
}

}  // namespace engine::tokenizers
