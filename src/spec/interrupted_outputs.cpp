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

#include "spec/output_steps.h"

namespace engine::spec {

// A folder a chain made: the descriptor of the folder holding it, its name
// there, and what it was when made.
struct HeldFolder {
    int parent_fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char name[NAME_MAX + 1] = {};
};

// Allocated before its slot is claimed and freed only after the slot is
// released while no handler runs, so a handler never reads freed memory.
struct InterruptRemovableFolders::Chain {
    explicit Chain(std::size_t room) : capacity(room), folders(new HeldFolder[room]) {}
    ~Chain() { delete[] folders; }
    const std::size_t capacity;
    std::atomic<std::size_t> count{0};  // folders[0, count) are published
    HeldFolder* const folders;
};

namespace {

// A fixed table, so that the handler reads only memory that exists for the
// whole process (or, for a chain of folders, memory left in place once a
// handler has begun) and touches no lock. A slot is claimed (free ->
// creating), filled and its file created, then published (held); a chain's
// slot goes back to creating while it makes each folder. The handler waits
// for slots being created, removes the files of held ones, then the folders
// of held chains, the latest made first.
constexpr int kSlots = 64;
enum SlotState : int { kFree, kCreating, kHeld };

struct Slot {
    std::atomic<int> state{kFree};
    unsigned long order = 0;  // when the slot was claimed, among all slots
    // A temporary file, or a chain of folders.
    InterruptRemovableFolders::Chain* chain = nullptr;
    int folder_fd = -1;
    char name[NAME_MAX + 1];
};

Slot slots[kSlots];
std::atomic<unsigned long> next_order{1};

// Set by the first handler to run: from then on no file or folder is created,
// and nothing a slot named is closed or freed.
std::atomic<bool> ending{false};
// The signal a handler ends the process by, set once its removals are done.
std::atomic<int> ending_signal{0};
// The signals whose handler remove_temporary_outputs_on_interrupt installed.
sigset_t installed_signals;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slot states");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free ending flag");
static_assert(std::atomic<std::size_t>::is_always_lock_free, "the signal handler needs lock-free chain counts");

// A slot's state once no thread is creating in it: a chain's slot is being
// created again while its owner makes each folder (with the handled signals
// blocked on that thread, so never while this thread waits), and a slot read
// then must be waited for, or the folders it holds would be missed.
int settled_state(const Slot& slot) noexcept {
    int state = slot.state.load();
    while (state == kCreating) state = slot.state.load();
    return state;
}

// Removes a folder a chain made while its name still names it and it is
// empty (unlinkat leaves one that holds anything). Async-signal-safe.
void remove_if_empty(const HeldFolder& folder) noexcept {
    struct stat info {};
    if (::fstatat(folder.parent_fd, folder.name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
        info.st_dev == folder.device && info.st_ino == folder.inode)
        ::unlinkat(folder.parent_fd, folder.name, AT_REMOVEDIR);
}

// Whether a folder just made by the run, seen as `info` once opened, is the
// run's: a folder of the process's effective user, or of the owner of the
// folder it was made in (who may do as they like there anyway, and who owns
// every file on a file system that gives all one owner, as FAT does). No
// other user can hand the run a folder of theirs in its place; a folder of
// the run's own user is taken as it is (parallel runs of one user may make
// and fill the same folders).
bool is_runs_new_folder(int parent_fd, const struct stat& info) noexcept {
    if (!S_ISDIR(info.st_mode)) return false;
    if (info.st_uid == ::geteuid()) return true;
    struct stat parent {};
    return ::fstat(parent_fd, &parent) == 0 && info.st_uid == parent.st_uid;
}

// Claims a free slot, or returns -1 when all are taken. Signals blocked.
int claim_slot() noexcept {
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (slots[i].state.compare_exchange_strong(expected, kCreating)) {
            slots[i].order = next_order.fetch_add(1);
            return i;
        }
    }
    return -1;
}

// Frees a slot; false when a handler has begun, which may still read what it
// named. A handler that read the slot as held had set `ending` before, so the
// releasing thread sees it.
bool free_slot(int slot) noexcept {
    slots[slot].state.store(kFree);
    return !ending.load();
}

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
    // A thread creating a file or a folder (with these signals blocked)
    // finishes first, at every read of a slot; one that starts after `ending`
    // is set creates nothing.
    for (Slot& slot : slots) {
        if (settled_state(slot) == kHeld && slot.chain == nullptr) ::unlinkat(slot.folder_fd, slot.name, 0);
    }
    // Folders, the latest chain first and in each the deepest first: each was
    // made after the folders above it.
    for (unsigned long below = ULONG_MAX;;) {
        Slot* latest = nullptr;
        for (Slot& slot : slots) {
            if (settled_state(slot) == kHeld && slot.chain != nullptr && slot.order < below &&
                (latest == nullptr || slot.order > latest->order))
                latest = &slot;
        }
        if (latest == nullptr) break;
        for (std::size_t i = latest->chain->count.load(); i > 0; --i) remove_if_empty(latest->chain->folders[i - 1]);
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

int InterruptRemovableFile::create(int folder_fd, const char* name, int flags, mode_t mode) noexcept {
    release();
    // While the slot is being filled and the file created, no handler runs on
    // this thread (one on another thread waits for the slot).
    const sigset_t handled = ending_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    const std::size_t length = std::strlen(name);
    const int slot = length <= NAME_MAX ? claim_slot() : -1;
    int result = -1;
    int error = EINTR;
    if (!ending.load()) {
        if (slot >= 0) {
            std::memcpy(slots[slot].name, name, length + 1);
            slots[slot].folder_fd = folder_fd;
            slots[slot].chain = nullptr;
        }
        result = ::openat(folder_fd, name, flags, mode);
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

bool InterruptRemovableFile::begin_busy(sigset_t& previous) noexcept {
    const sigset_t handled = ending_signals();
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    if (slot_ >= 0) slots[slot_].state.store(kCreating);
    if (!ending.load()) return true;
    if (slot_ >= 0) slots[slot_].state.store(kHeld);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
}

void InterruptRemovableFile::end_busy(const sigset_t& previous, bool still_held) noexcept {
    if (slot_ >= 0) {
        // A file no longer held leaves its slot: no handler reads the name
        // again, and none had begun (it would have waited for the slot).
        slots[slot_].state.store(still_held ? kHeld : kFree);
        if (!still_held) slot_ = -1;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool InterruptRemovableFile::release() noexcept {
    if (slot_ < 0) return !ending.load();
    const int slot = slot_;
    slot_ = -1;
    return free_slot(slot);
}

InterruptRemovableFolders::InterruptRemovableFolders(std::size_t capacity) : chain_(new Chain(capacity)) {
    const sigset_t handled = ending_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    slot_ = claim_slot();
    if (slot_ >= 0) {
        slots[slot_].chain = chain_;
        slots[slot_].state.store(kHeld);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

InterruptRemovableFolders::~InterruptRemovableFolders() {
    if (release()) delete chain_;  // else left for a handler that may read it
}

InterruptRemovableFolders::Made InterruptRemovableFolders::make(int parent_fd, const char* name, mode_t mode) noexcept {
    Made made;
    const std::size_t at = chain_->count.load();
    const std::size_t length = std::strlen(name);
    if (at >= chain_->capacity || length > NAME_MAX) {
        made.error = ENOSPC;
        return made;
    }
    const sigset_t handled = ending_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    if (slot_ >= 0) slots[slot_].state.store(kCreating);
    if (ending.load()) {
        made.error = EINTR;
    } else if (::mkdirat(parent_fd, name, mode) != 0) {
        made.error = errno;
    } else {
        made.made = true;
        reach_output_step(OutputStep::folder_made, parent_fd, name);
        // Whatever the name holds now is judged, never by a look before the
        // open: what was opened is what is held.
        const int fd = ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (fd < 0) {
            // A link or another node in its place, or nothing: not the
            // folder made. Else the system's reason (too many open files).
            made.error = errno;
            made.replaced = errno == ENOTDIR || errno == ELOOP || errno == ENOENT;
        } else if (::fstat(fd, &info) == 0 && is_runs_new_folder(parent_fd, info)) {
            HeldFolder& folder = chain_->folders[at];
            folder.parent_fd = parent_fd;
            folder.device = info.st_dev;
            folder.inode = info.st_ino;
            std::memcpy(folder.name, name, length + 1);
            chain_->count.store(at + 1);
            made.fd = fd;
        } else {
            ::close(fd);
            made.replaced = true;
        }
    }
    if (slot_ >= 0) slots[slot_].state.store(kHeld);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return made;
}

void InterruptRemovableFolders::remove_empty() noexcept {
    for (std::size_t i = chain_->count.load(); i > 0; --i) remove_if_empty(chain_->folders[i - 1]);
    release();
}

bool InterruptRemovableFolders::release() noexcept {
    if (slot_ < 0) return !ending.load();
    const int slot = slot_;
    slot_ = -1;
    return free_slot(slot);
}

}  // namespace engine::spec
