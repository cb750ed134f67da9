// Writing a file so that its path only ever shows the old contents or the
// whole new ones: the bytes go to a temporary file beside the target, which
// is renamed over the target when complete and removed on any failure. The
// target's folder is opened once, and the checks, the temporary file, the
// rename and the removal all work on that open folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spec/interrupted_outputs.h"
#include "spec/output_folder.h"

namespace engine::spec {

// Whether anything exists at an output path (a symbolic link counts, even one
// that leads nowhere). Throws "<what> is not a regular file: <path>" when the
// path, links followed, is a folder, FIFO, device or socket, or ends in a
// separator: replacing such a node by a regular file is never what the caller
// meant.
bool check_output_target(const std::filesystem::path& path, std::string_view what);

// What an output may replace at its name.
enum class OutputReplacement {
    nothing,               // anything there refuses the output: "<what> already exists: <path>"
    regular_file,          // a regular file; a link refused: "<what> is a symbolic link: <path>"
    regular_file_or_link,  // a regular file, or a link (replaced, not followed)
};

// What a judgement found at an output's name: nothing, or a file that may be
// replaced there by its identity (a link's own, not its target's), held open
// from the judgement on, so that no other file can take its identity while
// the judgement is kept.
struct OutputTarget {
    bool exists = false;
    FileIdentity identity;
    std::shared_ptr<const HeldFile> held;
};

struct OutputRules {
    OutputRules(OutputReplacement replacement = OutputReplacement::regular_file,
                std::vector<FileIdentity> never_replaced = {})
        : replace(replacement), inputs(std::move(never_replaced)) {}

    OutputReplacement replace;
    // Files never replaced, whatever the name they are reached by: "<what> is
    // an input file: <path>".
    std::vector<FileIdentity> inputs;
    // What a check made before the run's work found at the output's name.
    // The output obeys it, not what is there once the work is done: where
    // nothing was, nothing is replaced ("<what> already exists: <path>" when
    // something appeared), and where a file was, only that very file is
    // ("<what> was replaced during the run: <path>" when another took its
    // place). Without it, the judgement made when the output file is created
    // counts.
    std::optional<OutputTarget> at_check;
};

// Judges what is at `output`'s name in `folder` (opened without following a
// link) by `rules`, throwing as they say and "<what> is not a regular file:
// <path>" for a folder, FIFO, device or socket, or a name that is empty, "."
// or "..". What may be replaced must be replaceable by the process: in a
// sticky folder only the file's owner, the folder's owner or a privileged
// user may replace a file ("<what> cannot be replaced: <path>: Operation not
// permitted (another user's file in a sticky folder)"). Returns what is
// there, held.
OutputTarget judge_output_target(const OutputFolder& folder, const std::filesystem::path& output, std::string_view what,
                                 const OutputRules& rules);

// An output file under construction. The constructor judges the target by
// its rules and creates the temporary file in the target's folder; write
// appends; commit moves the temporary file to the target's name. A target
// that was absent at the check (the rules' `at_check`, else the
// constructor's judgement), or that may not be replaced, is never replaced:
// the rename fails ("<what> already exists: <path>") when something appeared
// meanwhile. A target that may be replaced is replaced only while it is the
// very file the check found (held open since): the temporary file is
// exchanged with it in one step (RENAME_EXCHANGE), and what the exchange
// took from the target's name is removed only when it is that file; anything
// else is exchanged back and stays ("<what> was replaced during the run:
// <path>"). On a file system that cannot exchange two names, the target is
// judged once more just before a plain rename. Without a commit the
// temporary file is removed. Writes go through write(2) with SIGXFSZ held
// back on the calling thread, so a file-size limit is reported as an error
// instead of ending the process. Failures throw std::runtime_error naming the
// target and the system's reason:
//   "could not open <what>: <path>: <reason>"
//   "could not create a temporary file beside <what>: <path>: the <n> names
//    tried are all taken"
//   "failed to write <what>: <path>: <reason>"
//   "failed to move <what> into place: <path>: <reason>"
class AtomicOutputFile {
public:
    // In the target's folder, opened here ("could not open <what>: ..." when
    // it cannot be).
    AtomicOutputFile(std::filesystem::path target, std::string what,
                     OutputReplacement replace = OutputReplacement::regular_file_or_link);
    // In an open folder, under `target`'s name; `target` is shown in messages.
    AtomicOutputFile(const OutputFolder& folder, std::filesystem::path target, std::string what, OutputRules rules);
    ~AtomicOutputFile();
    AtomicOutputFile(const AtomicOutputFile&) = delete;
    AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

    void write(const void* data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Bytes written so far.
    std::uint64_t size() const { return written_; }
    // sync: flush the file to storage before the rename.
    void commit(bool sync = false);

private:
    void judge_against_check();
    void create_temporary();
    void remove_temporary() noexcept;
    void move_into_place();
    bool exchange_with_checked();
    void rename_without_replacing();
    void flush();
    void write_through(const char* data, std::size_t size);
    [[noreturn]] void fail_write(int error);

    OutputFolder folder_;
    std::filesystem::path target_;
    std::string name_;
    std::string temporary_;
    std::string what_;
    OutputRules rules_;
    OutputTarget at_check_;
    std::string buffer_;
    std::uint64_t written_ = 0;
    int fd_ = -1;
    FileIdentity temporary_identity_;
    bool temporary_gone_ = false;       // its name no longer names the temporary file: never removed
    InterruptRemovableFile removable_;  // removed by an interrupted program
};

// The whole file in one call.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, std::string_view what);

}  // namespace engine::spec
