#pragma once
// Byte-level BPE tokenizer loaded from a vocabulary JSON with a merges file, or
// from a tokenizer.json, plus an optional tokenizer configuration JSON and
// tokens added by the caller.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizers/bpe_merge_table.h"
#include "tokenizers/text_normalizer.h"
#include "tokenizers/tokenizer.h"

namespace engine::tokenizers {

// Token attribute bits.
enum LlamaBpeTokenAttr : std::int32_t {
    kLlamaBpeAttrControl = 1,
    kLlamaBpeAttrSpecial = 2,
    kLlamaBpeAttrAdded = 4,
    kLlamaBpeAttrLstrip = 8,
    kLlamaBpeAttrRstrip = 16,
};

struct LlamaBpeAddedToken {
    std::string content;
    std::optional<std::int32_t> id;  // absent: the next free id
    bool special = false;
    bool added = false;
    bool control = false;
    bool lstrip = false;
    bool rstrip = false;
};

struct LlamaBpeTokenizerOptions {
    std::filesystem::path vocab_path;
    std::filesystem::path merges_path;
    std::filesystem::path tokenizer_config_path;
    std::optional<std::filesystem::path> tokenizer_json_path;
    std::int32_t pre_tokenizer = 18;  // public pre-tokenizer type, 0 to 47
    std::vector<LlamaBpeAddedToken> runtime_added_tokens;
    std::string space_replacement;  // replaces every space byte before encoding
};

struct LlamaBpeTokenData {
    std::string text;  // the token's bytes as read from its file
    std::int32_t attr = 0;
};

class LlamaBpeTokenizer : public ITokenizer {
public:
    // Loaded data; complete and read-only once construction returns.
    struct Impl {
        template <typename Key, typename Value>
        using Map = std::unordered_map<Key, Value, std::hash<Key>, std::equal_to<Key>,
                                       std::pmr::polymorphic_allocator<std::pair<const Key, Value>>>;

        // `table_bytes` is a guess at the size of the maps: the arena's first block.
        explicit Impl(std::size_t table_bytes);

        // The maps' nodes and buckets come from one arena on large pages:
        // loading a vocabulary of 150,000 entries makes no allocation per node,
        // and the tokenizer gives them all back at once. Declared before the
        // maps, so it outlives them.
        std::pmr::monotonic_buffer_resource arena;
        Map<std::string, std::int32_t> token_to_id{&arena};
        Map<std::int32_t, LlamaBpeTokenData> id_to_token{&arena};
        // Every text that takes part in a merge, and the merges keyed on pairs
        // of their ids; merge_count counts the distinct merge keys (left, NUL,
        // right), each ranked by its first entry.
        BpeSymbolTable symbols{&arena};
        BpeMergeTable merges;
        std::size_t merge_count = 0;
        // Filled once loading is done: the token id of each symbol, and per byte
        // value the symbol of its byte-level character and the tokens of the
        // one-byte text and of "<0xHH>" (-1 for none).
        std::vector<std::int32_t> symbol_tokens;
        std::array<std::int32_t, 256> byte_symbols{};
        std::array<std::int32_t, 256> single_byte_tokens{};
        std::array<std::int32_t, 256> hex_byte_tokens{};
        // Applied to each stretch of text between the added tokens.
        TextNormalizer normalizer;
        std::vector<std::int32_t> special_tokens;  // longest text first
        std::optional<std::int32_t> pad_token_id;
        std::int32_t pre_tokenizer = 0;  // internal index
        std::string space_replacement;

        // "llama tokenizer saw unknown token id: <id>" for an unknown id.
        const LlamaBpeTokenData& token_data(std::int32_t id) const;
        // Rank of the merge of left and right, or -1.
        std::int32_t merge_rank(const std::string& left, const std::string& right) const;
        // Id of exactly that text, or -1.
        std::int32_t find_token_id(const std::string& text) const;
    };

    explicit LlamaBpeTokenizer(const LlamaBpeTokenizerOptions& options);

    std::string name() const override { return "llama_bpe"; }
    TokenEncoding encode(const std::string& text) const override;

    // Encoding with special tokens parsed.
    std::vector<std::int32_t> encode_ids(const std::string& text) const;
    std::vector<std::int32_t> tokenize(const std::string& text, bool parse_special) const;
    std::string decode(const std::vector<std::int32_t>& ids, bool skip_special) const;

    bool is_special_token(std::int32_t id) const;
    bool is_added_token(std::int32_t id) const;
    std::optional<std::int32_t> token_id(const std::string& text) const;
    std::optional<std::int32_t> pad_token_id() const;

    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

std::shared_ptr<LlamaBpeTokenizer> make_llama_bpe_tokenizer(const LlamaBpeTokenizerOptions& options);

}  // namespace engine::tokenizers
