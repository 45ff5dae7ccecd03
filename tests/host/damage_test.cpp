// Objects damaged as a hostile or careless caller would damage them. For every family a live
// object is built in a buffer that ends against an inaccessible page (and, in the sanitized
// build, in an exactly sized heap block), then one field at a time is damaged: every byte
// flipped, every 8-byte word set to a wild pointer and to zero, every 32-bit word set to
// 0xffffffff, to 1000 and to 0x7fffffff (a signed count at its maximum). After each damage
// every entry point of the family is called on the object, with outputs of exactly the right
// size that end against inaccessible pages too, and the object is restored before the next
// call. Each call must return promptly with a result
// word, read and write nothing outside the buffers, and leave the module out of its error
// state: one caller's damaged object must not stop the module for everyone.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "core/module_state.h"
#include "random/drbg.h"
#include "table/entry_points.h"
#include "tests/common/leak_check.h"
#include "tests/common/module_fixture.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

const ExportTable& Table() {
  static ExportTable table = [] {
    ExportTable t{};
    cm::table::FillExportTable(t, cm::table::kUserMode);
    return t;
  }();
  return table;
}

// What is being tried, for the crash and hang reports.
char g_case[160] = "";
std::atomic<uint64_t> g_calls{0};

void ReportAndDie(int signal) {
  char message[256];
  const int n = std::snprintf(message, sizeof(message), "\nsignal %d while calling: %s\n", signal, g_case);
  if (n > 0) (void)!write(STDERR_FILENO, message, static_cast<size_t>(n));
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Fails the run with the case at hand when no call has returned for ten seconds.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Watch() {
    uint64_t seen = g_calls.load();
    int idle = 0;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now = g_calls.load();
      idle = now == seen ? idle + 1 : 0;
      seen = now;
      if (idle == 100) {
        std::fprintf(stderr, "\nno return for 10 s from: %s\n", g_case);
        std::_Exit(3);
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// `size` usable bytes that end against an inaccessible page (at most 15 bytes of slack, so
// that the start stays 16-byte aligned as heap blocks are); in the sanitized build an exactly
// sized heap block, whose every neighbouring byte the sanitizer watches.
class Guarded {
 public:
  explicit Guarded(size_t size) : size_(size) {
    if (kSanitized) {
      heap_ = new uint8_t[size];
      data_ = heap_;
      return;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (size + 15 + page - 1) / page;
    mapped_ = (pages + 2) * page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    mprotect(base_ + page, pages * page, PROT_READ | PROT_WRITE);
    data_ = base_ + page + pages * page - ((size + 15) & ~size_t{15});
  }
  ~Guarded() {
    if (heap_ != nullptr) delete[] heap_;
    if (base_ != nullptr) munmap(base_, mapped_);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  uint32_t size32() const { return static_cast<uint32_t>(size_); }

 private:
  size_t size_;
  uint8_t* heap_ = nullptr;
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
};

// An address nothing may touch: a page mapped without access.
uint64_t WildPointer() {
  static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return reinterpret_cast<uint64_t>(page) + 64;
}

struct Damage {
  const char* name;
  size_t width;  // bytes changed, at every multiple of this offset
  void (*apply)(uint8_t* at);
};

const Damage kDamages[] = {
    {"byte flipped", 1, [](uint8_t* at) { *at = static_cast<uint8_t>(~*at); }},
    {"word wild", 8, [](uint8_t* at) { const uint64_t v = WildPointer(); std::memcpy(at, &v, 8); }},
    {"word zero", 8, [](uint8_t* at) { std::memset(at, 0, 8); }},
    {"dword all ones", 4, [](uint8_t* at) { std::memset(at, 0xff, 4); }},
    {"dword 1000", 4, [](uint8_t* at) { const uint32_t v = 1000; std::memcpy(at, &v, 4); }},
    {"dword signed maximum", 4, [](uint8_t* at) { const uint32_t v = 0x7fffffff; std::memcpy(at, &v, 4); }},
};

// One entry point called on the object at `handle`.
struct Call {
  const char* name;
  std::function<CM_RESULT(CM_HANDLE)> call;
};

// A live object and the calls of its family. `build` creates it in the buffer it is given;
// the family's destroy call releases it at the end.
struct Subject {
  std::string name;
  uint32_t size;
  std::function<CM_HANDLE(uint8_t*, uint32_t)> build;
  std::vector<Call> calls;
};

Bytes Pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i + i / 251);
  return bytes;
}

class DamageTest : public InitializedModule {
 protected:
  void SetUp() override {
    InitializedModule::SetUp();
    std::signal(SIGSEGV, ReportAndDie);
    std::signal(SIGBUS, ReportAndDie);
  }
  void TearDown() override {
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGBUS, SIG_DFL);
    InitializedModule::TearDown();
  }

  void SweepGenerators(bool operational);

  // Every damage at every offset, every call on each. A destroy that succeeds on a damaged
  // object (the damage was to a word nothing depends on) may release module memory the object
  // refers to, so the object is built afresh after it.
  void Sweep(const Subject& subject) {
    Guarded object(subject.size);
    CM_HANDLE handle = subject.build(object.data(), subject.size);
    ASSERT_EQ(handle, object.data()) << subject.name;
    Bytes pristine(object.data(), object.data() + subject.size);
    Watchdog watchdog;
    for (const Damage& damage : kDamages) {
      for (size_t offset = 0; offset + damage.width <= subject.size; offset += damage.width) {
        for (const Call& call : subject.calls) {
          std::snprintf(g_case, sizeof(g_case), "%s, %s at %zu, %s", subject.name.c_str(), damage.name, offset,
                        call.name);
          std::memcpy(object.data(), pristine.data(), subject.size);
          damage.apply(object.data() + offset);
          const CM_RESULT result = call.call(handle);
          ++g_calls;
          ++calls_;
          if (result == CM_OK && IsDestroy(call)) {
            ASSERT_EQ(subject.build(object.data(), subject.size), handle);
            pristine.assign(object.data(), object.data() + subject.size);
          }
          if (cm::core::ModuleIsInErrorState()) {
            ADD_FAILURE() << g_case << ": module entered its error state (result " << std::hex << result << ")";
            return;
          }
        }
      }
    }
    std::memcpy(object.data(), pristine.data(), subject.size);
    for (const Call& call : subject.calls) {
      if (IsDestroy(call)) {
        EXPECT_EQ(call.call(handle), CM_OK) << subject.name;
      }
    }
    g_case[0] = '\0';
  }

  static bool IsDestroy(const Call& call) { return std::strstr(call.name, "Destroy") != nullptr; }

  ~DamageTest() override { RecordProperty("calls", std::to_string(calls_)); }

  uint64_t calls_ = 0;
};

// --- digests and MACs ----------------------------------------------------------------------

struct DigestKind {
  int32_t family;
  int32_t bits;
};
constexpr DigestKind kDigests[] = {
    {CM_DIGEST_FAMILY_SHA1, 160}, {CM_DIGEST_FAMILY_SHA2, 224}, {CM_DIGEST_FAMILY_SHA2, 256},
    {CM_DIGEST_FAMILY_SHA2, 384}, {CM_DIGEST_FAMILY_SHA2, 512}, {CM_DIGEST_FAMILY_SHA3, 224},
    {CM_DIGEST_FAMILY_SHA3, 256}, {CM_DIGEST_FAMILY_SHA3, 384}, {CM_DIGEST_FAMILY_SHA3, 512},
};

TEST_F(DamageTest, Digests) {
  const ExportTable& t = Table();
  const Bytes data = Pattern(300, 1);
  for (const DigestKind& kind : kDigests) {
    uint32_t size = 0;
    ASSERT_EQ(t.DigestCreate(kind.family, kind.bits, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
    auto out = std::make_shared<Guarded>(kind.bits / 8);
    Subject subject{"digest " + std::to_string(kind.family) + "/" + std::to_string(kind.bits), size,
                    [&t, kind](uint8_t* buffer, uint32_t length) {
                      CM_HANDLE handle = nullptr;
                      EXPECT_EQ(t.DigestCreate(kind.family, kind.bits, buffer, &length, &handle), CM_OK);
                      EXPECT_EQ(t.DigestUpdate(handle, "abc", 3), CM_OK);  // absorbing, a partial block
                      return handle;
                    },
                    {
                        {"DigestReset", [&t](CM_HANDLE h) { return t.DigestReset(h); }},
                        {"DigestUpdate", [&t, &data](CM_HANDLE h) { return t.DigestUpdate(h, data.data(), 300); }},
                        {"DigestFinal", [&t, out](CM_HANDLE h) { return t.DigestFinal(h, out->data(), out->size32()); }},
                        {"DigestGetInfo", [&t](CM_HANDLE h) { int32_t v; return t.DigestGetInfo(h, CM_DIGEST_INFO_BITS, &v); }},
                        {"DigestDestroy", [&t](CM_HANDLE h) { return t.DigestDestroy(h); }},
                    }};
    Sweep(subject);
  }
}

TEST_F(DamageTest, Macs) {
  const ExportTable& t = Table();
  const Bytes data = Pattern(300, 2), key = Pattern(20, 3), longKey = Pattern(200, 4);
  for (const DigestKind& kind : kDigests) {
    if (kind.family == CM_DIGEST_FAMILY_SHA3) continue;
    uint32_t size = 0;
    ASSERT_EQ(t.MacCreate(kind.family, 0, kind.bits, nullptr, 0, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
    auto out = std::make_shared<Guarded>(kind.bits / 8);
    auto derived = std::make_shared<Guarded>(kind.bits / 8 + 5);
    Subject subject{"hmac " + std::to_string(kind.family) + "/" + std::to_string(kind.bits), size,
                    [&t, kind, &key, &data](uint8_t* buffer, uint32_t length) {
                      CM_HANDLE handle = nullptr;
                      EXPECT_EQ(t.MacCreate(kind.family, 0, kind.bits, key.data(), 20, buffer, &length, &handle), CM_OK);
                      EXPECT_EQ(t.MacUpdate(handle, data.data(), 5), CM_OK);
                      return handle;
                    },
                    {
                        {"MacInit key", [&t, &longKey](CM_HANDLE h) { return t.MacInit(h, longKey.data(), 200); }},
                        {"MacInit restart", [&t](CM_HANDLE h) { return t.MacInit(h, nullptr, 0); }},
                        {"MacUpdate", [&t, &data](CM_HANDLE h) { return t.MacUpdate(h, data.data(), 300); }},
                        {"MacFinal", [&t, out](CM_HANDLE h) { return t.MacFinal(h, out->data(), static_cast<int32_t>(out->size())); }},
                        {"MacGetInfo", [&t](CM_HANDLE h) { uint32_t v; return t.MacGetInfo(h, CM_MAC_INFO_BITS, &v); }},
                        {"MacDerivePbkdf2",
                         [&t, derived](CM_HANDLE h) {
                           return t.MacDerivePbkdf2(h, "password", 8, "salt", 4, 2, derived->data(),
                                                    static_cast<int32_t>(derived->size()));
                         }},
                        {"MacDestroy", [&t](CM_HANDLE h) { return t.MacDestroy(h); }},
                    }};
    Sweep(subject);
  }
}

// --- ciphers ------------------------------------------------------------------------------

struct CipherKind {
  uint32_t mode;
  uint32_t bits;
  uint32_t keyLength;
  uint32_t ivLength;
};
constexpr CipherKind kCiphers[] = {
    {CM_CIPHER_MODE_ECB, 128, 16, 0},    {CM_CIPHER_MODE_ECB, 256, 32, 0},    {CM_CIPHER_MODE_CBC, 128, 16, 16},
    {CM_CIPHER_MODE_CBC, 256, 32, 16},   {CM_CIPHER_MODE_CFB128, 128, 16, 16}, {CM_CIPHER_MODE_CFB128, 256, 32, 16},
    {CM_CIPHER_MODE_CFB8, 128, 16, 16},  {CM_CIPHER_MODE_CFB8, 256, 32, 16},  {CM_CIPHER_MODE_XTS, 128, 32, 16},
    {CM_CIPHER_MODE_XTS, 256, 64, 16},
};

TEST_F(DamageTest, Ciphers) {
  const ExportTable& t = Table();
  const Bytes data = Pattern(64, 5), iv = Pattern(16, 6);
  for (const CipherKind& kind : kCiphers) {
    const Bytes key = Pattern(kind.keyLength, 7), otherKey = Pattern(kind.keyLength, 8);
    uint32_t size = 0;
    ASSERT_EQ(t.CipherCreate(CM_CIPHER_ALG_AES, kind.mode, kind.bits, nullptr, 0, nullptr, &size, nullptr),
              CM_E_BUFFER_TOO_SMALL);
    auto peer = std::make_shared<Bytes>(size);
    CM_HANDLE peerHandle = nullptr;
    uint32_t peerSize = size;
    ASSERT_EQ(t.CipherCreate(CM_CIPHER_ALG_AES, kind.mode, kind.bits, key.data(), kind.keyLength, peer->data(),
                             &peerSize, &peerHandle),
              CM_OK);
    auto out = std::make_shared<Guarded>(data.size());
    auto keyOut = std::make_shared<Guarded>(kind.keyLength);
    auto blob = std::make_shared<Guarded>(kind.keyLength + 44);
    Subject subject{"cipher " + std::to_string(kind.mode) + "/" + std::to_string(kind.bits), size,
                    [&t, kind, key](uint8_t* buffer, uint32_t length) {
                      CM_HANDLE handle = nullptr;
                      EXPECT_EQ(t.CipherCreate(CM_CIPHER_ALG_AES, kind.mode, kind.bits, key.data(), kind.keyLength,
                                               buffer, &length, &handle),
                                CM_OK);
                      return handle;
                    },
                    {
                        {"CipherEncrypt",
                         [&t, &data, &iv, kind, out](CM_HANDLE h) {
                           uint32_t length = out->size32();
                           return t.CipherEncrypt(h, data.data(), 64, iv.data(), kind.ivLength, out->data(), &length);
                         }},
                        {"CipherDecrypt",
                         [&t, &data, &iv, kind, out](CM_HANDLE h) {
                           uint32_t length = out->size32();
                           return t.CipherDecrypt(h, data.data(), 64, iv.data(), kind.ivLength, out->data(), &length);
                         }},
                        {"CipherSetKey",
                         [&t, otherKey, kind](CM_HANDLE h) { return t.CipherSetKey(h, otherKey.data(), kind.keyLength); }},
                        {"CipherGetKey",
                         [&t, keyOut](CM_HANDLE h) {
                           uint32_t length = keyOut->size32();
                           return t.CipherGetKey(h, keyOut->data(), &length);
                         }},
                        {"CipherExportKey",
                         [&t, blob](CM_HANDLE h) {
                           uint32_t length = blob->size32();
                           return t.CipherExportKey(h, blob->data(), &length);
                         }},
                        {"CipherCompare", [&t, peerHandle](CM_HANDLE h) { return t.CipherCompare(h, peerHandle); }},
                        {"CipherCompare peer", [&t, peerHandle](CM_HANDLE h) { return t.CipherCompare(peerHandle, h); }},
                        {"CipherGetInfo", [&t](CM_HANDLE h) { uint32_t v; return t.CipherGetInfo(h, CM_CIPHER_INFO_MODE, &v); }},
                        {"CipherClearKey", [&t](CM_HANDLE h) { return t.CipherClearKey(h); }},
                        {"CipherDestroy", [&t](CM_HANDLE h) { return t.CipherDestroy(h); }},
                    }};
    Sweep(subject);
    EXPECT_EQ(t.CipherDestroy(peerHandle), CM_OK);
  }
}

// --- generators ---------------------------------------------------------------------------

struct GeneratorKind {
  uint32_t type;
  uint32_t size;
};
constexpr GeneratorKind kGenerators[] = {
    {CM_DRBG_HASH_SHA1, 160}, {CM_DRBG_HASH_SHA2, 224}, {CM_DRBG_HASH_SHA2, 256}, {CM_DRBG_HASH_SHA2, 384},
    {CM_DRBG_HASH_SHA2, 512}, {CM_DRBG_HMAC_SHA1, 160}, {CM_DRBG_HMAC_SHA2, 224}, {CM_DRBG_HMAC_SHA2, 256},
    {CM_DRBG_HMAC_SHA2, 384}, {CM_DRBG_HMAC_SHA2, 512}, {CM_DRBG_CTR_AES, 128},   {CM_DRBG_CTR_AES, 256},
    {CM_DRBG_CTR_AES_DF, 128}, {CM_DRBG_CTR_AES_DF, 256},
};

void DamageTest::SweepGenerators(bool operational) {
  const ExportTable& t = Table();
  ASSERT_EQ(t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, operational ? CM_MODE_OPERATIONAL : CM_MODE_TEST), CM_OK);
  const Bytes adin = Pattern(16, 9);
  for (const GeneratorKind& kind : kGenerators) {
    DrbgParameters p{};
    ASSERT_EQ(t.RandomGetParameters(kind.type, kind.size, &p), CM_OK);
    const Bytes entropy = Pattern(p.MinEntropyLength, 10), nonce = Pattern(p.MinNonceLength, 11);
    const Bytes reseedEntropy = Pattern(p.MinEntropyLength, 12);
    uint32_t size = 0;
    ASSERT_EQ(t.RandomCreate(kind.type, kind.size, entropy.data(), p.MinEntropyLength, nonce.data(),
                             p.MinNonceLength, nullptr, 0, nullptr, &size, nullptr),
              CM_E_BUFFER_TOO_SMALL);
    auto out = std::make_shared<Guarded>(100);
    auto key = std::make_shared<Guarded>(32);
    const uint32_t adinLength = std::min<uint32_t>(16, p.MaxAdditionalInputLength);
    Subject subject{std::string(operational ? "operational" : "test") + " generator " + std::to_string(kind.type) +
                        "/" + std::to_string(kind.size),
                    size,
                    [&t, kind, entropy, nonce, p](uint8_t* buffer, uint32_t length) {
                      CM_HANDLE handle = nullptr;
                      EXPECT_EQ(t.RandomCreate(kind.type, kind.size, entropy.data(), p.MinEntropyLength, nonce.data(),
                                               p.MinNonceLength, nullptr, 0, buffer, &length, &handle),
                                CM_OK);
                      uint8_t first[8];
                      EXPECT_EQ(t.RandomGenerate(handle, nullptr, 0, sizeof(first), first, nullptr), CM_OK);
                      return handle;
                    },
                    {
                        {"RandomGenerate",
                         [&t, &adin, adinLength, out](CM_HANDLE h) {
                           return t.RandomGenerate(h, adin.data(), adinLength, out->size32(), out->data(), nullptr);
                         }},
                        {"RandomReseed",
                         [&t, reseedEntropy, &adin, adinLength](CM_HANDLE h) {
                           return t.RandomReseed(h, reseedEntropy.data(), static_cast<uint32_t>(reseedEntropy.size()),
                                                 adin.data(), adinLength);
                         }},
                        {"RandomGetInfo",
                         [&t](CM_HANDLE h) { uint32_t v; return t.RandomGetInfo(h, CM_DRBG_INFO_RESEED_COUNTER, &v); }},
                        {"CipherGenerateKey",
                         [&t, key](CM_HANDLE h) {
                           uint32_t length = key->size32();
                           return t.CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_ECB, 256, h, key->data(),
                                                      &length);
                         }},
                        {"RandomDestroy", [&t](CM_HANDLE h) { return t.RandomDestroy(h); }},
                    }};
    Sweep(subject);
  }
}

// The damage that first showed each fault, with the answer it gets now.
TEST_F(DamageTest, NamedFaults) {
  const ExportTable& t = Table();
  const Bytes data = Pattern(64, 1), key = Pattern(16, 2);
  auto write64 = [](uint8_t* at, uint64_t value) { std::memcpy(at, &value, 8); };
  auto read64 = [](const uint8_t* at) { uint64_t v; std::memcpy(&v, at, 8); return v; };

  // A cipher object's second dispatch word (8 bytes into the object, 40 into the context),
  // pointed at another variant's or anywhere: refused, not followed.
  uint32_t size = 0;
  ASSERT_EQ(t.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, nullptr, 0, nullptr, &size, nullptr),
            CM_E_BUFFER_TOO_SMALL);
  Bytes cbc(size), ecb(1024);
  CM_HANDLE cbcHandle = nullptr, ecbHandle = nullptr;
  ASSERT_EQ(t.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, key.data(), 16, cbc.data(), &size, &cbcHandle),
            CM_OK);
  uint32_t ecbSize = 1024;
  ASSERT_EQ(t.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_ECB, 128, key.data(), 16, ecb.data(), &ecbSize,
                           &ecbHandle),
            CM_OK);
  const uint64_t ownWord = read64(cbc.data() + 40);
  for (const uint64_t word : {read64(ecb.data() + 40), WildPointer()}) {
    write64(cbc.data() + 40, word);
    Bytes out(64);
    uint32_t outLength = 64;
    EXPECT_EQ(t.CipherEncrypt(cbcHandle, data.data(), 64, data.data(), 16, out.data(), &outLength),
              CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(t.CipherSetKey(cbcHandle, key.data(), 16), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(t.CipherClearKey(cbcHandle), CM_E_INVALID_ARGUMENT);
  }
  write64(cbc.data() + 40, ownWord);
  EXPECT_EQ(t.CipherDestroy(cbcHandle), CM_OK);
  EXPECT_EQ(t.CipherDestroy(ecbHandle), CM_OK);

  // SHA-224's digest length in the caller's buffer raised to 32: the final step would write 4
  // bytes past the exactly sized output. The record lies after the 40-byte header and the
  // 48-byte digest state record.
  ASSERT_EQ(t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 224, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
  Bytes digest(size);
  CM_HANDLE digestHandle = nullptr;
  ASSERT_EQ(t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 224, digest.data(), &size, &digestHandle), CM_OK);
  const uint32_t widened = 32;
  std::memcpy(digest.data() + 88 + offsetof(SHA256_CTX, md_len), &widened, 4);
  Guarded out(28);
  EXPECT_EQ(t.DigestFinal(digestHandle, out.data(), 28), CM_E_FAILED);
  EXPECT_EQ(t.DigestDestroy(digestHandle), CM_OK);

  // A generator state's working-memory address set wild: compared before it is followed.
  const Bytes entropy = Pattern(32, 3), nonce = Pattern(16, 4);
  ASSERT_EQ(t.RandomCreate(CM_DRBG_HMAC_SHA2, 256, entropy.data(), 32, nonce.data(), 16, nullptr, 0, nullptr, &size,
                           nullptr),
            CM_E_BUFFER_TOO_SMALL);
  Bytes generator(size);
  CM_HANDLE generatorHandle = nullptr;
  ASSERT_EQ(t.RandomCreate(CM_DRBG_HMAC_SHA2, 256, entropy.data(), 32, nonce.data(), 16, nullptr, 0, generator.data(),
                           &size, &generatorHandle),
            CM_OK);
  uint8_t* memoryField = generator.data() + 48 + offsetof(cm::random::DrbgState, workingMemory);
  const uint64_t memory = read64(memoryField);
  write64(memoryField, WildPointer());
  uint8_t bytes[16];
  EXPECT_EQ(t.RandomGenerate(generatorHandle, nullptr, 0, 16, bytes, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(t.RandomDestroy(generatorHandle), CM_E_INVALID_ARGUMENT);
  write64(memoryField, memory);
  EXPECT_EQ(t.RandomDestroy(generatorHandle), CM_OK);
  EXPECT_FALSE(cm::core::ModuleIsInErrorState());
}

// --- elliptic curves ----------------------------------------------------------------------

// Parameter objects, key objects of each curve (their reference word sealed to their address)
// and the key container they are imported from.
TEST_F(DamageTest, EcObjects) {
  const ExportTable& t = Table();
  const Bytes entropy = Pattern(32, 13);
  uint32_t size = 0;
  ASSERT_EQ(t.RandomCreate(CM_DRBG_CTR_AES, 128, entropy.data(), 32, nullptr, 0, nullptr, 0, nullptr, &size, nullptr),
            CM_E_BUFFER_TOO_SMALL);
  Bytes generator(size);
  CM_HANDLE drbg = nullptr;
  ASSERT_EQ(t.RandomCreate(CM_DRBG_CTR_AES, 128, entropy.data(), 32, nullptr, 0, nullptr, 0, generator.data(), &size,
                           &drbg),
            CM_OK);
  for (const uint32_t curve : {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1}) {
    // A key pair and a peer point, taken through a container.
    alignas(16) uint8_t params[8], key[16], peer[16];
    CM_HANDLE paramsHandle = nullptr, keyHandle = nullptr, peerHandle = nullptr;
    size = 8;
    ASSERT_EQ(t.EcParamsCreate(CM_EC_KEY_TYPE, curve, params, &size, &paramsHandle), CM_OK);
    size = 16;
    ASSERT_EQ(t.EcKeyGenerate(paramsHandle, drbg, key, &size, &keyHandle), CM_OK);
    ASSERT_EQ(t.EcKeyGenerate(paramsHandle, drbg, peer, &size, &peerHandle), CM_OK);
    uint32_t length = 0, pointLength = 0, scalarLength = 0;
    ASSERT_EQ(t.EcKeyExport(keyHandle, CM_EC_EXPORT_PAIR, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    auto container = std::make_shared<Bytes>(length);
    ASSERT_EQ(t.EcKeyExport(keyHandle, CM_EC_EXPORT_PAIR, container->data(), &length), CM_OK);
    ASSERT_EQ(t.EcKeyGetPrivateKey(keyHandle, nullptr, &scalarLength), CM_E_BUFFER_TOO_SMALL);
    ASSERT_EQ(t.EcKeyGetPublicKey(peerHandle, nullptr, &pointLength), CM_E_BUFFER_TOO_SMALL);
    auto point = std::make_shared<Bytes>(pointLength);
    ASSERT_EQ(t.EcKeyGetPublicKey(peerHandle, point->data(), &pointLength), CM_OK);
    ASSERT_EQ(t.EcKeyDestroy(keyHandle), CM_OK);
    ASSERT_EQ(t.EcKeyDestroy(peerHandle), CM_OK);

    const uint32_t l = pointLength - 1;
    auto pointOut = std::make_shared<Guarded>(pointLength);
    auto scalarOut = std::make_shared<Guarded>(scalarLength);
    auto containerOut = std::make_shared<Guarded>(container->size());
    auto secret = std::make_shared<Guarded>(l);
    Subject keySubject{"EC key " + std::to_string(curve), CM_EC_KEY_SIZE,
                       [&t, container](uint8_t* buffer, uint32_t bufferSize) {
                         CM_HANDLE handle = nullptr;
                         // The sweep zeroes the reference word on purpose; EcKeyDestroy then wipes
                         // the object and answers CM_OK, as it must, and the key is lost.
                         LeakCheckPaused pause;
                         EXPECT_EQ(t.EcKeyImport(container->data(), static_cast<uint32_t>(container->size()), buffer,
                                                 &bufferSize, &handle),
                                   CM_OK);
                         return handle;
                       },
                       {
                           {"EcKeyGetInfo", [&t](CM_HANDLE h) { uint32_t v; return t.EcKeyGetInfo(h, CM_EC_INFO_FIELD_BITS, &v); }},
                           {"EcKeyGetPublicKey",
                            [&t, pointOut](CM_HANDLE h) {
                              uint32_t n = pointOut->size32();
                              return t.EcKeyGetPublicKey(h, pointOut->data(), &n);
                            }},
                           {"EcKeyGetPrivateKey",
                            [&t, scalarOut](CM_HANDLE h) {
                              uint32_t n = scalarOut->size32();
                              return t.EcKeyGetPrivateKey(h, scalarOut->data(), &n);
                            }},
                           {"EcKeyExport",
                            [&t, containerOut](CM_HANDLE h) {
                              uint32_t n = containerOut->size32();
                              return t.EcKeyExport(h, CM_EC_EXPORT_PAIR, containerOut->data(), &n);
                            }},
                           {"EcdhDerive",
                            [&t, point, secret](CM_HANDLE h) {
                              uint32_t n = secret->size32();
                              return t.EcdhDerive(h, point->data(), static_cast<uint32_t>(point->size()),
                                                  secret->data(), &n);
                            }},
                           {"EcKeyDestroy", [&t](CM_HANDLE h) { return t.EcKeyDestroy(h); }},
                       }};
    Sweep(keySubject);

    auto generated = std::make_shared<Guarded>(CM_EC_KEY_SIZE);
    Subject paramsSubject{"EC parameters " + std::to_string(curve), CM_EC_PARAMS_SIZE,
                          [&t, curve](uint8_t* buffer, uint32_t bufferSize) {
                            CM_HANDLE handle = nullptr;
                            EXPECT_EQ(t.EcParamsCreate(CM_EC_KEY_TYPE, curve, buffer, &bufferSize, &handle), CM_OK);
                            return handle;
                          },
                          {
                              {"EcKeyGenerate",
                               [&t, drbg, generated](CM_HANDLE h) {
                                 uint32_t n = CM_EC_KEY_SIZE;
                                 CM_HANDLE k = nullptr;
                                 const CM_RESULT r = t.EcKeyGenerate(h, drbg, generated->data(), &n, &k);
                                 if (r == CM_OK) {
                                   EXPECT_EQ(t.EcKeyDestroy(k), CM_OK);
                                 }
                                 return r;
                               }},
                              {"EcParamsDestroy", [&t](CM_HANDLE h) { return t.EcParamsDestroy(h); }},
                          }};
    Sweep(paramsSubject);

    // The container as the damaged object: every import returns, and a key it yields is freed.
    auto imported = std::make_shared<Guarded>(CM_EC_KEY_SIZE);
    Subject containerSubject{"EC container " + std::to_string(curve), static_cast<uint32_t>(container->size()),
                             [container](uint8_t* buffer, uint32_t) {
                               std::memcpy(buffer, container->data(), container->size());
                               return static_cast<CM_HANDLE>(buffer);
                             },
                             {
                                 {"EcKeyImport",
                                  [&t, container, imported](CM_HANDLE h) {
                                    uint32_t n = CM_EC_KEY_SIZE;
                                    CM_HANDLE k = nullptr;
                                    const CM_RESULT r =
                                        t.EcKeyImport(static_cast<const uint8_t*>(h),
                                                      static_cast<uint32_t>(container->size()), imported->data(), &n, &k);
                                    if (r == CM_OK) {
                                      EXPECT_EQ(t.EcKeyDestroy(k), CM_OK);
                                    }
                                    return r;
                                  }},
                             }};
    Sweep(containerSubject);
  }
  EXPECT_EQ(t.RandomDestroy(drbg), CM_OK);
}

TEST_F(DamageTest, TestFormGenerators) { SweepGenerators(false); }

// --- RSA keys -----------------------------------------------------------------------------

TEST_F(DamageTest, RsaKeys) {
  const ExportTable& t = Table();
  ASSERT_EQ(t.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  // A 1024-bit key from a test-form generator, and what the calls need with it.
  const Bytes entropy = Pattern(32, 1), nonce = Pattern(16, 2);
  uint32_t size = 0;
  t.RandomCreate(CM_DRBG_HASH_SHA2, 256, entropy.data(), 32, nonce.data(), 16, nullptr, 0, nullptr, &size, nullptr);
  Bytes generator(size);
  CM_HANDLE drbg = nullptr;
  ASSERT_EQ(t.RandomCreate(CM_DRBG_HASH_SHA2, 256, entropy.data(), 32, nonce.data(), 16, nullptr, 0,
                           generator.data(), &size, &drbg),
            CM_OK);
  uint32_t length = 1080;
  Bytes blob(length);
  ASSERT_EQ(t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 1024, 65537, drbg, blob.data(), &length), CM_OK);
  blob.resize(length);
  auto build = [&t, blob](uint8_t* buffer, uint32_t bufferSize) {
    CM_HANDLE handle = nullptr;
    EXPECT_EQ(t.RsaKeyImport(CM_RSA_KEY_TYPE, CM_RSA_PAD_OAEP, blob.data(), static_cast<uint32_t>(blob.size()), buffer,
                             &bufferSize, &handle),
              CM_OK);
    return handle;
  };
  alignas(8) uint8_t intact[CM_RSA_KEY_OBJECT_SIZE];
  const CM_HANDLE intactKey = build(intact, sizeof(intact));
  uint32_t digestSize = 0;
  t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &digestSize, nullptr);
  Bytes digestBuffer(digestSize);
  CM_HANDLE digest = nullptr;
  ASSERT_EQ(t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, digestBuffer.data(), &digestSize, &digest), CM_OK);
  const Bytes message = Pattern(40, 3), seed = Pattern(20, 4), hashValue = Pattern(32, 5), salt = Pattern(20, 6);
  auto cipher = std::make_shared<Bytes>(128);
  auto sig = std::make_shared<Bytes>(128);
  uint32_t cipherLength = 128, seedLength = 20;
  ASSERT_EQ(t.RsaEncrypt(intactKey, 0, message.data(), 40, seed.data(), &seedLength, cipher->data(), &cipherLength),
            CM_OK);
  const ByteBlob hash{const_cast<uint8_t*>(hashValue.data()), 32}, saltBlob{const_cast<uint8_t*>(salt.data()), 20};
  const ByteBlob sigBlob{sig->data(), 128};
  ASSERT_EQ(t.RsaSign(intactKey, CM_RSA_PAD_PSS, &saltBlob, digest, nullptr, &hash, &sigBlob, nullptr), CM_OK);
  ASSERT_EQ(t.RsaKeyDestroy(intactKey), CM_OK);
  auto out = std::make_shared<Guarded>(128);
  auto plain = std::make_shared<Guarded>(128 - 42);
  auto exported = std::make_shared<Guarded>(blob.size());
  auto container = std::make_shared<Guarded>(blob.size() + 44);
  auto signature = std::make_shared<Guarded>(128);
  Subject subject{"rsa key", CM_RSA_KEY_OBJECT_SIZE, build,
                  {
                      {"RsaKeyGetInfo",
                       [&t](CM_HANDLE h) { int32_t v; return t.RsaKeyGetInfo(h, CM_RSA_PAD_OAEP, CM_RSA_INFO_MAX_INPUT, &v); }},
                      {"RsaKeyExport",
                       [&t, exported](CM_HANDLE h) {
                         uint32_t n = exported->size32();
                         return t.RsaKeyExport(h, CM_RSA_EXPORT_CRT, exported->data(), &n);
                       }},
                      {"RsaKeyExportContainer",
                       [&t, container](CM_HANDLE h) {
                         uint32_t n = container->size32();
                         return t.RsaKeyExportContainer(h, CM_RSA_EXPORT_CRT, container->data(), &n);
                       }},
                      {"RsaEncrypt",
                       [&t, &message, &seed, out](CM_HANDLE h) {
                         uint32_t n = out->size32(), s = 20;
                         return t.RsaEncrypt(h, 0, message.data(), 40, seed.data(), &s, out->data(), &n);
                       }},
                      {"RsaDecrypt",
                       [&t, cipher, plain](CM_HANDLE h) {
                         uint32_t n = plain->size32();
                         return t.RsaDecrypt(h, 0, cipher->data(), 128, plain->data(), &n);
                       }},
                      {"RsaSign",
                       [&t, digest, hash, saltBlob, signature](CM_HANDLE h) {
                         const ByteBlob s{signature->data(), signature->size32()};
                         return t.RsaSign(h, CM_RSA_PAD_PSS, &saltBlob, digest, nullptr, &hash, &s, nullptr);
                       }},
                      {"RsaVerify",
                       [&t, digest, hash, sigBlob](CM_HANDLE h) {
                         return t.RsaVerify(h, CM_RSA_PAD_PSS, 20, digest, nullptr, &hash, &sigBlob);
                       }},
                      {"RsaKeyDestroy", [&t](CM_HANDLE h) { return t.RsaKeyDestroy(h); }},
                  }};
  Sweep(subject);
  EXPECT_EQ(t.DigestDestroy(digest), CM_OK);
  EXPECT_EQ(t.RandomDestroy(drbg), CM_OK);
}
TEST_F(DamageTest, OperationalGenerators) { SweepGenerators(true); }

}  // namespace
}  // namespace ferro_test
