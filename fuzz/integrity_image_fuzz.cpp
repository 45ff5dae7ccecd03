// The integrity test's walk over any file image: the headers, the section table, the import
// thunks it zeroes and the section runs it digests. The input is the image, in a block of
// exactly its size, so that every read and write outside it is a finding.
//
// The walk runs twice over copies of the image: once to compute the digest, which then becomes
// the value the module's record expects, and once as the power-up test. The test must pass
// exactly when the digest was computed, fail with the same word otherwise, and leave the same
// bytes behind: what the walk reads and writes depends on the image alone.
#include "fuzz/fuzz_support.h"
#include "integrity/integrity_record.h"
#include "integrity/integrity_test.h"

namespace {

using namespace ferro_fuzz;
namespace ci = cm::integrity;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Table();
  Bytes digested(data, data + size), tested = digested;
  uint8_t value[ci::kIntegrityValueSize];
  const CM_RESULT digest = ci::DigestImage(digested.data(), Len(digested), ci::ModuleIntegrityKey(), value);
  Check(digest, "DigestImage");
  if (digest == CM_OK) ci::testing::SetExpectedIntegrityValue(value);
  const CM_RESULT test = ci::RunIntegrityTest(tested.data(), Len(tested));
  Check(test, "RunIntegrityTest");
  if (test != digest) {
    Fail("the test answered 0x%08x where the digest answered 0x%08x", static_cast<uint32_t>(test),
         static_cast<uint32_t>(digest));
  }
  ExpectEqual(tested, digested, "image after the walk");
  return 0;
}
