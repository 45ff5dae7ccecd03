// The translation of result words into the status codes of the driver's status table: rules
// that hold for every word include/ferrolib.h names (listed from the header at build time, so a
// word it gains is covered), the documented codes of the words, and the driver's real status
// table answering for a few entry points in the emulated kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kernel/result_mapping.h"
#include "kernel/tests/driver_fixture.h"

namespace cm::kernel {
namespace {

struct Word {
  const char* name;
  CM_RESULT value;
};

// Every CM_ result word of the header (result_words.inc, written from it by CMake).
constexpr Word kHeaderWords[] = {
#define RESULT_WORD(name) {#name, name},
#include "result_words.inc"
#undef RESULT_WORD
};

constexpr uint32_t Severity(uint32_t status) { return status >> 30; }
constexpr uint32_t kSeveritySuccess = 0, kSeverityError = 3;

class HeaderWord : public ::testing::TestWithParam<Word> {};

// Failures stay failures and successes successes; the words of the module's security functions
// (0xa1f000nn) keep their low half under the high half 0xc1f0.
TEST_P(HeaderWord, MapsByTheRules) {
  const auto word = static_cast<uint32_t>(GetParam().value);
  const auto status = static_cast<uint32_t>(MapResultToStatus(GetParam().value));
  EXPECT_EQ(Severity(status), GetParam().value < 0 ? kSeverityError : kSeveritySuccess) << std::hex << status;
  if ((word & 0xFFFF0000u) == 0xA1F00000u) {
    EXPECT_EQ(status, 0xC1F00000u | (word & 0xFFFFu)) << std::hex << status;
  }
}

INSTANTIATE_TEST_SUITE_P(Contract, HeaderWord, ::testing::ValuesIn(kHeaderWords),
                         [](const auto& word) { return std::string(word.param.name); });

struct Row {
  uint32_t result;
  uint32_t status;
  const char* name = nullptr;  // the header's name of the word, if it has one
};
#define NAMED_ROW(word, status) Row{static_cast<uint32_t>(word), status, #word}

// The documented code of every word the translation names outside the security range, written
// out from the contract's words and the Windows status codes, not from the driver: the rules
// above hold just as well when two of these are swapped, and a client reads these codes.
constexpr Row kNamedRows[] = {
    NAMED_ROW(CM_OK, 0x00000000),                      // STATUS_SUCCESS
    NAMED_ROW(CM_S_FALSE, 0x000001F4),
    NAMED_ROW(CM_E_UNEXPECTED, 0xC0000027),            // STATUS_UNWIND
    NAMED_ROW(CM_E_OUT_OF_MEMORY, 0xC000009A),         // STATUS_INSUFFICIENT_RESOURCES
    NAMED_ROW(CM_E_NOT_SUPPORTED, 0xC00000BB),         // STATUS_NOT_SUPPORTED
    NAMED_ROW(CM_E_NOT_IMPLEMENTED, 0xC0000002),       // STATUS_NOT_IMPLEMENTED
    NAMED_ROW(CM_E_BUFFER_TOO_SMALL, 0xC0000023),      // STATUS_BUFFER_TOO_SMALL
    NAMED_ROW(CM_E_ACCESS_DENIED, 0xC0000022),         // STATUS_ACCESS_DENIED
    NAMED_ROW(CM_E_INVALID_ARGUMENT, 0xC000000D),      // STATUS_INVALID_PARAMETER
    NAMED_ROW(CM_E_MISMATCH, 0xC0000272),              // STATUS_NO_MATCH
    NAMED_ROW(CM_E_FAILED, 0xC0000001),                // STATUS_UNSUCCESSFUL
    NAMED_ROW(CM_E_NOT_FOUND, 0xC0000225),             // STATUS_NOT_FOUND
    NAMED_ROW(CM_E_INVALID_SIGNATURE, 0xC000A000),     // STATUS_INVALID_SIGNATURE
    NAMED_ROW(CM_E_OVERFLOW, 0xC000003C),              // STATUS_DATA_OVERRUN
    NAMED_ROW(CM_E_DATA_TOO_LONG, 0xC000003C),         // STATUS_DATA_OVERRUN
    NAMED_ROW(CM_E_INVALID_STATE, 0xC0000184),         // STATUS_INVALID_DEVICE_STATE
    NAMED_ROW(CM_E_NOT_INITIALIZED, 0xC000000A),       // STATUS_BAD_INITIAL_PC
    NAMED_ROW(CM_E_RESOURCES_RESTRICTED, 0xC000009A),  // STATUS_INSUFFICIENT_RESOURCES
};

// Words of the general range that the header does not name (no entry point returns them): the
// documented translation covers them as well.
constexpr Row kUnnamedRows[] = {
    {0x8000004d, 0xC0000718},  // STATUS_ALREADY_REGISTERED
    {0x80000051, 0xC0000703},  // STATUS_REQUEST_CANCELED
    {0x80000057, 0xC0000010},  // STATUS_INVALID_DEVICE_REQUEST
    {0x80000059, 0xC0000185},  // STATUS_IO_DEVICE_ERROR
    {0x8000005b, 0xC0000059},  // STATUS_REVISION_MISMATCH
    {0x8000005c, 0xC0000206},  // STATUS_INVALID_BUFFER_SIZE
    {0x8000005d, 0xC0000024},  // STATUS_OBJECT_TYPE_MISMATCH
    {0x8000005e, 0xC000000D},  // STATUS_INVALID_PARAMETER
    {0x80000063, 0xC00000A3},  // STATUS_DEVICE_NOT_READY
    {0x80000064, 0xC0000031},  // STATUS_INVALID_QUOTA_LOWER
    {0x80000067, 0xC0000021},  // STATUS_ALREADY_COMMITTED
    {0x80000071, 0xC000A000},  // STATUS_INVALID_SIGNATURE
    {0x80000073, 0xC0000186},  // STATUS_DEVICE_PROTOCOL_ERROR
    {0x80000221, 0xC0000189},  // STATUS_TOO_LATE
};

// Everything else maps by its sign: failures are STATUS_UNSUCCESSFUL, successes STATUS_SUCCESS.
// The words next to the ranges the translation names, where a range test would slip.
constexpr Row kBySignRows[] = {
    {0xa1f00000, 0xC0000001},  // just outside the security words
    {0xa1f0000b, 0xC0000001},
    {0xa1f10001, 0xC0000001},
    {0x80000000, 0xC0000001},
    {0x8000003f, 0xC0000001},  // just outside the named general words
    {0x80000047, 0xC0000001},
    {0x80000222, 0xC0000001},
    {0x800000ff, 0xC0000001},
    {0xC0000001, 0xC0000001},  // a status code is no result word
    {0xffffffff, 0xC0000001},
    {0x00000002, 0x00000000},
    {0x000001F4, 0x00000000},
    {0x7fffffff, 0x00000000},
};

class Documented : public ::testing::TestWithParam<Row> {};

TEST_P(Documented, GivesTheStatusCode) {
  const auto status = static_cast<uint32_t>(MapResultToStatus(static_cast<CM_RESULT>(GetParam().result)));
  EXPECT_EQ(status, GetParam().status) << std::hex << "0x" << status << ", not 0x" << GetParam().status;
}

std::string RowName(const ::testing::TestParamInfo<Row>& row) {
  if (row.param.name != nullptr) return row.param.name;
  char name[24];
  std::snprintf(name, sizeof(name), "Word%08x", static_cast<unsigned>(row.param.result));
  return name;
}

INSTANTIATE_TEST_SUITE_P(Named, Documented, ::testing::ValuesIn(kNamedRows), RowName);
INSTANTIATE_TEST_SUITE_P(Unnamed, Documented, ::testing::ValuesIn(kUnnamedRows), RowName);
INSTANTIATE_TEST_SUITE_P(BySign, Documented, ::testing::ValuesIn(kBySignRows), RowName);

// The list the rules run over is the header's: it holds the words the rows name, and the first
// and the last security word.
TEST(HeaderWords, HoldTheWordsTheTranslationNames) {
  std::vector<CM_RESULT> expected{CM_E_MODULE_ERROR, CM_E_RESEED_REQUIRED};
  for (const Row& row : kNamedRows) expected.push_back(static_cast<CM_RESULT>(row.result));
  for (const CM_RESULT value : expected) {
    EXPECT_TRUE(std::any_of(std::begin(kHeaderWords), std::end(kHeaderWords),
                            [&](const Word& word) { return word.value == value; }))
        << std::hex << value;
  }
}

// The status table's wrapper passes every argument on unchanged and translates only the result.
CM_RESULT CM_CALL Echo(int32_t word, uint32_t* seen, const void* pointer) {
  *seen = static_cast<uint32_t>(word);
  return pointer != nullptr ? word : CM_E_INVALID_ARGUMENT;
}

TEST(StatusOf, PassesArgumentsOnAndTranslatesTheResult) {
  uint32_t seen = 0;
  const int marker = 0;
  EXPECT_EQ(StatusOf<Echo>::entry(CM_S_FALSE, &seen, &marker), 0x1F4);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(static_cast<uint32_t>(StatusOf<Echo>::entry(CM_E_MISMATCH, &seen, nullptr)), 0xC000000Du);
  EXPECT_EQ(seen, 0x8000004au);
}

// ferrodrv.sys in the emulated kernel: the same calls through its direct table answer result
// words, through its status table their documented codes.
class StatusTable : public ferro_test::driver::DriverTest {
 protected:
  // Makes `call` through the direct table, then through the status table.
  void Expect(const char* what, const std::function<CM_RESULT(const ExportTable& table)>& call, CM_RESULT word,
              uint32_t status) {
    const auto direct = static_cast<uint32_t>(call(*direct_));
    const auto translated = static_cast<uint32_t>(call(*status_));
    EXPECT_EQ(direct, static_cast<uint32_t>(word)) << what << std::hex << ": 0x" << direct;
    EXPECT_EQ(translated, status) << what << std::hex << ": 0x" << translated;
  }
};

TEST_F(StatusTable, AnswersTheDirectTablesWordsTranslated) {
  Start();
  const auto initialize = [](const ExportTable& t) { return t.ModuleInitialize(); };
  const auto release = [](const ExportTable& t) { return t.ModuleDeinitialize(); };
  std::vector<uint32_t> sizes;
  const auto digestSize = [&](const ExportTable& t) {
    uint32_t size = 0;
    const CM_RESULT result = t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
    sizes.push_back(size);
    return result;
  };

  Expect("release before any initialisation", release, CM_E_NOT_INITIALIZED, 0xC000000A);
  Expect("a service before initialisation", digestSize, CM_E_NOT_INITIALIZED, 0xC000000A);
  Expect("initialise", initialize, CM_OK, 0);  // once through each table

  sizes.clear();
  Expect("a size query", digestSize, CM_E_BUFFER_TOO_SMALL, 0xC0000023);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_NE(sizes[0], 0u);
  EXPECT_EQ(sizes[1], sizes[0]) << "the needed size, written through either table";

  std::vector<uint8_t> buffer(sizes[0]);
  CM_HANDLE digest = nullptr;
  ASSERT_EQ(direct_->DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &sizes[0], &digest), CM_OK);
  Expect("an update of nothing", [&](const ExportTable& t) { return t.DigestUpdate(digest, "abc", 0); }, CM_S_FALSE,
         0x1F4);
  Expect("an update without an object", [](const ExportTable& t) { return t.DigestUpdate(nullptr, "abc", 3); },
         CM_E_INVALID_ARGUMENT, 0xC000000D);
  EXPECT_EQ(direct_->DigestDestroy(digest), CM_OK);

  Expect("parameters of a generator size that does not exist",
         [](const ExportTable& t) {
           DrbgParameters parameters;
           return t.RandomGetParameters(CM_DRBG_HASH_SHA2, 100, &parameters);
         },
         CM_E_NOT_IMPLEMENTED, 0xC0000002);
  uint32_t generatorSize = 0;
  ASSERT_EQ(direct_->RandomCreate(CM_DRBG_HASH_SHA2, 256, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &generatorSize,
                                  nullptr),
            CM_E_BUFFER_TOO_SMALL);
  std::vector<uint8_t> generator(generatorSize);
  Expect("a generator without its nonce",
         [&](const ExportTable& t) {
           uint32_t size = generatorSize;
           CM_HANDLE drbg = nullptr;
           return t.RandomCreate(CM_DRBG_HASH_SHA2, 256, nullptr, 0, nullptr, 0, nullptr, 0, generator.data(), &size,
                                 &drbg);
         },
         CM_E_NONCE_TOO_SHORT, 0xC1F00006);
  Expect("RSA in the restricted allocation mode",
         [](const ExportTable& t) {
           uint32_t size = 0;
           return t.RsaKeyImport(CM_RSA_KEY_TYPE, 0, nullptr, 0, nullptr, &size, nullptr);
         },
         CM_E_RESOURCES_RESTRICTED, 0xC000009A);

  Expect("release", release, CM_OK, 0);  // once through each table: the count is back at 0
  Expect("release once more", release, CM_E_NOT_INITIALIZED, 0xC000000A);
  Finish();
}

}  // namespace
}  // namespace cm::kernel
