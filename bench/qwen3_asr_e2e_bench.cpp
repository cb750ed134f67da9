// Qwen3 ASR end to end through the recognition session at the size of the
// 0.6B model (audio encoder: 18 layers of width 896; thinker: 28 layers of
// hidden 1024, vocabulary 151,936) with random weights made by the benchmark:
// 60 s of audio in two 30 s windows, at most 100 new tokens per window, on
// every core the process may use, with F16 and Q8_0 thinker weights. Reports
// the real-time factor (wall time over audio time) and the share of the wall
// time spent in the front end, the audio encoder, the thinker's prefill and
// its decoding, read from the session's own timing lines, with the load
// average of the machine.
//
// The tokenizer is the real Qwen3 one (scripts/fetch_qwen3_tokenizer.sh)
// with the ASR tokens added and padded with placeholder tokens up to the
// thinker's vocabulary, since random weights may pick any id.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "qwen3_asr_06b_config.h"
#include "models/qwen3_asr/qwen3_asr_session.h"
#include "random_tensor_source.h"
#include "runtime/logging.h"
#include "runtime/request_contract.h"
#include "support/qwen3_tokenizer_files.h"

namespace {

namespace fs = std::filesystem;
using namespace engine::models::qwen3_asr;

constexpr std::int64_t kVocab = 151936;
constexpr std::int32_t kAudioStart = 151669, kAudioEnd = 151670, kAudioPad = 151671, kMarker = 151672;
constexpr std::int32_t kEndOfText = 151643, kImEnd = 151645;
constexpr double kAudioSeconds = 60.0;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_with_insert(const fs::path& from, const fs::path& to, const std::string& after, const std::string& text) {
    std::string body = read_text(from);
    const std::size_t at = body.find(after);
    if (at == std::string::npos) throw std::runtime_error("no '" + after + "' in " + from.string());
    body.insert(at + after.size(), text);
    std::ofstream(to, std::ios::binary) << body;
}

// The real tokenizer with the ASR tokens and placeholders up to kVocab - 1.
fs::path tokenizer_dir() {
    const fs::path dir = fs::temp_directory_path() / "korvel-qwen3-asr-e2e-bench";
    fs::create_directories(dir);
    std::string entries, decoder;
    for (std::int64_t id = kAudioStart; id < kVocab; ++id) {
        std::string content = "<|bench_" + std::to_string(id) + "|>";
        if (id == kAudioStart) content = "<|audio_start|>";
        if (id == kAudioEnd) content = "<|audio_end|>";
        if (id == kAudioPad) content = "<|audio_pad|>";
        if (id == kMarker) content = "<asr_text>";
        const std::string flags = std::string(R"("lstrip":false,"normalized":false,"rstrip":false,)") +
                                  R"("single_word":false,"special":)" + (id == kMarker ? "false" : "true");
        entries += R"({"id":)" + std::to_string(id) + R"(,"content":")" + content + "\"," + flags + "},";
        decoder += "\"" + std::to_string(id) + R"(":{"content":")" + content + "\"," + flags + "},";
    }
    const fs::path real = engine::test::qwen3_dir();
    write_with_insert(real / "tokenizer.json", dir / "tokenizer.json", "\"added_tokens\": [", entries);
    write_with_insert(real / "tokenizer_config.json", dir / "tokenizer_config.json", "\"added_tokens_decoder\": {",
                      decoder);
    return dir;
}

std::shared_ptr<const Qwen3ASRAssets> e2e_assets(const fs::path& tokenizer) {
    engine::spec::AssetRegistry registry(tokenizer);
    registry.add_file("tokenizer_config", tokenizer / "tokenizer_config.json");
    registry.add_file("tokenizer_json", tokenizer / "tokenizer.json");
    Qwen3ASRConfig config;
    config.model_type = config.thinker_model_type = "qwen3_asr";
    config.max_new_tokens = 100;
    korvel_bench::set_qwen3_asr_06b_audio(config);
    korvel_bench::set_qwen3_asr_06b_text(config);
    Qwen3ASRTextConfig& t = config.text;
    t.audio_token_id = kAudioPad;
    t.audio_start_token_id = kAudioStart;
    t.audio_end_token_id = kAudioEnd;
    t.pad_token_id = kEndOfText;
    t.has_pad_token_id = true;
    t.eos_token_ids = {kImEnd, kEndOfText};
    return std::make_shared<const Qwen3ASRAssets>(
        Qwen3ASRAssets{std::move(registry), std::move(config), std::make_shared<korvel_bench::RandomTensorSource>()});
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// Sums of the timing lines of a log file by name.
std::map<std::string, double> timing_sums(const fs::path& log) {
    std::map<std::string, double> sums;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("[TIMING", 0) != 0) continue;
        const std::size_t close = line.find("] ");
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string name;
        double value = 0.0;
        if (fields >> name >> value) sums[name] += value;
    }
    return sums;
}

void BM_Qwen3ASREndToEnd(benchmark::State& state) {
    if (!fs::exists(engine::test::qwen3_dir() / "tokenizer.json")) {
        state.SkipWithError("no Qwen3 tokenizer files (scripts/fetch_qwen3_tokenizer.sh)");
        return;
    }
    const int threads = usable_cores();
    engine::runtime::SessionOptions options;
    options.backend = {engine::runtime::BackendKind::Cpu, 0, threads};
    options.options = {{"qwen3_asr.audio_encoder_weight_type", "f16"},
                       {"qwen3_asr.thinker_weight_type", state.range(0) == 0 ? "f16" : "q8_0"}};
    Qwen3ASRSession session({engine::runtime::VoiceTaskKind::Asr, engine::runtime::RunMode::Offline}, options,
                            e2e_assets(tokenizer_dir()));

    engine::runtime::VoiceTaskRequest request;
    std::vector<float> samples(static_cast<std::size_t>(kAudioSeconds * 16000));
    std::uint64_t seed = 3;
    korvel_bench::fill_random(samples.data(), samples.size(), seed, 0.3f, 0.0f);
    request.audio = engine::runtime::AudioBuffer{16000, 1, std::move(samples)};
    request.options = {{"language", "English"}, {"max_tokens", "100"}};
    session.prepare(engine::runtime::make_request_contract(request));
    (void)session.run(request);  // builds the graphs

    const fs::path log = fs::temp_directory_path() / "korvel-qwen3-asr-e2e-bench.log";
    fs::remove(log);
    korvel_bench::Timing timing;
    engine::runtime::configure_logging({true, log.string()});
    for (auto _ : state) timing.add([&] { benchmark::DoNotOptimize(session.run(request)); });
    engine::runtime::disable_logging();
    std::map<std::string, double> ms = timing_sums(log);
    fs::remove(log);

    const double runs = static_cast<double>(state.iterations());
    const double wall_ms = 1e3 * timing.wall;
    state.counters["threads"] = threads;
    state.counters["rtf"] = timing.wall / runs / kAudioSeconds;
    state.counters["cpu_rtf"] = timing.cpu / threads / runs / kAudioSeconds;
    state.counters["frontend"] = ms["qwen3_asr.frontend_ms"] / wall_ms;
    state.counters["encoder"] = ms["qwen3_asr.audio_encoder_ms"] / wall_ms;
    state.counters["prefill"] = ms["qwen3_asr.thinker.prefill_total_ms"] / wall_ms;
    state.counters["decode"] = ms["qwen3_asr.thinker.decode_total_ms"] / wall_ms;
    double load[1] = {0.0};
    if (getloadavg(load, 1) == 1) state.counters["loadavg"] = load[0];
}

BENCHMARK(BM_Qwen3ASREndToEnd)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("q8_0")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
