/*
 * Converts one or more tensor sources into a single GGUF file, optionally carrying the model's
 * side files. write_gguf first vets the output target. It then opens each source into a
 * CompositeTensorSource, adding every file read to the output rules, and turns the listed tensors
 * into TensorPlans whose storage types come from choose_type. Next it builds ggml tensor headers
 * and metadata and embeds side files through embed_sidecars. Finally it writes the metadata and
 * then write_tensor_data's aligned data section into an AtomicOutputFile that is committed at the
 * end. The plan order fixes both the order of the tensor infos and the data layout.
 */
#include "assets/gguf_writer.h"

#include <fcntl.h>
#include <ggml.h>
#include <gguf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "assets/bnb_nf4.h"
#include "assets/gguf_file.h"
#include "assets/packed_sources.h"
#include "assets/tensor_codec.h"
#include "assets/tensor_source_factory.h"
#include "assets/weight_norm_source.h"
#include "spec/atomic_output_file.h"
#include "spec/failure_naming_path.h"
#include "spec/file_helpers.h"

namespace engine::assets {
namespace fs = std::filesystem;
namespace {

// Discovered side files larger than 64 MiB are skipped silently; files named explicitly have no
// such limit.
constexpr std::uint64_t kMaxDiscoveredSidecarBytes = 64ull * 1024 * 1024;
// Tensor names of this many bytes or more are stored under an alias instead.
constexpr std::size_t kMaxGgufNameBytes = 64;
constexpr std::string_view kOutputWhat = "GGUF output";

std::runtime_error error(const std::string& message) { return std::runtime_error(message); }

// Owns both ggml contexts for the conversion and frees the gguf context before the tensor context
// on every exit path, exceptions included.
struct GgufContexts {
    ggml_context* tensors = nullptr;
    gguf_context* gguf = nullptr;
    ~GgufContexts() {
        if (gguf) gguf_free(gguf);
        if (tensors) ggml_free(tensors);
    }
};

// A storage of native keeps the stored type. nf4 marks a weight that is dequantised from BNB NF4
// rather than copied; for such a weight, shape is the logical shape taken from its quant state.
struct TensorPlan {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string gguf_name;
    ggml_type type = GGML_TYPE_F32;
    TensorStorageType storage = TensorStorageType::native;
    bool nf4 = false;
};

// Empty prefixes are ignored, so an empty entry never excludes every tensor.
bool starts_with_any(const std::string& name, const std::vector<std::string>& prefixes) {
    for (const std::string& p : prefixes) {
        if (!p.empty() && name.compare(0, p.size(), p) == 0) return true;
    }
    return false;
}

bool has_zero_dimension(const std::vector<std::int64_t>& shape) {
    return std::find(shape.begin(), shape.end(), 0) != shape.end();
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_quantized(ggml_type type) { return ggml_is_quantized(type); }

bool convertible(ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || is_quantized(type);
}

// Checks the innermost dimension, the ggml row length, against the block size; a rank-0 shape
// never fits.
bool fits_blocks(const std::vector<std::int64_t>& shape, ggml_type type) {
    return !shape.empty() && shape.back() % ggml_blck_size(type) == 0;
}

// A non-native override wins for ordinary tensors. A quantized override is refused unless the
// stored type is convertible, the tensor is 2-D and its rows are whole blocks. That check applies
// to NF4 weights too, which still take nf4_storage_type afterwards. Without an override, a
// quantized weight_type applies only to convertible 2-D '.weight' tensors that are not embeddings
// and fit its blocks. Embeddings ('embed' or 'codebook', in any case) become F16. A non-quantized
// weight_type applies to every convertible tensor of rank 1 or more.
void choose_type(TensorPlan& plan, ggml_type stored, TensorStorageType weight_type,
                 const GgufConversionOptions& options) {
    const std::optional<TensorStorageType> override_storage =
        find_tensor_storage_override(plan.name, options.storage_overrides);
    if (override_storage && *override_storage != TensorStorageType::native) {
        const ggml_type t = tensor_storage_ggml_type(*override_storage);
        if (is_quantized(t) && (!convertible(stored) || plan.shape.size() != 2 || !fits_blocks(plan.shape, t))) {
            throw error("GGUF tensor type override cannot quantize tensor: " + plan.name);
        }
        if (!plan.nf4) {
            plan.type = t;
            plan.storage = *override_storage;
            return;
        }
    }
    if (plan.nf4) {
        plan.type = tensor_storage_ggml_type(*options.nf4_storage_type);
        plan.storage = *options.nf4_storage_type;
        return;
    }
    plan.type = stored;
    plan.storage = TensorStorageType::native;
    // A native override also returns here, so naming a tensor with native pins it to its stored
    // type whatever weight_type says.
    if (override_storage || weight_type == TensorStorageType::native) return;
    const ggml_type t = tensor_storage_ggml_type(weight_type);
    const std::string lower = ascii_lower(plan.name);
    const bool embedding = lower.find("embed") != std::string::npos || lower.find("codebook") != std::string::npos;
    if (is_quantized(t)) {
        // For example, under a quantized weight_type, 'blk.0.ffn.weight' of shape [4096, 4096]
        // stored as f16 is quantized if the block size divides 4096. 'tok_embed.weight' becomes
        // F16, and a 1-D bias keeps its stored type.
        if (convertible(stored) && ends_with(plan.name, ".weight") && plan.shape.size() == 2 && !embedding &&
            fits_blocks(plan.shape, t)) {
            plan.type = t;
            plan.storage = weight_type;
        } else if (convertible(stored) && embedding) {
            plan.type = GGML_TYPE_F16;
            plan.storage = TensorStorageType::f16;
        }
    } else if (convertible(stored) && !plan.shape.empty()) {
        plan.type = t;
        plan.storage = weight_type;
    }
}

std::string generic(const fs::path& path) { return path.generic_string(); }

// Paths under root are recorded relative to it: root /m and /m/a/w.safetensors give
// 'a/w.safetensors'. A source elsewhere yields a '../' path, and one that cannot be canonicalised
// is recorded as an absolute path.
std::string source_path_text(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    if (!ec) {
        const fs::path relative = canonical.lexically_relative(root);
        if (!relative.empty()) return generic(relative);
    }
    return generic(fs::absolute(path).lexically_normal());
}

bool is_hidden(const fs::path& name) {
    const std::string text = name.filename().string();
    return !text.empty() && text[0] == '.';
}

bool is_weights_extension(const fs::path& path) {
    static const std::set<std::string> kWeights = {".safetensors", ".gguf", ".bin", ".pt", ".pth"};
    return kWeights.count(ascii_lower(path.extension().string())) != 0;
}

// The root itself gives '.', which counts as inside; any relative path starting with '..' does
// not.
bool inside(const fs::path& path, const fs::path& root) {
    const fs::path relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// Regular files under the root, sorted by relative name. Hidden entries,
// links and anything resolving outside the root are never embedded. An
// existing output among them is found too, and refused by the caller.
std::vector<std::pair<std::string, fs::path>> discover_sidecars(const fs::path& root,
                                                                const std::set<std::string>& explicit_names) {
    std::vector<std::pair<std::string, fs::path>> found;
    try {
        // Cheap checks come first: links, hidden names (whose folders are not descended into),
        // non-regular files and weight files. The canonical location, size and explicit names are
        // checked after them.
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const fs::directory_entry& entry = *it;
            // A link is skipped unfollowed (a loop of links included).
            if (entry.is_symlink()) continue;
            if (is_hidden(entry.path())) {
                if (entry.is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (!entry.is_regular_file() || is_weights_extension(entry.path())) continue;
            const fs::path canonical = fs::weakly_canonical(entry.path());
            if (!inside(canonical, root)) continue;
            if (entry.file_size() > kMaxDiscoveredSidecarBytes) continue;
            const std::string name = generic(canonical.lexically_relative(root));
            // A file also given explicitly is left to the explicit entry, which takes that
            // destination.
            if (explicit_names.count(name) != 0) continue;
            found.emplace_back(name, canonical);
        }
    } catch (const fs::filesystem_error& e) {
        throw error(std::string("failed to enumerate model sidecars: ") + e.what());
    }
    // Pairs sort by name first, so the embedded order does not depend on directory iteration
    // order.
    std::sort(found.begin(), found.end());
    return found;
}

// The side-file root as the system resolves it. A spelling whose lexical
// form names a folder but which the system cannot follow ("missing/../pkg"),
// or one that leads to no folder, is refused under the name it was given.
fs::path resolve_sidecar_root(const fs::path& named) {
    // canonical requires the path to exist and resolves every link and '..' through the
    // filesystem, unlike the lexical normalisation used elsewhere.
    const fs::path root = named.empty() ? fs::path(".") : named;
    std::error_code ec;
    const fs::path resolved = fs::canonical(root, ec);
    if (ec || !spec::is_directory_path(resolved)) throw error("GGUF sidecar root is not a directory: " + root.string());
    return resolved;
}

// A tensor source must be a regular file (links followed); one whose path
// the system cannot follow, such as a loop of links, is named with the
// system's reason.
void check_tensor_source(const fs::path& path) {
    struct stat info {};
    // On ENOENT or ENOTDIR, info stays zeroed, so S_ISREG fails below and the path is reported as
    // missing rather than unreadable.
    if (::stat(path.c_str(), &info) != 0) {
        const int reason = errno;
        if (reason != ENOENT && reason != ENOTDIR)
            throw error("input tensor source cannot be read: " + path.string() + ": " + std::strerror(reason));
    }
    if (!S_ISREG(info.st_mode)) throw error("input tensor source does not exist: " + path.string());
}

// A side file's source must be a regular file (links followed)
// that can be opened for reading: a pipe or device is named as such, never
// opened, and a file that cannot be read is named with the system's reason.
void check_sidecar_source(const fs::path& source) {
    const auto cannot_read = [&](int reason) {
        return error("could not read embedded sidecar source: " + source.string() + ": " + std::strerror(reason));
    };
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        const int reason = errno;
        if (reason == ENOENT || reason == ENOTDIR)
            throw error("embedded sidecar source does not exist: " + source.string());
        throw cannot_read(reason);
    }
    if (!S_ISREG(info.st_mode)) throw error("embedded sidecar source is not a regular file: " + source.string());
    // O_NONBLOCK keeps this probe from waiting if a pipe has replaced the file since stat. The
    // descriptor only proves the file can be opened and is closed at once.
    const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw cannot_read(errno);
    ::close(fd);
}

// The pointers borrow from values, which must outlive the gguf_set_arr_str call.
void set_string_array(gguf_context* gguf, const char* key, const std::vector<std::string>& values) {
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const std::string& v : values) pointers.push_back(v.c_str());
    gguf_set_arr_str(gguf, key, pointers.data(), pointers.size());
}

// The files a conversion reads are never its output: they join the rules the
// output is judged by, now and again just before it is moved into place.
void refuse_output_among_read(const spec::OutputFolder& folder, const fs::path& output, spec::OutputRules& rules,
                              const std::vector<fs::path>& read) {
    const std::vector<spec::FileIdentity> identities = spec::identities_of(read);
    // rules accumulates across calls. The AtomicOutputFile built later from the same rules judges
    // the target against all the collected inputs again.
    rules.inputs.insert(rules.inputs.end(), identities.begin(), identities.end());
    spec::judge_output_target(folder, output, kOutputWhat, rules);
}

void embed_sidecars(gguf_context* gguf, const fs::path& root, const spec::OutputFolder& folder, const fs::path& output,
                    spec::OutputRules& rules, const std::vector<GgufSidecarInput>& sidecars,
                    const GgufConversionOptions& options) {
    std::vector<std::pair<std::string, fs::path>> explicit_files;
    std::set<std::string> explicit_names;
    for (const GgufSidecarInput& s : sidecars) {
        const std::string destination = generic(s.destination);
        // Duplicates are detected on the normalised name, not on the spelling the caller gave.
        const std::optional<std::string> name = normalize_embedded_file_name(destination);
        if (!name) throw error("invalid embedded sidecar destination: " + destination);
        check_sidecar_source(s.source);
        if (!explicit_names.insert(*name).second) throw error("duplicate embedded sidecar destination: " + destination);
        explicit_files.emplace_back(*name, s.source);
    }
    // Discovered files arrive sorted, and the explicit ones follow in the order given.
    std::vector<std::pair<std::string, fs::path>> files = discover_sidecars(root, explicit_names);
    files.insert(files.end(), explicit_files.begin(), explicit_files.end());
    if (files.empty()) {
        throw error(
            "no GGUF sidecars were found; provide --root/--sidecar for a standalone GGUF or pass --no-sidecars to "
            "explicitly create a tensor-only container");
    }
    std::vector<fs::path> read;
    for (const auto& file : files) read.push_back(file.second);
    refuse_output_among_read(folder, output, rules, read);
    std::set<std::string> embedded;
    for (const auto& file : files) embedded.insert(file.first);
    // Each required set must be satisfied by the embedded names, discovered or explicit, before
    // any byte is read.
    for (const RequiredSidecars& required : options.required_sidecars) {
        if (!required.files.met_by([&](const spec::PackageFile& file) { return embedded.count(file.name) != 0; }))
            throw error("GGUF sidecars lack a file " + required.required_by +
                        " requires: " + required.files.describe());
    }
    std::vector<std::string> names;
    // offsets has one more entry than names. Files a and b of 3 and 5 bytes give offsets [0, 3, 8]
    // and 8 bytes of data, so file i spans offsets[i] to offsets[i + 1].
    std::vector<std::uint64_t> offsets = {0};
    std::string data;
    for (const auto& [name, path] : files) {
        // Checked again just before reading, which also covers discovered files that were never
        // checked on entry.
        check_sidecar_source(path);
        const std::string bytes = spec::read_text_file(path);
        data += bytes;
        names.push_back(name);
        offsets.push_back(data.size());
        if (options.on_embedded_file) options.on_embedded_file(name, bytes.size());
    }
    set_string_array(gguf, gguf_keys::kEmbeddedNames, names);
    gguf_set_arr_data(gguf, gguf_keys::kEmbeddedOffsets, GGUF_TYPE_UINT64, offsets.data(), offsets.size());
    gguf_set_arr_data(gguf, gguf_keys::kEmbeddedData, GGUF_TYPE_UINT8, data.data(), data.size());
}

// Hands the bytes of a planned tensor to `write`: an NF4 weight dequantised;
// otherwise the stored bytes, in place where the source keeps its file
// mapped, or those bytes converted to the plan's storage type in `buffer`,
// which is kept from tensor to tensor (as materialize_tensor_data would
// convert them, without the copy of the stored bytes and the whole tensor's
// floats).
void produce_tensor(TensorSource& source, const TensorPlan& plan, std::size_t threads,
                    std::vector<std::uint8_t>& buffer,
                    const std::function<void(const std::uint8_t*, std::uint64_t)>& write) {
    if (plan.nf4) {
        const std::vector<std::uint8_t> bytes = dequantize_bnb_nf4(source, plan.name, plan.storage).bytes;
        write(bytes.data(), bytes.size());
        return;
    }
    // The shape is compared only on the converting paths; a native plan passes the stored bytes
    // through as they are.
    source.visit_raw(plan.name, [&](const TensorInfo& stored, const std::uint8_t* data, std::uint64_t size) {
        if (plan.storage == TensorStorageType::native) {
            write(data, size);
            return;
        }
        const nn::TensorShape shape = tensor_shape_from_dims(plan.shape);
        if (stored.shape != plan.shape) throw error("tensor shape mismatch for " + plan.name);
        const ggml_type type = tensor_storage_ggml_type(plan.storage);
        if (dtype_matches_ggml_type(stored.dtype, type)) {
            check_tensor_byte_size(plan.name, shape, type, size);
            write(data, size);
            return;
        }
        const ggml_type stored_type = tensor_storage_ggml_type(native_tensor_storage_type(stored.dtype));
        convert_tensor(plan.name, {shape, stored_type, data, size}, type, threads, buffer);
        write(buffer.data(), buffer.size());
    });
}

// Writes each planned tensor at its offset in the data section, zero bytes
// before it, and pads the section after the last tensor to a whole number of
// alignment units as ggml's own writer does: ggml's reader, when it loads the
// data, reads the padded size of every tensor, the last one included.
void write_tensor_data(spec::AtomicOutputFile& out, gguf_context* gguf, TensorSource& source,
                       const std::vector<TensorPlan>& plans, std::size_t threads) {
    static const char kZeros[64] = {};
    std::uint64_t position = 0;
    // fill_to writes zeros up to end in chunks of at most 64 bytes. Callers keep end at or after
    // position, since the gap is unsigned.
    const auto fill_to = [&](std::uint64_t end) {
        for (std::uint64_t gap = end - position; gap > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(gap, sizeof(kZeros));
            out.write(kZeros, static_cast<std::size_t>(n));
            gap -= n;
        }
        position = end;
    };
    std::vector<std::uint8_t> buffer;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const TensorPlan& plan = plans[i];
        const std::uint64_t offset = gguf_get_tensor_offset(gguf, static_cast<std::int64_t>(i));
        // Offsets come from the gguf context in plan order, and any gap between tensors is
        // alignment padding filled with zeros.
        if (offset < position) throw error("GGUF tensor offsets are not monotonic");
        fill_to(offset);
        produce_tensor(source, plan, threads, buffer, [&](const std::uint8_t* bytes, std::uint64_t size) {
            // The produced size must equal what the header recorded for this type and shape, or
            // the data would no longer match the offsets already in the metadata.
            if (size != gguf_get_tensor_size(gguf, static_cast<std::int64_t>(i))) {
                throw error("GGUF converted tensor byte size mismatch: " + plan.name);
            }
            out.write(bytes, static_cast<std::size_t>(size));
            position = offset + size;
        });
        // Releasing after each tensor lets a source that maps its files, as GgufTensorSource does,
        // drop the mapping before the next tensor is produced.
        source.release();
    }
    const std::uint64_t alignment = gguf_get_alignment(gguf);
    // Rounds up to the alignment: position 1000 with alignment 32 becomes 1024, so 24 zero bytes
    // are written.
    fill_to((position + alignment - 1) / alignment * alignment);
}

}  // namespace

GgufWriteSummary write_gguf(const std::vector<GgufSourceInput>& sources, const fs::path& output,
                            TensorStorageType weight_type, bool overwrite, bool embed_sidecars_on, const fs::path& root,
                            const std::vector<GgufSidecarInput>& sidecars,
                            const std::optional<EmbeddedModelSpec>& specification,
                            const GgufConversionOptions& options) {
    if (sources.empty()) throw error("GGUF conversion requires at least one tensor source");
    // The output's folder is opened once, by the caller or here: every check
    // and the write reach it. The output is written where it is named: a
    // symbolic link there would be replaced by the rename, not written
    // through. Anything else at the output counts as existing, and only a
    // regular file may be replaced, with `overwrite` alone.
    spec::refuse_empty_output(output, kOutputWhat);
    spec::OutputFolder opened;
    // A folder supplied in options is reused; otherwise one is opened here and lives for the rest
    // of the call.
    if (options.output_folder == nullptr) opened = spec::open_output_folder(output, kOutputWhat);
    const spec::OutputFolder& folder = options.output_folder != nullptr ? *options.output_folder : opened;
    // Without overwrite nothing may be replaced. options.read_files seeds the inputs that the
    // output must not coincide with.
    spec::OutputRules rules{overwrite ? spec::OutputReplacement::regular_file : spec::OutputReplacement::nothing,
                            options.read_files};
    spec::judge_output_target(folder, output, kOutputWhat, rules);

    std::vector<CompositeTensorSource::Part> parts;
    for (const GgufSourceInput& input : sources) {
        // Checked before opening, so a missing or non-regular path gets a plain message. Failures
        // while opening are rewrapped with the path named.
        check_tensor_source(input.path);
        // The files refused as output are the ones this opening read.
        TensorSourceWalk walk;
        try {
            parts.emplace_back(input.prefix, open_tensor_source(input.path, walk));
        } catch (const std::exception& e) {
            throw error(spec::failure_naming_path("failed to open tensor source", input.path, e.what()));
        }
        refuse_output_among_read(folder, output, rules, walk.files);
    }
    // Without an explicit root, the first source's folder serves as the side-file root, the base
    // for recorded source paths and the source of the GGUF's general.name.
    const fs::path r = resolve_sidecar_root(root.empty() ? sources.front().path.parent_path() : root);

    std::shared_ptr<TensorSource> source = std::make_shared<CompositeTensorSource>(r, std::move(parts));
    // Weight-norm folding wraps the composite, so the listing and reads below see folded tensors.
    if (!options.weight_norm_patterns.empty()) {
        source = make_weight_norm_folded_source(source, options.weight_norm_patterns);
    }
    const std::vector<TensorInfo> listed = source->list();
    if (listed.empty()) throw error("cannot convert an empty tensor source to GGUF");

    std::vector<TensorPlan> plans;
    for (const TensorInfo& t : listed) {
        // Tensors with a zero dimension are dropped, as are names under an excluded prefix. Plan
        // order follows source->list().
        if (has_zero_dimension(t.shape) || starts_with_any(t.name, options.excluded_prefixes)) continue;
        plans.push_back({t.name, t.dtype, t.shape, {}, GGML_TYPE_F32, TensorStorageType::native, false});
    }
    if (plans.empty()) throw error("cannot convert a tensor source with only zero-element tensors to GGUF");

    if (weight_type != TensorStorageType::native) {
        const ggml_type t = tensor_storage_ggml_type(weight_type);
        // Types that need an importance matrix are refused up front, because none is supplied.
        if (is_quantized(t) && ggml_quantize_requires_imatrix(t)) {
            throw error("requested GGUF quantization requires an importance matrix");
        }
    }
    if (options.nf4_storage_type) {
        const ggml_type n = tensor_storage_ggml_type(*options.nf4_storage_type);
        if (!is_quantized(n) || ggml_quantize_requires_imatrix(n)) {
            throw error("BNB NF4 GGUF conversion currently requires a row-wise quantized target type");
        }
        std::vector<TensorPlan> kept;
        for (TensorPlan& plan : plans) {
            // Companion tensors of NF4 weights are dropped. Each NF4 weight takes the target
            // type's name as its dtype and the logical shape from its parsed quant state.
            if (nf4_companion_base(*source, plan.name)) continue;
            if (is_bnb_nf4_weight(*source, {plan.name, plan.dtype, plan.shape})) {
                const BnbNf4QuantState q = parse_bnb_nf4_quant_state(source->read_raw(nf4_quant_state_name(plan.name)));
                plan.dtype = ascii_lower(ggml_type_name(n));
                plan.shape = q.shape;
                plan.nf4 = true;
            }
            kept.push_back(std::move(plan));
        }
        plans = std::move(kept);
        if (plans.empty()) throw error("cannot convert a tensor source with no storable tensors to GGUF");
    }

    GgufContexts contexts;
    // Reserves one tensor header plus 256 bytes per plan, with a minimum of 1 MiB. The third field
    // sets no_alloc, so the context holds headers only and no tensor data.
    const std::size_t meta_size = std::max<std::size_t>((ggml_tensor_overhead() + 256) * plans.size(), 1024 * 1024);
    contexts.tensors = ggml_init({meta_size, nullptr, true});
    if (!contexts.tensors) throw error("failed to allocate GGUF tensor metadata context");
    contexts.gguf = gguf_init_empty();
    if (!contexts.gguf) throw error("failed to allocate GGUF context");
    gguf_context* gguf = contexts.gguf;

    gguf_set_val_str(gguf, "general.architecture", "korvel");
    gguf_set_val_str(gguf, "general.name", r.filename().string().c_str());
    gguf_set_val_str(gguf, "korvel.tensor_name_format", "native");
    // A single source records its lower-cased extension with the dot, such as '.safetensors';
    // several sources record 'packed'.
    const std::string source_format =
        sources.size() > 1 ? "packed" : ascii_lower(sources.front().path.extension().string());
    gguf_set_val_str(gguf, "korvel.source_format", source_format.c_str());
    // 'orig' records that the weights keep their stored types.
    const std::string weight_name = weight_type == TensorStorageType::native
                                        ? "orig"
                                        : ascii_lower(ggml_type_name(tensor_storage_ggml_type(weight_type)));
    gguf_set_val_str(gguf, "korvel.weight_type", weight_name.c_str());
    if (options.nf4_storage_type) {
        gguf_set_val_str(gguf, "korvel.bnb_nf4_type",
                         ggml_type_name(tensor_storage_ggml_type(*options.nf4_storage_type)));
    }
    if (specification) {
        gguf_set_val_u32(gguf, gguf_keys::kModelSpecVersion, 1);
        gguf_set_val_str(gguf, gguf_keys::kModelSpecFamily, specification->family.c_str());
        gguf_set_val_str(gguf, gguf_keys::kModelSpecJson, specification->json.c_str());
    }
    std::vector<std::string> prefixes;
    std::vector<std::string> paths;
    for (const GgufSourceInput& input : sources) {
        prefixes.push_back(input.prefix);
        paths.push_back(source_path_text(input.path, r));
    }
    set_string_array(gguf, "korvel.tensor_sources.names", prefixes);
    set_string_array(gguf, "korvel.tensor_sources.paths", paths);
    if (embed_sidecars_on) embed_sidecars(gguf, r, folder, output, rules, sidecars, options);

    std::set<std::string> used_names;
    std::vector<std::string> names;
    std::vector<std::int32_t> ranks;
    std::vector<std::int64_t> dims;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        TensorPlan& plan = plans[i];
        // Ranks above 4 are refused because ggml tensors have at most four dimensions.
        if (plan.shape.size() > 4) throw error("GGUF supports tensor ranks from 0 to 4: " + plan.name);
        tensor_element_count(plan.name, plan.shape);
        const ggml_type stored =
            plan.nf4 ? tensor_storage_ggml_type(*options.nf4_storage_type) : ggml_type_of_dtype(plan.dtype);
        choose_type(plan, stored, weight_type, options);
        // ggml refuses rows that are not whole blocks with a fatal assertion.
        if (!plan.shape.empty() ? plan.shape.back() % ggml_blck_size(plan.type) != 0 : ggml_blck_size(plan.type) != 1) {
            throw error("quantized tensor row size is not divisible by block size: " + plan.name);
        }
        plan.gguf_name = plan.name;
        // Long names and names already used are stored under an index-based alias. The logical
        // name is kept in the names array, which the reader prefers.
        if (plan.name.size() >= kMaxGgufNameBytes || used_names.count(plan.name) != 0) {
            plan.gguf_name = "_korvel." + std::to_string(i);
            if (used_names.count(plan.gguf_name) != 0) throw error("failed to create a unique GGUF tensor alias");
        }
        used_names.insert(plan.gguf_name);
        // ggml wants ne innermost first, so the logical shape is reversed. Rank 0 is stored as ne
        // [1], while ranks still records 0.
        std::vector<std::int64_t> ne(plan.shape.rbegin(), plan.shape.rend());
        if (ne.empty()) ne.push_back(1);
        ggml_tensor* t = ggml_new_tensor(contexts.tensors, plan.type, static_cast<int>(ne.size()), ne.data());
        if (!t) throw error("failed to create GGUF tensor metadata: " + plan.name);
        ggml_set_name(t, plan.gguf_name.c_str());
        gguf_add_tensor(gguf, t);
        names.push_back(plan.name);
        ranks.push_back(static_cast<std::int32_t>(plan.shape.size()));
        dims.insert(dims.end(), plan.shape.begin(), plan.shape.end());
    }
    GgufWriteSummary summary;
    std::map<std::string, std::size_t> by_type;
    for (const TensorPlan& plan : plans) {
        ++by_type[ascii_lower(ggml_type_name(plan.type))];
        // Counts only tensors whose storage came out as weight_type, whether by default or through
        // an override naming the same type.
        if (weight_type != TensorStorageType::native && plan.storage == weight_type) ++summary.weight_type_tensors;
    }
    summary.tensors_by_type.assign(by_type.begin(), by_type.end());
    // These arrays let GgufTensorSource recover logical names and exact shapes, including rank 0
    // and the size-1 dimensions that ggml_n_dims would drop.
    set_string_array(gguf, gguf_keys::kTensorNames, names);
    gguf_set_arr_data(gguf, gguf_keys::kTensorRanks, GGUF_TYPE_INT32, ranks.data(), ranks.size());
    gguf_set_arr_data(gguf, gguf_keys::kTensorShapes, GGUF_TYPE_INT64, dims.data(), dims.size());

    // Written beside the output and renamed into place when complete; without
    // `overwrite` nothing that appeared there meanwhile is replaced.
    spec::AtomicOutputFile out(folder, output, std::string(kOutputWhat), rules);
    // The metadata block is sized and serialised only after all keys and tensors have been added.
    // The data offsets inside it are relative to the data section that write_tensor_data emits
    // next.
    std::vector<std::uint8_t> meta(gguf_get_meta_size(gguf));
    gguf_get_meta_data(gguf, meta.data());
    out.write(meta.data(), meta.size());
    // Frees the metadata copy before the tensor data is streamed.
    meta = {};
    write_tensor_data(out, gguf, *source, plans, options.threads);
    out.commit();
    return summary;
}

void convert_to_gguf(const fs::path& input, const fs::path& output, TensorStorageType weight_type, bool overwrite,
                     bool embed_sidecars_on) {
    // Converts a single source with an empty prefix, using its folder as root, only discovered
    // side files, no model specification and default options.
    write_gguf({{input, ""}}, output, weight_type, overwrite, embed_sidecars_on, input.parent_path(), {}, std::nullopt,
               {});
}

}  // namespace engine::assets
