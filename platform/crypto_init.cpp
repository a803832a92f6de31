#include "platform/crypto_init.h"

#include <cerrno>
#include <gcrypt.h>
#include <mutex>

namespace tw {

int gcrypt_init() {
    static std::once_flag once;
    static int result = -EIO;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            result = 0;
            return;
        }
        if (gcry_check_version(GCRYPT_VERSION) == nullptr)
            return;
        // Key schedules of secure handles live in libgcrypt's own locked
        // pool; it is set up now, while memory can still be locked freely.
        gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        result = 0;
    });
    return result;
}

} // namespace tw
