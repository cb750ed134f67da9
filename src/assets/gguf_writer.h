#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assets/gguf_embedded.h"
#include "assets/tensor_storage_type.h"
#include "spec/output_folder.h"
#include "spec/package_file_requirement.h"

namespace engine::assets {

struct GgufSourceInput {
    std::filesystem::path path;
    std::string prefix;
};

// Side files a package must embed for a reader of it: the files by their
// names inside the package, and who reads them ("the model specification",
// "the qwen3_asr loader").
struct RequiredSidecars {
    std::string required_by;
    spec::PackageFileRequirement files;
};

// A side file to embed: an existing file and its name inside the package.
struct GgufSidecarInput {
    std::filesystem::path source;
    std::filesystem::path destination;
};

struct GgufConversionOptions {
    // Bitsandbytes NF4 weights are dequantised and stored in this type.
    std::optional<TensorStorageType> nf4_storage_type;
    std::vector<std::string> excluded_prefixes;
    std::vector<TensorStorageOverride> storage_overrides;
    // Weight-norm pairs whose folded name matches are written folded.
    std::vector<std::string> weight_norm_patterns;
    // Side files the package's readers need, checked in order only when side
    // files are embedded.
    std::vector<RequiredSidecars> required_sidecars;
    // Told about every side file embedded (name inside the package, size).
    std::function<void(const std::string&, std::uint64_t)> on_embedded_file;
    // Type conversions run on up to this many threads of the shared pool
    // (0: one per hardware thread).
    std::size_t threads = 0;
    // The output's folder as the caller opened it when it judged the output:
    // every check and the write reach that folder, whatever its path names by
    // then (nullptr: write_gguf opens the output's folder itself).
    const spec::OutputFolder* output_folder = nullptr;
    // Files the caller read (such as a specification), taken when it judged
    // the output: the output never replaces them, as with the files the
    // conversion reads.
    std::vector<spec::FileIdentity> read_files;
};

// What a conversion wrote: the number of tensors of each written type (the
// lower-case ggml type name, in name order), and how many tensors the
// requested weight type was applied to (0 when none was requested).
struct GgufWriteSummary {
    std::vector<std::pair<std::string, std::size_t>> tensors_by_type;
    std::size_t weight_type_tensors = 0;
};

// Packs the tensors of the sources (under their prefixes) into one GGUF file,
// optionally converted to `weight_type` (native keeps the stored types), with
// the specification and side files embedded. The output appears only once it
// is complete: it is written under a temporary name beside it and renamed.
// An output path that is a symbolic link is refused before any work ("GGUF
// output is a symbolic link: <path>"). Anything else at the output path counts
// as existing (refused unless `overwrite`); an empty output ("GGUF output is
// an empty path") or one that is not a regular file is refused before any
// work, and one that is a file the conversion reads (an input, an index or
// shard it reaches, a side file to embed, one of `options.read_files`) before
// anything is written and again just before the rename: "GGUF output is an
// input file: <path>". Each source must be a regular file ("input tensor
// source does not exist: <path>", or "input tensor source cannot be read:
// <path>: <reason>" when the system cannot follow its path, as through a loop
// of links). When side files are embedded, every entry of
// `options.required_sidecars` must be met by them ("GGUF sidecars lack a file
// <required_by> requires: <files>", as in "... the model specification
// requires: config.json"). The root (empty: the first source's folder) must
// be a folder as the system resolves it ("GGUF sidecar root is not a
// directory: <root>", naming it as given), and each explicit side file's
// source a regular file ("embedded sidecar source is not a regular file:
// <source>") that can be read ("could not read embedded sidecar source:
// <source>: <reason>").
// The data section ends padded to the file's alignment, as ggml's own writer
// leaves it, so that ggml's reader loads the file with its data.
GgufWriteSummary write_gguf(const std::vector<GgufSourceInput>& sources, const std::filesystem::path& output,
                            TensorStorageType weight_type, bool overwrite, bool embed_sidecars,
                            const std::filesystem::path& root, const std::vector<GgufSidecarInput>& sidecars,
                            const std::optional<EmbeddedModelSpec>& specification,
                            const GgufConversionOptions& options);

void convert_to_gguf(const std::filesystem::path& input, const std::filesystem::path& output,
                     TensorStorageType weight_type, bool overwrite, bool embed_sidecars);

}  // namespace engine::assets
