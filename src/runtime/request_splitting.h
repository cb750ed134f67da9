// Splitting a request with a long text into one request per text chunk.
//
// The chunks share one copy of everything but the text (audio, conditioning,
// artifacts, options), so a request with long audio is not copied once per
// chunk:
//   TextChunkRequests parts = split_request_by_text_chunks(std::move(request), budget, mode);
//   for (std::size_t i = 0; i < parts.size(); ++i) results.push_back(session.run(parts.at(i)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/task_records.h"
#include "tokenizers/text_chunker.h"

namespace engine::runtime {

class TextChunkRequests {
public:
    // Chunk texts replace the request's text one at a time; with no chunk
    // texts the request is the only part, unchanged.
    TextChunkRequests(VoiceTaskRequest request, std::vector<std::string> chunk_texts);

    // Number of parts: the chunk count, at least 1.
    std::size_t size() const;
    // The request of part `index`: the shared request whose text is chunk
    // `index` with the request's language. The reference stays valid as long as
    // this object; the next call of `at` changes the text it shows.
    const VoiceTaskRequest& at(std::size_t index);
    // The chunk texts in order; empty when the request was not split.
    const std::vector<std::string>& chunk_texts() const { return chunk_texts_; }

private:
    VoiceTaskRequest request_;
    std::vector<std::string> chunk_texts_;
};

// Cuts the request's text (not its language) with tokenizers::chunk_text.
// A request without text, or whose text gives no chunk, is one unchanged part;
// a request without text is not checked against the budget. Budget and UTF-8
// failures of the chunker propagate.
TextChunkRequests split_request_by_text_chunks(VoiceTaskRequest request, std::int64_t budget,
                                               tokenizers::TextChunkMode mode);
// The default chunking mode.
TextChunkRequests split_request_by_text_budget(VoiceTaskRequest request, std::int64_t budget);

}  // namespace engine::runtime
