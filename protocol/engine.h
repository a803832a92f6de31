// The engine's protocol on the wire: what tarnwick-engine writes to standard
// output for the front-ends (the command line, the desktop app, the mount
// service's client) and the credentials it reads on standard input. Each
// line is one JSON object with "version" 1 and an "event": "progress"
// ("phase", "fraction"), "error" ("code", "message") or, once at the end,
// "result" with the operation's members below. The engine and the
// front-ends include this header, so that a member renamed on one side is a
// compile error on the other.
#pragma once

#include <cstdint>

namespace tw::engine_wire {

// ---- Events
inline constexpr int64_t kEventVersion = 1;
inline constexpr const char kVersion[] = "version";
inline constexpr const char kEvent[] = "event";
inline constexpr const char kEventProgress[] = "progress";
inline constexpr const char kEventError[] = "error";
inline constexpr const char kEventResult[] = "result";
// progress
inline constexpr const char kPhase[] = "phase";
inline constexpr const char kFraction[] = "fraction";
// The phases: new contents are written ("formatting" the filesystem, then
// "initializing" a new container or "reencoding" an existing one), an image
// is read ("imaging"), a VeraCrypt volume is opened ("unlocking"), copied
// ("importing") and checked ("checking"), a written copy is read back
// ("verifying") and put in the original's place ("publishing").
inline constexpr const char kPhaseFormatting[] = "formatting";
inline constexpr const char kPhaseInitializing[] = "initializing";
inline constexpr const char kPhaseReencoding[] = "reencoding";
inline constexpr const char kPhaseImaging[] = "imaging";
inline constexpr const char kPhaseUnlocking[] = "unlocking";
inline constexpr const char kPhaseImporting[] = "importing";
inline constexpr const char kPhaseChecking[] = "checking";
inline constexpr const char kPhaseVerifying[] = "verifying";
inline constexpr const char kPhasePublishing[] = "publishing";
// error
inline constexpr const char kCode[] = "code";
inline constexpr const char kMessage[] = "message";
inline constexpr const char kCodeCredentials[] = "credentials";
inline constexpr const char kCodeCancelled[] = "cancelled";

// ---- Credentials (one JSON object on standard input)
inline constexpr const char kPassword[] = "password";
inline constexpr const char kNewPassword[] = "newPassword";
inline constexpr const char kConfirmation[] = "confirmation";

// ---- A container's summary (inspect, verify and the operations that end
// in a container)
inline constexpr const char kFormat[] = "format";
inline constexpr const char kCipher[] = "cipher";       // its name
inline constexpr const char kAlgorithm[] = "algorithm"; // its number
inline constexpr const char kFilesystem[] = "filesystem";
inline constexpr const char kFilesystemType[] = "filesystemType";
inline constexpr const char kWriteSupported[] = "writeSupported";
inline constexpr const char kWriteFilesystem[] = "writeFilesystem";
inline constexpr const char kNewPasswordLimit[] = "newPasswordLimit";
inline constexpr const char kAllocatedSize[] = "allocatedSize";
inline constexpr const char kCompression[] = "compression";
inline constexpr const char kCompressionFast[] = "fast"; // LZ4
inline constexpr const char kCompressionOff[] = "off";
inline constexpr const char kChunkSize[] = "chunkSize";
inline constexpr const char kRecoveryCopyAvailable[] = "recoveryCopyAvailable";
inline constexpr const char kSize[] = "size";
inline constexpr const char kVerified[] = "verified";
inline constexpr const char kRecoveryRequired[] = "recoveryRequired";
inline constexpr const char kPlaintext[] = "plaintext";
inline constexpr const char kIsCd[] = "isCD";
inline constexpr const char kHeaderLocked[] = "headerLocked";
inline constexpr const char kMemoryLocked[] = "memoryLocked";
inline constexpr const char kWriteSessionRecovery[] = "writeSessionRecovery";

// ---- What some operations add to the summary
// rekey, replace and recovery of a replacement: the original's backup
inline constexpr const char kBackupPath[] = "backupPath";
// import: the import records kept, and a failure to write them
inline constexpr const char kImportRecordsKept[] = "importRecordsKept";
inline constexpr const char kMetadataError[] = "metadataError";
// full verify: the damaged byte ranges and the files in each
inline constexpr const char kDamagedRanges[] = "damagedRanges";
inline constexpr const char kFirstByte[] = "firstByte";
inline constexpr const char kLength[] = "length";
inline constexpr const char kFiles[] = "files";
inline constexpr const char kPart[] = "part";

// ---- Creation options: the ciphers offered and the filesystems
inline constexpr const char kCiphers[] = "ciphers";
inline constexpr const char kFilesystems[] = "filesystems";
inline constexpr const char kPasswordLimit[] = "passwordLimit";

// ---- Devices: the removable disks (entries as the broker lists them)
inline constexpr const char kDevices[] = "devices";

// ---- Benchmark
inline constexpr const char kEncryptMBps[] = "encryptMBps";
inline constexpr const char kDecryptMBps[] = "decryptMBps";
inline constexpr const char kHmacSha256MBps[] = "hmacSha256MBps";
inline constexpr const char kKeyDerivationMs[] = "keyDerivationMs";
inline constexpr const char kLz4CompressMBps[] = "lz4CompressMBps";
inline constexpr const char kLz4DecompressMBps[] = "lz4DecompressMBps";
inline constexpr const char kV3ReadMBps[] = "v3ReadMBps";
inline constexpr const char kV3WriteMBps[] = "v3WriteMBps";
inline constexpr const char kV3Threads[] = "v3Threads";

} // namespace tw::engine_wire
