// Threads. The contract: objects carry no lock and are used by one thread at a time, but
// different objects may be used at once; the table and the initialise/release slots are
// thread-safe. Here several threads at once fill export tables, initialise and release the
// module through the table, and drive independent objects of every family, each checking its
// answers against a single-threaded run. Under ThreadSanitizer (the tsan preset) any data race
// in the module fails the test as well.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/module_state.h"
#include "table/entry_points.h"
#include "ossl/cm_ossl_cpu.h"
#include "tests/common/test_inputs.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kThreads = 4;

// Runs `work(thread)` on kThreads threads released together; the failures each reports.
std::vector<std::string> OnThreads(const std::function<std::string(int)>& work) {
  std::atomic<int> ready{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      failures[i] = work(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failures;
}

void ExpectNoFailures(const std::vector<std::string>& failures) {
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cm::core::testing::ResetModuleState();
    // As the frames do at start-up, before any client can call.
    ASSERT_EQ(cm::ossl::ModuleDetectProcessor(), CM_OK);
  }
  void TearDown() override { cm::core::testing::ResetModuleState(); }
};

TEST_F(ThreadTest, TablesFilledAtOnce) {
  ExportTable reference{};
  cm::table::FillExportTable(reference, cm::table::kUserMode);
  ExpectNoFailures(OnThreads([&](int) -> std::string {
    for (int round = 0; round < 200; ++round) {
      ExportTable table;
      std::memset(&table, 0xa5, sizeof(table));
      cm::table::FillExportTable(table, cm::table::kUserMode);
      if (std::memcmp(&table, &reference, sizeof(table)) != 0) return "a table differs from the reference";
    }
    return "";
  }));
}

// Every thread initialises and releases the module through the table, over and over, so
// that the count keeps passing through zero. Between its own initialise and release each
// thread holds an initialisation, and every service must work for it.
TEST_F(ThreadTest, InitialiseAndReleaseThroughTheTableAtOnce) {
  const ExportTable& t = Table();
  ExpectNoFailures(OnThreads([&](int) -> std::string {
    for (int round = 0; round < 2000; ++round) {
      if (const CM_RESULT r = t.ModuleInitialize(); r != CM_OK) return "ModuleInitialize answered " + std::to_string(r);
      int32_t type = 0;
      if (const CM_RESULT r = t.ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &type); r != CM_OK) {
        return "a service answered " + std::to_string(r) + " while initialised";
      }
      if (const CM_RESULT r = t.ModuleDeinitialize(); r != CM_OK) return "ModuleDeinitialize answered " + std::to_string(r);
    }
    return "";
  }));
  // Every initialisation was released: the module is back to not initialised.
  int32_t type = 0;
  EXPECT_EQ(t.ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &type), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(t.ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
}

// One family's work on objects of its own: the bytes it produces, the same on every thread
// and in every round.
struct FamilyWork {
  const char* name;
  std::function<Bytes()> run;
};

std::vector<FamilyWork> Families() {
  const ExportTable& t = Table();
  return {
      {"digests",
       [&t] {
         Bytes all;
         for (const auto& [family, bits] : {std::pair{CM_DIGEST_FAMILY_SHA1, 160}, {CM_DIGEST_FAMILY_SHA2, 384},
                                             {CM_DIGEST_FAMILY_SHA3, 256}, {CM_DIGEST_FAMILY_SHA3, 512}}) {
           uint32_t size = 0;
           t.DigestCreate(family, bits, nullptr, &size, nullptr);
           Bytes buffer(size), out(bits / 8), data = Pattern(1000, 1);
           CM_HANDLE h = nullptr;
           if (t.DigestCreate(family, bits, buffer.data(), &size, &h) != CM_OK ||
               t.DigestUpdate(h, data.data(), 1000) != CM_OK ||
               t.DigestFinal(h, out.data(), static_cast<int32_t>(out.size())) != CM_OK || t.DigestDestroy(h) != CM_OK) {
             return Bytes();
           }
           all.insert(all.end(), out.begin(), out.end());
         }
         return all;
       }},
      {"HMAC and PBKDF2",
       [&t] {
         uint32_t size = 0;
         t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 0, nullptr, &size, nullptr);
         Bytes buffer(size), tag(32), derived(80), key = Pattern(100, 2), data = Pattern(500, 3);
         CM_HANDLE h = nullptr;
         if (t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, key.data(), 100, buffer.data(), &size, &h) != CM_OK ||
             t.MacUpdate(h, data.data(), 500) != CM_OK || t.MacFinal(h, tag.data(), 32) != CM_OK ||
             t.MacDerivePbkdf2(h, "password", 8, "salt", 4, 20, derived.data(), 80) != CM_OK ||
             t.MacDestroy(h) != CM_OK) {
           return Bytes();
         }
         tag.insert(tag.end(), derived.begin(), derived.end());
         return tag;
       }},
      {"ciphers",
       [&t] {
         Bytes all;
         for (const auto& [mode, bits, keyLength] :
              {std::tuple{CM_CIPHER_MODE_CBC, 128u, 16u}, {CM_CIPHER_MODE_CFB8, 256u, 32u}, {CM_CIPHER_MODE_XTS, 256u, 64u}}) {
           uint32_t size = 0;
           t.CipherCreate(CM_CIPHER_ALG_AES, mode, bits, nullptr, 0, nullptr, &size, nullptr);
           Bytes buffer(size), key = Pattern(keyLength, 4), iv = Pattern(16, 5), data = Pattern(512, 6), out(512),
               back(512);
           CM_HANDLE h = nullptr;
           uint32_t outLength = 512, backLength = 512;
           if (t.CipherCreate(CM_CIPHER_ALG_AES, mode, bits, key.data(), keyLength, buffer.data(), &size, &h) != CM_OK ||
               t.CipherEncrypt(h, data.data(), 512, iv.data(), 16, out.data(), &outLength) != CM_OK ||
               t.CipherDecrypt(h, out.data(), 512, iv.data(), 16, back.data(), &backLength) != CM_OK ||
               t.CipherDestroy(h) != CM_OK || back != data) {
             return Bytes();
           }
           all.insert(all.end(), out.begin(), out.end());
         }
         return all;
       }},
      {"generators and key generation",
       [&t] {
         Bytes all;
         for (const auto& [type, bits] : {std::pair{CM_DRBG_HASH_SHA2, 256u}, {CM_DRBG_HMAC_SHA2, 512u},
                                          {CM_DRBG_CTR_AES_DF, 256u}}) {
           // Enough entropy for either form (the operational one adds a leading block).
           const Bytes entropy = Pattern(96, 7), nonce = Pattern(16, 8);
           uint32_t size = 0;
           t.RandomCreate(type, bits, entropy.data(), 96, nonce.data(), 16, nullptr, 0, nullptr, &size, nullptr);
           Bytes buffer(size), out(300), key(64);
           CM_HANDLE h = nullptr;
           uint32_t keyLength = 64;
           if (t.RandomCreate(type, bits, entropy.data(), 96, nonce.data(), 16, nullptr, 0, buffer.data(), &size, &h) !=
                   CM_OK ||
               t.RandomGenerate(h, nullptr, 0, 300, out.data(), nullptr) != CM_OK ||
               t.RandomReseed(h, Pattern(96, 9).data(), 96, nullptr, 0) != CM_OK ||
               t.CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, h, key.data(), &keyLength) != CM_OK ||
               t.RandomDestroy(h) != CM_OK) {
             return Bytes();
           }
           all.insert(all.end(), out.begin(), out.end());
           all.insert(all.end(), key.begin(), key.end());
         }
         return all;
       }},
  };
}

// Every family on every thread at once, generators in both forms (operational ones run their
// health tests in their own scratch areas).
TEST_F(ThreadTest, IndependentObjectsOfEveryFamilyAtOnce) {
  const ExportTable& t = Table();
  ASSERT_EQ(t.ModuleInitialize(), CM_OK);
  for (const int32_t mode : {CM_MODE_TEST, CM_MODE_OPERATIONAL}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, mode), CM_OK);
    const std::vector<FamilyWork> families = Families();
    std::vector<Bytes> expected;
    for (const FamilyWork& family : families) {
      expected.push_back(family.run());
      ASSERT_FALSE(expected.back().empty()) << family.name;
    }
    ExpectNoFailures(OnThreads([&](int thread) -> std::string {
      for (int round = 0; round < 12; ++round) {
        for (size_t i = 0; i < families.size(); ++i) {
          // Each thread starts with a different family, so that all of them run at once.
          const size_t f = (i + static_cast<size_t>(thread)) % families.size();
          if (families[f].run() != expected[f]) return std::string(families[f].name) + " differ";
        }
      }
      return "";
    }));
  }
  EXPECT_FALSE(cm::core::ModuleIsInErrorState());
}

}  // namespace
}  // namespace ferro_test
