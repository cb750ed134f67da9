#include "spec/atomic_output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "spec/output_steps.h"

namespace engine::spec {

namespace fs = std::filesystem;

namespace {

// Small writes are gathered up to this size; larger ones go straight out.
constexpr std::size_t kBufferBytes = std::size_t(1) << 20;

// Temporary names tried before a run gives up: another taken name is only ever
// another run's, or a leftover.
constexpr int kTemporaryNameTries = 101;

std::string reason(int error) { return std::strerror(error); }

// ".<name>.tmp-<pid>-<n>" beside the target (it must be on the target's file
// system for the rename). The target's name is cut short, at a character's
// first byte, where the whole would pass the system's limit on a file name.
std::string temporary_sibling(std::string name) {
    static std::atomic<unsigned long> counter{0};
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return "." + name + suffix;
}

// write(2) with SIGXFSZ blocked on this thread: beyond the file-size limit the
// call fails with EFBIG, and the signal it raised is taken off the thread
// before the old mask returns, so the default action (ending the process)
// never runs.
ssize_t write_without_size_signal(int fd, const char* data, std::size_t size) {
    sigset_t size_signal;
    sigset_t previous;
    sigemptyset(&size_signal);
    sigaddset(&size_signal, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &size_signal, &previous);
    const ssize_t put = ::write(fd, data, size);
    const int error = errno;
    if (put < 0 && error == EFBIG && !sigismember(&previous, SIGXFSZ)) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&size_signal, nullptr, &no_wait) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return put;
}

// Whether the process has `capability` in its effective set.
bool has_capability(unsigned capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// The kernel's rule for removing or replacing a name: in a sticky folder
// (as the system's temporary folder is) only the file's owner, the folder's
// owner or a process privileged over files (CAP_FOWNER) may.
bool may_replace_in(const struct stat& folder, uid_t owner) {
    if ((folder.st_mode & S_ISVTX) == 0) return true;
    const uid_t user = ::geteuid();
    return user == owner || user == folder.st_uid || has_capability(CAP_FOWNER);
}

// The identity of what `name` holds in `folder_fd` (a link's own), or none.
FileIdentity identity_at(int folder_fd, const char* name) {
    struct stat info {};
    if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {info.st_dev, info.st_ino};
}

}  // namespace

bool check_output_target(const fs::path& path, std::string_view what) {
    const auto refuse = [&] {
        throw std::runtime_error(std::string(what) + " is not a regular file: " + path.string());
    };
    if (!path.has_filename()) refuse();  // a name ending in a separator is a folder's, existing or not
    check_output_name_length(-1, path, what);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) return true;  // a link to nothing
    if (!S_ISREG(info.st_mode)) refuse();
    return true;
}

OutputTarget judge_output_target(const OutputFolder& folder, const fs::path& output, std::string_view what,
                                 const OutputRules& rules) {
    const std::string name = output.filename().string();
    const auto refuse = [&](const char* why) { throw std::runtime_error(std::string(what) + why + output.string()); };
    const auto cannot_open = [&](int error) {
        throw std::runtime_error("could not open " + std::string(what) + ": " + output.string() + ": " + reason(error));
    };
    if (name.empty() || name == "." || name == "..") refuse(" is not a regular file: ");
    // What is judged is what is held: the node the name holds, a link itself
    // (O_PATH opens a FIFO or device without touching it). Nothing there
    // takes no descriptor.
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        cannot_open(errno);
    }
    const int fd = ::openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};  // gone meanwhile
        cannot_open(errno);
    }
    OutputTarget found{true, {}, std::make_shared<const HeldFile>(fd)};
    if (::fstat(fd, &info) != 0) cannot_open(errno);
    found.identity = {info.st_dev, info.st_ino};
    const uid_t owner = info.st_uid;
    bool leads_nowhere = false;
    if (S_ISLNK(info.st_mode)) {
        if (rules.replace != OutputReplacement::regular_file_or_link) refuse(" is a symbolic link: ");
        // A link to a folder or other node is replaced by a file all the same
        // only when it leads nowhere.
        leads_nowhere = ::fstatat(folder.fd(), name.c_str(), &info, 0) != 0;
    }
    if (!leads_nowhere) {
        if (!S_ISREG(info.st_mode)) refuse(" is not a regular file: ");
        for (const FileIdentity& input : rules.inputs) {
            if (same_file(input, {info.st_dev, info.st_ino})) refuse(" is an input file: ");
        }
    }
    if (rules.replace == OutputReplacement::nothing) refuse(" already exists: ");
    struct stat held_in {};
    if (::fstat(folder.fd(), &held_in) == 0 && !may_replace_in(held_in, owner)) {
        throw std::runtime_error(std::string(what) + " cannot be replaced: " + output.string() + ": " + reason(EPERM) +
                                 " (another user's file in a sticky folder)");
    }
    return found;
}

AtomicOutputFile::AtomicOutputFile(fs::path target, std::string what, OutputReplacement replace)
    : target_(std::move(target)), what_(std::move(what)), rules_{replace, {}} {
    check_output_target(target_, what_);
    folder_ = OutputFolder::open(target_.parent_path());
    if (folder_.fd() < 0) {
        const int error = errno;
        throw std::runtime_error("could not open " + what_ + ": " + target_.string() + ": " + reason(error));
    }
    judge_against_check();
    create_temporary();
}

AtomicOutputFile::AtomicOutputFile(const OutputFolder& folder, fs::path target, std::string what, OutputRules rules)
    : target_(std::move(target)), what_(std::move(what)), rules_(std::move(rules)) {
    check_output_name_length(folder.fd(), target_, what_);
    folder_ = folder.duplicate();
    if (folder_.fd() < 0) {
        const int error = errno;
        throw std::runtime_error("could not open " + what_ + ": " + target_.string() + ": " + reason(error));
    }
    judge_against_check();
    create_temporary();
}

// Judges the target by the rules and holds it to what the check found: what
// has appeared where nothing was, or taken the place of the file that was, is
// not the caller's to replace.
void AtomicOutputFile::judge_against_check() {
    reach_output_step(OutputStep::judging_target, folder_.fd(), target_.filename().c_str());
    const OutputTarget now = judge_output_target(folder_, target_, what_, rules_);
    at_check_ = rules_.at_check.value_or(now);
    if (now.exists && !at_check_.exists) throw std::runtime_error(what_ + " already exists: " + target_.string());
    if (now.exists && !same_file(now.identity, at_check_.identity))
        throw std::runtime_error(what_ + " was replaced during the run: " + target_.string());
}

void AtomicOutputFile::create_temporary() {
    name_ = target_.filename().string();
    // The temporary file's name is held for an interrupted program's handlers
    // from before the file exists.
    for (int attempt = 0; fd_ < 0; ++attempt) {
        if (attempt == kTemporaryNameTries) {
            throw std::runtime_error("could not create a temporary file beside " + what_ + ": " + target_.string() +
                                     ": the " + std::to_string(kTemporaryNameTries) + " names tried are all taken");
        }
        temporary_ = temporary_sibling(name_);
        fd_ = removable_.create(folder_.fd(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0666);
        if (fd_ < 0 && errno != EEXIST) {
            const int error = errno;
            throw std::runtime_error("could not open " + what_ + ": " + target_.string() + ": " + reason(error));
        }
    }
    struct stat info {};
    if (::fstat(fd_, &info) == 0) temporary_identity_ = {info.st_dev, info.st_ino};
    reach_output_step(OutputStep::temporary_created, folder_.fd(), temporary_.c_str());
}

void AtomicOutputFile::remove_temporary() noexcept {
    if (!temporary_gone_) ::unlinkat(folder_.fd(), temporary_.c_str(), 0);
    // A handler that has begun may still use the folder's descriptor.
    if (!removable_.release()) folder_.leave_open();
}

AtomicOutputFile::~AtomicOutputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        remove_temporary();
    } else if (!removable_.release()) {
        folder_.leave_open();
    }
}

void AtomicOutputFile::fail_write(int error) {
    ::close(fd_);
    fd_ = -1;
    remove_temporary();
    throw std::runtime_error("failed to write " + what_ + ": " + target_.string() + ": " + reason(error));
}

void AtomicOutputFile::write_through(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write_without_size_signal(fd_, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail_write(errno);
        }
        if (put == 0) fail_write(EIO);
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void AtomicOutputFile::flush() {
    write_through(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void AtomicOutputFile::write(const void* data, std::size_t size) {
    if (fd_ < 0) throw std::logic_error("AtomicOutputFile written after commit or failure");
    const char* bytes = static_cast<const char*>(data);
    if (buffer_.size() + size > kBufferBytes) flush();
    if (size >= kBufferBytes) {
        write_through(bytes, size);
    } else {
        buffer_.append(bytes, size);
    }
    written_ += size;
}

void AtomicOutputFile::commit(bool sync) {
    if (fd_ < 0) throw std::logic_error("AtomicOutputFile committed after commit or failure");
    flush();
    if (sync && ::fsync(fd_) != 0) fail_write(errno);
    const int closed = ::close(fd_);
    const int close_error = errno;
    fd_ = -1;
    if (closed != 0) {
        remove_temporary();
        throw std::runtime_error("failed to write " + what_ + ": " + target_.string() + ": " + reason(close_error));
    }
    try {
        move_into_place();
    } catch (...) {
        remove_temporary();
        throw;
    }
    if (!removable_.release()) folder_.leave_open();
}

// A target absent at the check, or one that may not be replaced, is never
// replaced: the kernel refuses the rename if anything is there by then. One
// that may be replaced is replaced only while it is still the file the check
// found (it counts as absent if it has gone meanwhile): what it has become is
// judged first, for the refusal to name it, and then the file is exchanged
// with it.
void AtomicOutputFile::move_into_place() {
    if (at_check_.exists && rules_.replace != OutputReplacement::nothing) {
        const OutputTarget now = judge_output_target(folder_, target_, what_, rules_);
        if (now.exists) {
            if (!same_file(now.identity, at_check_.identity))
                throw std::runtime_error(what_ + " was replaced during the run: " + target_.string());
            if (exchange_with_checked()) return;
        }
    }
    rename_without_replacing();
}

// The temporary file and the target exchange names in one step; what then
// stands at the temporary name is removed when it is the file checked, and
// else exchanged back, so that another's file or node put at the target
// since the last look stays as it was. Neither a failure nor a signal's
// handler removes what stands at the temporary name meanwhile. Returns false
// when the target has gone (nothing to exchange with); on a file system that
// cannot exchange two names, renames over the target instead, the last look
// being the one just made.
bool AtomicOutputFile::exchange_with_checked() {
    const int folder = folder_.fd();
    const char* temporary = temporary_.c_str();
    const char* name = name_.c_str();
    enum { done, unsupported, target_gone, replaced, failed } outcome = failed;
    int error = EINTR;
    removable_.while_busy([&] {
        const int unsupported_answer = reach_output_step(OutputStep::exchanging, folder, name);
        if (unsupported_answer != 0 || ::renameat2(folder, temporary, folder, name, RENAME_EXCHANGE) != 0) {
            error = unsupported_answer != 0 ? unsupported_answer : errno;
            outcome = error == EINVAL || error == ENOSYS ? unsupported : error == ENOENT ? target_gone : failed;
            return true;
        }
        if (same_file(identity_at(folder, temporary), at_check_.identity)) {
            ::unlinkat(folder, temporary, 0);
            outcome = done;
            return false;
        }
        outcome = replaced;
        if (::renameat2(folder, temporary, folder, name, RENAME_EXCHANGE) == 0 &&
            same_file(identity_at(folder, temporary), temporary_identity_))
            return true;
        temporary_gone_ = true;  // what stands there now is not the run's
        return false;
    });
    switch (outcome) {
        case done:
            return true;
        case target_gone:
            return false;
        case replaced:
            throw std::runtime_error(what_ + " was replaced during the run: " + target_.string());
        case unsupported:
            if (::renameat(folder, temporary, folder, name) == 0) return true;
            error = errno;
            break;
        case failed:
            break;
    }
    throw std::runtime_error("failed to move " + what_ + " into place: " + target_.string() + ": " + reason(error));
}

void AtomicOutputFile::rename_without_replacing() {
    const int folder = folder_.fd();
    const auto failed = [&](int error) {
        throw std::runtime_error("failed to move " + what_ + " into place: " + target_.string() + ": " + reason(error));
    };
    const int unsupported = reach_output_step(OutputStep::renaming, folder, name_.c_str());
    if (unsupported != 0) {
        errno = unsupported;
    } else if (::renameat2(folder, temporary_.c_str(), folder, name_.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno == EEXIST) throw std::runtime_error(what_ + " already exists: " + target_.string());
    if (errno != EINVAL && errno != ENOSYS) failed(errno);
    // A file system without RENAME_NOREPLACE: checked once more instead.
    struct stat info {};
    if (::fstatat(folder, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        throw std::runtime_error(what_ + " already exists: " + target_.string());
    if (::renameat(folder, temporary_.c_str(), folder, name_.c_str()) != 0) failed(errno);
}

void write_file_atomically(const fs::path& target, std::string_view bytes, std::string_view what) {
    AtomicOutputFile file(target, std::string(what));
    file.write(bytes);
    file.commit();
}

}  // namespace engine::spec
