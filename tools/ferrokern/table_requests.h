// The requests by which a kernel-mode client fetches the module's export tables from the driver
// that hands them out (ferrodrv.sys; fktest.sys answers them under its tables service), and
// their output record: the client's side of that driver's device, which include/ferrolib.h, the
// client contract, does not define. The emulated kernel knows none of it. Plain types only: the
// test driver includes it with the ddk headers.
#pragma once

#include <cstdint>

#include "ferrolib.h"

namespace ferrokern::tables {

// Internal device-control requests, from kernel mode only (method 3: the output is the
// request's user buffer).
inline constexpr uint32_t kGetStatusTable = 0x221807;  // entries answer Windows status codes
inline constexpr uint32_t kGetDirectTable = 0x22180B;  // entries answer the module's result words

// The output record of both requests.
struct ExportTableReference {
  uint32_t size;       // 16, written by the driver
  uint32_t untouched;  // the driver leaves these four bytes as they were
  const ExportTable* table;
};
static_assert(sizeof(ExportTableReference) == 16);

// The round a client makes through both tables and the test driver answers: SHA-256("abc")
// and AES-128 of FIPS-197 appendix C.1.
inline constexpr uint8_t kAbcDigest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
inline constexpr uint8_t kAesKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
inline constexpr uint8_t kAesPlaintext[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline constexpr uint8_t kAesCiphertext[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                               0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

}  // namespace ferrokern::tables
