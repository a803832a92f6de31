#include "iscsi/target_state.h"
#include "platform/secure_memory.h"

#include <cerrno>

namespace tw {

void locked_buffer_release(uint8_t **data, size_t *capacity) {
    if (!*data)
        return;
    secure_wipe(*data, *capacity);
    locked_pages_free(*data, *capacity);
    *data = nullptr;
    *capacity = 0;
}

int locked_buffer_reserve(uint8_t **data, size_t *capacity, size_t size) {
    if (size <= *capacity)
        return 0;
    locked_buffer_release(data, capacity);
    // Decrypted sectors pass through here: keep them out of swap when the
    // memory-lock limit allows and out of core dumps always.
    void *memory = locked_pages_alloc(size, nullptr);
    if (!memory)
        return -ENOMEM;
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
