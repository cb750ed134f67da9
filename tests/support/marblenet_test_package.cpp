/*
 * Builds a synthetic MarbleNet VAD test package and a plain-loop reference that runs the same
 * model without ggml. make_test_model fills a TestModel with a Hann window, a randomised
 * triangular filter bank and, per block, convolution and batch-norm tensors under the checkpoint's
 * names. All of these draw from one seeded Filler in a fixed order, so a given spec always yields
 * the same tensors. write_test_package stores the convolution and decoder weights in
 * spec.weight_dtype and every other tensor as F32, next to the JSON config and labels. The
 * reference runs features, then logits, probabilities and segments on the values as stored.
 */
#include "support/marblenet_test_package.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "assets/safetensors_format.h"
#include "assets/tensor_codec.h"
#include "support/nn_reference.h"

namespace engine::models::marblenet_vad::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

// Builds names of the form "encoder.encoder.<j>.<part>.<index>"; for example, bn(2, "mconv", 4)
// gives "encoder.encoder.2.mconv.4".
std::string bn(std::size_t j, const char* part, std::int64_t index) {
    return "encoder.encoder." + std::to_string(j) + "." + part + "." + std::to_string(index);
}

// The value a float takes once stored as `dtype`.
float stored_value(float v, const std::string& dtype) {
    // Rounds through ggml's half-precision conversions, so the reference sees exactly what the
    // file holds. "F32" and any other string leave the value unchanged.
    if (dtype == "F16") return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    if (dtype == "BF16") return ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
    return v;
}

// Every draw advances the one mt19937, so the values depend on the order of calls in
// make_test_model; moving or adding a call changes every tensor filled after it.
class Filler {
public:
    explicit Filler(std::uint32_t seed) : rng_(seed) {}
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

    // Draws from ±sqrt(3 / fan_in), which gives a variance of 1 / fan_in. For a depthwise kernel
    // of 5, the scale is sqrt(0.6) ≈ 0.775. Each value is already rounded to the stored dtype.
    void conv(TestModel& model, const std::string& name, std::vector<std::int64_t> shape, std::int64_t fan_in) {
        TestTensor t{std::move(shape), {}};
        std::int64_t count = 1;
        for (std::int64_t d : t.shape) count *= d;
        const float scale = std::sqrt(3.0f / static_cast<float>(fan_in));
        for (std::int64_t i = 0; i < count; ++i)
            t.values.push_back(stored_value(uniform(-scale, scale), model.spec.weight_dtype));
        model.tensors[name] = std::move(t);
    }
    // Keeps the scales near 1 and the variances in [0.5, 1.5], so the square root in
    // apply_batch_norm stays well away from zero. These tensors are written as F32, so they are
    // not rounded.
    void batch_norm(TestModel& model, const std::string& base, std::int64_t channels) {
        const auto vec = [&](float lo, float hi) {
            TestTensor t{{channels}, {}};
            for (std::int64_t i = 0; i < channels; ++i) t.values.push_back(uniform(lo, hi));
            return t;
        };
        model.tensors[base + ".weight"] = vec(0.7f, 1.3f);
        model.tensors[base + ".bias"] = vec(-0.2f, 0.2f);
        model.tensors[base + ".running_mean"] = vec(-0.3f, 0.3f);
        model.tensors[base + ".running_var"] = vec(0.5f, 1.5f);
    }

private:
    std::mt19937 rng_;
};

// F16 and BF16 get their half-width encodings; any other dtype string is written as F32 bytes.
std::vector<std::uint8_t> encode(const TestTensor& t, const std::string& dtype) {
    if (dtype == "F16") return assets::f32_to_f16_bytes(t.values);
    if (dtype == "BF16") return assets::f32_to_bf16_bytes(t.values);
    return assets::f32_bytes(t.values);
}

// ".conv.weight" has 12 characters, and the size check keeps compare inside the string. The
// decoder weight is the only other tensor stored in weight_dtype.
bool is_weight_of_conv(const std::string& name) {
    return name == "decoder.layer0.weight" ||
           (name.size() > 12 && name.compare(name.size() - 12, 12, ".conv.weight") == 0);
}

// Conv [O, C, T] -> batch norm (eps 1e-3), in place.
void apply_batch_norm(const TestModel& m, const std::string& base, std::vector<float>& x, std::int64_t channels,
                      std::int64_t frames) {
    const auto& w = m.get(base + ".weight");
    const auto& b = m.get(base + ".bias");
    const auto& mean = m.get(base + ".running_mean");
    const auto& var = m.get(base + ".running_var");
    // x is channel-major ([c][t]). The scale is w / sqrt(var + 1e-3), computed in double; for
    // example, w = 1 and var = 0.999 give scale 1, so v becomes v - mean + b.
    for (std::int64_t c = 0; c < channels; ++c) {
        const double scale = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-3);
        for (std::int64_t t = 0; t < frames; ++t) {
            float& v = x[c * frames + t];
            v = static_cast<float>((v - mean[c]) * scale + b[c]);
        }
    }
}

void relu(std::vector<float>& x) {
    for (float& v : x) v = std::max(v, 0.0f);
}

}  // namespace

// The fields are in the order filters, repeat, kernel, stride, dilation, residual, separable. Only
// the first block has stride 2, so total_stride() is 2.
TestModelSpec small_model_spec() {
    TestModelSpec spec;
    spec.blocks = {
        {24, 1, 5, 2, 1, false, true}, {24, 1, 32, 1, 1, false, true}, {24, 2, 7, 1, 1, true, true},
        {16, 2, 3, 1, 2, true, false}, {16, 1, 1, 1, 1, false, false},
    };
    return spec;
}

// With the defaults, hop is 0.01 × 16000 = 160 samples and win is 0.015 × 16000 = 240 samples;
// llround takes the nearest integer.
std::int64_t TestModel::hop() const { return std::llround(spec.window_stride * static_cast<double>(spec.sample_rate)); }
std::int64_t TestModel::win() const { return std::llround(spec.window_size * static_cast<double>(spec.sample_rate)); }
// The product of the block strides, giving the number of input frames per output frame.
std::int64_t TestModel::total_stride() const {
    std::int64_t s = 1;
    for (const TestBlock& b : spec.blocks) s *= b.stride;
    return s;
}

TestModel make_test_model(const TestModelSpec& spec) {
    TestModel model;
    model.spec = spec;
    Filler fill(spec.seed);
    // 129 bins for n_fft 256.
    const std::int64_t n_freqs = spec.n_fft / 2 + 1;
    // A symmetric Hann window, so the first and last values are 0.
    TestTensor window{{model.win()}, {}};
    for (std::int64_t i = 0; i < model.win(); ++i) {
        window.values.push_back(
            0.5f - 0.5f * std::cos(6.283185307f * static_cast<float>(i) / static_cast<float>(model.win() - 1)));
    }
    model.tensors["preprocessor.featurizer.window"] = window;
    // Overlapping triangles across the bins, with some random weight.
    TestTensor fb{{1, spec.n_mels, n_freqs}, std::vector<float>(static_cast<std::size_t>(spec.n_mels * n_freqs), 0.0f)};
    // Filter m peaks at spacing × (m + 1) and reaches zero one spacing away on either side, so
    // neighbours overlap by half. With 129 bins and 16 mels, the spacing is 128 / 17 ≈ 7.53 bins.
    // Only bins inside a triangle draw a random factor, which affects the draws that follow.
    const double spacing = static_cast<double>(n_freqs - 1) / static_cast<double>(spec.n_mels + 1);
    for (std::int64_t m = 0; m < spec.n_mels; ++m) {
        const double center = spacing * static_cast<double>(m + 1);
        for (std::int64_t f = 0; f < n_freqs; ++f) {
            const double tri = 1.0 - std::fabs(static_cast<double>(f) - center) / spacing;
            if (tri > 0.0)
                fb.values[static_cast<std::size_t>(m * n_freqs + f)] =
                    static_cast<float>(tri) * fill.uniform(0.5f, 1.0f);
        }
    }
    model.tensors["preprocessor.featurizer.fb"] = fb;

    // in tracks the channel count entering the next convolution; block_in keeps the block's input
    // channels for the residual branch.
    std::int64_t in = spec.n_mels;
    for (std::size_t j = 0; j < spec.blocks.size(); ++j) {
        const TestBlock& b = spec.blocks[j];
        const std::int64_t block_in = in;
        for (std::int64_t m = 0; m < b.repeat; ++m) {
            if (b.separable) {
                // A separable repeat uses five indices: the depthwise conv at 5m, the pointwise
                // conv at 5m+1 and the norm at 5m+2; 5m+3 and 5m+4 get no tensors. A regular
                // repeat uses three indices: conv at 3m and norm at 3m+1.
                fill.conv(model, bn(j, "mconv", 5 * m) + ".conv.weight", {in, 1, b.kernel}, b.kernel);
                fill.conv(model, bn(j, "mconv", 5 * m + 1) + ".conv.weight", {b.filters, in, 1}, in);
                fill.batch_norm(model, bn(j, "mconv", 5 * m + 2), b.filters);
            } else {
                fill.conv(model, bn(j, "mconv", 3 * m) + ".conv.weight", {b.filters, in, b.kernel}, in * b.kernel);
                fill.batch_norm(model, bn(j, "mconv", 3 * m + 1), b.filters);
            }
            in = b.filters;
        }
        // The residual branch maps the block's input channels to filters with a 1×1 conv and a
        // norm, under "res.0".
        if (b.residual) {
            const std::string base = "encoder.encoder." + std::to_string(j) + ".res.0";
            fill.conv(model, base + ".0.conv.weight", {b.filters, block_in, 1}, block_in);
            fill.batch_norm(model, base + ".1", b.filters);
        }
    }
    // The decoder is a dense [num_classes, channels] matrix on the last block's channels; its bias
    // stays F32.
    fill.conv(model, "decoder.layer0.weight", {spec.num_classes, in}, in);
    TestTensor bias{{spec.num_classes}, {}};
    for (std::int64_t c = 0; c < spec.num_classes; ++c) bias.values.push_back(fill.uniform(-0.5f, 0.5f));
    model.tensors["decoder.layer0.bias"] = bias;
    return model;
}

// A precision of 17 digits lets doubles such as 0.015 parse back to the same value.
std::string test_config_json(const TestModelSpec& spec) {
    std::ostringstream out;
    out.precision(17);
    out << "{\"sample_rate\": " << spec.sample_rate << ", \"n_mels\": " << spec.n_mels << ", \"n_fft\": " << spec.n_fft
        << ", \"window_stride\": " << spec.window_stride << ", \"window_size\": " << spec.window_size
        << ", \"pad_to\": " << spec.pad_to << ", \"num_classes\": " << spec.num_classes
        << ", \"normalize\": \"None\", \"window\": \"hann\", \"labels_file\": \"labels.txt\", \"jasper\": [";
    for (std::size_t j = 0; j < spec.blocks.size(); ++j) {
        const TestBlock& b = spec.blocks[j];
        out << (j ? ", " : "") << "{\"filters\": " << b.filters << ", \"repeat\": " << b.repeat
            << ", \"kernel\": " << b.kernel << ", \"stride\": " << b.stride << ", \"dilation\": " << b.dilation
            << ", \"residual\": " << (b.residual ? "true" : "false")
            << ", \"separable\": " << (b.separable ? "true" : "false") << "}";
    }
    out << "]}";
    return out.str();
}

// A tensor named skip is left out, so a test can check loading with one tensor missing.
void write_test_weights(const TestModel& model, const fs::path& path, const std::string& skip) {
    std::vector<assets::RawTensor> raw;
    for (const auto& [name, t] : model.tensors) {
        if (name == skip) continue;
        const std::string dtype = is_weight_of_conv(name) ? model.spec.weight_dtype : "F32";
        raw.push_back({name, dtype, t.shape, encode(t, dtype)});
    }
    assets::write_safetensors_file(path, raw);
}

fs::path write_test_package(const TestModel& model, const fs::path& dir, const std::string& weights_file) {
    fs::create_directories(dir);
    const fs::path weights = dir / weights_file;
    write_test_weights(model, weights);
    // The config name follows the weights stem: "marblenet_vad.safetensors" gives
    // "marblenet_vad_config.json".
    std::ofstream(dir / (weights.stem().string() + "_config.json")) << test_config_json(model.spec);
    std::ofstream(dir / "labels.txt") << "background\nspeech\n";
    return weights;
}

std::vector<float> test_audio(std::int64_t samples, std::int32_t sample_rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    std::vector<float> out(static_cast<std::size_t>(samples));
    for (std::int64_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / sample_rate;
        // Bursts of a tone in 0.25 s of every 0.6 s.
        const bool burst = std::fmod(t, 0.6) > 0.2 && std::fmod(t, 0.6) < 0.45;
        // The frequency term rises with the position inside the 0.6 s cycle. At t = 0.3 it is 300
        // + 200 × 0.3 = 360.
        const double tone =
            burst ? 0.3 * std::sin(2.0 * 3.14159265358979 * (300.0 + 200.0 * std::fmod(t, 0.6)) * t) : 0.0;
        out[static_cast<std::size_t>(i)] = static_cast<float>(tone) + noise(rng);
    }
    return out;
}

std::vector<float> reference_features(const TestModel& model, const std::vector<float>& mono) {
    const TestModelSpec& s = model.spec;
    const std::int64_t n_fft = s.n_fft, hop = model.hop(), win = model.win(), n_freqs = n_fft / 2 + 1;
    const std::int64_t pad = n_fft / 2, samples = static_cast<std::int64_t>(mono.size());
    // Frames are centred, with n_fft / 2 of zero padding on each side. For 16000 samples, n_fft
    // 256 and hop 160: (256 + 16000 - 256) / 160 + 1 = 101.
    const std::int64_t frames = (2 * pad + samples - n_fft) / hop + 1;
    std::int64_t padded = frames;
    // pad_to rounds up to a multiple: 101 frames with pad_to 16 give 112. The extra rows stay 0.
    if (s.pad_to > 1 && frames % s.pad_to != 0) padded = (frames / s.pad_to + 1) * s.pad_to;
    std::vector<double> cos_table(static_cast<std::size_t>(n_fft)), sin_table(static_cast<std::size_t>(n_fft));
    for (std::int64_t k = 0; k < n_fft; ++k) {
        cos_table[k] = std::cos(2.0 * kPi * static_cast<double>(k) / static_cast<double>(n_fft));
        sin_table[k] = std::sin(2.0 * kPi * static_cast<double>(k) / static_cast<double>(n_fft));
    }
    const std::vector<float>& window = model.get("preprocessor.featurizer.window");
    const std::vector<float>& fb = model.get("preprocessor.featurizer.fb");
    // Centres the 240-sample window inside the 256-sample frame at offset 8. Frame positions
    // outside the window, or outside the audio, contribute zero.
    const std::int64_t offset = (n_fft - win) / 2;
    std::vector<float> out(static_cast<std::size_t>(padded * s.n_mels), 0.0f);
    std::vector<double> frame(static_cast<std::size_t>(n_fft)), power(static_cast<std::size_t>(n_freqs));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t k = 0; k < n_fft; ++k) {
            const std::int64_t at = t * hop + k - pad;
            const bool inside = k >= offset && k < offset + win && at >= 0 && at < samples;
            frame[k] = inside ? static_cast<double>(mono[at]) * window[k - offset] : 0.0;
        }
        // A direct DFT. The tables are indexed by (f × k) mod n_fft because cosine and sine repeat
        // every n_fft steps; power is |X|².
        for (std::int64_t f = 0; f < n_freqs; ++f) {
            double re = 0.0, im = 0.0;
            for (std::int64_t k = 0; k < n_fft; ++k) {
                re += frame[k] * cos_table[(f * k) % n_fft];
                im -= frame[k] * sin_table[(f * k) % n_fft];
            }
            power[f] = re * re + im * im;
        }
        for (std::int64_t m = 0; m < s.n_mels; ++m) {
            double mel = 0.0;
            for (std::int64_t f = 0; f < n_freqs; ++f) mel += fb[m * n_freqs + f] * power[f];
            // Adding 2^-24 keeps all-zero frames finite, at about -16.6 instead of -inf.
            out[t * s.n_mels + m] = static_cast<float>(std::log(mel + std::ldexp(1.0, -24)));
        }
    }
    return out;
}

std::vector<float> reference_logits(const TestModel& model, const std::vector<float>& features,
                                    std::int64_t& output_frames) {
    namespace ref = korvel_test::ref;
    const TestModelSpec& s = model.spec;
    // Transposes the frame-major features into channel-major x[m × frames + t], the layout that
    // the ref convolutions and apply_batch_norm read.
    std::int64_t channels = s.n_mels, frames = static_cast<std::int64_t>(features.size()) / s.n_mels;
    std::vector<float> x(features.size());
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t m = 0; m < channels; ++m) x[m * frames + t] = features[t * channels + m];
    const auto out_len = [](std::int64_t n, std::int64_t k, std::int64_t st, std::int64_t p, std::int64_t d) {
        // For example, n = 101, k = 5, st = 2, p = 2, d = 1 gives (101 + 4 - 4 - 1) / 2 + 1 = 51.
        return (n + 2 * p - d * (k - 1) - 1) / st + 1;
    };
    for (std::size_t j = 0; j < s.blocks.size(); ++j) {
        const TestBlock& b = s.blocks[j];
        // Integer halving means an even kernel shortens the sequence. For kernel 32 and dilation
        // 1, pad is 15 and out_len gives n - 1.
        const std::int64_t pad = (b.kernel - 1) * b.dilation / 2;
        // Copies the block input, because the residual branch reads it after x has been replaced.
        const std::vector<float> input = x;
        const std::int64_t in_channels = channels, in_frames = frames;
        for (std::int64_t m = 0; m < b.repeat; ++m) {
            const std::int64_t n = out_len(frames, b.kernel, b.stride, pad, b.dilation);
            if (b.separable) {
                // The depthwise conv applies the stride and dilation; the 1×1 pointwise conv then
                // maps channels to filters over the n frames that result.
                x = ref::depthwise1d(x, 1, channels, frames, model.get(bn(j, "mconv", 5 * m) + ".conv.weight"),
                                     b.kernel, nullptr, b.stride, pad, b.dilation);
                x = ref::conv1d(x, 1, channels, n, model.get(bn(j, "mconv", 5 * m + 1) + ".conv.weight"), b.filters, 1,
                                nullptr, 1, 0, 1);
                apply_batch_norm(model, bn(j, "mconv", 5 * m + 2), x, b.filters, n);
            } else {
                x = ref::conv1d(x, 1, channels, frames, model.get(bn(j, "mconv", 3 * m) + ".conv.weight"), b.filters,
                                b.kernel, nullptr, b.stride, pad, b.dilation);
                apply_batch_norm(model, bn(j, "mconv", 3 * m + 1), x, b.filters, n);
            }
            channels = b.filters;
            frames = n;
            // ReLU runs only between repeats; the last repeat's activation comes after the
            // residual sum.
            if (m + 1 < b.repeat) relu(x);
        }
        if (b.residual) {
            const std::string base = "encoder.encoder." + std::to_string(j) + ".res.0";
            std::vector<float> r = ref::conv1d(input, 1, in_channels, in_frames, model.get(base + ".0.conv.weight"),
                                               b.filters, 1, nullptr, 1, 0, 1);
            // The residual branch has stride 1, so its length is in_frames. It can be added only
            // when the main path kept the same shape; otherwise the function throws.
            apply_batch_norm(model, base + ".1", r, b.filters, in_frames);
            if (r.size() != x.size()) throw std::runtime_error("reference residual shape mismatch");
            for (std::size_t i = 0; i < x.size(); ++i) x[i] += r[i];
        }
        relu(x);
    }
    const std::vector<float>& w = model.get("decoder.layer0.weight");
    const std::vector<float>& bias = model.get("decoder.layer0.bias");
    std::vector<float> logits(static_cast<std::size_t>(frames * s.num_classes));
    // Each frame gets bias[c] + Σ w[c][i] · x[i][t], accumulated in double. output_frames returns
    // the encoder's final frame count.
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t c = 0; c < s.num_classes; ++c) {
            double acc = bias[c];
            for (std::int64_t i = 0; i < channels; ++i)
                acc += static_cast<double>(w[c * channels + i]) * x[i * frames + t];
            logits[t * s.num_classes + c] = static_cast<float>(acc);
        }
    output_frames = frames;
    return logits;
}

std::vector<float> reference_probabilities(const std::vector<float>& logits, std::int64_t classes) {
    std::vector<float> out;
    // Walks one group of classes at a time and drops a trailing incomplete group. A single class
    // uses a sigmoid. Otherwise the probability is the softmax of class 1 against class 0, and any
    // further classes are ignored; equal logits give 0.5.
    for (std::size_t i = 0; i + classes <= logits.size(); i += classes) {
        if (classes == 1) {
            out.push_back(static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(logits[i])))));
        } else {
            const double d = static_cast<double>(logits[i]) - logits[i + 1];
            out.push_back(static_cast<float>(1.0 / (1.0 + std::exp(d))));
        }
    }
    return out;
}

std::vector<runtime::TextSegment> reference_segments(const TestModel& model, const std::vector<float>& probabilities,
                                                     float threshold, std::int32_t caller_rate,
                                                     std::int64_t audio_frames) {
    // Model-rate samples per output frame: 160 × 2 = 320 with the defaults. For caller_rate 48000,
    // frame 10 maps to 10 × 320 × 48000 / 16000 = 9600, floored and then clamped to audio_frames.
    const std::int64_t step = model.hop() * model.total_stride();
    std::vector<runtime::TextSegment> out;
    const auto n = static_cast<std::int64_t>(probabilities.size());
    for (std::int64_t t = 0; t < n;) {
        // The negated comparison also skips NaN probabilities.
        if (!(probabilities[t] >= threshold)) {
            ++t;
            continue;
        }
        std::int64_t e = t;
        double sum = 0.0;
        while (e < n && probabilities[e] >= threshold) sum += probabilities[e++];
        const std::int64_t start = std::min(t * step * caller_rate / model.spec.sample_rate, audio_frames);
        const std::int64_t end = std::min(e * step * caller_rate / model.spec.sample_rate, audio_frames);
        // The confidence is the mean probability of the run. A run that clamping reduces to zero
        // length is dropped.
        if (start < end) out.push_back({start, end, static_cast<float>(sum / static_cast<double>(e - t)), {}});
        t = e;
    }
    return out;
}

float separating_threshold(std::vector<float> probabilities) {
    // Works on a sorted copy and looks at gaps between neighbours from about the first quartile to
    // the third. Strict > keeps the lowest of equal gaps; with fewer than two values, the
    // threshold stays 0.5.
    std::sort(probabilities.begin(), probabilities.end());
    const std::size_t n = probabilities.size();
    float best_gap = -1.0f, threshold = 0.5f;
    for (std::size_t i = n / 4; i + 1 < 3 * n / 4 + 1 && i + 1 < n; ++i) {
        const float gap = probabilities[i + 1] - probabilities[i];
        if (gap > best_gap) {
            best_gap = gap;
            threshold = 0.5f * (probabilities[i] + probabilities[i + 1]);
        }
    }
    return threshold;
}

}  // namespace engine::models::marblenet_vad::testing
