/*
 * Builds Artifact values: the byte-pointer form copies the bytes into a vector, then delegates to
 * the form that moves each argument in.
 */
#include "runtime/task_records.h"

#include <utility>

namespace engine::runtime {

Artifact::Artifact(ArtifactKind kind, std::string id, std::vector<uint8_t> payload, StringMap metadata)
    : kind(kind), id(std::move(id)), payload(std::move(payload)), metadata(std::move(metadata)) {}

Artifact::Artifact(ArtifactKind kind, std::string id, const uint8_t* data, std::size_t size, StringMap metadata)
    : Artifact(kind, std::move(id), size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size),
               std::move(metadata)) {}

}  // namespace engine::runtime
