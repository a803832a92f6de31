// Time values: a monotonic clock for deadlines and an identifier of the
// current boot for records that must not outlive a restart.
#pragma once

#include <cstdint>

namespace tw {

// Time since boot in 100-nanosecond units. It counts time spent suspended
// (CLOCK_BOOTTIME), so an expiry measured with it passes during sleep as it
// does in wall time; it never goes backwards. Every deadline, time-out and
// idle period of the programs is measured with it.
uint64_t monotonic_now();
// The same clock in milliseconds.
inline uint64_t monotonic_ms() {
    return monotonic_now() / 10000;
}

// Moves this process's monotonic clock ms milliseconds ahead (nothing for 0
// or less): every later monotonic_now, and so every deadline, ms_until and
// idle measure of the process, reads that much later, as if the time had
// passed. The clock keeps running with real time as well and never goes
// backwards. For tests of time-outs and idle periods, which advance the
// clock instead of sleeping; the programs never call it, so they keep the
// plain kernel clock. Waits already blocked in the kernel (sleep_ms, poll)
// do not end early, and other processes do not see the advance.
void test_clock_advance_ms(int ms);

// A 63-bit value that identifies the current boot: the same for every process
// and call during one boot, different after a restart. Never negative when
// stored as int64_t. 0 when the kernel's boot identifier cannot be read.
uint64_t boot_time();

// Sleeps for ms milliseconds (nothing for 0 or less). A signal does not cut
// the pause short: an interrupted sleep goes on for the time that is left.
void sleep_ms(int ms);

// ---- Deadlines and polling
//
// A deadline is a monotonic_now value; kNoDeadline never passes.

inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// The deadline ms milliseconds from now; kNoDeadline for a negative ms.
uint64_t deadline_after_ms(int ms);

// Milliseconds left until the deadline, rounded up (at most INT32_MAX);
// 0 once it has passed.
int ms_until(uint64_t deadline);

// Asks `done` until it says true, pausing interval_ms between looks (less
// when less time is left), for a condition that nothing signals: a process
// that ends, a service that starts answering, a device that appears. `done`
// is asked at least once and once more when the deadline has come, so a
// condition that turns true during the last pause is seen. True when `done`
// said true, false when the deadline passed first.
template <typename Done>
bool poll_until(uint64_t deadline, int interval_ms, Done &&done) {
    for (;;) {
        if (done())
            return true;
        const int left = ms_until(deadline);
        if (left == 0)
            return false;
        sleep_ms(left < interval_ms ? left : interval_ms);
    }
}

} // namespace tw
