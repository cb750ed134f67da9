// Removing the temporary files of outputs still being written, and the empty
// folders made for them, when a program is ended by a signal: every
// AtomicOutputFile holds its temporary file's path here from before the file
// is created until it is renamed into place or removed (a program holds the
// folders it creates the same way), and the handlers that a program installs
// remove the files and the empty folders still held before the process ends.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace engine::spec {

// Installs a handler for every signal whose default action ends the process,
// apart from the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS), which are left to their default action, a sanitizer or a debugger:
// SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1,
// SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT and
// the real-time signals. The handler removes every temporary file still held
// and then every folder still held that is empty, the latest created first,
// then ends the process by the same signal (a shell reports status 128 + the
// signal's number). It may run on several threads at once, for one signal or
// several: each run removes the files before the process can end. A signal
// the process was started with ignored stays ignored, and one that already has
// a handler keeps it. For programs: the library never installs them.
void remove_temporary_outputs_on_interrupt();

// For a program's error path, before it reports a failure: a failure met
// while one of those handlers runs on another thread (a file not created, a
// rename after the handler removed the temporary file), or while a signal
// they handle is pending, is the signal's doing. Then the process ends by
// that signal once the handler's removals are done, and this never returns.
// Returns at once when neither holds, or when no handler was installed.
void end_by_pending_interrupt() noexcept;

// Holds one temporary file's or created folder's path for those handlers
// while it lives. Holding never fails: beyond a fixed number of paths at once
// (or for a path longer than the system's limit) the path is not held.
class InterruptRemovablePath {
public:
    InterruptRemovablePath() = default;
    ~InterruptRemovablePath() { release(); }
    InterruptRemovablePath(const InterruptRemovablePath&) = delete;
    InterruptRemovablePath& operator=(const InterruptRemovablePath&) = delete;

    // Holds `path`, then creates the file with open(2) and the given flags and
    // mode, returning open's result. The path is held before the file exists,
    // and a handler running meanwhile on another thread waits for open to
    // return, so that no signal finds the file unheld. When open fails (errno
    // set) the path is released. Once a handler has started, no file is
    // created: -1 with errno EINTR.
    int create(const std::filesystem::path& path, int flags, mode_t mode) noexcept;
    // The same for a folder, created with mkdir(2) (mkdir's result): the
    // handlers remove it after the files, and only while it is empty.
    int create_folder(const std::filesystem::path& path, mode_t mode) noexcept;
    void release() noexcept;

private:
    template <class Make>
    int hold_while(const std::filesystem::path& path, bool folder, Make make) noexcept;

    int slot_ = -1;
};

}  // namespace engine::spec
