#include "platform/tests/support/signals.h"

#include <pthread.h>
#include <unistd.h>

namespace tw::test {

namespace {

std::atomic<int> interruptions{0};

void count_interruption(int) {
    interruptions.fetch_add(1);
}

} // namespace

InterruptingSignal::InterruptingSignal() {
    struct sigaction handler {};
    handler.sa_handler = count_interruption;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;
    rc = sigaction(SIGUSR1, &handler, &saved);
}

InterruptingSignal::~InterruptingSignal() {
    sigaction(SIGUSR1, &saved, nullptr);
}

int interrupt_five_times(std::thread &thread, const std::atomic<bool> &started) {
    while (!started)
        std::this_thread::yield();
    int before = interruptions.load();
    for (int i = 0; i < 5; ++i) {
        usleep(20000); // the thread is blocked in its call by now
        // Each signal is waited for before the next is sent: two sent while
        // the thread has not run yet (a busy machine) would arrive as one.
        const int seen = interruptions.load();
        pthread_kill(thread.native_handle(), SIGUSR1);
        for (int wait = 0; wait < 400 && interruptions.load() == seen; ++wait)
            usleep(5000);
    }
    return interruptions.load() - before;
}

} // namespace tw::test
