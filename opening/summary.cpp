#include "opening/summary.h"

#include "opening/credentials.h"
#include "protocol/engine.h"
#include "runtime/cipher_id.h"
#include "runtime/json.h"

namespace tw {

uint32_t new_password_limit(uint32_t cipher) {
    return cipher_is_offered(cipher) ? kPasswordLimit : 0;
}

JsonValue *container_summary(const SummaryFacts &f) {
    JsonValue *s = json_new(JsonKind::Object);
    if (s == nullptr)
        return nullptr;
    const bool encrypted = !f.plaintext;
    json_set_string(s, engine_wire::kFormat, f.format_name);
    json_set_string(s, engine_wire::kCipher,
                    f.plaintext ? "Unencrypted" : (f.unlocked ? f.cipher_name : "Not checked"));
    json_set_int(s, engine_wire::kAlgorithm, f.unlocked ? f.cipher : 255);
    json_set_string(s, engine_wire::kFilesystem, f.filesystem ? f.filesystem : "Not checked");
    if (f.verified && f.filesystem_type)
        json_set_string(s, engine_wire::kFilesystemType, f.filesystem_type);
    const bool writable = f.verified && encrypted && f.write_filesystem != nullptr;
    json_set_bool(s, engine_wire::kWriteSupported, writable);
    if (writable)
        json_set_string(s, engine_wire::kWriteFilesystem, f.write_filesystem);
    if (f.verified && encrypted)
        json_set_int(s, engine_wire::kNewPasswordLimit, new_password_limit(f.cipher));
    if (f.allocated_size_known)
        json_set_int(s, engine_wire::kAllocatedSize,
                     static_cast<int64_t>(f.allocated_size / 512 * 512));
    if (f.verified && f.v3) {
        json_set_string(s, engine_wire::kCompression, f.v3_compressed ? "fast" : "off");
        json_set_int(s, engine_wire::kChunkSize, f.v3_chunk_size);
        json_set_bool(s, engine_wire::kRecoveryCopyAvailable, f.v3_recovery_needed);
    }
    json_set_int(s, engine_wire::kSize, static_cast<int64_t>(f.size));
    json_set_bool(s, engine_wire::kVerified, f.verified);
    json_set_bool(s, engine_wire::kRecoveryRequired, f.recovery_required);
    json_set_bool(s, engine_wire::kPlaintext, f.plaintext);
    json_set_bool(s, engine_wire::kIsCd, f.cd_image);
    json_set_bool(s, engine_wire::kHeaderLocked, f.header_locked);
    json_set_bool(s, engine_wire::kMemoryLocked, f.memory_locked && f.credentials_locked);
    json_set_bool(s, engine_wire::kWriteSessionRecovery, f.write_session_recovery);
    // When the credential record could not be locked the flag is written a
    // second time, which moves it after the recovery flag: front-ends that
    // read the first occurrence of an old layout still see false.
    if (!f.credentials_locked)
        json_set_bool(s, engine_wire::kMemoryLocked, false);
    json_set_string(s, engine_wire::kEvent, engine_wire::kEventResult);
    return s;
}

} // namespace tw
