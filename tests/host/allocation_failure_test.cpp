// Every call that allocates, with each of its allocations failing in turn (failing_memory.h),
// and the proof that the object families allocate nothing at all.
//
// A family whose entry points allocate adds one AllocationCase line to kCases below: a name,
// what the call needs around it, the call, its success word and the word an allocation
// failure must give (CM_E_OUT_OF_MEMORY unless its design names another).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "random/cm_ossl_bn_ex.h"
#include "random/drbg_kat.h"
#include "table/entry_points.h"
#include "tests/common/module_fixture.h"
#include "tests/host/failing_memory.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace cm::random;

const ExportTable& Table() {
  static const ExportTable table = [] {
    ExportTable t{};
    cm::table::FillExportTable(t, cm::table::kUserMode);
    return t;
  }();
  return table;
}

// A test-form CTR_DRBG rebuilt from the same seed before every run, so each run draws the same
// stream and makes the same allocations.
struct Generator {
  Bytes buffer;
  CM_HANDLE handle = nullptr;
  DrbgRandomSource source{};

  void Create() {
    const Bytes entropy(32, 0x5c);
    uint32_t size = 0;
    Table().RandomCreate(CM_DRBG_CTR_AES, 128, entropy.data(), 32, nullptr, 0, nullptr, 0, nullptr, &size, nullptr);
    buffer.assign(size, 0);
    EXPECT_EQ(Table().RandomCreate(CM_DRBG_CTR_AES, 128, entropy.data(), 32, nullptr, 0, nullptr, 0, buffer.data(),
                                   &size, &handle),
              CM_OK);
    source = MakeDrbgRandomSource(handle);
  }
  void Destroy() { EXPECT_EQ(Table().RandomDestroy(handle), CM_OK); }
};

// Numbers and a scratch context for the big-number routines, made outside the counted calls.
struct Numbers {
  BIGNUM* number = nullptr;
  BIGNUM* bound = nullptr;
  BN_CTX* ctx = nullptr;

  void Create() {
    number = BN_new();
    bound = BN_new();
    ctx = BN_CTX_new();
    // 2^255 - 19: a range to draw below, and a prime that passes every Miller-Rabin round.
    BN_set_bit(bound, 255);
    BN_sub_word(bound, 19);
  }
  void Destroy() {
    BN_free(number);
    BN_free(bound);
    BN_CTX_free(ctx);
  }
};

Bytes Pattern(size_t length, uint8_t seed = 5) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + 13 * i);
  return bytes;
}

Generator g_generator;
Numbers g_numbers;

void SetUpBoth() {
  g_generator.Create();
  g_numbers.Create();
}
void TearDownBoth() {
  g_numbers.Destroy();
  g_generator.Destroy();
}

std::vector<AllocationCase> Cases() {
  DrbgRandomSource* const source = &g_generator.source;
  Numbers* const n = &g_numbers;
  return {
      // The generator known-answer runner of the power-up sequence takes its workspace from
      // module memory.
      {"RunDrbgKats", nullptr, nullptr, [] { return int64_t{RunDrbgKats()}; }, CM_OK, CM_E_OUT_OF_MEMORY},
      // The big-number routines of key generation: 1 or 0 (-1 for Miller-Rabin's error).
      {"bnrand", SetUpBoth, TearDownBoth,
       [=] { return int64_t{bnrand(kDrawBytes, n->number, 2048, kTopTwo, kBottomOdd, source)}; }, 1, 0},
      {"bn_rand_range", SetUpBoth, TearDownBoth,
       [=] { return int64_t{bn_rand_range(kDrawPseudoBytes, n->number, n->bound, source)}; }, 1, 0},
      {"probable_prime", SetUpBoth, TearDownBoth, [=] { return int64_t{probable_prime(n->number, 256, source)}; }, 1,
       0},
      {"MillerRabinTest", SetUpBoth, TearDownBoth,
       [=] { return int64_t{MillerRabinTest(n->bound, 5, true, source, n->ctx)}; }, 1, -1},
      {"GeneratePrime", SetUpBoth, TearDownBoth, [=] { return int64_t{GeneratePrime(n->number, 256, source, n->ctx)}; },
       1, 0},
  };
}

class AllocationFailureTest : public InitializedModule {};

TEST_F(AllocationFailureTest, EveryAllocationFailsInTurn) {
  for (const AllocationCase& c : Cases()) {
    const size_t allocations = RunAllocationCase(c);
    RecordProperty(c.name, static_cast<int>(allocations));
    EXPECT_GT(allocations, 0u) << c.name << " allocates nothing: it needs no case";
  }
}

// Digest, MAC, cipher and generator objects live in their callers' buffers: a whole life of
// each, every entry point of the family included, makes no allocation at all. (Were one to
// allocate, it would need a case above.)
TEST_F(AllocationFailureTest, ObjectFamiliesAllocateNothing) {
  const ExportTable& t = Table();
  const Bytes key = Bytes(64, 0x11), data(300, 0x22), iv(16, 0x33);
  const struct {
    const char* name;
    std::function<bool()> life;
  } lives[] = {
      {"digest",
       [&] {
         uint32_t size = 0;
         t.DigestCreate(CM_DIGEST_FAMILY_SHA3, 256, nullptr, &size, nullptr);
         Bytes buffer(size), out(32);
         CM_HANDLE h = nullptr;
         int32_t bits = 0;
         return t.DigestCreate(CM_DIGEST_FAMILY_SHA3, 256, buffer.data(), &size, &h) == CM_OK &&
                t.DigestUpdate(h, data.data(), 300) == CM_OK && t.DigestReset(h) == CM_OK &&
                t.DigestUpdate(h, data.data(), 7) == CM_OK && t.DigestGetInfo(h, CM_DIGEST_INFO_BITS, &bits) == CM_OK &&
                t.DigestFinal(h, out.data(), 32) == CM_OK && t.DigestDestroy(h) == CM_OK;
       }},
      {"MAC and PBKDF2",
       [&] {
         uint32_t size = 0;
         t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 512, nullptr, 0, nullptr, &size, nullptr);
         Bytes buffer(size), out(64), derived(100);
         CM_HANDLE h = nullptr;
         uint32_t bits = 0;
         return t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 512, key.data(), 64, buffer.data(), &size, &h) == CM_OK &&
                t.MacUpdate(h, data.data(), 300) == CM_OK && t.MacFinal(h, out.data(), 64) == CM_OK &&
                t.MacInit(h, data.data(), 200) == CM_OK && t.MacGetInfo(h, CM_MAC_INFO_BITS, &bits) == CM_OK &&
                t.MacDerivePbkdf2(h, "password", 8, "salt", 4, 3, derived.data(), 100) == CM_OK &&
                t.MacDestroy(h) == CM_OK;
       }},
      {"cipher",
       [&] {
         uint32_t size = 0;
         t.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, nullptr, 0, nullptr, &size, nullptr);
         Bytes buffer(size), peer(size), out(300), blob(108), readBack(64);
         CM_HANDLE h = nullptr, p = nullptr;
         uint32_t outLength = 300, blobLength = 108, keyLength = 64, value = 0, peerSize = size;
         return t.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, nullptr, 0, buffer.data(), &size, &h) ==
                    CM_OK &&
                t.CipherSetKey(h, Pattern(64).data(), 64) == CM_OK &&
                t.CipherEncrypt(h, data.data(), 300, iv.data(), 16, out.data(), &outLength) == CM_OK &&
                t.CipherDecrypt(h, out.data(), 300, iv.data(), 16, out.data(), &outLength) == CM_OK &&
                t.CipherGetKey(h, readBack.data(), &keyLength) == CM_OK &&
                t.CipherExportKey(h, blob.data(), &blobLength) == CM_OK &&
                t.CipherImportKey(blob.data(), blobLength, peer.data(), &peerSize, &p) == CM_OK &&
                t.CipherCompare(h, p) == 0 && t.CipherGetInfo(h, CM_CIPHER_INFO_MODE, &value) == CM_OK &&
                t.CipherClearKey(h) == CM_OK && t.CipherDestroy(h) == CM_OK && t.CipherDestroy(p) == CM_OK;
       }},
      {"operational generator and key generation",
       [&] {
         if (t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL) != CM_OK) return false;
         const Bytes entropy = Pattern(96), nonce(16, 0x44);
         uint32_t size = 0;
         t.RandomCreate(CM_DRBG_HMAC_SHA2, 512, entropy.data(), 96, nonce.data(), 16, nullptr, 0, nullptr, &size,
                        nullptr);
         Bytes buffer(size), out(1000), generated(64);
         CM_HANDLE h = nullptr;
         uint32_t value = 0, keyLength = 64;
         DrbgParameters parameters{};
         const bool ok =
             t.RandomGetParameters(CM_DRBG_HMAC_SHA2, 512, &parameters) == CM_OK &&
             t.RandomCreate(CM_DRBG_HMAC_SHA2, 512, entropy.data(), 96, nonce.data(), 16, nullptr, 0, buffer.data(),
                            &size, &h) == CM_OK &&
             t.RandomGenerate(h, data.data(), 20, 1000, out.data(), nullptr) == CM_OK &&
             t.RandomReseed(h, Pattern(96, 9).data(), 96, data.data(), 10) == CM_OK &&
             t.RandomGetInfo(h, CM_DRBG_INFO_RESEED_COUNTER, &value) == CM_OK &&
             t.CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, h, generated.data(), &keyLength) ==
                 CM_OK &&
             t.RandomDestroy(h) == CM_OK;
         return t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_TEST) == CM_OK && ok;
       }},
  };
  for (const auto& life : lives) {
    SCOPED_TRACE(life.name);
    ResetAllocationCount();
    EXPECT_TRUE(life.life());
    EXPECT_EQ(AllocationCount(), 0u);
  }
}

}  // namespace
}  // namespace ferro_test

// OpenSSL's allocations go through the seam above, as in the libraries, before anything in
// OpenSSL has allocated.
int main(int argc, char** argv) {
  if (!cm::core::ModuleRouteLibraryMemory()) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
