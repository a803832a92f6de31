// Process-wide set-up of libgcrypt, which the sector cipher and the VeraCrypt
// import share. libgcrypt must be initialised once before any handle is made;
// a program whose other libraries (the keyring's) initialised it first keeps
// that set-up.
#pragma once

namespace tw {

// Initialises libgcrypt once per process (later calls return the first
// result): version check, a 64 KiB locked pool for secure handles, and the
// end of initialisation. 0, or -EIO when the library is older than the one
// built against. Call it before a seccomp filter is in place: the first call
// reads the library's configuration files.
int gcrypt_init();

} // namespace tw
