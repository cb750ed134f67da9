#include "spec/atomic_output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spec/interrupted_outputs.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;
using test::error_of;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicOutputFile, ReplacesFilesAndLinksWholeAndLeavesNoTemporaryFile) {
    const test::TempDir dir;
    const fs::path target = dir.write("out.bin", "old");
    // Small writes are gathered, a large one goes straight through; both keep their order.
    const std::string large(3u << 20, 'L');
    {
        AtomicOutputFile file(target, "test output");
        file.write("ab", 2);
        file.write(large);
        file.write("z", 1);
        EXPECT_EQ(file.size(), large.size() + 3);
        EXPECT_EQ(test::read_file_bytes(target), "old");  // nothing shows before the commit
        file.commit(true);
    }
    EXPECT_EQ(test::read_file_bytes(target), "ab" + large + "z");

    // An unfinished file leaves the old contents and no temporary file.
    {
        AtomicOutputFile file(target, "test output");
        file.write("partial");
    }
    EXPECT_EQ(test::read_file_bytes(target).size(), large.size() + 3);

    // A link is replaced, not written through.
    const fs::path victim = dir.write("victim.txt", "keep");
    fs::create_symlink(victim, dir.path() / "link.bin");
    write_file_atomically(dir.path() / "link.bin", "new", "test output");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link.bin"));
    EXPECT_EQ(test::read_file_bytes(dir.path() / "link.bin"), "new");
    EXPECT_EQ(test::read_file_bytes(victim), "keep");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.bin", "out.bin", "victim.txt"}));

    const fs::path missing = dir.path() / "no" / "out.bin";
    EXPECT_EQ(error_of([&] { write_file_atomically(missing, "x", "test output"); }),
              "could not open test output: " + missing.string() + ": No such file or directory");
}

// Folders, FIFOs, devices and sockets stay what they are; nothing is written beside them.
TEST(AtomicOutputFile, RefusesTargetsThatAreNotRegularFiles) {
    const test::TempDir dir;
    std::vector<fs::path> nodes;
    fs::create_directory(dir.path() / "folder");
    nodes.push_back(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    nodes.push_back(dir.path() / "fifo");
    // The null device's numbers, as a private node (needs the privilege to make one).
    if (::mknod((dir.path() / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        nodes.push_back(dir.path() / "null");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path() / "sock").string();
    if (sock >= 0 && socket_path.size() < sizeof(address.sun_path)) {
        std::strcpy(address.sun_path, socket_path.c_str());
        if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) nodes.push_back(socket_path);
    }
    if (sock >= 0) ::close(sock);
    fs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder_link");
    nodes.push_back(dir.path() / "folder_link");
    nodes.push_back(dir.path() / "absent" / "");  // only a folder can have this name

    const std::vector<std::string> before = names_in(dir.path());
    for (const fs::path& node : nodes) {
        SCOPED_TRACE(node.string());
        EXPECT_EQ(error_of([&] { check_output_target(node, "test output"); }),
                  "test output is not a regular file: " + node.string());
        EXPECT_EQ(error_of([&] { write_file_atomically(node, "x", "test output"); }),
                  "test output is not a regular file: " + node.string());
    }
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));

    EXPECT_FALSE(check_output_target(dir.path() / "absent", "test output"));
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_TRUE(check_output_target(dir.path() / "dangling", "test output"));
    EXPECT_TRUE(check_output_target(dir.write("file", "x"), "test output"));
}

// Past the file-size limit the write fails with the system's reason instead
// of the size signal ending the process, and the temporary file is removed.
TEST(AtomicOutputFile, FileSizeLimitIsAnErrorAndRemovesTheTemporaryFile) {
    const test::TempDir dir;
    const fs::path target = dir.path() / "big.bin";
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        const rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string message = error_of([&] {
            AtomicOutputFile file(target, "test output");
            const std::string block(40000, 'x');
            for (int i = 0; i < 64; ++i) file.write(block);
            file.commit();
        });
        if (::write(channel[1], message.data(), message.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[256];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof(buffer))) > 0;) message.append(buffer, got);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(message, "failed to write test output: " + target.string() + ": " + std::strerror(EFBIG));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Forks a child that runs `body` and exits with status 7 if the body returns;
// the parent waits for it and returns its status.
template <class Body>
int status_of_child(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        body();
        ::_exit(7);
    }
    int status = -1;
    if (child < 0 || ::waitpid(child, &status, 0) != child) ADD_FAILURE() << "fork or waitpid failed";
    return status;
}

void set_disposition(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

extern "C" void handler_of_its_own(int) {}

// A program ended while outputs are being written, by any signal whose default
// action ends a process (the fault signals apart), ends by that signal, and
// only the outputs it finished are left. A signal it was started with ignored
// stays ignored, and one that already has a handler keeps it.
TEST(AtomicOutputFile, InterruptedProgramLeavesNoTemporaryFile) {
    enum Start { by_default, ignored, with_handler };
    struct Row {
        int signal_number;
        Start start;
    };
    std::vector<Row> rows;
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                                    SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX})
        rows.push_back({signal_number, by_default});
    rows.push_back({SIGINT, ignored});
    rows.push_back({SIGHUP, ignored});
    rows.push_back({SIGTERM, with_handler});
    rows.push_back({SIGRTMIN, with_handler});
    for (const Row& row : rows) {
        SCOPED_TRACE("signal " + std::to_string(row.signal_number) +
                     (row.start == ignored        ? " ignored"
                      : row.start == with_handler ? " with a handler"
                                                  : ""));
        const test::TempDir dir;
        const int status = status_of_child([&] {
            set_disposition(row.signal_number, row.start == ignored        ? SIG_IGN
                                               : row.start == with_handler ? handler_of_its_own
                                                                           : SIG_DFL);
            remove_temporary_outputs_on_interrupt();
            write_file_atomically(dir.path() / "done.bin", "kept", "test output");
            AtomicOutputFile first(dir.path() / "a.bin", "test output");
            AtomicOutputFile second(dir.path() / "b.bin", "test output");
            first.write(std::string(3 << 20, 'x'));  // past the buffer: bytes on disk
            ::raise(row.signal_number);
        });
        if (row.start == by_default) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), row.signal_number);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 7);
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"done.bin"});
    }
}

// Two signals back to back (as a terminal's Ctrl-C pressed twice, or a
// supervisor signalling the process and then its group) reach a program with
// several threads: whichever thread takes which, the temporary files are gone
// when it ends. The gap between the two signals varies from run to run.
TEST(AtomicOutputFile, TwoSignalsBackToBackLeaveNoTemporaryFile) {
    for (int run = 0; run < 60; ++run) {
        const int first_signal = SIGINT;
        const int second_signal = run % 3 == 2 ? SIGTERM : SIGINT;
        SCOPED_TRACE("run " + std::to_string(run));
        const test::TempDir dir;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (const int signal_number : {SIGINT, SIGTERM, SIGALRM}) set_disposition(signal_number, SIG_DFL);
            remove_temporary_outputs_on_interrupt();
            ::alarm(30);  // a child the signals failed to end ends all the same
            for (int i = 0; i < 3; ++i) {
                std::thread([] {
                    for (;;) ::pause();
                }).detach();
            }
            std::vector<std::unique_ptr<AtomicOutputFile>> files;
            for (int i = 0; i < 12; ++i) {
                files.push_back(
                    std::make_unique<AtomicOutputFile>(dir.path() / ("out" + std::to_string(i)), "test output"));
            }
            if (::write(ready[1], "r", 1) != 1) ::_exit(3);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::kill(child, first_signal);
        for (volatile int spin = 0; spin < (run % 16) * 4000; ++spin) {}
        ::kill(child, second_signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_TRUE(WTERMSIG(status) == first_signal || WTERMSIG(status) == second_signal) << WTERMSIG(status);
        ASSERT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace engine::spec
