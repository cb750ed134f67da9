// Removing the temporary files of outputs still being written when a program
// is interrupted: every AtomicOutputFile holds its temporary file's path here
// until it is renamed into place or removed, and the handlers that a program
// installs remove the files still held before the process ends.
#pragma once

#include <filesystem>

namespace engine::spec {

// Installs handlers for SIGINT and SIGTERM that remove every temporary file
// still held, then end the process by the same signal (a shell reports
// status 128 + the signal's number). A signal the process was started with
// ignored stays ignored. For programs: the library never installs them.
void remove_temporary_outputs_on_interrupt();

// Holds one temporary file's path for those handlers while it lives. Holding
// never fails: beyond a fixed number of paths at once (or for a path longer
// than the system's limit) the path is not held.
class InterruptRemovablePath {
public:
    InterruptRemovablePath() = default;
    ~InterruptRemovablePath() { release(); }
    InterruptRemovablePath(const InterruptRemovablePath&) = delete;
    InterruptRemovablePath& operator=(const InterruptRemovablePath&) = delete;

    void hold(const std::filesystem::path& path) noexcept;
    void release() noexcept;

private:
    int slot_ = -1;
};

}  // namespace engine::spec
