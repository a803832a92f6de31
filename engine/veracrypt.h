// Reading a VeraCrypt or TrueCrypt file container: finding and unlocking a
// volume header, and the decrypted data area.
//
// The header trial does what VeraCrypt does with a password (and PIM): every
// header key derivation, each on every header place (the normal header at
// 0, the hidden volume's at 65536, then the backup headers 131072 and 65536
// bytes before the end) and every cipher and cascade in XTS mode. The file
// layout is the public one: the volume header in the first 512 bytes of a
// 128 KiB header area, the encrypted data of a normal volume from byte
// 131072, and 128 KiB of backup headers at the end; a hidden volume's data
// lies where its header says. Integers in the header are big-endian; data
// unit numbers count 512-byte sectors from the start of the file.
//
// The code here runs on files an attacker may have crafted, inside the
// sandboxed import worker. Every key lives in locked memory.
#pragma once

#include "container/keys/keys.h"

#include <cstddef>
#include <cstdint>

namespace tw {

inline constexpr size_t kVeraCryptHeaderSize = 512;
inline constexpr size_t kVeraCryptKeySize = 64; // header key and master keys (two AES-256 keys)
inline constexpr uint64_t kVeraCryptDataOffset = 131072;
inline constexpr uint64_t kVeraCryptReservedSize = 262144; // header areas at both ends
inline constexpr uint64_t kVeraCryptMinimumFileSize = 268800;
inline constexpr size_t kVeraCryptMasterKeysSize = 256; // the key area of a header
// The keyfile pool: 64 bytes, or 128 when the password is longer than 64.
inline constexpr size_t kVeraCryptPoolSize = 64;
inline constexpr size_t kVeraCryptLongPoolSize = 128;
inline constexpr size_t kVeraCryptKeyfileReadLimit = 1 << 20;

// Headers that unlock but describe what the importer does not take, beyond
// the errno values below: system encryption.
inline constexpr int kVeraCryptSystemEncryption = -1117;

// Decrypts header bytes 64..511 with the 64-byte header key (AES-256-XTS,
// data unit 0) into `decrypted` (all 512 bytes; the salt is copied). 0, -EIO
// when the crypto library fails, -ENOMEM.
int veracrypt_header_decrypt(const uint8_t header[kVeraCryptHeaderSize],
                             const uint8_t header_key[kVeraCryptKeySize],
                             uint8_t decrypted[kVeraCryptHeaderSize]);

// Where a header puts its volume's data.
struct VeraCryptArea {
    uint64_t offset = 0; // file offset of the first data byte
    uint64_t size = 0;
    bool hidden = false;
};

// Whether a decrypted header has the magic of its kind ("VERA", or "TRUE"
// when `truecrypt`) and both CRCs match: the sign of the right key.
bool veracrypt_header_unlocked(const uint8_t decrypted[kVeraCryptHeaderSize], bool truecrypt);

// Validates a decrypted header for a file of `file_size` bytes and copies the
// key area (bytes 256..511) to `master_keys`:
//   EACCES          no "VERA" or "TRUE" magic or a header CRC mismatch (a
//                   wrong password or not a VeraCrypt volume)
//   kVeraCryptSystemEncryption  the header of system encryption
//   EPROTONOSUPPORT another header version, a newer minimum program version,
//                   other flags or another sector size
//   EINVAL          a normal volume whose volume or encrypted-area size is
//                   not the file size minus 262144 or whose encrypted area
//                   does not start at 131072; a hidden volume whose area is
//                   not whole sectors between the header areas
int veracrypt_header_check(const uint8_t decrypted[kVeraCryptHeaderSize], uint64_t file_size,
                           uint8_t master_keys[kVeraCryptMasterKeysSize],
                           VeraCryptArea *area = nullptr);

// Mixes one keyfile's bytes (at most the first kVeraCryptKeyfileReadLimit)
// into the pool of `pool_size` bytes: a running CRC-32 over the bytes, whose
// four bytes (most significant first) are added to the pool in turn.
void veracrypt_pool_keyfile(uint8_t *pool, size_t pool_size, const uint8_t *data, size_t length);

// What unlocks a volume: the password, or with keyfiles the pool with the
// password's bytes added (then `length` is the pool's size and the bytes
// are arbitrary), and the PIM (0: the default).
struct VeraCryptKey {
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    bool pooled = false;
    uint32_t pim = 0;
};

// The number of threads the header trial uses (0: the processors online).
// Set before a sandbox that cannot count them.
void veracrypt_set_threads(unsigned threads);

struct VeraCryptVolume;

// Opens the volume in the file `fd` (a regular file open without write
// access) with `password`: checks the password (1..128 bytes, no NUL, valid
// UTF-8) and the file (size at least 268800 and a multiple of 512) (EINVAL),
// runs the header trial (EACCES when no header unlocks; the first header
// that unlocks, in the order of the trial, is the volume's), validates that
// header (the errors above), keys the data cipher chain and probes the decrypted volume for a
// filesystem or partition layout (ENODEV when none). EIO for a short read. The caller keeps `fd`
// open while the volume is used and releases the volume with
// veracrypt_close.
int veracrypt_open(int fd, const uint8_t *password, size_t password_length, VeraCryptVolume **out);

// The same with a PIM or keyfiles: without `pooled` the bytes are the
// password (checked as above); with it, 64 or 128 bytes of any value.
// `progress`, when given, is called on the calling thread after each header
// key derivation and at least once a second while they run, with the
// derivations done and their total.
using VeraCryptTrialProgress = void (*)(uint64_t done, uint64_t total, void *data);
int veracrypt_open_key(int fd, const VeraCryptKey &key, VeraCryptVolume **out,
                       VeraCryptTrialProgress progress = nullptr, void *progress_data = nullptr);

// What unlocked the volume, e.g. "HMAC-SHA-512, AES, normal header".
const char *veracrypt_unlocked_with(const VeraCryptVolume *volume);

// Bytes of decrypted data: the size of the volume (the hidden one when its
// header unlocked).
uint64_t veracrypt_data_size(const VeraCryptVolume *volume);

// The probe's line about what the volume holds.
const char *veracrypt_probe_text(const VeraCryptVolume *volume);

// Reads whole decrypted sectors at `offset` of the data area (the
// ImportStream reader; `volume` is the VeraCryptVolume). EINVAL for an empty
// or unaligned request or one outside the data; EIO for a short read. A
// failed decryption leaves nothing in `buffer`.
int veracrypt_read(void *volume, void *buffer, size_t length, uint64_t offset);

// Wipes and frees the volume (null accepted). The file stays open.
void veracrypt_close(VeraCryptVolume *volume);

} // namespace tw
