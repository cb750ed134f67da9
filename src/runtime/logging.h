#pragma once

// One process-wide diagnostic channel: log lines, timing lines and trace lines
// share one switch, one sink (standard output or a log file) and one mutex.
// Logging is off until configure_logging() enables it; while off, every writer
// costs one atomic load.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::runtime {

enum class LogLevel : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// "debug", "info", "warning", "error"; "unknown" for any other value.
const char* log_level_name(LogLevel level) noexcept;

struct LoggingConfig {
    bool enabled = false;
    std::optional<std::string> log_file_path;
};

// Applies a configuration. Throws std::runtime_error "Failed to open log file: <path>"
// when logging is enabled with a file that cannot be opened; logging is then off.
void configure_logging(const LoggingConfig& config);
// Switches logging off, closes any log file and forgets its path.
void disable_logging();

namespace detail {
extern std::atomic<bool> g_logging_enabled;
void write_log_impl(LogLevel level, std::string_view component, std::string_view message) noexcept;
void write_tagged_impl(const char* tag, const std::string& name, std::string_view value) noexcept;
void write_tagged_f64(const char* tag, const std::string& name, double value) noexcept;
void write_tagged_i64(const char* tag, const std::string& name, std::int64_t value) noexcept;
void write_tagged_u64(const char* tag, const std::string& name, std::uint64_t value) noexcept;
void trace_tensor_f32(const std::string& name, const std::vector<std::int64_t>& shape, const float* values,
                      std::size_t count) noexcept;
void trace_tensor_i32(const std::string& name, const std::vector<std::int64_t>& shape, const std::int32_t* values,
                      std::size_t count) noexcept;
}  // namespace detail

inline bool logging_enabled() noexcept { return detail::g_logging_enabled.load(std::memory_order_relaxed); }
inline bool timing_enabled() noexcept { return logging_enabled(); }
inline bool trace_enabled() noexcept { return logging_enabled(); }

// Writes one finished line (a line feed is appended) to the sink and flushes it.
// Never throws: a log file that cannot be opened any more drops the line.
void write_log_line(std::string_view line) noexcept;

// "[level][component] message" (the component brackets only when it is not empty).
inline void write_log(LogLevel level, std::string_view component, std::string_view message) noexcept {
    if (logging_enabled()) detail::write_log_impl(level, component, message);
}

// "[TIMING ts=<timestamp>] <name> <value>"
inline void log_timing(const std::string& name, std::string_view value) noexcept {
    if (timing_enabled()) detail::write_tagged_impl("TIMING", name, value);
}
inline void log_timing_f64(const std::string& name, double value) noexcept {
    if (timing_enabled()) detail::write_tagged_f64("TIMING", name, value);
}
inline void log_timing_i64(const std::string& name, std::int64_t value) noexcept {
    if (timing_enabled()) detail::write_tagged_i64("TIMING", name, value);
}
inline void log_timing_u64(const std::string& name, std::uint64_t value) noexcept {
    if (timing_enabled()) detail::write_tagged_u64("TIMING", name, value);
}
inline void log_timing_bool(const std::string& name, bool value) noexcept {
    if (timing_enabled()) detail::write_tagged_impl("TIMING", name, value ? "1" : "0");
}

// "[TRACE ts=<timestamp>] <name> <value>"
inline void log_trace(const std::string& name, std::string_view value) noexcept {
    if (trace_enabled()) detail::write_tagged_impl("TRACE", name, value);
}
inline void log_trace_f64(const std::string& name, double value) noexcept {
    if (trace_enabled()) detail::write_tagged_f64("TRACE", name, value);
}
inline void log_trace_i64(const std::string& name, std::int64_t value) noexcept {
    if (trace_enabled()) detail::write_tagged_i64("TRACE", name, value);
}
inline void log_trace_u64(const std::string& name, std::uint64_t value) noexcept {
    if (trace_enabled()) detail::write_tagged_u64("TRACE", name, value);
}
inline void log_trace_bool(const std::string& name, bool value) noexcept {
    if (trace_enabled()) detail::write_tagged_impl("TRACE", name, value ? "1" : "0");
}

// "[TRACE ts=<timestamp>] <name> shape=[d0,d1] size=<count> samples=[i:v,...]"
// summarising at most 40 values spread over the run.
inline void log_trace_tensor(const std::string& name, const std::vector<std::int64_t>& shape, const float* values,
                             std::size_t count) noexcept {
    if (trace_enabled()) detail::trace_tensor_f32(name, shape, values, count);
}
inline void log_trace_tensor(const std::string& name, const std::vector<std::int64_t>& shape,
                             const std::vector<float>& values) noexcept {
    log_trace_tensor(name, shape, values.data(), values.size());
}
inline void log_trace_tensor(const std::string& name, const std::vector<std::int64_t>& shape,
                             const std::int32_t* values, std::size_t count) noexcept {
    if (trace_enabled()) detail::trace_tensor_i32(name, shape, values, count);
}
inline void log_trace_tensor(const std::string& name, const std::vector<std::int64_t>& shape,
                             const std::vector<std::int32_t>& values) noexcept {
    log_trace_tensor(name, shape, values.data(), values.size());
}

// Measures from construction to destruction and then writes the log line
// "<label> took <microseconds> us". A timer started while logging is off writes nothing.
class ScopedTimer {
public:
    ScopedTimer(LogLevel level, std::string_view component, std::string_view label);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    bool enabled_;
    LogLevel level_;
    std::string component_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
};

// Formatting helpers used by the writers.
std::string log_timestamp();  // local time, "%Y%m%d-%H%M%S"
// Shortest round-trip digits; fixed notation when the decimal exponent X of the
// leading digit satisfies -4 <= X < 6, else exponent notation ("1e+06").
std::string format_log_double(double value);
std::string format_trace_shape(const std::vector<std::int64_t>& shape);
std::vector<std::size_t> select_trace_sample_indices(std::size_t count, std::size_t limit);
void append_spread_indices(std::vector<std::size_t>& indices, std::size_t first, std::size_t last, std::size_t k);
std::string format_trace_samples(const float* values, std::size_t count);
std::string format_trace_samples(const std::int32_t* values, std::size_t count);

}  // namespace engine::runtime
