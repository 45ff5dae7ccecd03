// Processor detection: OpenSSL's capability words as the processor reports them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "ossl/cm_ossl_cpu.h"

extern "C" uint64_t OPENSSL_ia32_cpuid(unsigned int* capabilityWords);
extern "C" unsigned int OPENSSL_ia32cap_P[10];

namespace cm::ossl {
namespace {

// The test program runs with OPENSSL_ia32cap set to mask out AES-NI (see CMakeLists.txt):
// detection must report what the processor offers, not what the environment says.
TEST(ProcessorTest, ProcessorDetectionIgnoresTheEnvironment) {
  ASSERT_EQ(ModuleDetectProcessor(), CM_OK);
  std::array<unsigned int, 16> scratch{};
  const uint64_t vector = OPENSSL_ia32_cpuid(scratch.data());
  EXPECT_EQ(OPENSSL_ia32cap_P[0], static_cast<uint32_t>(vector) | (1u << 10));
  EXPECT_EQ(OPENSSL_ia32cap_P[1], static_cast<uint32_t>(vector >> 32));
  EXPECT_EQ(ModuleHasAesInstructions(), ((vector >> 57) & 1) != 0);
  // VAES (word 3 bit 9) with AES-NI, on AVX2 (word 2 bit 5) and on AVX-512F (word 2 bit 16).
  const bool vaes = ((vector >> 57) & 1) != 0 && ((scratch[3] >> 9) & 1) != 0;
  EXPECT_EQ(ModuleHasVaes256(), vaes && ((scratch[2] >> 5) & 1) != 0);
  EXPECT_EQ(ModuleHasVaes512(), vaes && ((scratch[2] >> 5) & 1) != 0 && ((scratch[2] >> 16) & 1) != 0);
  EXPECT_EQ(ModuleDetectProcessor(), CM_OK);
}

}  // namespace
}  // namespace cm::ossl
