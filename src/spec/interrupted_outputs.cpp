#include "spec/interrupted_outputs.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace engine::spec {
namespace {

// A fixed table, so that the handler reads only memory that exists for the
// whole process and touches no lock. A slot is claimed (free -> creating), its
// path copied in and its file created, then published (held). The handler
// waits for slots being created and removes the files of held ones.
constexpr int kSlots = 64;
enum SlotState : int { kFree, kCreating, kHeld };

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};

Slot slots[kSlots];

// Set by the first handler to run: from then on no temporary file is created.
std::atomic<bool> ending{false};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slot states");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free ending flag");

// Every signal whose default action ends the process, except the fault
// signals: after SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP or SIGSYS the
// program's memory cannot be trusted, and sanitizers and debuggers handle
// them.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                                    SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGIO}) {
        sigaddset(&set, signal_number);
    }
#ifdef SIGPWR
    sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&set, SIGSTKFLT);
#endif
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(&set, signal_number);
    return set;
}

// Async-signal-safe throughout. Runs on any thread, possibly on several at
// once: each run removes the held files before it lets the signal end the
// process, and removing a file twice is harmless.
extern "C" void remove_held_paths_and_end(int signal_number) {
    ending.store(true);
    // A thread creating a file (with these signals blocked) finishes first;
    // no slot starts being created after `ending` is set.
    for (Slot& slot : slots) {
        while (slot.state.load() == kCreating) {}
    }
    for (Slot& slot : slots) {
        if (slot.state.load() == kHeld) ::unlink(slot.path);
    }
    // The signal, blocked while the handler runs, ends the process by its
    // default action once the handler returns.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    ::raise(signal_number);
}

}  // namespace

void remove_temporary_outputs_on_interrupt() {
    const sigset_t handled = ending_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&handled, signal_number) != 1) continue;
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = remove_held_paths_and_end;
        action.sa_mask = handled;
        action.sa_flags = 0;
        ::sigaction(signal_number, &action, nullptr);
    }
}

int InterruptRemovablePath::create(const std::filesystem::path& path, int flags, mode_t mode) noexcept {
    release();
    const std::string& text = path.native();
    // While the slot is being filled and the file created, no handler runs on
    // this thread (one on another thread waits for the slot).
    const sigset_t handled = ending_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0 && text.size() < PATH_MAX; ++i) {
        int expected = kFree;
        if (slots[i].state.compare_exchange_strong(expected, kCreating)) slot = i;
    }
    int fd = -1;
    int error = EINTR;
    if (!ending.load()) {
        if (slot >= 0) std::memcpy(slots[slot].path, text.c_str(), text.size() + 1);
        fd = ::open(text.c_str(), flags, mode);
        error = errno;
    }
    if (slot >= 0) {
        slots[slot].state.store(fd >= 0 ? kHeld : kFree);
        if (fd >= 0) slot_ = slot;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return fd;
}

void InterruptRemovablePath::release() noexcept {
    if (slot_ < 0) return;
    slots[slot_].state.store(kFree);
    slot_ = -1;
}

}  // namespace engine::spec
