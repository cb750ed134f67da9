// The folder an output is written into, resolved once into an open
// descriptor, so that every check of the output and the write itself reach
// the same folder whatever happens to the path's spelling meanwhile: "..",
// folders not made yet, or another process renaming a folder or planting a
// link during the run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spec/interrupted_outputs.h"

namespace engine::spec {

// A file by device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

// A file held open (O_PATH) so that, while it is held, its inode cannot be
// freed and given to another file: its identity stays its own.
class HeldFile {
public:
    explicit HeldFile(int fd) : fd_(fd) {}
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The identities of the files that exist among `files` (links followed).
std::vector<FileIdentity> identities_of(const std::vector<std::filesystem::path>& files);

// An open folder and the path it was named by, which messages show. The
// folder is opened with O_PATH: what it allows is what the system lets the
// user do in it (search it, make and rename names in it), whether or not the
// user may read its listing.
class OutputFolder {
public:
    OutputFolder() = default;
    OutputFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~OutputFolder();
    OutputFolder(OutputFolder&& other) noexcept;
    OutputFolder& operator=(OutputFolder&& other) noexcept;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // Opens an existing folder (an empty path is the working folder; a link
    // to a folder is followed). On failure fd() is -1 and errno is set.
    static OutputFolder open(const std::filesystem::path& folder);
    // A second descriptor for the same folder (fd() -1 when none is left).
    OutputFolder duplicate() const;

    int fd() const { return fd_; }
    // Forgets the descriptor without closing it (for a signal handler that
    // may still use it).
    void leave_open() noexcept { fd_ = -1; }
    const std::filesystem::path& path() const { return path_; }
    // The path as messages show it: "." for the working folder.
    std::string shown() const;

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// The errno of a folder in which the user may not make names (search and
// write permission, a read-only file system), or 0.
int folder_write_error(int folder_fd);

// An empty OUTPUT names nothing (not the working folder): throws "<what> is
// an empty path" for an empty `output`.
void refuse_empty_output(const std::filesystem::path& output, std::string_view what);

// An output's name and path fit the system: throws "<what> path is longer
// than the system allows (<n> bytes, at most <max>): <output>" or "<what> name
// is longer than the file system allows (<n> bytes, at most <max>): <output>".
// The name's limit is that of `folder_fd`'s file system, or NAME_MAX for -1
// (a folder not made yet).
void check_output_name_length(int folder_fd, const std::filesystem::path& output, std::string_view what);

// The folder of an output that is written into an existing folder: checks
// the output's lengths and opens its folder, or throws "output folder does
// not exist: <folder>" (when there is none), or "could not open <what>:
// <output>: <reason>" (when it cannot be opened, or the user may not make
// names in it).
OutputFolder open_output_folder(const std::filesystem::path& output, std::string_view what);

// Where a folder a run makes will be: the deepest existing folder the path
// reaches, resolved as the system will resolve it once the missing folders
// are made ("name/.." of a missing name is the folder it stands in), and the
// names still to be made on top of it. Throws "<what> cannot be created:
// <part> is not a directory" (or "... is a symbolic link that leads nowhere")
// for a part that exists and is no folder, "<what> cannot be opened: <part>:
// <reason>" for one the system does not let the user reach, and "<what> name
// is longer than the file system allows (...): <part>" for a name too long.
struct PlannedOutputFolder {
    struct ToMake {
        std::string name;
        std::filesystem::path shown;  // the path as written up to this name, for messages
    };
    OutputFolder existing;
    std::vector<ToMake> to_make;
};
PlannedOutputFolder plan_output_folder(const std::filesystem::path& folder, std::string_view what);

// Makes room for a run that writes into a planned folder to hold what it
// holds until it ends: the folders it makes, the one they are made in,
// `outputs_to_hold` existing outputs and the files it opens while it writes,
// beside every descriptor open now. The soft limit on
// open files is raised toward the hard one where needed; a run the hard one
// cannot serve is refused before it begins: "<what> cannot be created:
// <folder>: making its <n> missing folders needs <m> open files (...), more
// than the system allows (<hard limit>)", or, with no folder to make, "<what>
// cannot be written into: <folder>: the run needs <m> open files (...), more
// than the system allows (<hard limit>)".
void make_room_for_output(const PlannedOutputFolder& plan, std::size_t outputs_to_hold, std::string_view what);
// Makes the folders a plan still has to make, one by one with mkdirat(2) in
// the folder above, starting from the folder the plan opened when it was
// checked (so the folder is resolved once: renaming it or planting a link in
// its place meanwhile does not change where the run writes). A folder is the
// run's own only when its own mkdirat made it and, opened without following
// a link, it is a folder of the run's user (see
// InterruptRemovableFolders::make), or the run is refused: "<what> cannot be
// created: <part> was replaced by something else as it was made". A real
// folder that appears meanwhile at a name to make is written into, never one
// reached through a link there: "<what> cannot be created: <part> is a
// symbolic link".
// Unless kept, the run's folders are removed again on destruction, deepest
// first, while they are empty and still the ones made, so that a failed run
// leaves no empty folder behind; they are held for the signal handlers too,
// which remove them the same way. Failures throw "<what> cannot be created:
// <part>: <reason>".
class CreatedOutputFolders {
public:
    CreatedOutputFolders(const PlannedOutputFolder& plan, std::string_view what);
    // Plans `folder` with plan_output_folder, makes room for it
    // (make_room_for_output) and makes it.
    CreatedOutputFolders(const std::filesystem::path& folder, std::string_view what);
    ~CreatedOutputFolders();
    CreatedOutputFolders(const CreatedOutputFolders&) = delete;
    CreatedOutputFolders& operator=(const CreatedOutputFolders&) = delete;

    // The folder made or found.
    const OutputFolder& folder() const { return folder_; }
    void keep();

private:
    void remove_empty() noexcept;

    std::vector<int> opened_;  // every folder opened on the way, held open while the made ones are held
    std::unique_ptr<InterruptRemovableFolders> made_;
    OutputFolder folder_;
};

}  // namespace engine::spec
