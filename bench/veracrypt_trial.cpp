// The VeraCrypt header trial against its derivations: times each header key
// derivation alone (one thread, default PIM), then a wrong password's full
// trial over a file of random bytes (every derivation on every header place,
// every cipher and cascade) on all processors, and prints both with their
// ratio to the derivations' sum divided by the processors.
//
//   bench_veracrypt_trial [PIM]
#include "engine/veracrypt.h"
#include "engine/veracrypt_crypto.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/rand.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace tw;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of the whole process: on a shared machine it shows the
// work done, whatever share of the processors the process got.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char **argv) {
    const uint32_t pim = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 0;
    if (veracrypt_crypto_init() != 0) {
        std::fprintf(stderr, "libgcrypt could not start\n");
        return 1;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    const uint8_t password[] = "wrong password";
    uint8_t salt[kVeraCryptSaltBytes], key[kVeraCryptDerivedKeySize];
    RAND_bytes(salt, sizeof salt);

    size_t count = 0;
    const VeraCryptKdf *kdfs = veracrypt_kdfs(&count);
    double sum = 0;
    const double cpu_before = cpu_seconds();
    for (size_t i = 0; i < count; ++i) {
        uint32_t iterations = 0, memory = 0;
        if (!veracrypt_kdf_cost(kdfs[i], pim, &iterations, &memory))
            continue;
        auto start = std::chrono::steady_clock::now();
        if (veracrypt_derive(kdfs[i], pim, password, sizeof password - 1, salt, key) != 0) {
            std::fprintf(stderr, "%s failed\n", kdfs[i].name);
            return 1;
        }
        double s = seconds_since(start);
        sum += s;
        std::printf("%-28s %8u %8u KiB  %7.3f s\n", kdfs[i].name, iterations, memory, s);
    }
    constexpr int kPlaces = 4;
    const double derivations_cpu = cpu_seconds() - cpu_before;
    std::printf("derivations, one header place:  %7.3f s (%.3f s of processor time)\n", sum,
                derivations_cpu);
    std::printf("four places / %u processors:    %7.3f s\n", cores, kPlaces * sum / cores);

    // The same derivations alone (no cipher trials), four places' worth, on
    // all processors taking the next one as they finish.
    std::atomic<size_t> next{0};
    auto derive_all = [&] {
        uint8_t k[kVeraCryptDerivedKeySize];
        for (size_t job; (job = next.fetch_add(1)) < kPlaces * count;) {
            uint32_t iterations = 0, memory = 0;
            if (veracrypt_kdf_cost(kdfs[job % count], pim, &iterations, &memory))
                veracrypt_derive(kdfs[job % count], pim, password, sizeof password - 1, salt, k);
        }
    };
    auto all = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < cores; ++i)
        threads.emplace_back(derive_all);
    for (std::thread &t : threads)
        t.join();
    const double parallel = seconds_since(all);
    std::printf("four places on %u threads:      %7.3f s (derivations alone)\n", cores, parallel);

    // A file of random bytes: no header unlocks, so everything is tried.
    char path[] = "/tmp/tw-vera-bench-XXXXXX";
    int fd = mkstemp(path);
    std::vector<uint8_t> bytes(1 << 20);
    RAND_bytes(bytes.data(), int(bytes.size()));
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        return 1;
    close(fd);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    unlink(path);
    VeraCryptKey k;
    k.bytes = password;
    k.length = sizeof password - 1;
    k.pim = pim;
    VeraCryptVolume *volume = nullptr;
    auto start = std::chrono::steady_clock::now();
    const double trial_cpu_before = cpu_seconds();
    int rc = veracrypt_open_key(fd, k, &volume);
    double trial = seconds_since(start);
    const double trial_cpu = cpu_seconds() - trial_cpu_before;
    std::printf("full trial, wrong password:     %7.3f s (result %d), %.2fx the derivations / "
                "processors, %.2fx the derivations alone on all threads\n",
                trial, rc, trial / (kPlaces * sum / cores), trial / parallel);
    std::printf("trial processor time:           %7.3f s, %.2fx the four places' derivations "
                "(%.3f s)\n",
                trial_cpu, trial_cpu / (kPlaces * derivations_cpu), kPlaces * derivations_cpu);
    veracrypt_close(volume);
    close(fd);
    return 0;
}
