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
#include <string>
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

// A program ended by SIGINT or SIGTERM while outputs are being written ends
// by that signal, and only the outputs it finished are left; a signal it was
// started with ignored stays ignored.
TEST(AtomicOutputFile, InterruptedProgramLeavesNoTemporaryFile) {
    const auto run_child = [](const fs::path& dir, int signal_number, bool ignored) {
        const pid_t child = ::fork();
        if (child != 0) return child;
        if (ignored) std::signal(signal_number, SIG_IGN);
        remove_temporary_outputs_on_interrupt();
        write_file_atomically(dir / "done.bin", "kept", "test output");
        {
            AtomicOutputFile first(dir / "a.bin", "test output");
            AtomicOutputFile second(dir / "b.bin", "test output");
            first.write(std::string(3 << 20, 'x'));  // past the buffer: bytes on disk
            ::raise(signal_number);
        }
        ::_exit(7);
    };
    for (const int signal_number : {SIGINT, SIGTERM}) {
        for (const bool ignored : {false, true}) {
            SCOPED_TRACE(std::to_string(signal_number) + (ignored ? " ignored" : ""));
            const test::TempDir dir;
            const pid_t child = run_child(dir.path(), signal_number, ignored);
            ASSERT_GT(child, 0);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (ignored) {
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 7);
            } else {
                ASSERT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WTERMSIG(status), signal_number);
            }
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"done.bin"});
        }
    }
}

}  // namespace
}  // namespace engine::spec
