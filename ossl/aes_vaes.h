// AES mode loops of our own on VAES, four blocks per instruction on 512-bit vectors or two on
// 256-bit ones, over the AES-NI schedules OpenSSL builds (AES_KEY layout, the decryption
// schedule in the inverse-mix-columns form that aesdec takes). Only the modes whose blocks are
// independent gain: ECB both ways, CBC and CFB-128 decryption. Internal to ossl/: the AES
// dispatch in cm_ossl_aes.cpp is the only caller, and finishes what these leave on AES-NI.
// Absent from the driver, whose kernel may not use the wide registers without saving them.
#pragma once

#ifndef FERRO_KERNEL_BUILD

#include <cstddef>
#include <cstdint>

#include "ossl/cm_ossl_aes.h"

namespace cm::ossl::vaes {

enum class Width { Ymm, Zmm };
enum class Kind { EcbEncrypt, EcbDecrypt, CbcDecrypt, CfbDecrypt };

// Runs `kind` over the leading whole 32-byte groups of `length` and returns how many bytes it
// did (the rest, at most one block, is the caller's). For CBC and CFB, `iv` is the chaining
// block and leaves as the last ciphertext block done; otherwise null. An AES-NI schedule of
// another round count than 10, 12 or 14 rounds is left alone (0 is returned).
size_t Run(Width width, Kind kind, const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule,
           uint8_t* iv);

}  // namespace cm::ossl::vaes

#endif
