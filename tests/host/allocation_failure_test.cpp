// Every call that allocates, with each of its allocations failing in turn (failing_memory.h),
// and the proof that the object families allocate nothing at all.
//
// A family whose entry points allocate adds one AllocationCase line to Cases() below: a name,
// what the call needs around it, the call, its success word, the word an allocation failure
// must give (CM_E_OUT_OF_MEMORY unless its design names another), the words of the library
// steps such a failure can make fail, and what the caller's outputs must hold afterwards.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "integrity/integrity_test.h"
#include "integrity/integrity_test_support.h"
#include "ossl/cm_ossl_bn_ex.h"
#include "random/random_object.h"
#include "random/drbg_kat.h"
#include "selftest/power_up.h"
#include "tests/common/module_fixture.h"
#include "tests/common/module_objects.h"
#include "tests/common/test_inputs.h"
#include "tests/host/failing_memory.h"
#include "ossl/cm_ossl_memory.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace cm::random;
using namespace cm::ossl;

// A test-form CTR_DRBG rebuilt from the same seed before every run, so each run draws the same
// stream and makes the same allocations.
struct KeyGenerator {
  std::unique_ptr<Generator> generator;
  CM_HANDLE handle = nullptr;
  std::optional<RandomDraw> draw;

  void Create() {
    generator = std::make_unique<Generator>(Table(), CM_DRBG_CTR_AES, 128, Bytes(32, 0x5c));
    EXPECT_EQ(generator->result(), CM_OK);
    handle = generator->handle();
    draw.emplace(handle);
  }
  void Destroy() { EXPECT_EQ(generator->Destroy(), CM_OK); }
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

KeyGenerator g_generator;
Numbers g_numbers;

void SetUpBoth() {
  g_generator.Create();
  g_numbers.Create();
}
void TearDownBoth() {
  g_numbers.Destroy();
  g_generator.Destroy();
}

constexpr uint8_t kUnwritten = 0xa5;  // what output buffers hold before a run

bool Untouched(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == kUnwritten; });
}

// --- RSA ----------------------------------------------------------------------------------
// A 1024-bit key with its CRT numbers, made once by the module's own generation, and what the
// operations on it take: a ciphertext and a signature for each padding.

constexpr uint32_t kRsaBytes = 128;
// The generation case: the smallest size, and its bound on the blob's length.
constexpr uint32_t kGeneratedBits = CM_RSA_GENERATE_MIN_BITS;
constexpr uint32_t kGeneratedBlobBound = ((kGeneratedBits - 1) & ~7u) + 64;
const Bytes kMessage = Pattern(20, 3), kHash = Pattern(32, 4), kSalt = Pattern(32, 6);

struct RsaMaterial {
  Bytes blob, container, generated;  // generated: the key of the generation case
  std::map<uint32_t, Bytes> ciphertext, signature;
  CM_HANDLE sha256 = nullptr;  // names the hash of every signature
  Bytes digestBuffer;
} g_rsa;

// PKCS #1 v1.5 takes k - 3 - |M| bytes of padding string, OAEP a 20-byte seed.
uint32_t PaddingRandomLength(uint32_t padding) { return padding == CM_RSA_PAD_OAEP ? 20 : kRsaBytes - 3 - 20; }

// The key object of one run, imported before it (or by it) in a buffer larger than the object,
// so that a size written on failure shows; and the caller's outputs of the operation, preset.
struct RsaRun {
  alignas(8) uint8_t buffer[CM_RSA_KEY_OBJECT_SIZE + 16];
  uint32_t bufferSize = 0;
  CM_HANDLE key = nullptr;
  Bytes out;
  uint32_t outLength = 0, randomLength = 0;

  void Preset() {
    std::memset(buffer, kUnwritten, sizeof(buffer));
    bufferSize = sizeof(buffer);
    key = nullptr;
    out.assign(kRsaBytes, kUnwritten);
    outLength = randomLength = 0;
  }
  CM_RESULT Import() {
    return Table().RsaKeyImport(CM_RSA_KEY_TYPE, 0, g_rsa.blob.data(), Size(g_rsa.blob), buffer, &bufferSize, &key);
  }
  CM_RESULT ImportContainer() {
    return Table().RsaKeyImportContainer(g_rsa.container.data(), Size(g_rsa.container), buffer, &bufferSize, &key);
  }
  CM_RESULT Encrypt(uint32_t padding) {
    const Bytes random = Pattern(PaddingRandomLength(padding), 8);
    outLength = kRsaBytes;
    randomLength = Size(random);
    return Table().RsaEncrypt(key, padding, kMessage.data(), Size(kMessage), random.data(), &randomLength, out.data(),
                              &outLength);
  }
  CM_RESULT Decrypt(uint32_t padding) {
    outLength = kRsaBytes;
    return Table().RsaDecrypt(key, padding, g_rsa.ciphertext[padding].data(), kRsaBytes, out.data(), &outLength);
  }
  CM_RESULT Sign(uint32_t padding) {
    const ByteBlob salt{const_cast<uint8_t*>(kSalt.data()), Size(kSalt)}, hash = Blob(kHash), signature = Blob(out);
    return Table().RsaSign(key, padding, padding == CM_RSA_PAD_PSS ? &salt : nullptr, g_rsa.sha256, nullptr, &hash,
                           &signature, &outLength);
  }
  CM_RESULT Verify(uint32_t padding) {
    const ByteBlob hash = Blob(kHash), signature = Blob(g_rsa.signature[padding]);
    return Table().RsaVerify(key, padding, padding == CM_RSA_PAD_PSS ? Size(kSalt) : 0, g_rsa.sha256, nullptr, &hash,
                             &signature);
  }
  void Destroy() {
    if (key != nullptr) {
      EXPECT_EQ(Table().RsaKeyDestroy(key), CM_OK);
    }
    key = nullptr;
  }

  static uint32_t Size(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }
  static ByteBlob Blob(const Bytes& bytes) { return {const_cast<uint8_t*>(bytes.data()), Size(bytes)}; }
} g_run;

// RSA runs only outside CM_ALLOC_RESTRICTED; a case's set-up may follow one that reset the module.
void RsaPreset() {
  EXPECT_EQ(Table().ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  g_run.Preset();
}
void RsaSetUp() {
  RsaPreset();
  EXPECT_EQ(g_run.Import(), CM_OK);
}
void RsaTearDown() { g_run.Destroy(); }

// A failed import leaves no key: the object's bytes zero, neither handle nor size written.
void ExpectNoRsaKey() {
  EXPECT_EQ(Bytes(g_run.buffer, g_run.buffer + CM_RSA_KEY_OBJECT_SIZE), Bytes(CM_RSA_KEY_OBJECT_SIZE, 0));
  EXPECT_EQ(g_run.key, nullptr);
  EXPECT_EQ(g_run.bufferSize, sizeof(g_run.buffer));
}

void MakeRsaMaterial() {
  if (!g_rsa.blob.empty()) return;
  const ExportTable& t = Table();
  ASSERT_EQ(t.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  uint32_t size = 0;
  t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
  g_rsa.digestBuffer.assign(size, 0);
  ASSERT_EQ(t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, g_rsa.digestBuffer.data(), &size, &g_rsa.sha256), CM_OK);
  g_generator.Create();
  uint32_t length = 2048;
  g_rsa.blob.assign(length, 0);
  ASSERT_EQ(t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 8 * kRsaBytes, 65537, g_generator.handle, g_rsa.blob.data(), &length),
            CM_OK);
  g_rsa.blob.resize(length);
  g_generator.Destroy();
  g_generator.Create();
  length = kGeneratedBlobBound;
  g_rsa.generated.assign(length, 0);
  ASSERT_EQ(
      t.RsaKeyGenerate(CM_RSA_KEY_TYPE, kGeneratedBits, 65537, g_generator.handle, g_rsa.generated.data(), &length),
      CM_OK);
  g_rsa.generated.resize(length);
  g_generator.Destroy();
  RsaSetUp();
  length = 2048;
  g_rsa.container.assign(length, 0);
  ASSERT_EQ(t.RsaKeyExportContainer(g_run.key, CM_RSA_EXPORT_CRT, g_rsa.container.data(), &length), CM_OK);
  g_rsa.container.resize(length);
  for (const uint32_t padding : {CM_RSA_PAD_PKCS1, CM_RSA_PAD_OAEP}) {
    ASSERT_EQ(g_run.Encrypt(padding), CM_OK);
    g_rsa.ciphertext[padding] = g_run.out;
  }
  for (const uint32_t padding : {CM_RSA_PAD_PKCS1, CM_RSA_PAD_PSS, CM_RSA_PAD_X931}) {
    ASSERT_EQ(g_run.Sign(padding), CM_OK);
    g_rsa.signature[padding] = g_run.out;
  }
  RsaTearDown();
}

// --- EC -----------------------------------------------------------------------------------
// For each curve a key pair as a container, and a peer's public point; made once.

struct EcMaterial {
  uint32_t curve;
  Bytes container, peer;
};
std::vector<EcMaterial> g_ec = {
    {CM_EC_CURVE_SECP192K1, {}, {}}, {CM_EC_CURVE_SECP224K1, {}, {}}, {CM_EC_CURVE_SECP384R1, {}, {}}};

constexpr uint32_t kEcLargest = 2 * 49 + CM_EC_CONTAINER_OVERHEAD;  // a secp384r1 pair container, and more

// The key object of one run (16 bytes in a larger buffer, so that a size written on failure
// shows), and the caller's outputs, preset.
struct EcRun {
  alignas(16) uint8_t buffer[CM_EC_KEY_SIZE + 8];
  uint32_t bufferSize = 0;
  CM_HANDLE key = nullptr;
  uint8_t params[CM_EC_PARAMS_SIZE];
  CM_HANDLE paramsHandle = nullptr;
  Bytes out;
  uint32_t outLength = 0;

  void Preset(uint32_t curve) {
    std::memset(buffer, kUnwritten, sizeof(buffer));
    bufferSize = sizeof(buffer);
    key = nullptr;
    uint32_t size = sizeof(params);
    EXPECT_EQ(Table().EcParamsCreate(CM_EC_KEY_TYPE, curve, params, &size, &paramsHandle), CM_OK);
    out.assign(kEcLargest, kUnwritten);
    outLength = kEcLargest;
  }
  void Destroy() {
    if (key != nullptr) {
      EXPECT_EQ(Table().EcKeyDestroy(key), CM_OK);
    }
    key = nullptr;
  }
  uint64_t Reference() const {
    uint64_t word;
    std::memcpy(&word, buffer + offsetof(EcKeyObject, Key), sizeof(word));
    return word;
  }
} g_ecRun;

CM_RESULT EcImport(const EcMaterial& m) {
  return Table().EcKeyImport(m.container.data(), static_cast<uint32_t>(m.container.size()), g_ecRun.buffer,
                             &g_ecRun.bufferSize, &g_ecRun.key);
}

// A failed import or generation leaves no key reference in the object, and no handle. (An
// import that cannot create its library key has not written the object yet.)
void ExpectNoEcKey() {
  EXPECT_TRUE(g_ecRun.Reference() == 0 || Untouched(Bytes(g_ecRun.buffer, g_ecRun.buffer + CM_EC_KEY_SIZE)));
  EXPECT_EQ(g_ecRun.key, nullptr);
  EXPECT_EQ(g_ecRun.bufferSize, sizeof(g_ecRun.buffer));
}

void MakeEcMaterial() {
  const ExportTable& t = Table();
  for (EcMaterial& m : g_ec) {
    for (Bytes* part : {&m.peer, &m.container}) {
      g_generator.Create();
      g_ecRun.Preset(m.curve);
      ASSERT_EQ(
          t.EcKeyGenerate(g_ecRun.paramsHandle, g_generator.handle, g_ecRun.buffer, &g_ecRun.bufferSize, &g_ecRun.key),
          CM_OK);
      uint32_t length = kEcLargest;
      part->assign(length, 0);
      ASSERT_EQ(part == &m.peer ? t.EcKeyGetPublicKey(g_ecRun.key, part->data(), &length)
                                : t.EcKeyExport(g_ecRun.key, CM_EC_EXPORT_PAIR, part->data(), &length),
                CM_OK);
      part->resize(length);
      g_ecRun.Destroy();
      g_generator.Destroy();
    }
  }
}

// --- Power-up, integrity test and the driver's rebuild --------------------------------------
// A small driver file sealed with the module's key (integrity/integrity_test_support.h): the
// file image the power-up sequence and the integrity test digest (they modify it: a fresh copy
// each run), and the same file as the loader maps it for the rebuild.

namespace it = cm::integrity::test;

Bytes g_image;
struct Rebuilt {
  uint8_t* file = nullptr;
  uint32_t length = 0;
  void Free() {
    cm::core::FreeImageMemory(file);
    file = nullptr;
  }
} g_rebuilt;

void SealDriverFile() {
  Bytes copy = it::DriverFile();
  uint8_t value[cm::integrity::kIntegrityValueSize];
  ASSERT_EQ(cm::integrity::DigestImage(copy.data(), static_cast<uint32_t>(copy.size()),
                                       cm::integrity::ModuleIntegrityKey(), value),
            CM_OK);
  cm::integrity::testing::SetExpectedIntegrityValue(value);
}

// The power-up sequence runs while the module is loaded but not initialised, and leaves it so:
// not initialised, RSA restricted, no error state (a failed power-up refuses the load instead).
void PowerUpSetUp() {
  cm::core::testing::ResetModuleState();
  g_image = it::DriverFile();
}
void PowerUpTearDown() {
  cm::core::testing::ResetModuleState();
  EXPECT_EQ(cm::core::ModuleInitialize(), CM_OK);
}
void ExpectModuleAsFound() {
  EXPECT_FALSE(cm::core::ModuleIsInitialized());
  EXPECT_EQ(cm::core::ModuleGetAllocationMode(), CM_ALLOC_RESTRICTED);
  EXPECT_FALSE(cm::core::ModuleIsInErrorState());
}

std::vector<AllocationCase> Cases() {
  std::optional<RandomDraw>* const draw = &g_generator.draw;
  Numbers* const n = &g_numbers;
  RsaRun* const r = &g_run;
  std::vector<AllocationCase> cases = {
      // The generator known-answer runner of the power-up sequence takes its workspace from
      // module memory.
      {"RunDrbgKats", nullptr, nullptr, [] { return int64_t{RunDrbgKats()}; }, CM_OK, CM_E_OUT_OF_MEMORY},
      // The big-number routines of key generation: 1 or 0 (-1 for Miller-Rabin's error).
      {"bnrand", SetUpBoth, TearDownBoth,
       [=] { return int64_t{bnrand(n->number, 2048, kTopTwo, kBottomOdd, **draw)}; }, 1, 0},
      {"bn_rand_range", SetUpBoth, TearDownBoth,
       [=] { return int64_t{bn_rand_range(n->number, n->bound, **draw)}; }, 1, 0},
      {"probable_prime", SetUpBoth, TearDownBoth, [=] { return int64_t{probable_prime(n->number, 256, **draw)}; }, 1,
       0},
      {"MillerRabinTest", SetUpBoth, TearDownBoth,
       [=] { return int64_t{MillerRabinTest(n->bound, 5, true, **draw, n->ctx)}; }, 1, -1},
      {"GeneratePrime", SetUpBoth, TearDownBoth, [=] { return int64_t{GeneratePrime(n->number, 256, **draw, n->ctx)}; },
       1, 0},

      // RSA import: the library refusing to set up its key is CM_E_FAILED, a number that cannot
      // be converted CM_E_UNEXPECTED; no memory for a number or the key's own record is
      // CM_E_OUT_OF_MEMORY.
      {"RsaKeyImport",
       RsaPreset,
       RsaTearDown,
       [=] { return int64_t{r->Import()}; },
       CM_OK,
       CM_E_OUT_OF_MEMORY,
       {CM_E_FAILED, CM_E_UNEXPECTED},
       ExpectNoRsaKey},
      {"RsaKeyImportContainer",
       RsaPreset,
       RsaTearDown,
       [=] { return int64_t{r->ImportContainer()}; },
       CM_OK,
       CM_E_OUT_OF_MEMORY,
       {CM_E_FAILED, CM_E_UNEXPECTED},
       ExpectNoRsaKey},
      // A generation whose allocation fails ends as a failed generation (CM_E_FAILED: the
      // generator has not reached its reseed interval); nothing is written to the blob.
      {"RsaKeyGenerate 512",
       [=] {
         RsaPreset();
         g_generator.Create();
         r->out.assign(kGeneratedBlobBound, kUnwritten);
         r->outLength = kGeneratedBlobBound;
       },
       [] { g_generator.Destroy(); },
       [=] {
         return int64_t{Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, kGeneratedBits, 65537, g_generator.handle,
                                               r->out.data(), &r->outLength)};
       },
       CM_OK,
       CM_E_OUT_OF_MEMORY,
       {CM_E_FAILED},
       [=] {
         EXPECT_TRUE(Untouched(r->out));
         EXPECT_EQ(r->outLength, kGeneratedBlobBound);
       },
       [=] { EXPECT_EQ(Bytes(r->out.begin(), r->out.begin() + r->outLength), g_rsa.generated); }},
  };

  // Every operation of a failed raw operation or encoding answers its family's word: encryption,
  // decryption and signing CM_E_FAILED, verification CM_E_INVALID_SIGNATURE. Encryption has
  // written both lengths before it runs; nothing else is written on failure.
  for (const uint32_t padding : {CM_RSA_PAD_PKCS1, CM_RSA_PAD_OAEP}) {
    const std::string name = padding == CM_RSA_PAD_OAEP ? " OAEP" : " PKCS1";
    cases.push_back({"RsaEncrypt" + name,
                     RsaSetUp,
                     RsaTearDown,
                     [=] { return int64_t{r->Encrypt(padding)}; },
                     CM_OK,
                     CM_E_FAILED,
                     {},
                     [=] {
                       EXPECT_TRUE(Untouched(r->out));
                       EXPECT_EQ(r->outLength, kRsaBytes);
                       EXPECT_EQ(r->randomLength, PaddingRandomLength(padding));
                     }});
    cases.push_back({"RsaDecrypt" + name,
                     RsaSetUp,
                     RsaTearDown,
                     [=] { return int64_t{r->Decrypt(padding)}; },
                     CM_OK,
                     CM_E_FAILED,
                     {},
                     [=] {
                       EXPECT_TRUE(Untouched(r->out));
                       EXPECT_EQ(r->outLength, kRsaBytes);
                     },
                     [=] { EXPECT_EQ(Bytes(r->out.begin(), r->out.begin() + r->outLength), kMessage); }});
  }
  for (const uint32_t padding : {CM_RSA_PAD_PKCS1, CM_RSA_PAD_PSS, CM_RSA_PAD_X931}) {
    const std::string name = padding == CM_RSA_PAD_PSS ? " PSS" : padding == CM_RSA_PAD_X931 ? " X9.31" : " PKCS1";
    cases.push_back({"RsaSign" + name,
                     RsaSetUp,
                     RsaTearDown,
                     [=] { return int64_t{r->Sign(padding)}; },
                     CM_OK,
                     CM_E_FAILED,
                     {},
                     [=] {
                       EXPECT_TRUE(Untouched(r->out));
                       EXPECT_EQ(r->outLength, 0u);
                     }});
    cases.push_back({"RsaVerify" + name, RsaSetUp, RsaTearDown, [=] { return int64_t{r->Verify(padding)}; }, CM_OK,
                     CM_E_INVALID_SIGNATURE});
  }

  // EC, on every curve. Import: no memory for the library key or a point is
  // CM_E_OUT_OF_MEMORY, a part the library cannot decode or convert CM_E_INVALID_ARGUMENT, a
  // point it cannot store CM_E_FAILED. Generation: as RSA's. Export: a part writer whose
  // length comes out wrong is CM_E_OVERFLOW, and no part of the container is left behind.
  // ECDH: every failure after the peer's point is allocated is CM_E_INVALID_ARGUMENT, with
  // nothing written.
  EcRun* const e = &g_ecRun;
  for (const EcMaterial& m : g_ec) {
    const EcMaterial* const material = &m;
    const std::string curve = " curve " + std::to_string(m.curve);
    const auto withKey = [=] {
      e->Preset(material->curve);
      EXPECT_EQ(EcImport(*material), CM_OK);
    };
    const auto destroy = [=] { e->Destroy(); };
    cases.push_back({"EcKeyImport" + curve,
                     [=] { e->Preset(material->curve); },
                     destroy,
                     [=] { return int64_t{EcImport(*material)}; },
                     CM_OK,
                     CM_E_OUT_OF_MEMORY,
                     {CM_E_INVALID_ARGUMENT, CM_E_FAILED},
                     ExpectNoEcKey});
    cases.push_back({"EcKeyGenerate" + curve,
                     [=] {
                       e->Preset(material->curve);
                       g_generator.Create();
                     },
                     [=] {
                       e->Destroy();
                       g_generator.Destroy();
                     },
                     [=] {
                       return int64_t{Table().EcKeyGenerate(e->paramsHandle, g_generator.handle, e->buffer,
                                                            &e->bufferSize, &e->key)};
                     },
                     CM_OK,
                     CM_E_OUT_OF_MEMORY,
                     {CM_E_FAILED},
                     ExpectNoEcKey});
    cases.push_back(
        {"EcKeyExport" + curve,
         withKey,
         destroy,
         [=] { return int64_t{Table().EcKeyExport(e->key, CM_EC_EXPORT_PAIR, e->out.data(), &e->outLength)}; },
         CM_OK,
         CM_E_OVERFLOW,
         {},
         [=] {
           const size_t total = material->container.size();
           EXPECT_EQ(Bytes(e->out.begin(), e->out.begin() + static_cast<ptrdiff_t>(total)), Bytes(total, 0));
           EXPECT_TRUE(Untouched(Bytes(e->out.begin() + static_cast<ptrdiff_t>(total), e->out.end())));
           EXPECT_EQ(e->outLength, kEcLargest);
         }});
    cases.push_back({"EcdhDerive" + curve,
                     withKey,
                     destroy,
                     [=] {
                       return int64_t{Table().EcdhDerive(e->key, material->peer.data(),
                                                         static_cast<uint32_t>(material->peer.size()), e->out.data(),
                                                         &e->outLength)};
                     },
                     CM_OK,
                     CM_E_OUT_OF_MEMORY,
                     {CM_E_INVALID_ARGUMENT},
                     [=] {
                       EXPECT_TRUE(Untouched(e->out));
                       EXPECT_EQ(e->outLength, kEcLargest);
                     }});
  }

  // The power-up sequence answers the word of the first entry point that failed, and an
  // allocation of its own CM_E_OUT_OF_MEMORY: never a known-answer mismatch.
  cases.push_back(
      {"PowerUpSelfTests",
       PowerUpSetUp,
       PowerUpTearDown,
       [] { return int64_t{cm::selftest::PowerUpSelfTests(Table(), g_image.data(), static_cast<uint32_t>(g_image.size()))}; },
       CM_OK,
       CM_E_OUT_OF_MEMORY,
       {CM_E_FAILED, CM_E_UNEXPECTED, CM_E_INVALID_SIGNATURE},
       ExpectModuleAsFound});
  cases.push_back(
      {"RunIntegrityTest", [] { g_image = it::DriverFile(); }, nullptr,
       [] { return int64_t{cm::integrity::RunIntegrityTest(g_image.data(), static_cast<uint32_t>(g_image.size()))}; },
       CM_OK, CM_E_OUT_OF_MEMORY});
  // The rebuild hands over its file image only on success.
  cases.push_back({"RebuildFileImageAt",
                   [] {
                     it::Load(it::DriverFile(), g_image);
                     g_rebuilt = {};
                   },
                   [] { g_rebuilt.Free(); },
                   [] {
                     return int64_t{cm::integrity::RebuildFileImageAt(
                         g_image.data(), static_cast<uint32_t>(g_image.size()), g_image.data() + it::kRecord, 0x800,
                         &g_rebuilt.file, &g_rebuilt.length)};
                   },
                   CM_OK,
                   CM_E_OUT_OF_MEMORY,
                   {},
                   [] {
                     EXPECT_EQ(g_rebuilt.file, nullptr);
                     EXPECT_EQ(g_rebuilt.length, 0u);
                   }});
  return cases;
}

class AllocationFailureTest : public InitializedModule {};

TEST_F(AllocationFailureTest, EveryAllocationFailsInTurn) {
  MakeRsaMaterial();
  MakeEcMaterial();
  SealDriverFile();
  for (const AllocationCase& c : Cases()) {
    const size_t allocations = RunAllocationCase(c);
    RecordProperty(c.name, static_cast<int>(allocations));
    EXPECT_GT(allocations, 0u) << c.name << " allocates nothing: it needs no case";
  }
}

// Digest, MAC, cipher and generator objects live in their callers' buffers: a whole life of
// each, every entry point of the family included, makes no allocation at all. Destroying an
// RSA key only frees. (Were one to allocate, it would need a case above.)
TEST_F(AllocationFailureTest, ObjectFamiliesAllocateNothing) {
  MakeRsaMaterial();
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
                t.CipherSetKey(h, Pattern(64, 5).data(), 64) == CM_OK &&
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
         const Bytes entropy = Pattern(96, 5), nonce(16, 0x44);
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
      {"RSA key destroy, after use (CRT numbers, cached Montgomery contexts)",
       [&] {
         RsaSetUp();
         const bool used = g_run.Decrypt(CM_RSA_PAD_OAEP) == CM_OK && g_run.Sign(CM_RSA_PAD_PSS) == CM_OK;
         ResetAllocationCount();  // only the destroy counts
         const bool destroyed = t.RsaKeyDestroy(g_run.key) == CM_OK;
         g_run.key = nullptr;
         return used && destroyed;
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
  if (!cm::ossl::ModuleRouteLibraryMemory()) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
