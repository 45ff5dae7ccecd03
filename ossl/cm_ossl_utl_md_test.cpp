#include "ossl/cm_ossl_utl_md.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cm::ossl {
namespace {

// Each descriptor's initial record is, byte for byte, what OpenSSL's own Init function makes of a
// zeroed record (SHA-384 and SHA-512 leave the block buffer as they find it), and it writes
// every byte: a wrong word of the FIPS 180-4 constants would otherwise show only as wrong digests.
template <typename Ctx>
void ExpectInitialAsOpenssl(const DigestAlgorithm& algorithm, int (*init)(Ctx*)) {
  ASSERT_EQ(algorithm.stateSize, sizeof(Ctx));
  Ctx expected;
  std::memset(&expected, 0, sizeof expected);
  ASSERT_EQ(init(&expected), 1);
  std::vector<uint8_t> state(sizeof(Ctx), 0xa5);
  ASSERT_EQ(algorithm.init(state.data()), 1);
  EXPECT_EQ(std::memcmp(state.data(), &expected, sizeof(Ctx)), 0);
}

TEST(DigestDescriptors, InitialRecordsAreOpensslsOwn) {
  ExpectInitialAsOpenssl(kSha1, SHA1_Init);
  ExpectInitialAsOpenssl(kSha224, SHA224_Init);
  ExpectInitialAsOpenssl(kSha256, SHA256_Init);
  ExpectInitialAsOpenssl(kSha384, SHA384_Init);
  ExpectInitialAsOpenssl(kSha512, SHA512_Init);
}

}  // namespace
}  // namespace cm::ossl
