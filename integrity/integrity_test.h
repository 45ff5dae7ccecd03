// The integrity test: HMAC-SHA-256 over the module's own file image, compared with the value
// the build wrote into the image's integrity record.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "ferrolib.h"

namespace cm::integrity {

// The digest of a file image as the build step and the integrity test compute it: import
// thunks zeroed (in `image`), every included section's run in file-offset order, through the
// module's MAC entry points keyed with `key`. The module must be initialised.
CM_RESULT DigestImage(uint8_t* image, uint32_t length, core::ByteSpan key, uint8_t value[32]);

// Power-up: the digest of `image` under the module's key against the module's own record.
// CM_E_MISMATCH when they differ; `image` is modified.
CM_RESULT RunIntegrityTest(uint8_t* image, uint32_t length);

}  // namespace cm::integrity
