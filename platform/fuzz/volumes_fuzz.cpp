// Any disk image, however crafted, is listed by the volume listing without a
// crash (libblkid parses it inside the broker, as root), and every volume it
// gives lies within the disk, within the list's capacity, and carries a
// filesystem name.
#include "platform/volumes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int image_fd() {
    static int fd = [] {
        int made = memfd_create("tw-volumes-fuzz", MFD_CLOEXEC);
        if (made < 0)
            abort();
        return made;
    }();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Small capacity as well as the broker's, so that the limit is met too.
    constexpr size_t kSmallCapacity = 2;
    const int fd = image_fd();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (size_t capacity : {tw::kVolumeCapacity, kSmallCapacity}) {
        std::vector<tw::VolumeEntry> volumes;
        int rc = tw::volumes_read(path, capacity, &volumes);
        if (rc == 0 && volumes.size() > capacity)
            abort();
        if (rc != 0)
            continue;
        for (const tw::VolumeEntry &v : volumes) {
            if (v.filesystem.empty() || v.offset > size || v.size > size - v.offset)
                abort();
            tw::filesystem_is_supported(v.filesystem);
        }
    }
    return 0;
}
