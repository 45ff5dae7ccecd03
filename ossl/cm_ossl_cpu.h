// Processor detection through OpenSSL's processor-identification routine: OpenSSL's capability
// words, which choose every OpenSSL code path, and the module's own choices (AES-NI, the VAES
// mode loops, the Keccak forms) read from them.
#pragma once

#include "ferrolib.h"

namespace cm::ossl {

// Probes the processor once (later calls return at once) and sets OpenSSL's capability words
// from what the processor reports. The frames run it at start-up, before any service can be
// called; the queries below run it themselves if nothing has yet, so a program without a frame
// gets the same choices.
CM_RESULT ModuleDetectProcessor();
bool ModuleHasAesInstructions();  // AES-NI
// VAES on 256-bit vectors (with AVX2) and on 512-bit ones (with AVX-512F). OpenSSL's probe
// clears the AVX2 and AVX-512 bits when the system does not save the wide registers, so these
// are false then. The driver's AES never asks (its build leaves the VAES loops out).
bool ModuleHasVaes256();
bool ModuleHasVaes512();
bool ModuleHasBmi1AndBmi2();      // ANDN and RORX
// AVX-512F with VL (EVEX forms on XMM registers: VPTERNLOGQ, VPROLQ). Cleared, as above, where
// the system does not save the wide registers, and in the driver.
bool ModuleHasAvx512Vl();

}  // namespace cm::ossl
