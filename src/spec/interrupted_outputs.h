// Removing the temporary files of outputs still being written, and the empty
// folders made for them, when a program is ended by a signal: every
// AtomicOutputFile holds its temporary file here (its folder's descriptor and
// its name) from before the file is created until it is renamed into place or
// removed, a program holds the chain of folders it creates for an output the
// same way, and the handlers that a program installs remove the files and the
// empty folders still held before the process ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace engine::spec {

// Installs a handler for every signal whose default action ends the process,
// apart from the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS), which are left to their default action, a sanitizer or a debugger:
// SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1,
// SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT and
// the real-time signals. The handler removes every temporary file still held
// and then every folder still held that is empty and still the one made, the
// latest created first, then ends the process by the same signal (a shell
// reports status 128 + the signal's number). It may run on several threads at
// once, for one signal or several: each run removes the files before the
// process can end. A signal the process was started with ignored stays
// ignored, and one that already has a handler keeps it. For programs: the
// library never installs them.
void remove_temporary_outputs_on_interrupt();

// For a program's error path, before it reports a failure: a failure met
// while one of those handlers runs on another thread (a file not created, a
// rename after the handler removed the temporary file), or while a signal
// they handle is pending, is the signal's doing. Then the process ends by
// that signal once the handler's removals are done, and this never returns.
// Returns at once when neither holds, or when no handler was installed.
void end_by_pending_interrupt() noexcept;

// Holds one temporary file, a name in an open folder, for those handlers
// while it lives. Holding never fails: beyond a fixed number of files and
// folder chains at once the file is not held.
class InterruptRemovableFile {
public:
    InterruptRemovableFile() = default;
    ~InterruptRemovableFile() { release(); }
    InterruptRemovableFile(const InterruptRemovableFile&) = delete;
    InterruptRemovableFile& operator=(const InterruptRemovableFile&) = delete;

    // Holds `name` (at most NAME_MAX bytes) in the folder `folder_fd`, then
    // creates the file with openat(2) and the given flags and mode, returning
    // openat's result. The name is held before the file exists, and a handler
    // running meanwhile on another thread waits for openat to return, so that
    // no signal finds the file unheld. When openat fails (errno set) the name
    // is released. Once a handler has started, no file is created: -1 with
    // errno EINTR. `folder_fd` must stay open while the file is held.
    int create(int folder_fd, const char* name, int flags, mode_t mode) noexcept;
    // Stops holding the file. False when a handler has begun: it may still
    // use the folder's descriptor, which must then be left open.
    bool release() noexcept;

    // Runs `step` while no handler touches the file: its place in the
    // handlers' table is marked busy (a handler on another thread waits for
    // it) and the handled signals are blocked on this thread, so a signal
    // meanwhile is handled once `step` is done. `step` returns whether the
    // name still names the run's own temporary file, to be removed by the
    // handlers; when it does not, the file is no longer held. Once a handler
    // has begun, `step` is not run and this returns false.
    template <typename Step>
    bool while_busy(Step&& step) noexcept {
        sigset_t previous;
        if (!begin_busy(previous)) return false;
        end_busy(previous, step());
        return true;
    }

private:
    bool begin_busy(sigset_t& previous) noexcept;
    void end_busy(const sigset_t& previous, bool still_held) noexcept;

    int slot_ = -1;
};

// Holds, in one place of the handlers' table, the folders a run makes for an
// output one after another (each named in the folder above it, or beside it
// through ".."), so that a path of any depth is held whole. Room for every
// folder is reserved before the first is made.
class InterruptRemovableFolders {
public:
    explicit InterruptRemovableFolders(std::size_t capacity);
    ~InterruptRemovableFolders();
    InterruptRemovableFolders(const InterruptRemovableFolders&) = delete;
    InterruptRemovableFolders& operator=(const InterruptRemovableFolders&) = delete;

    // What make() did: the folder it made, open, or why it made none.
    struct Made {
        int fd = -1;            // the folder made, opened (O_PATH) without following a link
        bool made = false;      // whether mkdirat made a folder
        int error = 0;          // else mkdirat's errno (EINTR once a handler has started, ENOSPC beyond
                                // the capacity), or the errno of opening what it made
        bool replaced = false;  // or: made, but what its name holds by then is not the run's folder
    };
    // mkdirat(2) of `name` (at most NAME_MAX bytes) in `parent_fd`, then what
    // the name holds opened without following a link. It is the run's folder
    // only when it is a folder owned by the process's effective user, or by
    // the owner of `parent_fd`'s folder (as on a file system that gives every
    // file one owner, such as FAT): another user cannot hand the run a folder
    // of theirs in its place. The run's folder is held from then on by what
    // it was opened as (device and inode; `parent_fd` must stay open while it
    // is). Once a handler has started nothing is made.
    Made make(int parent_fd, const char* name, mode_t mode) noexcept;
    // Removes the held folders that are empty and still the ones made, the
    // latest made first, and stops holding them.
    void remove_empty() noexcept;
    // Stops holding the folders. False when a handler has begun: it may still
    // use the parents' descriptors, which must then be left open.
    bool release() noexcept;

    struct Chain;  // what the handlers read

private:
    Chain* chain_;
    int slot_ = -1;
};

}  // namespace engine::spec
