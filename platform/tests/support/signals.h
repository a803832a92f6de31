// Signals that interrupt a blocked call, for tests of the helpers that must
// go on after an interruption (EINTR).
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

namespace tw::test {

// Installs a counting SIGUSR1 handler without SA_RESTART, so that a blocked
// call fails with EINTR, and puts the previous handler back at the end.
struct InterruptingSignal {
    struct sigaction saved {};
    int rc = 0;
    InterruptingSignal();
    ~InterruptingSignal();
    InterruptingSignal(const InterruptingSignal &) = delete;
    InterruptingSignal &operator=(const InterruptingSignal &) = delete;
};

// Waits until `thread` has started, then hits it with SIGUSR1 five times,
// each after it had time to block again. Returns how many handler runs were
// counted meanwhile.
int interrupt_five_times(std::thread &thread, const std::atomic<bool> &started);

} // namespace tw::test
