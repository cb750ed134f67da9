/*
 * Writes whole lines under one mutex to standard output or to a file, opened for appending, named
 * by the configuration; the file opens when first needed and again after the path changes. An
 * atomic flag lets callers skip building a message while logging is off, and write_log_line checks
 * it again under the lock. Every writer is noexcept and swallows failures, so a broken sink drops
 * lines instead of throwing. Also formats numbers, tensor shapes and spread samples of tensor
 * values for trace lines.
 */
#include "runtime/logging.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "runtime/number_text.h"

namespace engine::runtime {

namespace detail {
// Read without the lock as a quick check; cleared during reconfiguration so no line is written
// while the sink changes.
std::atomic<bool> g_logging_enabled{false};
}  // namespace detail

namespace {

std::mutex& logging_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct LoggerState {
    std::optional<std::string> log_file_path;
    std::unique_ptr<std::ofstream> log_file;

    // Called with the logging mutex held.
    std::ostream& open_log_stream() {
        // No path, or an empty one, means standard output.
        if (!log_file_path || log_file_path->empty()) return std::cout;
        if (log_file && log_file->is_open()) return *log_file;
        // A stream left closed by an earlier failure is replaced here, so every write tries to
        // open the file again.
        log_file = std::make_unique<std::ofstream>(*log_file_path, std::ios::out | std::ios::app);
        if (!log_file->is_open()) throw std::runtime_error("Failed to open log file: " + *log_file_path);
        return *log_file;
    }
};

LoggerState& logger_state() {
    static LoggerState state;
    return state;
}

void append_tag_prefix(std::string& line, const char* tag) {
    line += '[';
    line += tag;
    line += " ts=";
    line += log_timestamp();
    line += "] ";
}

template <typename Int>
std::string integer_text(Int value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

const char* log_level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
    }
    return "unknown";
}

void configure_logging(const LoggingConfig& config) {
    std::lock_guard<std::mutex> lock(logging_mutex());
    LoggerState& state = logger_state();
    // Cleared first so that a line racing with reconfiguration sees logging off while the path and
    // stream change.
    detail::g_logging_enabled.store(false);
    // Only a changed path closes the open file; reconfiguring with the same path keeps its stream.
    if (state.log_file_path != config.log_file_path) state.log_file.reset();
    state.log_file_path = config.log_file_path;
    // Opening eagerly makes a bad path throw from configure_logging, and logging stays off because
    // the flag is stored only afterwards.
    if (config.enabled && state.log_file_path && !state.log_file_path->empty()) state.open_log_stream();
    detail::g_logging_enabled.store(config.enabled);
}

void disable_logging() { configure_logging(LoggingConfig{}); }

void write_log_line(std::string_view line) noexcept {
    if (!logging_enabled()) return;
    try {
        std::lock_guard<std::mutex> lock(logging_mutex());
        // Checked again under the lock, since configure_logging may have switched logging off
        // after the first check.
        if (!logging_enabled()) return;
        std::ostream& out = logger_state().open_log_stream();
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.put('\n');
        // Flushed after each line so it reaches the file or console at once.
        out.flush();
    } catch (...) {
        // A diagnostic line must never disturb the caller; a sink that cannot be
        // opened any more drops the line.
    }
}

namespace detail {

void write_log_impl(LogLevel level, std::string_view component, std::string_view message) noexcept {
    try {
        std::string line;
        // The extra 16 bytes cover the brackets, the space and the level name; a line reads like
        // "[warning][vad] message", or "[warning] message" without a component.
        line.reserve(component.size() + message.size() + 16);
        line += '[';
        line += log_level_name(level);
        line += ']';
        if (!component.empty()) {
            line += '[';
            line += component;
            line += ']';
        }
        line += ' ';
        line += message;
        write_log_line(line);
    } catch (...) {}
}

void write_tagged_impl(const char* tag, const std::string& name, std::string_view value) noexcept {
    try {
        std::string line;
        // The line is the tag and a local timestamp in brackets, then the name, a space and the
        // value.
        append_tag_prefix(line, tag);
        line += name;
        line += ' ';
        line += value;
        write_log_line(line);
    } catch (...) {}
}

void write_tagged_f64(const char* tag, const std::string& name, double value) noexcept {
    try {
        write_tagged_impl(tag, name, format_log_double(value));
    } catch (...) {}
}

void write_tagged_i64(const char* tag, const std::string& name, std::int64_t value) noexcept {
    try {
        write_tagged_impl(tag, name, integer_text(value));
    } catch (...) {}
}

void write_tagged_u64(const char* tag, const std::string& name, std::uint64_t value) noexcept {
    try {
        write_tagged_impl(tag, name, integer_text(value));
    } catch (...) {}
}

template <typename T>
static void trace_tensor(const std::string& name, const std::vector<std::int64_t>& shape, const T* values,
                         std::size_t count) noexcept {
    try {
        std::string line;
        append_tag_prefix(line, "TRACE");
        line += name;
        line += " shape=";
        line += format_trace_shape(shape);
        line += " size=";
        line += integer_text(count);
        line += " samples=";
        line += format_trace_samples(values, count);
        write_log_line(line);
    } catch (...) {}
}

void trace_tensor_f32(const std::string& name, const std::vector<std::int64_t>& shape, const float* values,
                      std::size_t count) noexcept {
    trace_tensor(name, shape, values, count);
}

void trace_tensor_i32(const std::string& name, const std::vector<std::int64_t>& shape, const std::int32_t* values,
                      std::size_t count) noexcept {
    trace_tensor(name, shape, values, count);
}

}  // namespace detail

ScopedTimer::ScopedTimer(LogLevel level, std::string_view component, std::string_view label)
    : enabled_(logging_enabled()), level_(level) {
    if (!enabled_) return;
    component_ = std::string(component);
    label_ = std::string(label);
    start_ = std::chrono::steady_clock::now();
}

ScopedTimer::~ScopedTimer() {
    if (!enabled_) return;
    try {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        // Integer division truncates to whole microseconds; e.g. 1,999 ns is reported as 1 us.
        write_log(level_, component_, label_ + " took " + integer_text(ns / 1000) + " us");
    } catch (...) {}
}

std::string log_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The fallback keeps the 15-character width of the "%Y%m%d-%H%M%S" form.
    if (localtime_r(&now, &local) == nullptr) return "00000000-000000";
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
    return std::string(buffer, length);
}

std::string format_log_double(double value) {
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double;
    // they are then rewritten below.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (result.ec != std::errc()) return format_stream_double(value, 17);
    const std::string text(buffer, result.ptr);
    if (!std::isfinite(value)) return text;  // "inf", "-inf", "nan", "-nan"

    // text is "[-]d[.ddd]e(+|-)xx": split it into sign, digits and exponent.
    std::string sign;
    std::size_t pos = 0;
    if (text[pos] == '-') {
        sign = "-";
        ++pos;
    }
    const std::size_t e = text.find('e', pos);
    std::string digits;
    for (std::size_t i = pos; i < e; ++i)
        if (text[i] != '.') digits += text[i];
    int exponent = 0;
    // Skips a leading plus sign, since from_chars does not accept one.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

    std::string out = sign;
    // Exponents -4 to 5 print in fixed notation; e.g. 1.5e-03 has digits "15" and exponent -3,
    // giving "0." plus two zeros plus "15", i.e. "0.0015".
    if (exponent >= -4 && exponent < 6) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
            // e.g. 1.2e+04 pads digits "12" to five integer digits, "12000"; 1.2345e+02 splits
            // into "123.45".
            if (digits.size() <= integer_digits) {
                out += digits;
                out.append(integer_digits - digits.size(), '0');
            } else {
                out.append(digits, 0, integer_digits);
                out += '.';
                out.append(digits, integer_digits, std::string::npos);
            }
        }
        return out;
    }
    // Outside that range the exponent gets a sign and at least two digits; e.g. 1.5e6 gives
    // "1.5e+06" and 1e-7 gives "1e-07".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += integer_text(magnitude);
    return out;
}

std::string format_trace_shape(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ',';
        out += integer_text(shape[i]);
    }
    out += ']';
    return out;
}

// Appends k positions spread evenly over [first, last), both ends included, skipping a position
// equal to the last one appended; e.g. first 0, last 10, k 4 gives 0, 3, 6, 9. A range of k or
// fewer positions is appended whole, and k of 1 takes only first.
void append_spread_indices(std::vector<std::size_t>& indices, std::size_t first, std::size_t last, std::size_t k) {
    auto append = [&indices](std::size_t position) {
        if (indices.empty() || indices.back() != position) indices.push_back(position);
    };
    if (first >= last || k == 0) return;
    if (k >= last - first) {
        for (std::size_t i = first; i < last; ++i) append(i);
        return;
    }
    if (k == 1) {
        append(first);
        return;
    }
    const double span = static_cast<double>(last - first - 1);
    for (std::size_t i = 0; i < k; ++i) {
        const double fraction = static_cast<double>(i) / static_cast<double>(k - 1);
        append(first + static_cast<std::size_t>(fraction * span));
    }
}

// At or under the limit every index is returned; above it, up to 14, 12 and 14 indices come from
// the first, middle and last thirds, and the first and last index are always present.
std::vector<std::size_t> select_trace_sample_indices(std::size_t count, std::size_t limit) {
    std::vector<std::size_t> indices;
    if (count == 0) return indices;
    if (limit >= count) {
        indices.reserve(count);
        for (std::size_t i = 0; i < count; ++i) indices.push_back(i);
        return indices;
    }
    indices.reserve(limit);
    // e.g. count 100 gives the thirds [0, 33), [33, 66) and [66, 100).
    append_spread_indices(indices, 0, count / 3, 14);
    append_spread_indices(indices, count / 3, 2 * count / 3, 12);
    append_spread_indices(indices, 2 * count / 3, count, 14);
    // Needed when the first third is empty, which happens for a count below 3.
    if (indices.empty() || indices.front() != 0) indices.insert(indices.begin(), 0);
    if (indices.back() != count - 1) indices.push_back(count - 1);
    // Collapses any adjacent repeats so no index is printed twice in a row.
    std::vector<std::size_t> unique;
    unique.reserve(indices.size());
    for (std::size_t index : indices)
        if (unique.empty() || unique.back() != index) unique.push_back(index);
    return unique;
}

namespace {

template <typename T, typename Format>
std::string format_samples(const T* values, std::size_t count, Format format) {
    std::string out = "[";
    bool first = true;
    // Each sample is written as index:value, so a large tensor shows a few dozen spread values
    // that include its first and last.
    for (std::size_t index : select_trace_sample_indices(count, 40)) {
        if (!first) out += ',';
        first = false;
        out += integer_text(index);
        out += ':';
        out += format(values[index]);
    }
    out += ']';
    return out;
}

}  // namespace

std::string format_trace_samples(const float* values, std::size_t count) {
    return format_samples(values, count, [](float v) { return format_stream_double(v); });
}

std::string format_trace_samples(const std::int32_t* values, std::size_t count) {
    return format_samples(values, count, [](std::int32_t v) { return integer_text(v); });
}

}  // namespace engine::runtime
