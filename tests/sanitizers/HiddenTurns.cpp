// Built without the thread sanitizer (see CMakeLists.txt): nothing here is recorded.
#include "HiddenTurns.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

void HiddenTurns::advance() {
    // Sequentially consistent: whatever the thread did before (its racing access included, and
    // the sanitizer's record of it) is visible to a thread that sees the new count.
    __atomic_add_fetch(&steps_, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &steps_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void HiddenTurns::waitFor(int step) {
    for (;;) {
        const int done = __atomic_load_n(&steps_, __ATOMIC_SEQ_CST);
        if (done >= step) return;
        // Sleeps unless the count moved on meanwhile; woken by advance().
        syscall(SYS_futex, &steps_, FUTEX_WAIT_PRIVATE, done, nullptr, nullptr, 0);
    }
}
