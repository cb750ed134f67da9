#include "spec/output_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace engine::spec {

namespace fs = std::filesystem;

namespace {

// Folders are held by O_PATH descriptors: what they serve (fstatat, openat,
// mkdirat, renameat2, unlinkat, faccessat) needs only what the system lets
// the user do in them, never read permission on their listing.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string reason(int error) { return std::strerror(error); }

// A path as messages show it: "." for the working folder.
std::string shown_path(const fs::path& path) { return path.empty() ? "." : path.string(); }

[[noreturn]] void refuse_length(std::string_view what, const char* part, std::size_t size, long most,
                                const fs::path& path) {
    throw std::runtime_error(std::string(what) + " " + part + " is longer than the " +
                             (std::string_view(part) == "path" ? "system" : "file system") + " allows (" +
                             std::to_string(size) + " bytes, at most " + std::to_string(most) + "): " + path.string());
}

// The longest name `folder_fd`'s file system allows, or NAME_MAX for -1.
long name_limit(int folder_fd) {
    if (folder_fd < 0) return NAME_MAX;
    const long most = ::fpathconf(folder_fd, _PC_NAME_MAX);
    return most > 0 ? most : NAME_MAX;
}

// The folder a path's walk starts from: the root for an absolute path, else
// the working folder.
int open_start(const fs::path& path) { return ::open(path.has_root_directory() ? "/" : ".", kFolderFlags); }

// Descriptors take the lowest numbers free. The lowest limit on open files
// under which `more` descriptors can still be opened, and how many numbers
// below it are taken now: the numbers are probed from 0 (fcntl, so neither
// /proc nor the current limit decides what is seen) until `more` free ones
// are found.
struct OpenFileRoom {
    std::size_t limit = 0;
    std::size_t open = 0;
};
OpenFileRoom room_for(std::size_t more) {
    OpenFileRoom room;
    for (std::size_t free = 0; free < more; ++room.limit) {
        if (::fcntl(static_cast<int>(room.limit), F_GETFD) != -1) {
            ++room.open;
        } else {
            ++free;
        }
    }
    return room;
}

// Files a run opens while it writes, beside the folders it holds: a second
// descriptor of the output's folder, the descriptor an output file writes
// through, its temporary file and the target it judges as it creates it,
// and one to spare. (An input or the weights are read and closed before an
// output file is opened.)
constexpr std::size_t kFilesForTheRun = 5;

}  // namespace

std::vector<FileIdentity> identities_of(const std::vector<fs::path>& files) {
    std::vector<FileIdentity> identities;
    for (const fs::path& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0) identities.push_back({info.st_dev, info.st_ino});
    }
    return identities;
}

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

OutputFolder::~OutputFolder() {
    if (fd_ >= 0) ::close(fd_);
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

OutputFolder OutputFolder::open(const fs::path& folder) {
    return OutputFolder(::open(folder.empty() ? "." : folder.c_str(), kFolderFlags), folder);
}

OutputFolder OutputFolder::duplicate() const { return OutputFolder(::fcntl(fd_, F_DUPFD_CLOEXEC, 0), path_); }

std::string OutputFolder::shown() const { return shown_path(path_); }

int folder_write_error(int folder_fd) {
    if (::faccessat(folder_fd, ".", W_OK | X_OK, AT_EACCESS) == 0) return 0;
    return errno == EACCES || errno == EPERM || errno == EROFS ? errno : 0;
}

void refuse_empty_output(const fs::path& output, std::string_view what) {
    if (output.empty()) throw std::runtime_error(std::string(what) + " is an empty path");
}

void check_output_name_length(int folder_fd, const fs::path& output, std::string_view what) {
    if (output.native().size() + 1 > PATH_MAX)
        refuse_length(what, "path", output.native().size(), PATH_MAX - 1, output);
    const std::size_t name = output.filename().native().size();
    const long most = name_limit(folder_fd);
    if (name > static_cast<std::size_t>(most)) refuse_length(what, "name", name, most, output);
}

OutputFolder open_output_folder(const fs::path& output, std::string_view what) {
    check_output_name_length(-1, output, what);
    OutputFolder folder = OutputFolder::open(output.parent_path());
    int error = folder.fd() < 0 ? errno : 0;
    if (error == ENOENT || error == ENOTDIR)
        throw std::runtime_error("output folder does not exist: " + shown_path(output.parent_path()));
    if (error == 0) error = folder_write_error(folder.fd());
    if (error != 0)
        throw std::runtime_error("could not open " + std::string(what) + ": " + output.string() + ": " + reason(error));
    check_output_name_length(folder.fd(), output, what);
    return folder;
}

PlannedOutputFolder plan_output_folder(const fs::path& folder, std::string_view what) {
    const std::string cannot = std::string(what) + " cannot be created: ";
    const std::string unreachable = std::string(what) + " cannot be opened: ";
    PlannedOutputFolder plan{OutputFolder(open_start(folder), folder), {}};
    fs::path at = folder.root_path();
    if (plan.existing.fd() < 0) throw std::runtime_error(unreachable + shown_path(at) + ": " + reason(errno));
    for (const fs::path& step : folder.relative_path()) {
        at /= step;  // as written, for messages
        const std::string part = step.string();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!plan.to_make.empty()) {
                plan.to_make.pop_back();
            } else {
                plan.existing = OutputFolder(::openat(plan.existing.fd(), "..", kFolderFlags), folder);
                if (plan.existing.fd() < 0) throw std::runtime_error(unreachable + at.string() + ": " + reason(errno));
            }
            continue;
        }
        const long most = name_limit(plan.to_make.empty() ? plan.existing.fd() : -1);
        if (part.size() > static_cast<std::size_t>(most)) refuse_length(what, "name", part.size(), most, at);
        if (!plan.to_make.empty()) {
            plan.to_make.push_back({part, at});
            continue;
        }
        struct stat info {};
        if (::fstatat(plan.existing.fd(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throw std::runtime_error(unreachable + at.string() + ": " + reason(errno));
            plan.to_make.push_back({part, at});
            continue;
        }
        const int next = ::openat(plan.existing.fd(), part.c_str(), kFolderFlags);
        if (next < 0) {
            const int error = errno;
            if (S_ISLNK(info.st_mode) && error == ENOENT)
                throw std::runtime_error(cannot + at.string() + " is a symbolic link that leads nowhere");
            if (error == ENOTDIR) throw std::runtime_error(cannot + at.string() + " is not a directory");
            throw std::runtime_error(unreachable + at.string() + ": " + reason(error));
        }
        plan.existing = OutputFolder(next, folder);
    }
    return plan;
}

void make_room_for_output(const PlannedOutputFolder& plan, std::size_t outputs_to_hold, std::string_view what) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    // The folders made are held with the one they are made in.
    const std::size_t folders = plan.to_make.empty() ? 0 : plan.to_make.size() + 1;
    const OpenFileRoom room = room_for(folders + outputs_to_hold + kFilesForTheRun);
    const rlim_t wanted = static_cast<rlim_t>(room.limit);
    if (limit.rlim_cur >= wanted) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        std::string counts = "(";
        if (folders > 0) counts += std::to_string(folders) + " folders held open, ";
        if (outputs_to_hold > 0) counts += std::to_string(outputs_to_hold) + " existing outputs held open, ";
        counts += std::to_string(room.open) + " files open now, " + std::to_string(kFilesForTheRun) + " for the run)";
        const std::string needs =
            " open files " + counts + ", more than the system allows (" + std::to_string(limit.rlim_max) + ")";
        if (folders > 0) {
            throw std::runtime_error(std::string(what) + " cannot be created: " + plan.existing.shown() +
                                     ": making its " + std::to_string(plan.to_make.size()) + " missing folders needs " +
                                     std::to_string(wanted) + needs);
        }
        throw std::runtime_error(std::string(what) + " cannot be written into: " + plan.existing.shown() +
                                 ": the run needs " + std::to_string(wanted) + needs);
    }
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

CreatedOutputFolders::CreatedOutputFolders(const PlannedOutputFolder& plan, std::string_view what) {
    const fs::path& folder = plan.existing.path();
    if (plan.to_make.empty()) {
        folder_ = plan.existing.duplicate();
        if (folder_.fd() < 0)
            throw std::runtime_error(std::string(what) + " cannot be opened: " + plan.existing.shown() + ": " +
                                     reason(errno));
        return;
    }
    made_ = std::make_unique<InterruptRemovableFolders>(plan.to_make.size());
    const auto fail = [&](const std::string& message) {
        remove_empty();
        throw std::runtime_error(std::string(what) + " cannot be created: " + message);
    };
    int current = ::fcntl(plan.existing.fd(), F_DUPFD_CLOEXEC, 0);
    if (current < 0) fail(plan.existing.shown() + ": " + reason(errno));
    opened_.push_back(current);
    for (const PlannedOutputFolder::ToMake& part : plan.to_make) {
        const char* name = part.name.c_str();
        const InterruptRemovableFolders::Made made = made_->make(current, name, 0777);
        if (made.replaced) fail(part.shown.string() + " was replaced by something else as it was made");
        if (made.made && made.fd < 0) fail(part.shown.string() + ": " + reason(made.error));
        int next = made.fd;
        // One there all the same (made meanwhile by another process) is
        // written into while it is a real folder: a link there is never
        // followed.
        if (next < 0 && made.error == EEXIST) next = ::openat(current, name, kFolderFlags | O_NOFOLLOW);
        if (next < 0) {
            const int error = made.error != EEXIST ? made.error : errno;
            struct stat info {};
            if (::fstatat(current, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(info.st_mode)) fail(part.shown.string() + " is a symbolic link");
                if (!S_ISDIR(info.st_mode)) fail(part.shown.string() + " is not a directory");
            }
            fail(part.shown.string() + ": " + reason(error));
        }
        opened_.push_back(current = next);
    }
    folder_ = OutputFolder(::fcntl(current, F_DUPFD_CLOEXEC, 0), folder);
    if (folder_.fd() < 0) fail(shown_path(folder) + ": " + reason(errno));
}

namespace {

PlannedOutputFolder planned_with_room(const fs::path& folder, std::string_view what) {
    PlannedOutputFolder plan = plan_output_folder(folder, what);
    make_room_for_output(plan, 0, what);
    return plan;
}

}  // namespace

CreatedOutputFolders::CreatedOutputFolders(const fs::path& folder, std::string_view what)
    : CreatedOutputFolders(planned_with_room(folder, what), what) {}

CreatedOutputFolders::~CreatedOutputFolders() { remove_empty(); }

void CreatedOutputFolders::keep() {
    if (made_ && made_->release()) {
        for (const int fd : opened_) ::close(fd);
    }
    opened_.clear();
    made_.reset();
}

void CreatedOutputFolders::remove_empty() noexcept {
    if (!made_) return;
    made_->remove_empty();
    if (made_->release()) {
        for (const int fd : opened_) ::close(fd);
    }
    opened_.clear();
    made_.reset();
}

}  // namespace engine::spec
