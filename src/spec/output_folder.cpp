#include "spec/output_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace engine::spec {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string reason(int error) { return std::strerror(error); }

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

// The descriptors this process has open now.
std::size_t count_open_descriptors(rlim_t limit) {
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        std::size_t count = 0;
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(listing);
        return count > 0 ? count - 1 : 0;  // less the listing's own
    }
    std::size_t count = 0;
    const int most = static_cast<int>(std::min<rlim_t>(limit, 1 << 20));
    for (int fd = 0; fd < most; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
}

// Files a run opens while it holds its folders: an input, the output's
// temporary file and second descriptors of the output's folder.
constexpr std::size_t kFilesBesideTheFolders = 8;

// A run that makes `to_make` folders holds each open until it ends, with the
// folder they are made in, beside what it has open now: the soft limit on
// open files is raised toward the hard one when it would not suffice, and a
// run the hard one cannot serve is refused before it begins.
void make_room_for_folders(std::size_t to_make, const fs::path& folder, std::string_view what) {
    rlimit limit{};
    if (to_make == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const std::size_t open_now = count_open_descriptors(limit.rlim_cur);
    const rlim_t wanted = static_cast<rlim_t>(open_now + to_make + 1 + kFilesBesideTheFolders);
    if (limit.rlim_cur >= wanted) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        throw std::runtime_error(std::string(what) + " cannot be created: " + folder.string() + ": making its " +
                                 std::to_string(to_make) + " missing folders needs " + std::to_string(wanted) +
                                 " open files (" + std::to_string(to_make + 1) + " folders held open, " +
                                 std::to_string(open_now) + " files open now, " +
                                 std::to_string(kFilesBesideTheFolders) +
                                 " for the run), more than the system allows (" + std::to_string(limit.rlim_max) + ")");
    }
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::vector<FileIdentity> identities_of(const std::vector<fs::path>& files) {
    std::vector<FileIdentity> identities;
    for (const fs::path& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0) identities.push_back({info.st_dev, info.st_ino});
    }
    return identities;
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
    if (folder.fd() < 0) {
        throw std::runtime_error("output folder does not exist: " +
                                 (output.parent_path().empty() ? fs::path(".") : output.parent_path()).string());
    }
    check_output_name_length(folder.fd(), output, what);
    return folder;
}

PlannedOutputFolder plan_output_folder(const fs::path& folder, std::string_view what) {
    const std::string cannot = std::string(what) + " cannot be created: ";
    PlannedOutputFolder plan{OutputFolder(open_start(folder), folder), {}};
    fs::path at = folder.root_path();
    if (plan.existing.fd() < 0)
        throw std::runtime_error(cannot + (at.empty() ? "." : at.string()) + ": " + reason(errno));
    for (const fs::path& step : folder.relative_path()) {
        at /= step;  // as written, for messages
        const std::string part = step.string();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!plan.to_make.empty()) {
                plan.to_make.pop_back();
            } else {
                plan.existing = OutputFolder(::openat(plan.existing.fd(), "..", kFolderFlags), folder);
                if (plan.existing.fd() < 0) throw std::runtime_error(cannot + at.string() + ": " + reason(errno));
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
            if (errno != ENOENT) throw std::runtime_error(cannot + at.string() + ": " + reason(errno));
            plan.to_make.push_back({part, at});
            continue;
        }
        const int next = ::openat(plan.existing.fd(), part.c_str(), kFolderFlags);
        if (next < 0) {
            const int error = errno;
            if (S_ISLNK(info.st_mode) && error == ENOENT)
                throw std::runtime_error(cannot + at.string() + " is a symbolic link that leads nowhere");
            if (error == ENOTDIR) throw std::runtime_error(cannot + at.string() + " is not a directory");
            throw std::runtime_error(cannot + at.string() + ": " + reason(error));
        }
        plan.existing = OutputFolder(next, folder);
    }
    make_room_for_folders(plan.to_make.size(), folder, what);
    return plan;
}

CreatedOutputFolders::CreatedOutputFolders(const PlannedOutputFolder& plan, std::string_view what) {
    const fs::path& folder = plan.existing.path();
    made_ = std::make_unique<InterruptRemovableFolders>(plan.to_make.size());
    const auto fail = [&](const std::string& message) {
        remove_empty();
        throw std::runtime_error(std::string(what) + " cannot be created: " + message);
    };
    int current = ::fcntl(plan.existing.fd(), F_DUPFD_CLOEXEC, 0);
    if (current < 0) fail(folder.string() + ": " + reason(errno));
    opened_.push_back(current);
    for (const PlannedOutputFolder::ToMake& part : plan.to_make) {
        const InterruptRemovableFolders::Made made = made_->make(current, part.name.c_str(), 0777);
        if (made.replaced) fail(part.shown.string() + " was replaced by something else as it was made");
        int next = made.fd;
        // One not made here but there all the same (made meanwhile, or one
        // that cannot be written in) opens as the system resolves it.
        if (next < 0) {
            next = ::openat(current, part.name.c_str(), kFolderFlags);
            if (next < 0) fail(part.shown.string() + ": " + reason(made.error != EEXIST ? made.error : errno));
        }
        opened_.push_back(current = next);
    }
    folder_ = OutputFolder(::fcntl(current, F_DUPFD_CLOEXEC, 0), folder);
    if (folder_.fd() < 0) fail(folder.string() + ": " + reason(errno));
}

CreatedOutputFolders::CreatedOutputFolders(const fs::path& folder, std::string_view what)
    : CreatedOutputFolders(plan_output_folder(folder, what), what) {}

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
