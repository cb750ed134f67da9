// Converts a model's weights (safetensors, a sharded safetensors index or a
// GGUF file) into one self-describing GGUF file carrying the weights, an
// optional model specification and the package's side files.
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/gguf_writer.h"
#include "korvel.h"
#include "runtime/family_package_files.h"
#include "runtime/help_option.h"
#include "runtime/thread_count_option.h"
#include "spec/atomic_output_file.h"
#include "spec/file_helpers.h"
#include "spec/interrupted_outputs.h"
#include "spec/json_value.h"
#include "spec/model_source.h"
#include "spec/model_spec_validator.h"

namespace {

using namespace engine::assets;
namespace fs = std::filesystem;

// Printed as it stands for --help. The checks it describes are carried out by the helpers main
// calls, not in this file.
const char* kUsage =
    "usage: korvel_convert INPUT OUTPUT [options]\n"
    "\n"
    "Converts INPUT (.safetensors, .safetensors.index.json or .gguf) into the\n"
    "GGUF file OUTPUT. OUTPUT's folder must exist; OUTPUT is written under a\n"
    "temporary name beside it and renamed into place only when complete; a\n"
    "failed run, or one stopped by a signal whose default action ends the\n"
    "process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1 and\n"
    "the like, but not the fault signals SIGSEGV, SIGBUS, SIGFPE, SIGILL,\n"
    "SIGTRAP and SIGSYS, which keep their default action), removes the\n"
    "temporary file. An empty OUTPUT is refused, and so is an OUTPUT that is a\n"
    "symbolic link, a folder, FIFO, device or socket, or a file the conversion\n"
    "reads: INPUT, an index or shard it leads to, a side file or the --spec file\n"
    "(even with --overwrite). With --overwrite, an existing OUTPUT file is\n"
    "replaced only while it is the very file judged (another file put in its\n"
    "place is kept, and another user's file in a sticky folder is refused).\n"
    "OUTPUT's folder needs search and write permission, not read permission.\n"
    "After writing, the number of tensors of each type is printed.\n"
    "\n"
    "options:\n"
    "  --type TYPE        weight type: native (default, keep stored types), f32,\n"
    "                     f16, bf16, q8_0, q4_0, ... Quantised types apply only to\n"
    "                     two-dimensional .weight tensors whose rows are whole\n"
    "                     blocks; embedding tables become f16; others keep\n"
    "                     their type\n"
    "  --spec FILE        embed this model specification (a JSON file of at most\n"
    "                     64 MiB with a \"gguf\" source for its family, checked\n"
    "                     before anything is written)\n"
    "  --family NAME      the model's family (required with --spec, which must\n"
    "                     be for that family); unless --no-sidecars is given,\n"
    "                     the side files must include every file the\n"
    "                     specification's \"gguf\" source requires and every\n"
    "                     file the family's loader reads, or nothing is\n"
    "                     written: for qwen3_asr and qwen3_forced_aligner,\n"
    "                     config.json, generation_config.json,\n"
    "                     preprocessor_config.json or processor_config.json,\n"
    "                     tokenizer_config.json, and tokenizer.json or\n"
    "                     vocab.json with merges.txt\n"
    "  --root DIR         folder whose side files are embedded (default: INPUT's\n"
    "                     folder; an empty DIR is refused)\n"
    "  --sidecar SRC=DEST embed the file SRC under the name DEST (repeatable)\n"
    "  --no-sidecars      embed no side files\n"
    "  --fold PATTERN     fold weight-norm pairs whose folded name matches\n"
    "                     (exact name, or prefix ending in '*'; repeatable)\n"
    "  --threads N        convert on up to N threads, a number from 1 to 4096\n"
    "                     (default: every CPU this process may run on)\n"
    "  --overwrite        replace an existing OUTPUT file\n"
    "  --version          print the version\n"
    "  --help             show this text\n"
    "\n"
    "Side files are the regular files under the root other than weights;\n"
    "hidden files and folders, links and files above 64 MiB are skipped.\n"
    "When none is found and no --sidecar is given, the conversion is refused:\n"
    "pass --no-sidecars for a GGUF of the tensors alone, or --root/--sidecar.\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage, 128 + the signal's number\n"
    "when stopped by a signal.\n";

// A mistake in the command line (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returning the status lets callers write `return report(...)`.
int report(const std::string& message, int status) {
    std::fprintf(stderr, "korvel_convert: %s\n", message.c_str());
    return status;
}

// The names inside the package of the side files a "gguf" source lists as
// required ("files") and as used when there ("optional_files"), by resource
// id.
struct SourceSideFiles {
    // Both maps are keyed by resource id, and each value is a name that has passed
    // normalize_embedded_file_name.
    std::map<std::string, std::string> required;
    std::map<std::string, std::string> optional;
};

// The list's side files under a package root, by their names inside the
// package. The GGUF's own root ("$gguf") holds no side file, and a reference
// that cannot name an embedded file is left to the loader.
std::map<std::string, std::string> side_file_names(const engine::spec::JsonValue& gguf_source, const char* list) {
    std::map<std::string, std::string> names;
    const engine::spec::JsonValue* files = gguf_source.find(list);
    // A missing list, or one that is not an object, gives an empty map rather than an error.
    if (files == nullptr || !files->is_object()) return names;
    // The package roots as the names they stand for inside the package.
    engine::spec::ModelRootPaths roots;
    // Roots that are not strings, and the "$gguf" root, are left out. References under them
    // therefore fail to resolve below and are skipped.
    for (const auto& [id, root] : gguf_source.at("roots").as_object()) {
        if (root.is_string() && root.as_string() != "$gguf") roots.emplace(id, root.as_string());
    }
    for (const auto& [id, reference] : files->as_object()) {
        // Entries that are not strings are ignored here and left to the validator or loader.
        if (!reference.is_string()) continue;
        fs::path path;
        try {
            path = engine::spec::resolve_resource_reference(roots, reference.as_string(),
                                                            engine::spec::ModelPathScope::anywhere);
        } catch (const std::runtime_error&) {
            continue;  // under "$gguf"
        }
        // A path that normalize_embedded_file_name rejects is dropped silently, with no
        // requirement and no error.
        if (const std::optional<std::string> name = normalize_embedded_file_name(path.generic_string()))
            names.emplace(id, *name);
    }
    return names;
}

// What embedded side files must include: every file the specification's
// "gguf" source requires, then every file the family's loader reads, named as
// that source names them (the family's usual names when it does not).
std::vector<RequiredSidecars> required_sidecars(const SourceSideFiles& source, const std::string& family) {
    std::vector<RequiredSidecars> required;
    // Each file the specification requires becomes its own requirement, holding one alternative
    // that contains just that file.
    for (const auto& [id, name] : source.required) required.push_back({"the model specification", {{{{id, name}}}}});
    // Each requirement is taken by value, so renaming its files below leaves the family's table
    // unchanged.
    for (engine::spec::PackageFileRequirement files : engine::runtime::family_package_files(family)) {
        for (std::vector<engine::spec::PackageFile>& alternative : files.alternatives) {
            for (engine::spec::PackageFile& file : alternative) {
                // The optional map is looked up after the required one, so an id listed in both
                // takes the optional list's name.
                for (const auto* names : {&source.required, &source.optional}) {
                    const auto named = names->find(file.id);
                    if (named != names->end()) file.name = named->second;
                }
            }
        }
        required.push_back({"the " + family + " loader", std::move(files)});
    }
    return required;
}

// The specification as given, once it has passed the validator, names the
// family it is embedded under and says how a GGUF of that family is read;
// `side_files` receives the side files that source names.
EmbeddedModelSpec read_specification(const fs::path& path, const std::string& family, SourceSideFiles& side_files) {
    // The steps run in order: read, parse, validate, match the family, then find the "gguf"
    // source. Any failure throws before anything is written.
    std::string json = engine::spec::read_document_file(path, "model specification");
    const std::string label = "model spec '" + path.string() + "'";
    engine::spec::JsonValue document;
    try {
        document = engine::spec::parse_json(json);
    } catch (const std::exception& e) {
        throw std::runtime_error(label + " is not valid JSON: " + e.what());
    }
    engine::spec::validate_model_spec(document, label);
    // The family named in the specification must be exactly the --family text; for example
    // "qwen3_asr" with --family qwen3_forced_aligner is refused.
    const std::string& named = document.at("family").as_string();
    if (named != family) {
        throw std::runtime_error(label + " is for family '" + named + "', not '" + family + "' given by --family");
    }
    const engine::spec::JsonValue* source = engine::spec::find_model_source(document.at("sources").as_array(), "gguf");
    if (source == nullptr) {
        throw std::runtime_error(label + " has no gguf model source for family '" + family +
                                 "'; a GGUF carrying it could not be loaded");
    }
    // side_files is assigned only after every check has passed, so the caller sees it empty when
    // an exception is thrown.
    side_files = {side_file_names(*source, "files"), side_file_names(*source, "optional_files")};
    // The JSON is embedded as the original text, not reserialised from the parsed document.
    return {family, std::move(json)};
}

// What the tensors were written as, and why a requested type that reached no
// tensor did not.
void print_summary(const GgufWriteSummary& summary, TensorStorageType type) {
    std::string counts;
    // Produces a line such as "tensors: 12 f16, 40 q8_0", in the map's order of type names.
    for (const auto& [name, count] : summary.tensors_by_type)
        counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    std::printf("tensors: %s\n", counts.c_str());
    // The note appears only when a type other than native was asked for and no tensor received it.
    if (type == TensorStorageType::native || summary.weight_type_tensors > 0) return;
    const ggml_type target = tensor_storage_ggml_type(type);
    const std::string name = tensor_storage_type_name(type);
    if (ggml_is_quantized(target)) {
        std::printf(
            "note: --type %s applied to no tensor: it quantises only two-dimensional tensors whose names end in "
            "\".weight\" and whose rows are whole blocks of %lld values (embedding and codebook tables become f16); "
            "every other tensor keeps its stored type, and the file's metadata still records %s\n",
            name.c_str(), static_cast<long long>(ggml_blck_size(target)), name.c_str());
    } else {
        std::printf(
            "note: --type %s applied to no tensor: it converts only floating-point and quantised tensors of rank 1 "
            "or more; the file's metadata still records %s\n",
            name.c_str(), name.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Installed first, so a signal at any later point still removes the temporary output.
    engine::spec::remove_temporary_outputs_on_interrupt();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Help and version are answered before any other argument is parsed, so they exit with 0 even
    // when the rest of the command line is wrong.
    switch (engine::runtime::find_help_option(args)) {
        case engine::runtime::HelpOption::help:
            std::fputs(kUsage, stdout);
            return 0;
        case engine::runtime::HelpOption::version:
            std::printf("korvel_convert %s\n", korvel_build_version());
            return 0;
        case engine::runtime::HelpOption::none:
            break;
    }
    std::vector<std::string> positional;
    TensorStorageType type = TensorStorageType::native;
    std::string spec_path;
    std::string family;
    std::optional<fs::path> root;
    std::vector<GgufSidecarInput> sidecars;
    bool embed = true;
    bool overwrite = false;
    GgufConversionOptions options;
    // The default covers every CPU the process may use; --threads replaces it during parsing.
    options.threads = static_cast<std::size_t>(engine::runtime::default_thread_count_option());
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // Consumes the next argument by advancing i. A trailing "--type" with nothing after it
            // throws "--type needs a value".
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
                return args[++i];
            };
            if (arg == "--type") {
                const std::string text = value();
                // Every exception thrown in this outer block, whether UsageError or not, is
                // reported with status 2 by the catch at its end.
                try {
                    type = parse_tensor_storage_type(text);
                } catch (const std::exception& e) {
                    throw UsageError(e.what());
                }
            } else if (arg == "--spec") {
                spec_path = value();
            } else if (arg == "--family") {
                family = value();
            } else if (arg == "--root") {
                root = value();
            } else if (arg == "--sidecar") {
                const std::string v = value();
                // The split is at the first '=': "a=b=c" gives SRC "a" and DEST "b=c". An empty
                // SRC or DEST is not refused here.
                const std::size_t eq = v.find('=');
                if (eq == std::string::npos) throw UsageError("--sidecar needs SRC=DEST");
                sidecars.push_back({v.substr(0, eq), v.substr(eq + 1)});
            } else if (arg == "--no-sidecars") {
                embed = false;
            } else if (arg == "--fold") {
                options.weight_norm_patterns.push_back(value());
            } else if (arg == "--threads") {
                try {
                    options.threads = static_cast<std::size_t>(engine::runtime::parse_thread_count_option(value()));
                } catch (const std::invalid_argument& e) {
                    throw UsageError(e.what());
                }
            } else if (arg == "--overwrite") {
                overwrite = true;
            } else if (!arg.empty() && arg[0] == '-') {
                throw UsageError("unknown option " + arg + " (see --help)");
            } else {
                positional.push_back(arg);
            }
        }
        // Checked only after the loop, so options may appear before, between or after INPUT and
        // OUTPUT.
        if (positional.size() != 2) throw UsageError("expected INPUT and OUTPUT (see --help)");
        // --family without --spec is accepted; it still chooses the loader's side-file
        // requirements below.
        if (!spec_path.empty() && family.empty()) throw UsageError("--spec needs --family");
    } catch (const std::exception& e) {
        return report(e.what(), 2);
    }
    try {
        const fs::path input = positional[0];
        const fs::path output = positional[1];
        // An empty OUTPUT or --root (an unset variable) names nothing, not the
        // working folder or INPUT's.
        engine::spec::refuse_empty_output(output, "GGUF output");
        // Only a --root that was given can be empty; the default is filled in later.
        if (root && root->empty()) throw std::runtime_error("GGUF sidecar root is an empty path");
        // Nothing is created around the output, no node is replaced by it, and
        // it is not the --spec file. Names too long for the system are refused
        // before any work. The folder opened here is the one written into.
        engine::spec::OutputRules rules;
        // Recording the spec file's identity lets judge_output_target refuse an OUTPUT that is
        // that file.
        if (!spec_path.empty()) rules.inputs = engine::spec::identities_of({spec_path});
        const engine::spec::OutputFolder folder = engine::spec::open_output_folder(output, "GGUF output");
        engine::spec::judge_output_target(folder, output, "GGUF output", rules);
        // The pointer refers to the local folder, which stays alive until write_gguf returns in
        // this same scope.
        options.output_folder = &folder;
        options.read_files = rules.inputs;
        std::optional<EmbeddedModelSpec> spec;
        SourceSideFiles side_files;
        // The specification is read only after the output target has been judged, and still before
        // anything is written.
        if (!spec_path.empty()) spec = read_specification(spec_path, family, side_files);
        // Runs with or without --spec. Without it side_files is empty, so only the family loader's
        // requirements under their usual names remain.
        options.required_sidecars = required_sidecars(side_files, family);
        // A bare INPUT such as "model.safetensors" has an empty parent path, so the root becomes
        // "." rather than an empty path.
        if (!root) root = input.parent_path().empty() ? "." : input.parent_path();
        options.on_embedded_file = [](const std::string& name, std::uint64_t size) {
            std::printf("embedded %s (%llu bytes)\n", name.c_str(), static_cast<unsigned long long>(size));
        };
        const GgufWriteSummary summary =
            write_gguf({{input, ""}}, output, type, overwrite, embed, *root, sidecars, spec, options);
        std::printf("wrote %s\n", output.c_str());
        print_summary(summary, type);
        // Even after success, a signal that arrived during the run ends the process by that signal
        // instead of returning 0.
        engine::spec::end_by_pending_interrupt();
        return 0;
    } catch (const std::exception& e) {
        engine::spec::end_by_pending_interrupt();  // a conversion ended by a signal ends by it
        return report(e.what(), 1);
    }
}
