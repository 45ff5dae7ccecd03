// Objects damaged as a hostile or careless caller would damage them. For every family a live
// object is built in a buffer that ends against an inaccessible page (and, in the sanitized
// build, in an exactly sized heap block), then one field at a time is damaged: every byte
// flipped, every 8-byte word set to a wild pointer and to zero, every 32-bit word set to
// 0xffffffff, to 1000 and to 0x7fffffff (a signed count at its maximum). After each damage
// every entry point of the family is called on the object, with fixed inputs and outputs of
// exactly the right size that end against inaccessible pages too, and the object is restored
// before the next call. Each call must return promptly with a result word, read and write
// nothing outside the buffers, and leave the module out of its error state: one caller's damaged
// object must not stop the module for everyone. The families and their calls are described in
// tests/common/damage_families.h, which the damage fuzz targets run too.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "core/module_state.h"
#include "random/drbg.h"
#include "tests/common/damage_families.h"
#include "tests/common/module_fixture.h"
#include "tests/common/module_objects.h"
#include "tests/common/test_inputs.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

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

// The sweep's arguments: the fixed ones, and outputs of exactly the size asked for that end
// against inaccessible pages, one block per size for the whole sweep (no call asks for two
// outputs).
class FixedArguments final : public Arguments {
 public:
  Bytes Input(const Bytes& fixed, size_t) override { return fixed; }
  int64_t Number(int64_t fixed, int64_t, int64_t) override { return fixed; }
  bool Flag(bool fixed) override { return fixed; }
  uint8_t* Output(size_t size) override {
    std::unique_ptr<Guarded>& block = outputs_[size];
    if (block == nullptr) block = std::make_unique<Guarded>(size);
    return block->data();
  }
  uint8_t* At(uint8_t* data, size_t size) override { return size == 0 ? nullptr : data; }

 private:
  std::map<size_t, std::unique_ptr<Guarded>> outputs_;
};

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

  // A live object of the family's `variant` (and a peer of the same variant for the calls that
  // take two), swept: every damage at every offset, every call on each. A destroy that succeeds
  // on a damaged object (the damage was to a word nothing depends on) may release module memory
  // the object refers to, so the object is built afresh after it.
  void Sweep(DamageFamily& family, size_t variant) {
    const std::string name = family.VariantName(variant);
    ASSERT_EQ(family.Prepare(variant), CM_OK) << name;
    const uint32_t size = family.Size();
    ASSERT_NE(size, 0u) << name;
    Guarded object(size);
    CM_HANDLE handle = nullptr, peerHandle = nullptr;
    ASSERT_EQ(family.Build(object.data(), &handle), CM_OK) << name;
    ASSERT_EQ(handle, object.data()) << name;
    Bytes peer(size);
    ASSERT_EQ(family.Build(peer.data(), &peerHandle), CM_OK) << name;
    Bytes pristine(object.data(), object.data() + size);
    const std::vector<const char*>& calls = family.Calls();
    FixedArguments arguments;
    Watchdog watchdog;
    for (const Damage& damage : kDamages) {
      for (size_t offset = 0; offset + damage.width <= size; offset += damage.width) {
        for (size_t call = 0; call < calls.size(); ++call) {
          std::snprintf(g_case, sizeof(g_case), "%s, %s at %zu, %s", name.c_str(), damage.name, offset, calls[call]);
          std::memcpy(object.data(), pristine.data(), size);
          damage.apply(object.data() + offset);
          const CM_RESULT result = family.Call(call, handle, peerHandle, arguments);
          ++g_calls;
          ++calls_;
          if (result == CM_OK && IsDestroy(calls[call])) {
            CM_HANDLE rebuilt = nullptr;
            ASSERT_EQ(family.Build(object.data(), &rebuilt), CM_OK) << g_case;
            ASSERT_EQ(rebuilt, handle);
            pristine.assign(object.data(), object.data() + size);
          }
          if (cm::core::ModuleIsInErrorState()) {
            ADD_FAILURE() << g_case << ": module entered its error state (result " << std::hex << result << ")";
            return;
          }
        }
      }
    }
    std::memcpy(object.data(), pristine.data(), size);
    for (size_t call = 0; call < calls.size(); ++call) {
      if (IsDestroy(calls[call])) {
        EXPECT_EQ(family.Call(call, handle, peerHandle, arguments), CM_OK) << name;
      }
    }
    EXPECT_EQ(family.Destroy(peerHandle), CM_OK) << name;
    family.Finish();
    g_case[0] = '\0';
  }

  // Every variant of the family in [first, end).
  void SweepVariants(DamageFamily& family, size_t first, size_t end) {
    for (size_t variant = first; variant < end; ++variant) Sweep(family, variant);
  }

  static bool IsDestroy(const char* call) { return std::strstr(call, "Destroy") != nullptr; }

  ~DamageTest() override { RecordProperty("calls", std::to_string(calls_)); }

  uint64_t calls_ = 0;
};

TEST_F(DamageTest, Digests) {
  const auto family = DigestFamily(Table());
  SweepVariants(*family, 0, family->Variants());
}

TEST_F(DamageTest, Macs) {
  const auto family = MacFamily(Table());
  SweepVariants(*family, 0, family->Variants());
}

TEST_F(DamageTest, Ciphers) {
  const auto family = CipherFamily(Table());
  SweepVariants(*family, 0, family->Variants());
}

// The damage that first showed each fault, with the answer it gets now.
TEST_F(DamageTest, NamedFaults) {
  const ExportTable& t = Table();
  const Bytes data = Pattern(64, 1), key = Pattern(16, 2);
  auto write64 = [](uint8_t* at, uint64_t value) { std::memcpy(at, &value, 8); };
  auto read64 = [](const uint8_t* at) { uint64_t v; std::memcpy(&v, at, 8); return v; };

  // A cipher object's second dispatch word (8 bytes into the object, 40 into the context),
  // pointed at another variant's or anywhere: refused, not followed.
  Cipher cbc(t, CM_CIPHER_MODE_CBC, 128, key), ecb(t, CM_CIPHER_MODE_ECB, 128, key);
  ASSERT_EQ(cbc.query(), CM_E_BUFFER_TOO_SMALL);
  ASSERT_EQ(cbc.result(), CM_OK);
  ASSERT_EQ(ecb.result(), CM_OK);
  const uint64_t ownWord = read64(cbc.buffer() + 40);
  for (const uint64_t word : {read64(ecb.buffer() + 40), WildPointer()}) {
    write64(cbc.buffer() + 40, word);
    Bytes out(64);
    uint32_t outLength = 64;
    EXPECT_EQ(t.CipherEncrypt(cbc.handle(), data.data(), 64, data.data(), 16, out.data(), &outLength),
              CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(t.CipherSetKey(cbc.handle(), key.data(), 16), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(t.CipherClearKey(cbc.handle()), CM_E_INVALID_ARGUMENT);
  }
  write64(cbc.buffer() + 40, ownWord);
  EXPECT_EQ(cbc.Destroy(), CM_OK);
  EXPECT_EQ(ecb.Destroy(), CM_OK);

  // SHA-224's digest length in the caller's buffer raised to 32: the final step would write 4
  // bytes past the exactly sized output. The record lies after the 40-byte header and the
  // 48-byte digest state record.
  Digest digest(t, CM_DIGEST_FAMILY_SHA2, 224);
  ASSERT_EQ(digest.query(), CM_E_BUFFER_TOO_SMALL);
  ASSERT_EQ(digest.result(), CM_OK);
  const uint32_t widened = 32;
  std::memcpy(digest.buffer() + 88 + offsetof(SHA256_CTX, md_len), &widened, 4);
  Guarded out(28);
  EXPECT_EQ(t.DigestFinal(digest.handle(), out.data(), 28), CM_E_FAILED);
  EXPECT_EQ(digest.Destroy(), CM_OK);

  // A generator state's working-memory address set wild: compared before it is followed.
  Generator generator(t, CM_DRBG_HMAC_SHA2, 256, Pattern(32, 3), Pattern(16, 4));
  ASSERT_EQ(generator.query(), CM_E_BUFFER_TOO_SMALL);
  ASSERT_EQ(generator.result(), CM_OK);
  uint8_t* memoryField = generator.buffer() + 48 + offsetof(cm::random::DrbgState, workingMemory);
  const uint64_t memory = read64(memoryField);
  write64(memoryField, WildPointer());
  uint8_t bytes[16];
  EXPECT_EQ(t.RandomGenerate(generator.handle(), nullptr, 0, 16, bytes, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(t.RandomDestroy(generator.handle()), CM_E_INVALID_ARGUMENT);
  write64(memoryField, memory);
  EXPECT_EQ(generator.Destroy(), CM_OK);
  EXPECT_FALSE(cm::core::ModuleIsInErrorState());
}

// --- elliptic curves ----------------------------------------------------------------------

constexpr uint32_t kCurves[] = {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1};

// A curve's parameter object, which keys are generated on (from `drbg`).
class EcParamsFamily final : public DamageFamily {
 public:
  EcParamsFamily(const ExportTable& t, CM_HANDLE drbg) : DamageFamily(t), drbg_(drbg) {}
  size_t Variants() const override { return std::size(kCurves); }
  std::string VariantName(size_t variant) const override { return "EC parameters " + std::to_string(kCurves[variant]); }
  CM_RESULT Prepare(size_t variant) override {
    curve_ = kCurves[variant];
    return CM_OK;
  }
  const std::vector<const char*>& Calls() const override {
    static const std::vector<const char*> names = {"EcKeyGenerate", "EcParamsDestroy"};
    return names;
  }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, Arguments& a) override {
    if (call != 0) return Destroy(handle);
    uint32_t size = CM_EC_KEY_SIZE;
    CM_HANDLE key = nullptr;
    const CM_RESULT r = t_.EcKeyGenerate(handle, drbg_, a.Output(CM_EC_KEY_SIZE), &size, &key);
    if (r == CM_OK) {
      EXPECT_EQ(t_.EcKeyDestroy(key), CM_OK);
    }
    return r;
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return t_.EcParamsDestroy(handle); }

 protected:
  CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) override {
    return t_.EcParamsCreate(CM_EC_KEY_TYPE, curve_, buffer, size, handle);
  }

 private:
  CM_HANDLE drbg_;
  uint32_t curve_ = 0;
};

// The fixed key pair's container as the damaged object: every import returns, and a key it
// yields is freed. The object is a copy of the container, made as a create call would make it,
// and it has no destroy.
class EcContainerFamily final : public DamageFamily {
 public:
  using DamageFamily::DamageFamily;
  size_t Variants() const override { return std::size(kCurves); }
  std::string VariantName(size_t variant) const override { return "EC container " + std::to_string(kCurves[variant]); }
  CM_RESULT Prepare(size_t variant) override {
    container_ = &EcPairContainer(kCurves[variant]);
    return container_->empty() ? CM_E_FAILED : CM_OK;
  }
  const std::vector<const char*>& Calls() const override {
    static const std::vector<const char*> names = {"EcKeyImport"};
    return names;
  }
  CM_RESULT Call(size_t, CM_HANDLE handle, CM_HANDLE, Arguments& a) override {
    uint32_t size = CM_EC_KEY_SIZE;
    CM_HANDLE key = nullptr;
    const CM_RESULT r =
        t_.EcKeyImport(static_cast<const uint8_t*>(handle), Len(*container_), a.Output(CM_EC_KEY_SIZE), &size, &key);
    if (r == CM_OK) {
      EXPECT_EQ(t_.EcKeyDestroy(key), CM_OK);
    }
    return r;
  }
  CM_RESULT Destroy(CM_HANDLE) override { return CM_OK; }

 protected:
  CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) override {
    if (buffer == nullptr) {
      *size = Len(*container_);
      return CM_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, container_->data(), container_->size());
    *handle = buffer;
    return CM_OK;
  }

 private:
  const Bytes* container_ = nullptr;
};

// Key objects of each curve (their reference word sealed to their address), parameter objects,
// and the key container the keys are imported from.
TEST_F(DamageTest, EcObjects) {
  const ExportTable& t = Table();
  Generator generator(t, CM_DRBG_CTR_AES, 128, Pattern(32, 13));
  ASSERT_EQ(generator.query(), CM_E_BUFFER_TOO_SMALL);
  ASSERT_EQ(generator.result(), CM_OK);
  const auto keys = EcKeyFamily(t);
  EcParamsFamily params(t, generator.handle());
  EcContainerFamily containers(t);
  for (size_t curve = 0; curve < std::size(kCurves); ++curve) {
    Sweep(*keys, curve);  // the key pairs come first among the family's variants
    Sweep(params, curve);
    Sweep(containers, curve);
  }
  EXPECT_EQ(generator.Destroy(), CM_OK);
}

// --- generators and RSA keys ----------------------------------------------------------------

TEST_F(DamageTest, TestFormGenerators) {
  const auto family = GeneratorFamily(Table());
  SweepVariants(*family, 0, family->Variants() / 2);
}

// The fixed 1024-bit key with all its numbers.
TEST_F(DamageTest, RsaKeys) {
  const auto family = RsaKeyFamily(Table());
  Sweep(*family, 0);
}

TEST_F(DamageTest, OperationalGenerators) {
  const auto family = GeneratorFamily(Table());
  SweepVariants(*family, family->Variants() / 2, family->Variants());
}

}  // namespace
}  // namespace ferro_test
