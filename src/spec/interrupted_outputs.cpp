#include "spec/interrupted_outputs.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace engine::spec {
namespace {

// A fixed table, so that the handler reads only memory that exists for the
// whole process and touches no lock. A slot is claimed (free -> creating), its
// path copied in and its file or folder created, then published (held). The
// handler waits for slots being created, removes the files of held ones, then
// the held folders, the latest created first.
constexpr int kSlots = 64;
enum SlotState : int { kFree, kCreating, kHeld };

struct Slot {
    std::atomic<int> state{kFree};
    bool folder = false;
    unsigned long order = 0;  // when the slot's node was created, among all slots
    char path[PATH_MAX];
};

Slot slots[kSlots];
std::atomic<unsigned long> next_order{1};

// Set by the first handler to run: from then on no file or folder is created.
std::atomic<bool> ending{false};
// The signal a handler ends the process by, set once its removals are done.
std::atomic<int> ending_signal{0};
// The signals whose handler remove_temporary_outputs_on_interrupt installed.
sigset_t installed_signals;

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
        if (slot.state.load() == kHeld && !slot.folder) ::unlink(slot.path);
    }
    // Folders, deepest first: each was created after the folders above it.
    // rmdir leaves a folder that holds anything.
    for (unsigned long below = ULONG_MAX;;) {
        Slot* latest = nullptr;
        for (Slot& slot : slots) {
            if (slot.state.load() == kHeld && slot.folder && slot.order < below &&
                (latest == nullptr || slot.order > latest->order))
                latest = &slot;
        }
        if (latest == nullptr) break;
        ::rmdir(latest->path);
        below = latest->order;
    }
    // The signal, blocked while the handler runs, ends the process by its
    // default action once the handler returns.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    ending_signal.store(signal_number);
    ::raise(signal_number);
}

}  // namespace

void remove_temporary_outputs_on_interrupt() {
    const sigset_t handled = ending_signals();
    sigemptyset(&installed_signals);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&handled, signal_number) != 1) continue;
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = remove_held_paths_and_end;
        action.sa_mask = handled;
        action.sa_flags = 0;
        if (::sigaction(signal_number, &action, nullptr) == 0) sigaddset(&installed_signals, signal_number);
    }
}

void end_by_pending_interrupt() noexcept {
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &installed_signals, &previous);
    // A handled signal sent to the process (or this thread) that no thread has
    // taken yet is taken here, unless this thread was already blocking it.
    sigset_t waiting = installed_signals;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&previous, signal_number) == 1) sigdelset(&waiting, signal_number);
    }
    const timespec no_wait{0, 0};
    int taken = -1;
    while ((taken = sigtimedwait(&waiting, nullptr, &no_wait)) < 0 && errno == EINTR) {}
    if (taken > 0) remove_held_paths_and_end(taken);
    if (!ending.load()) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    // A handler has begun, here or on another thread: once its removals are
    // done its signal, at its default action now, ends the process from this
    // thread as well.
    int signal_number = 0;
    while ((signal_number = ending_signal.load()) == 0) {
        const timespec pause_a_little{0, 1000000};
        ::nanosleep(&pause_a_little, nullptr);
    }
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::raise(signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    for (;;) ::pause();
}

int InterruptRemovablePath::create(const std::filesystem::path& path, int flags, mode_t mode) noexcept {
    return hold_while(path, false, [&](const char* text) { return ::open(text, flags, mode); });
}

int InterruptRemovablePath::create_folder(const std::filesystem::path& path, mode_t mode) noexcept {
    return hold_while(path, true, [&](const char* text) { return ::mkdir(text, mode); });
}

template <class Make>
int InterruptRemovablePath::hold_while(const std::filesystem::path& path, bool folder, Make make) noexcept {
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
    int result = -1;
    int error = EINTR;
    if (!ending.load()) {
        if (slot >= 0) {
            std::memcpy(slots[slot].path, text.c_str(), text.size() + 1);
            slots[slot].folder = folder;
            slots[slot].order = next_order.fetch_add(1);
        }
        result = make(text.c_str());
        error = errno;
    }
    if (slot >= 0) {
        slots[slot].state.store(result >= 0 ? kHeld : kFree);
        if (result >= 0) slot_ = slot;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return result;
}

void InterruptRemovablePath::release() noexcept {
    if (slot_ < 0) return;
    slots[slot_].state.store(kFree);
    slot_ = -1;
}

}  // namespace engine::spec
