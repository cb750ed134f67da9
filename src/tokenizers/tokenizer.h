#pragma once
// The tokenizer interface: text in, token ids out.

#include <cstdint>
#include <string>
#include <vector>

namespace engine::tokenizers {

struct TokenEncoding {
    std::string text;               // the input exactly as passed in
    std::vector<std::int32_t> ids;  // token ids in text order
};

class ITokenizer {
public:
    virtual ~ITokenizer() = default;
    virtual std::string name() const = 0;
    virtual TokenEncoding encode(const std::string& text) const = 0;
};

}  // namespace engine::tokenizers
