#include "spec/atomic_output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets_test_util.h"
#include "assets/gguf_writer.h"
#include "audio/wav_writer.h"
#include "spec/interrupted_outputs.h"
#include "support/error_text.h"
#include "support/output_step_actor.h"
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

// The name of the temporary file an AtomicOutputFile in `dir` has made.
std::string temporary_name_in(const fs::path& dir) {
    for (const std::string& name : names_in(dir))
        if (name.find(".tmp-") != std::string::npos) return name;
    return {};
}

// Every name the system allows an output is written: the temporary file
// beside it keeps to the limit on a file name (the output's name is cut short
// for it, never inside a character), for the WAV and GGUF writers alike.
TEST(AtomicOutputFile, OutputNamesUpToTheLimitAreWritten) {
    const test::TempDir dir;
    const fs::path weights = dir.path() / "w.safetensors";
    assets::testing::write_safetensors_raw(weights, R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8);
    const struct {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> write;
    } rows[] = {
        {"file", std::string(NAME_MAX, 'f'), [](const fs::path& p) { write_file_atomically(p, "x", "test output"); }},
        {"WAV", std::string(NAME_MAX - 4, 'w') + ".wav",
         [](const fs::path& p) { audio::write_wav_file_pcm16(p, 16000, 1, {0.5f}); }},
        {"GGUF", std::string(NAME_MAX - 5, 'g') + ".gguf",
         [&](const fs::path& p) {
             assets::convert_to_gguf(weights, p, assets::TensorStorageType::native, false, false);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.name.size(), std::size_t(NAME_MAX));
        const fs::path target = dir.path() / row.name;
        row.write(target);
        EXPECT_TRUE(fs::is_regular_file(target));
        std::vector<std::string> expected{row.name, "w.safetensors"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir.path()), expected);  // and no temporary file
        fs::remove(target);
    }

    // A three-byte character where the cut falls (".tmp-<pid>-<n>" grows by
    // one digit at most from one file to the next) is left out whole.
    std::string probe;
    {
        AtomicOutputFile file(dir.path() / "probe", "test output");
        probe = temporary_name_in(dir.path());
    }
    const std::size_t counter_at = probe.rfind('-') + 1;
    const std::string next_suffix = probe.substr(probe.find(".tmp-"), counter_at - probe.find(".tmp-")) +
                                    std::to_string(std::stoul(probe.substr(counter_at)) + 1);
    const std::size_t room = NAME_MAX - 1 - next_suffix.size();
    std::string name = std::string(room - 1, 'e') + "\xe2\x82\xac";
    name += std::string(NAME_MAX - name.size(), 'e');
    AtomicOutputFile file(dir.path() / name, "test output");
    EXPECT_EQ(temporary_name_in(dir.path()), "." + name.substr(0, room - 1) + next_suffix);
}

// When every temporary name a file would try beside its target is taken
// (another run's, or leftovers), it says so, naming the target, which does not
// exist, and leaves the names as they were.
TEST(AtomicOutputFile, EveryTemporaryNameTakenIsNamedAsSuch) {
    const test::TempDir dir;
    std::string probe;
    {
        AtomicOutputFile file(dir.path() / "o.bin", "test output");
        probe = temporary_name_in(dir.path());
    }
    const std::size_t counter_at = probe.rfind('-') + 1;
    const unsigned long next = std::stoul(probe.substr(counter_at)) + 1;
    for (unsigned long n = next; n < next + 101; ++n)
        std::ofstream(dir.path() / (probe.substr(0, counter_at) + std::to_string(n))) << "taken";
    const std::vector<std::string> before = names_in(dir.path());
    EXPECT_EQ(error_of([&] { AtomicOutputFile file(dir.path() / "o.bin", "test output"); }),
              "could not create a temporary file beside test output: " + (dir.path() / "o.bin").string() +
                  ": the 101 names tried are all taken");
    EXPECT_EQ(names_in(dir.path()), before);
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

// Another process acting between an output's checks and its commit: the
// output's folder renamed and replaced by a link to an input's folder or to
// an empty one, or a node appearing at (or replacing) the target. The write
// stays in the folder that was checked, an input never changes, nothing is
// replaced that the output's rules do not allow, and no temporary file is
// left anywhere.
TEST(AtomicOutputFile, ChangesBetweenTheChecksAndTheCommit) {
    using Replace = OutputReplacement;
    enum Target { absent, regular };
    const struct {
        const char* name;
        Replace replace;
        Target target;
        std::function<void(const fs::path& root)> act;
        std::string error;  // empty: committed into the folder checked
    } rows[] = {
        {"folder swapped for a link to the input's folder", Replace::regular_file, regular,
         [](const fs::path& root) {
             fs::rename(root / "out", root / "out.real");
             fs::create_symlink(root / "in", root / "out");
         },
         ""},
        {"the same, for an output that was absent and may not replace", Replace::nothing, absent,
         [](const fs::path& root) {
             fs::rename(root / "out", root / "out.real");
             fs::create_symlink(root / "in", root / "out");
         },
         ""},
        {"folder swapped, then a file appears in the folder checked: the temporary file goes from there",
         Replace::nothing, absent,
         [](const fs::path& root) {
             fs::rename(root / "out", root / "out.real");
             fs::create_symlink(root / "in", root / "out");
             std::ofstream(root / "out.real" / "a.wav") << "theirs";
         },
         "test output already exists: "},
        {"folder swapped for a link to an empty folder", Replace::regular_file, absent,
         [](const fs::path& root) {
             fs::rename(root / "out", root / "out.real");
             fs::create_directory(root / "empty");
             fs::create_symlink(root / "empty", root / "out");
         },
         ""},
        {"a FIFO appears", Replace::regular_file, absent,
         [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / "out" / "a.wav").c_str(), 0600), 0); },
         "test output already exists: "},
        {"a file appears", Replace::regular_file, absent,
         [](const fs::path& root) { std::ofstream(root / "out" / "a.wav") << "theirs"; },
         "test output already exists: "},
        {"a link to the input appears", Replace::regular_file, absent,
         [](const fs::path& root) { fs::create_symlink(root / "in" / "a.wav", root / "out" / "a.wav"); },
         "test output already exists: "},
        {"a file appears where nothing may be replaced", Replace::nothing, absent,
         [](const fs::path& root) { std::ofstream(root / "out" / "a.wav") << "theirs"; },
         "test output already exists: "},
        {"the output replaced by a FIFO", Replace::regular_file, regular,
         [](const fs::path& root) {
             fs::remove(root / "out" / "a.wav");
             ASSERT_EQ(::mkfifo((root / "out" / "a.wav").c_str(), 0600), 0);
         },
         "test output is not a regular file: "},
        {"the output replaced by a link to the input", Replace::regular_file, regular,
         [](const fs::path& root) {
             fs::remove(root / "out" / "a.wav");
             fs::create_symlink(root / "in" / "a.wav", root / "out" / "a.wav");
         },
         "test output is a symbolic link: "},
        {"the output replaced by the input's hard link", Replace::regular_file, regular,
         [](const fs::path& root) {
             fs::remove(root / "out" / "a.wav");
             fs::create_hard_link(root / "in" / "a.wav", root / "out" / "a.wav");
         },
         "test output is an input file: "},
        {"the output replaced by another file", Replace::regular_file, regular,
         [](const fs::path& root) {
             std::ofstream(root / "out" / "other") << "theirs";
             fs::rename(root / "out" / "other", root / "out" / "a.wav");
         },
         "test output was replaced during the run: "},
        {"the output rewritten in place stays replaceable", Replace::regular_file, regular,
         [](const fs::path& root) { std::ofstream(root / "out" / "a.wav") << "rewritten"; }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir;
        const fs::path root = dir.path();
        fs::create_directories(root / "in");
        fs::create_directories(root / "out");
        std::ofstream(root / "in" / "a.wav") << "input";
        if (row.target == regular) std::ofstream(root / "out" / "a.wav") << "old output";
        const fs::path target = root / "out" / "a.wav";
        const OutputFolder folder = OutputFolder::open(root / "out");
        ASSERT_GE(folder.fd(), 0);
        std::string error;
        {
            AtomicOutputFile file(folder, target, "test output", {row.replace, identities_of({root / "in" / "a.wav"})});
            file.write("new");
            row.act(root);
            error = error_of([&] { file.commit(); });
        }
        EXPECT_EQ(error, row.error.empty() ? "<no error>" : row.error + target.string());
        EXPECT_EQ(test::read_file_bytes(root / "in" / "a.wav"), "input");
        EXPECT_EQ(names_in(root / "in"), std::vector<std::string>{"a.wav"});
        const fs::path checked = fs::is_directory(root / "out.real") ? root / "out.real" : root / "out";
        EXPECT_EQ(names_in(checked), std::vector<std::string>{"a.wav"});  // and no temporary file
        if (row.error.empty()) {
            EXPECT_EQ(test::read_file_bytes(checked / "a.wav"), "new");
        } else if (fs::is_regular_file(checked / "a.wav") && !fs::is_symlink(checked / "a.wav")) {
            EXPECT_NE(test::read_file_bytes(checked / "a.wav"), "new");
        }
        if (fs::is_directory(root / "empty")) {
            EXPECT_EQ(names_in(root / "empty"), std::vector<std::string>{});
        }
    }
}

// korvel_audio checks its outputs where the planned folder will be before the
// model runs and makes the folder afterwards: the folder is resolved once, so
// one renamed and replaced by a link to the input's folder in between is
// still the one written into (and the folders still to make are made there).
TEST(AtomicOutputFile, TheFolderPlannedIsTheFolderWrittenInto) {
    for (const fs::path& sub : {fs::path(), fs::path("new") / "sub"}) {
        SCOPED_TRACE(sub);
        const test::TempDir dir;
        const fs::path root = dir.path();
        fs::create_directories(root / "in");
        fs::create_directories(root / "out");
        std::ofstream(root / "in" / "a.wav") << "input";
        const fs::path folder = root / "out" / sub;
        const PlannedOutputFolder plan = plan_output_folder(folder, "test folder");
        fs::rename(root / "out", root / "out.real");
        fs::create_symlink(root / "in", root / "out");
        const CreatedOutputFolders made(plan, "test folder");
        AtomicOutputFile file(made.folder(), folder / "a.wav", "test output",
                              {OutputReplacement::regular_file, identities_of({root / "in" / "a.wav"})});
        file.write("new");
        file.commit();
        EXPECT_EQ(test::read_file_bytes(root / "in" / "a.wav"), "input");
        EXPECT_EQ(names_in(root / "in"), std::vector<std::string>{"a.wav"});
        EXPECT_EQ(test::read_file_bytes(root / "out.real" / sub / "a.wav"), "new");
    }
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

// An existing output that may be replaced is exchanged with the complete
// file in one step, and only the file checked is removed: a node another
// process renames onto the output just before (a FIFO, a file of its own) is
// exchanged back and stays, also when a signal arrives at the exchange. On a
// file system that cannot exchange two names the output is renamed into
// place after one more look.
TEST(AtomicOutputFile, TheExchangeRemovesOnlyTheFileChecked) {
    const auto put = [](const fs::path& output, bool fifo) {
        const fs::path made = output.parent_path() / "theirs";
        if (fifo) {
            ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0);
        } else {
            std::ofstream(made) << "theirs";
        }
        fs::rename(made, output);
    };
    enum Put { nothing, a_fifo, a_file };
    const struct {
        const char* name;
        Put put;          // at the exchange
        int unsupported;  // EINVAL: a file system without RENAME_EXCHANGE
        bool signal;      // SIGTERM at the exchange, in a child that ends by it
    } rows[] = {
        {"nothing put", nothing, 0, false},
        {"a FIFO put", a_fifo, 0, false},
        {"a file put", a_file, 0, false},
        {"no RENAME_EXCHANGE, nothing put", nothing, EINVAL, false},
        {"a signal at the exchange", nothing, 0, true},
        {"a file put and a signal at the exchange", a_file, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir;
        const fs::path output = dir.path() / "o.bin";
        std::ofstream(output) << "old";
        const auto commit = [&] {
            const test::OutputStepActor actor(
                OutputStep::exchanging,
                [&](int, const std::string&) {
                    if (row.put != nothing) put(output, row.put == a_fifo);
                    if (row.signal) ::kill(::getpid(), SIGTERM);
                },
                "", row.unsupported);
            AtomicOutputFile file(output, "test output", OutputReplacement::regular_file);
            file.write("new");
            return error_of([&] { file.commit(); });
        };
        if (row.signal) {
            const int status = status_of_child([&] {
                set_disposition(SIGTERM, SIG_DFL);
                remove_temporary_outputs_on_interrupt();
                commit();
            });
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), SIGTERM);
        } else {
            EXPECT_EQ(commit(), row.put == nothing ? "<no error>"
                                                   : "test output was replaced during the run: " + output.string());
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"o.bin"});  // no temporary file, nothing else
        if (row.put == a_fifo) {
            EXPECT_TRUE(fs::is_fifo(output));
        } else {
            EXPECT_EQ(test::read_file_bytes(output), row.put == a_file ? "theirs" : "new");
        }
    }
}

// What `body` throws (error_of's words) when run in a child process after
// `prepare`.
std::string error_in_child(const std::function<void()>& prepare, const std::function<void()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        prepare();
        const std::string error = error_of(body);
        if (::write(channel[1], error.data(), error.size()) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string error;
    char buffer[512];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof(buffer))) > 0;) error.append(buffer, got);
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return error;
}

// The same, run by user nobody under `mask`.
std::string error_as_another_user(mode_t mask, const std::function<void()>& body) {
    return error_in_child(
        [mask] {
            ::umask(mask);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        },
        body);
}

// A folder the run made that it then cannot open (here: no descriptor left)
// is named with the system's reason, not as replaced.
TEST(AtomicOutputFile, AMadeFolderThatCannotBeOpenedIsNamedWithTheSystemsReason) {
    const test::TempDir dir;
    const fs::path folder = dir.path() / "new" / "sub";
    std::unique_ptr<PlannedOutputFolder> plan;
    std::vector<int> taken;
    EXPECT_EQ(error_in_child(
                  [&] {
                      plan = std::make_unique<PlannedOutputFolder>(plan_output_folder(folder, "test folder"));
                      // Every descriptor taken but one, which the copy of the planned folder takes.
                      const rlimit limit{64, 64};
                      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
                      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
                      ::close(taken.back());
                      taken.pop_back();
                  },
                  [&] {
                      try {
                          const CreatedOutputFolders made(*plan, "test folder");
                      } catch (...) {
                          for (const int fd : taken) ::close(fd);  // room for a sanitizer's own pipes
                          throw;
                      }
                  }),
              "test folder cannot be created: " + (dir.path() / "new").string() + ": " + std::strerror(EMFILE));
}

// Another user writes where the system lets them, as cp would: into folders
// they may search and write but not read (a drop folder, sticky or not), and
// into folders made under a umask that leaves them no read permission. A
// folder they may not search or write into is refused with the system's
// reason, before anything is written, and so is another user's file in a
// sticky folder, which only its owner, the folder's owner or a privileged
// user may replace.
TEST(AtomicOutputFile, OutputFoldersAsTheSystemAllowsAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const test::TempDir dir;
    const fs::path base = dir.path();
    fs::permissions(base, fs::perms::all);
    const auto folder = [&](const char* name, mode_t mode) {
        fs::create_directory(base / name);
        ::chmod((base / name).c_str(), mode);
        return base / name;
    };
    const fs::path drop = folder("drop", 0733), sticky_drop = folder("sticky_drop", 01733);
    const fs::path search_only = folder("search_only", 0711), no_search = folder("no_search", 0776);
    const fs::path sticky = folder("sticky", 01777);
    fs::create_directory(no_search / "sub");
    std::ofstream(sticky / "roots.bin") << "root's";
    std::ofstream(sticky / "theirs.bin") << "nobody's";
    ASSERT_EQ(::chown((sticky / "theirs.bin").c_str(), 65534, 65534), 0);
    const auto write = [](const fs::path& output) {
        const OutputFolder opened = open_output_folder(output, "test output");
        AtomicOutputFile file(opened, output, "test output", {OutputReplacement::regular_file});
        file.write("new");
        file.commit();
    };
    const std::string denied = std::strerror(EACCES);
    const struct {
        const char* name;
        fs::path output;
        std::string error;  // empty: written
    } rows[] = {
        {"a drop folder", drop / "o.bin", ""},
        {"a sticky drop folder", sticky_drop / "o.bin", ""},
        {"their own file in a sticky folder", sticky / "theirs.bin", ""},
        {"a folder they may only search", search_only / "o.bin",
         "could not open test output: " + (search_only / "o.bin").string() + ": " + denied},
        {"a folder they may not search", no_search / "o.bin",
         "could not open test output: " + (no_search / "o.bin").string() + ": " + denied},
        {"a folder inside one they may not search", no_search / "sub" / "o.bin",
         "could not open test output: " + (no_search / "sub" / "o.bin").string() + ": " + denied},
        {"root's file in a sticky folder", sticky / "roots.bin",
         "test output cannot be replaced: " + (sticky / "roots.bin").string() +
             ": Operation not permitted (another user's file in a sticky folder)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_as_another_user(022, [&] { write(row.output); }), row.error.empty() ? "<no error>" : row.error);
    }
    EXPECT_EQ(test::read_file_bytes(sticky / "roots.bin"), "root's");
    for (const fs::path& written : {drop / "o.bin", sticky_drop / "o.bin", sticky / "theirs.bin"})
        EXPECT_EQ(test::read_file_bytes(written), "new") << written;
    // Folders made under umask 0477 (mode 0300: no read permission) hold the
    // output as well.
    EXPECT_EQ(error_as_another_user(0477,
                                    [&] {
                                        const CreatedOutputFolders made(drop / "new" / "sub", "test folder");
                                        AtomicOutputFile file(made.folder(), drop / "new" / "sub" / "o.bin",
                                                              "test output", {});
                                        file.write("new");
                                        file.commit();
                                    }),
              "<no error>");
    EXPECT_EQ(test::read_file_bytes(drop / "new" / "sub" / "o.bin"), "new");
    EXPECT_EQ(names_in(search_only), std::vector<std::string>{});
    EXPECT_EQ(names_in(no_search), std::vector<std::string>{"sub"});
}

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
            // Folders made for outputs go when empty, the deeper first; one
            // that something else filled meanwhile stays.
            const CreatedOutputFolders made(dir.path() / "new" / "sub", "test folder");
            const CreatedOutputFolders filled(dir.path() / "filled", "test folder");
            AtomicOutputFile third(made.folder(), dir.path() / "new" / "sub" / "c.bin", "test output", {});
            std::ofstream(dir.path() / "filled" / "other") << "not the program's";
            ::raise(row.signal_number);
        });
        if (row.start == by_default) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), row.signal_number);
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"done.bin", "filled"}));
        } else {
            // The run went on and failed: its empty folders went with it.
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 7);
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"done.bin", "filled"}));
        }
    }
}

// A handled signal removes every folder a run made for its output, however
// deep the path (here past the handlers' table and past the soft limit on
// open files, which the folder creation raises), and the temporary file
// being written in the deepest.
TEST(AtomicOutputFile, InterruptedDeepOutputFolderLeavesNothing) {
    const test::TempDir dir;
    fs::path deep = dir.path();
    for (int i = 0; i < 300; ++i) deep /= "d" + std::to_string(i % 10);
    const int status = status_of_child([&] {
        set_disposition(SIGTERM, SIG_DFL);
        remove_temporary_outputs_on_interrupt();
        rlimit open_files{};
        ::getrlimit(RLIMIT_NOFILE, &open_files);
        open_files.rlim_cur = 200;
        ::setrlimit(RLIMIT_NOFILE, &open_files);
        const CreatedOutputFolders made(deep, "test folder");
        AtomicOutputFile file(made.folder(), deep / "out.wav", "test output", {});
        file.write(std::string(3 << 20, 'x'));
        if (!fs::is_directory(deep)) ::_exit(3);
        ::raise(SIGTERM);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// The temporary file and the folders a run made are removed through the
// folders that hold them, by a signal's handler and by a failed run's own
// clean-up alike, never by their paths: with the folder made for OUTPUT
// renamed once the temporary file exists, and a decoy of the same names at
// the old path, the renamed folder is emptied and the decoy is left as it is.
TEST(AtomicOutputFile, RemovalsGoThroughTheFoldersHeldNotThePaths) {
    for (const bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "ended by a signal" : "failed");
        const test::TempDir dir;
        const fs::path base = dir.path();
        const int status = status_of_child([&] {
            set_disposition(SIGTERM, SIG_DFL);
            remove_temporary_outputs_on_interrupt();
            {
                const CreatedOutputFolders made(base / "new" / "sub", "test folder");
                AtomicOutputFile file(made.folder(), base / "new" / "sub" / "o.bin", "test output", {});
                file.write(std::string(3 << 20, 'x'));
                const std::string temporary = temporary_name_in(base / "new" / "sub");
                if (temporary.empty()) ::_exit(3);
                fs::rename(base / "new", base / "moved");
                fs::create_directories(base / "new" / "sub");
                std::ofstream(base / "new" / "sub" / temporary) << "decoy";
                if (by_signal) ::raise(SIGTERM);
            }
            ::_exit(0);
        });
        if (by_signal) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), SIGTERM);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_EQ(names_in(base), (std::vector<std::string>{"moved", "new"}));
        EXPECT_EQ(names_in(base / "moved"), std::vector<std::string>{});
        ASSERT_EQ(names_in(base / "new" / "sub").size(), 1u);
        EXPECT_EQ(test::read_file_bytes(base / "new" / "sub" / names_in(base / "new" / "sub").front()), "decoy");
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

// A signal that arrives while other threads are making folders for outputs
// removes every folder they made, however the handler's reads of their
// chains fall between their attempts to make more (after the signal each
// attempt makes nothing, but still marks its chain busy for a moment). Runs
// many times, since no single run can place the handler's reads.
TEST(AtomicOutputFile, ASignalWhileFoldersAreMadeOnOtherThreadsRemovesThemAll) {
    constexpr int kThreads = 16;
    for (int run = 0; run < 100; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const test::TempDir dir;
        for (int t = 0; t < kThreads; ++t) fs::create_directory(dir.path() / ("t" + std::to_string(t)));
        const int status = status_of_child([&] {
            set_disposition(SIGTERM, SIG_DFL);
            remove_temporary_outputs_on_interrupt();
            ::alarm(30);
            std::atomic<int> ready{0};
            for (int t = 0; t < kThreads; ++t) {
                std::thread([&, t] {
                    const int parent =
                        ::open((dir.path() / ("t" + std::to_string(t))).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    auto* chain = new InterruptRemovableFolders(1000);
                    for (int i = 0; i < 4; ++i) {
                        const InterruptRemovableFolders::Made made =
                            chain->make(parent, std::to_string(i).c_str(), 0777);
                        if (made.fd >= 0) ::close(made.fd);
                    }
                    ready.fetch_add(1);
                    for (;;) {
                        const InterruptRemovableFolders::Made made = chain->make(parent, "0", 0777);
                        if (made.fd >= 0) ::close(made.fd);
                    }
                }).detach();
            }
            while (ready.load() < kThreads) std::this_thread::yield();
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        for (int t = 0; t < kThreads; ++t)
            ASSERT_EQ(names_in(dir.path() / ("t" + std::to_string(t))), std::vector<std::string>{}) << "thread " << t;
    }
}

// The state of the thread `tid` of process `pid` (R, S, D, Z, ...), or 0
// once it is gone.
char thread_state(pid_t pid, pid_t tid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? 0 : text[name_end + 2];
}

// Whether the thread `tid` of this process is inside the system call
// `number` (/proc's view of it).
bool in_system_call(pid_t tid, long number) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long current = -1;
    return static_cast<bool>(call >> current) && current == number;
}

// A handler that has begun on one thread ends the process by its signal even
// when the main thread meets the interrupt first and fails (here: no file is
// created once a handler runs) and takes its error path: that path waits for
// the handler's removals, and the status is the signal's, never the failure's.
// The handler is held up deterministically: it waits for a file another
// thread is still creating, a FIFO whose reader the test opens only once the
// main thread has stopped to wait (or has ended).
TEST(AtomicOutputFile, AFailureAfterAHandlerBeganEndsByItsSignal) {
    const test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int failed[2];
    ASSERT_EQ(::pipe(failed), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(failed[0]);
        set_disposition(SIGTERM, SIG_DFL);
        remove_temporary_outputs_on_interrupt();
        ::alarm(30);  // a child that hangs ends all the same (status 128 + SIGALRM)
        std::thread([] {
            for (;;) ::pause();
        }).detach();  // the thread the signal is handled on
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        std::atomic<pid_t> creator{0};
        std::thread([&] {
            creator.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            InterruptRemovableFile held;
            held.create(folder, "fifo", O_WRONLY | O_CLOEXEC, 0600);  // waits for a reader
            for (;;) ::pause();
        }).detach();
        while (creator.load() == 0 || !in_system_call(creator.load(), SYS_openat)) std::this_thread::yield();
        ::kill(::getpid(), SIGTERM);
        for (;;) {  // until the handler has begun: then nothing is created
            try {
                AtomicOutputFile late(dir.path() / "late.bin", "test output");
            } catch (const std::runtime_error&) {
                break;
            }
        }
        if (::write(failed[1], "f", 1) != 1) ::_exit(3);
        end_by_pending_interrupt();
        ::_exit(1);
    }
    ::close(failed[1]);
    char byte = 0;
    ASSERT_EQ(::read(failed[0], &byte, 1), 1);
    ::close(failed[0]);
    for (char state; (state = thread_state(child, child)) != 'S' && state != 'Z' && state != 0;)
        std::this_thread::yield();
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) ::close(reader);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});  // the FIFO was held: removed too
}

}  // namespace
}  // namespace engine::spec
