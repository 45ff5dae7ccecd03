// The power-up sequence the frames run once while the module is being loaded, before any
// client can reach it: the integrity test of the module's own file image, then the known-answer
// tests of the cipher, digest, HMAC, PBKDF2, generator and RSA families, stopping at the first
// failure.
#pragma once

#include <cstdint>

#include "ferrolib.h"

namespace cm::selftest {

// `table` is the module's table as the frame fills it: the known-answer tests drive the entry
// points through it, guards included, as a client would. `image` is the module's file image (the libraries' file as read from disk, the driver's
// rebuilt from its loaded image); the integrity test modifies it, and it stays the caller's.
// Returns CM_OK, or the word of the first failure (CM_E_MISMATCH when the image's digest or
// a known answer differs). Either way the module is left as it was found: the initialisation
// it takes is released and the allocation mode it lifts is back at CM_ALLOC_RESTRICTED.
// A failure here does not set the error flag; the frame refuses the load instead.
CM_RESULT PowerUpSelfTests(const ExportTable& table, uint8_t* image, uint32_t length);

}  // namespace cm::selftest
