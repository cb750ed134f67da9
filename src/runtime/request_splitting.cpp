/*
 * Wraps one request and its chunk texts so that every part reuses the same request, with the
 * chunk's text written into it on access instead of a copy of the request per chunk; the splitting
 * functions run the tokenizer's chunker over the request's text.
 */
#include "runtime/request_splitting.h"

#include <stdexcept>

namespace engine::runtime {

TextChunkRequests::TextChunkRequests(VoiceTaskRequest request, std::vector<std::string> chunk_texts)
    : request_(std::move(request)), chunk_texts_(std::move(chunk_texts)) {
    // at() writes into request_.text, so a text is created when there are chunks; with no chunks
    // the request stays exactly as given.
    if (!chunk_texts_.empty() && !request_.text) request_.text = TextContent{};
}

std::size_t TextChunkRequests::size() const { return chunk_texts_.empty() ? 1 : chunk_texts_.size(); }

const VoiceTaskRequest& TextChunkRequests::at(std::size_t index) {
    if (index >= size()) throw std::out_of_range("text chunk request index is out of range");
    if (!chunk_texts_.empty()) request_.text->text = chunk_texts_[index];
    return request_;
}

TextChunkRequests split_request_by_text_chunks(VoiceTaskRequest request, std::int64_t budget,
                                               tokenizers::TextChunkMode mode) {
    std::vector<std::string> chunks;
    if (request.text) chunks = tokenizers::chunk_text(request.text->text, budget, mode);
    return TextChunkRequests(std::move(request), std::move(chunks));
}

TextChunkRequests split_request_by_text_budget(VoiceTaskRequest request, std::int64_t budget) {
    return split_request_by_text_chunks(std::move(request), budget, tokenizers::TextChunkMode::Default);
}

}  // namespace engine::runtime
