#include "iscsi/target_state.h"
#include "platform/secure_memory.h"

#include <cerrno>
#include <sys/mman.h>

namespace tw {

void locked_buffer_release(uint8_t **data, size_t *capacity) {
    if (!*data)
        return;
    secure_wipe(*data, *capacity);
    munlock(*data, *capacity);
    munmap(*data, *capacity);
    *data = nullptr;
    *capacity = 0;
}

int locked_buffer_reserve(uint8_t **data, size_t *capacity, size_t size) {
    if (size <= *capacity)
        return 0;
    locked_buffer_release(data, capacity);
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return -ENOMEM;
    // Decrypted sectors pass through here: keep them out of swap when the
    // memory-lock limit allows and out of core dumps always.
    (void)mlock(memory, size);
    (void)madvise(memory, size, MADV_DONTDUMP);
    *data = static_cast<uint8_t *>(memory);
    *capacity = size;
    return 0;
}

void data_buffer_release(IscsiTarget *target) {
    locked_buffer_release(&target->data, &target->data_capacity);
}

int data_buffer_reserve(IscsiTarget *target, size_t size) {
    return locked_buffer_reserve(&target->data, &target->data_capacity, size);
}

void data_buffer_wipe(IscsiTarget *target, size_t used) {
    if (target->data && used > 0)
        secure_wipe(target->data, used < target->data_capacity ? used : target->data_capacity);
}

} // namespace tw
