// Converts a model's weights (safetensors, a sharded safetensors index or a
// GGUF file) into one self-describing GGUF file carrying the weights, an
// optional model specification and the package's side files.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "assets/gguf_writer.h"
#include "spec/file_helpers.h"

namespace {

using namespace engine::assets;

const char* kUsage =
    "usage: korvel_convert INPUT OUTPUT [options]\n"
    "\n"
    "Converts INPUT (.safetensors, .safetensors.index.json or .gguf) into the\n"
    "GGUF file OUTPUT. OUTPUT is written under a temporary name and renamed\n"
    "into place only when complete.\n"
    "\n"
    "options:\n"
    "  --type TYPE        weight type: native (default, keep stored types), f32,\n"
    "                     f16, bf16, q8_0, q4_0, ...\n"
    "  --spec FILE        embed this model specification (JSON)\n"
    "  --family NAME      the specification's model family (required with --spec)\n"
    "  --root DIR         folder whose side files are embedded (default: INPUT's folder)\n"
    "  --sidecar SRC=DEST embed the file SRC under the name DEST (repeatable)\n"
    "  --no-sidecars      embed no side files\n"
    "  --fold PATTERN     fold weight-norm pairs whose folded name matches\n"
    "                     (exact name, or prefix ending in '*'; repeatable)\n"
    "  --threads N        convert on up to N threads (default: all)\n"
    "  --overwrite        replace an existing OUTPUT\n"
    "  --help             show this text\n"
    "\n"
    "Side files are the regular files under the root other than weights;\n"
    "hidden files and folders, links and files above 64 MiB are skipped.\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "korvel_convert: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    TensorStorageType type = TensorStorageType::native;
    std::string spec_path;
    std::string family;
    std::filesystem::path root;
    std::vector<GgufSidecarInput> sidecars;
    bool embed = true;
    bool overwrite = false;
    GgufConversionOptions options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--help" || arg == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg == "--type") {
                type = parse_tensor_storage_type(value());
            } else if (arg == "--spec") {
                spec_path = value();
            } else if (arg == "--family") {
                family = value();
            } else if (arg == "--root") {
                root = value();
            } else if (arg == "--sidecar") {
                const std::string v = value();
                const std::size_t eq = v.find('=');
                if (eq == std::string::npos) throw std::invalid_argument("--sidecar needs SRC=DEST");
                sidecars.push_back({v.substr(0, eq), v.substr(eq + 1)});
            } else if (arg == "--no-sidecars") {
                embed = false;
            } else if (arg == "--fold") {
                options.weight_norm_patterns.push_back(value());
            } else if (arg == "--threads") {
                const std::string v = value();
                if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos)
                    throw std::invalid_argument("--threads needs a number from 0 to 9999");
                options.threads = std::stoul(v);
            } else if (arg == "--overwrite") {
                overwrite = true;
            } else if (!arg.empty() && arg[0] == '-') {
                throw std::invalid_argument("unknown option " + arg + " (see --help)");
            } else {
                positional.push_back(arg);
            }
        }
        if (positional.size() != 2) throw std::invalid_argument("expected INPUT and OUTPUT (see --help)");
        if (!spec_path.empty() && family.empty()) throw std::invalid_argument("--spec needs --family");
        std::optional<EmbeddedModelSpec> spec;
        if (!spec_path.empty()) spec = EmbeddedModelSpec{family, engine::spec::read_text_file(spec_path)};
        const std::filesystem::path input = positional[0];
        if (root.empty()) root = input.parent_path().empty() ? "." : input.parent_path();
        options.on_embedded_file = [](const std::string& name, std::uint64_t size) {
            std::printf("embedded %s (%llu bytes)\n", name.c_str(), static_cast<unsigned long long>(size));
        };
        write_gguf({{input, ""}}, positional[1], type, overwrite, embed, root, sidecars, spec, options);
        std::printf("wrote %s\n", positional[1].c_str());
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
