#include "spec/interrupted_outputs.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace engine::spec {
namespace {

// A fixed table, so that the handler reads only memory that exists for the
// whole process and touches no lock: a slot is claimed (free -> filling), its
// path copied in, then published (held); the handler looks only at held
// slots.
constexpr int kSlots = 64;
enum SlotState : int { kFree, kFilling, kHeld };

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};

Slot slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slot states");

extern "C" void remove_held_paths_and_end(int signal_number) {
    for (Slot& slot : slots) {
        if (slot.state.load() == kHeld) ::unlink(slot.path);
    }
    // The handler was reset to the default action on entry (SA_RESETHAND);
    // the signal, blocked while the handler runs, ends the process when it
    // returns.
    ::raise(signal_number);
}

}  // namespace

void remove_temporary_outputs_on_interrupt() {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_held_paths_and_end;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal_number, &action, nullptr);
    }
}

void InterruptRemovablePath::hold(const std::filesystem::path& path) noexcept {
    release();
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX) return;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
        slots[i].state.store(kHeld);
        slot_ = i;
        return;
    }
}

void InterruptRemovablePath::release() noexcept {
    if (slot_ < 0) return;
    slots[slot_].state.store(kFree);
    slot_ = -1;
}

}  // namespace engine::spec
