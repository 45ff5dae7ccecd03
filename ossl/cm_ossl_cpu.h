// Processor detection through OpenSSL's processor-identification routine: OpenSSL's capability
// words, which choose every OpenSSL code path, and the module's own choices (AES-NI, BMI2
// Keccak) read from them.
#pragma once

#include "ferrolib.h"

namespace cm::ossl {

// Probes the processor once (later calls return at once) and sets OpenSSL's capability words
// from what the processor reports. The frames run it at start-up, before any service can be
// called; the queries below run it themselves if nothing has yet, so a program without a frame
// gets the same choices.
CM_RESULT ModuleDetectProcessor();
bool ModuleHasAesInstructions();  // AES-NI
bool ModuleHasBmi1AndBmi2();      // ANDN and RORX

}  // namespace cm::ossl
