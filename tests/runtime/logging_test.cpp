/*
 * Tests the process-wide logger. configure_logging turns it on or off and chooses standard output
 * or an appended file. While it is on, the writers emit plain log lines, stamped TIMING and TRACE
 * lines, tensor summaries and ScopedTimer durations. Because the state is global, the fixture
 * turns logging off before and after each test. The helpers for formatting doubles and choosing
 * sample indices are also tested directly.
 */
#include "runtime/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace engine::runtime {
namespace {

using ::testing::HasSubstr;

// getline splits on newlines, so a trailing newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Checks "[TAG ts=YYYYMMDD-HHMMSS] " at the front of a line and returns the rest.
std::string strip_stamp(const std::string& line, const std::string& tag) {
    const std::string head = "[" + tag + " ts=";
    // The stamp takes 15 characters: eight date digits, a dash, and six time digits. Two more are
    // needed for the closing "] ".
    const std::size_t stamp_end = head.size() + 15;
    // Returns the line marked instead of failing, so EXPECT_EQ prints the offending line.
    if (line.compare(0, head.size(), head) != 0 || line.size() < stamp_end + 2) return "<bad stamp> " + line;
    for (std::size_t i = head.size(); i < stamp_end; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        // Offset 8 in the stamp must be the dash; every other offset must be a digit.
        if (i == head.size() + 8 ? line[i] != '-' : !digit) return "<bad stamp> " + line;
    }
    if (line.compare(stamp_end, 2, "] ") != 0) return "<bad stamp> " + line;
    return line.substr(stamp_end + 2);
}

class LoggingTest : public ::testing::Test {
protected:
    // Resetting on both sides means a test that fails midway leaves nothing configured for the
    // next one.
    void SetUp() override { disable_logging(); }
    void TearDown() override { disable_logging(); }

    std::filesystem::path enable_to_file(const std::string& name = "log.txt") {
        auto path = dir_.path() / name;
        configure_logging(LoggingConfig{true, path.string()});
        return path;
    }

    test::TempDir dir_;
};

TEST_F(LoggingTest, WritersAreSilentWhileOff) {
    EXPECT_FALSE(logging_enabled());
    EXPECT_FALSE(timing_enabled());
    EXPECT_FALSE(trace_enabled());
    ::testing::internal::CaptureStdout();
    write_log(LogLevel::Error, "x", "message");
    log_timing_f64("a.b_ms", 1.0);
    log_trace("a.b", "value");
    log_trace_tensor("t", {1}, std::vector<float>{1.0f});
    { ScopedTimer timer(LogLevel::Info, "x", "stage"); }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(LoggingTest, LogLinesGoToStandardOutputWithoutPath) {
    configure_logging(LoggingConfig{true, std::nullopt});
    ::testing::internal::CaptureStdout();
    // An empty component drops its bracket, an unknown level value prints as unknown, and debug
    // lines are not filtered out.
    write_log(LogLevel::Warning, "audio.resample.soxr", "message text");
    write_log(LogLevel::Info, "", "plain");
    write_log(static_cast<LogLevel>(7), "c", "odd level");
    write_log(LogLevel::Debug, "c", "d");
    write_log(LogLevel::Error, "c", "e");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[warning][audio.resample.soxr] message text\n"
              "[info] plain\n"
              "[unknown][c] odd level\n"
              "[debug][c] d\n"
              "[error][c] e\n");
}

TEST_F(LoggingTest, TimingAndTraceLineFormats) {
    const auto path = enable_to_file();
    log_timing_bool("flag", true);
    log_timing_bool("flag", false);
    // Doubles go through format_log_double, so 2.5e6 prints as 2.5e+06; booleans print as 1 and 0.
    log_timing_f64("session.wall_ms", 2.5e6);
    log_timing_i64("signed", -42);
    log_timing_u64("unsigned", 18446744073709551615ull);
    log_timing("text", "value text");
    log_trace("runtime.model.family", "silero_vad");
    log_trace_f64("d", 0.5);
    log_trace_i64("i", 7);
    log_trace_u64("u", 8);
    log_trace_bool("b", true);

    const auto lines = lines_of(test::read_file_bytes(path));
    const std::vector<std::pair<std::string, std::string>> expected = {{"TIMING", "flag 1"},
                                                                       {"TIMING", "flag 0"},
                                                                       {"TIMING", "session.wall_ms 2.5e+06"},
                                                                       {"TIMING", "signed -42"},
                                                                       {"TIMING", "unsigned 18446744073709551615"},
                                                                       {"TIMING", "text value text"},
                                                                       {"TRACE", "runtime.model.family silero_vad"},
                                                                       {"TRACE", "d 0.5"},
                                                                       {"TRACE", "i 7"},
                                                                       {"TRACE", "u 8"},
                                                                       {"TRACE", "b 1"}};
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(strip_stamp(lines[i], expected[i].first), expected[i].second);
}

TEST_F(LoggingTest, TensorTraceLines) {
    const auto path = enable_to_file();
    // Each line gives shape, element count and index:value samples. Float samples use six
    // significant digits, so 1234567 becomes 1.23457e+06.
    log_trace_tensor("empty", {}, std::vector<float>{});
    log_trace_tensor("small", {2, 3}, std::vector<float>{0.5f, -1.0f, 2.0f, 1e-7f, 1234567.0f, 3.0f});
    log_trace_tensor("ints", {3}, std::vector<std::int32_t>{-1, 0, 2147483647});
    std::vector<float> big(1000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
    // With 1000 values, only the first and last samples are checked, at indices 0 and 999.
    log_trace_tensor("big", {10, 100}, big);

    const auto lines = lines_of(test::read_file_bytes(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(strip_stamp(lines[0], "TRACE"), "empty shape=[] size=0 samples=[]");
    EXPECT_EQ(strip_stamp(lines[1], "TRACE"),
              "small shape=[2,3] size=6 samples=[0:0.5,1:-1,2:2,3:1e-07,4:1.23457e+06,5:3]");
    EXPECT_EQ(strip_stamp(lines[2], "TRACE"), "ints shape=[3] size=3 samples=[0:-1,1:0,2:2147483647]");
    const std::string big_line = strip_stamp(lines[3], "TRACE");
    EXPECT_THAT(big_line, ::testing::StartsWith("big shape=[10,100] size=1000 samples=[0:0,"));
    EXPECT_THAT(big_line, ::testing::EndsWith(",999:999]"));
}

TEST(LogFormatting, DoubleFormatting) {
    // Values print in their shortest round-trip form, switching to exponents at 1e6 and above and
    // at 1e-05 and below. Infinities and NaN print as inf and nan.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.25, "0.25"},
        {1500.0, "1500"},
        {123456.5, "123456.5"},
        {1e6, "1e+06"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {0.5, "0.5"},
        {2000.0, "2000"},
        {2.5e6, "2.5e+06"},
        {-3.0, "-3"},
        {0.0, "0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e100, "1e+100"},
        {-1.25e-7, "-1.25e-07"},
        {999999.0, "999999"},
        {123.456, "123.456"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_log_double(value), text) << text;
}

TEST(LogFormatting, TraceSampleSelection) {
    // Up to the limit every index is kept. Above it, at most 40 indices are kept, sorted and
    // without repeats, always including the first and last.
    EXPECT_TRUE(select_trace_sample_indices(0, 40).empty());
    EXPECT_EQ(select_trace_sample_indices(3, 40), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(select_trace_sample_indices(40, 40).size(), 40u);
    for (std::size_t count : {41u, 100u, 1000u, 123457u}) {
        const auto indices = select_trace_sample_indices(count, 40);
        ASSERT_FALSE(indices.empty());
        EXPECT_LE(indices.size(), 40u) << count;
        EXPECT_EQ(indices.front(), 0u);
        EXPECT_EQ(indices.back(), count - 1);
        EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
        EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end()) << count;
    }
    std::vector<std::size_t> spread;
    // Four indices from 10 through 19, spaced evenly by 3.
    append_spread_indices(spread, 10, 20, 4);
    EXPECT_EQ(spread, (std::vector<std::size_t>{10, 13, 16, 19}));
    append_spread_indices(spread, 19, 22, 5);  // 19 is already last: not repeated
    // Only 20 and 21 are added, since 19 was already there and the range ends at 21.
    EXPECT_EQ(spread, (std::vector<std::size_t>{10, 13, 16, 19, 20, 21}));
    // An empty range adds nothing; a count of one adds only the start, 30.
    append_spread_indices(spread, 5, 5, 3);
    append_spread_indices(spread, 30, 40, 1);
    EXPECT_EQ(spread.back(), 30u);
}

TEST_F(LoggingTest, UnopenableFileIsReportedAndLeavesLoggingOff) {
    // The parent directory does not exist, so the file cannot be opened.
    const std::string bad = (dir_.path() / "missing_dir" / "log.txt").string();
    try {
        configure_logging(LoggingConfig{true, bad});
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to open log file: " + bad);
    }
    // A failed configure leaves logging off, and a later valid configure still works.
    EXPECT_FALSE(logging_enabled());
    const auto good = enable_to_file();
    EXPECT_TRUE(logging_enabled());
    write_log(LogLevel::Info, "c", "after");
    EXPECT_EQ(test::read_file_bytes(good), "[info][c] after\n");
}

TEST_F(LoggingTest, ReconfiguringKeepsOrReplacesTheOpenFile) {
    const auto first = enable_to_file("first.txt");
    write_log(LogLevel::Info, "", "one");
    // The same path keeps the stream open: after a rename, lines still reach the renamed file.
    const auto moved = dir_.path() / "moved.txt";
    std::filesystem::rename(first, moved);
    configure_logging(LoggingConfig{true, first.string()});
    write_log(LogLevel::Info, "", "two");
    EXPECT_EQ(test::read_file_bytes(moved), "[info] one\n[info] two\n");
    EXPECT_FALSE(std::filesystem::exists(first));

    // Another path closes the old stream and opens (appends to) the new one.
    const auto second = dir_.path() / "second.txt";
    { std::ofstream(second) << "existing\n"; }
    configure_logging(LoggingConfig{true, second.string()});
    write_log(LogLevel::Info, "", "three");
    EXPECT_EQ(test::read_file_bytes(second), "existing\n[info] three\n");
    EXPECT_EQ(test::read_file_bytes(moved), "[info] one\n[info] two\n");
}

TEST_F(LoggingTest, ScopedTimerWritesOneLineWhenStartedWhileOn) {
    const auto path = dir_.path() / "timer.txt";
    {
        // Started while off, this timer writes nothing even though logging is on when it ends.
        ScopedTimer before(LogLevel::Info, "stage", "started off");
        configure_logging(LoggingConfig{true, path.string()});
    }
    { ScopedTimer timer(LogLevel::Debug, "silero_vad", "graph build"); }
    {
        // Started while on but ended after logging is off, so it is dropped too.
        ScopedTimer dropped(LogLevel::Info, "x", "dropped");
        configure_logging(LoggingConfig{false, path.string()});
    }
    const auto lines = lines_of(test::read_file_bytes(path));
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "[debug][silero_vad] graph build took ";
    ASSERT_THAT(lines[0], ::testing::StartsWith(head));
    ASSERT_THAT(lines[0], ::testing::EndsWith(" us"));
    // The text between the head and " us" must be a non-empty run of digits, the duration in
    // microseconds.
    const std::string micros = lines[0].substr(head.size(), lines[0].size() - head.size() - 3);
    EXPECT_FALSE(micros.empty());
    EXPECT_EQ(micros.find_first_not_of("0123456789"), std::string::npos) << lines[0];
}

TEST_F(LoggingTest, LinesFromThreadsNeverInterleave) {
    const auto path = enable_to_file();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread writes lines made of its own letter, so any interleaving would mix
            // letters within a line.
            const std::string message(200, static_cast<char>('a' + t));
            for (int i = 0; i < 100; ++i) write_log(LogLevel::Info, "thread", message);
        });
    for (auto& thread : threads) thread.join();
    const auto lines = lines_of(test::read_file_bytes(path));
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), std::string("[info][thread] ").size() + 200);
        // Offset 15 is the length of "[info][thread] "; everything after it must be a single
        // repeated letter.
        EXPECT_EQ(line.find_first_not_of(line.back(), 15), std::string::npos);
    }
}

}  // namespace
}  // namespace engine::runtime
