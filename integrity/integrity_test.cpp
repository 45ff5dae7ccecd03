/*
 * Computes HMAC-SHA-256 over a PE file image and, for the power-up test, compares it with the
 * value in the module's integrity record. DigestImage binds an HMAC record to SHA-256 in module
 * memory, installs the key and parses the image. The PE walk then feeds each included section's
 * bytes to IntegrityContentProcessor, which passes them to HmacUpdate. RunIntegrityTest digests
 * with the build's key and compares the 32 bytes with the record's value field.
 */
#include "integrity/integrity_test.h"

#include <new>

#include "core/context_buffer.h"
#include "core/module_memory.h"
#include "digest/hmac.h"
#include "integrity/integrity_record.h"
#include "integrity/pe_image.h"

namespace cm::integrity {
namespace {

// HMAC-SHA-256 over the digest layer in module memory: the record and its three state areas.
struct ImageHmac {
  digest::HmacRecord record;
  // Three areas, each sized for the largest digest state, which HmacBind attaches to the record.
  alignas(16) uint8_t stateAreas[3 * digest::kMaxStateAreaSize];
};

// Hands the walk's bytes to the HMAC and leaves out the excluded sections.
class IntegrityContentProcessor final : public oru_px::pe_image::IIntegrityContentProcessor {
 public:
  explicit IntegrityContentProcessor(digest::HmacRecord& hmac) : hmac_(hmac) {}
  CM_RESULT ProcessContent(const uint8_t* data, uint32_t length) override {
    // A failed update is reported to the walk as CM_E_FAILED.
    return digest::HmacUpdate(hmac_, data, length) ? CM_OK : CM_E_FAILED;
  }
  CM_RESULT IncludeSection(const PeSectionHeader* header, bool* include) override {
    *include = !IsExcludedSection(header);
    return CM_OK;
  }

 private:
  digest::HmacRecord& hmac_;
};

}  // namespace

CM_RESULT DigestImage(uint8_t* image, uint32_t length, core::ByteSpan key, uint8_t value[32]) {
  if (image == nullptr || length == 0) return CM_E_INVALID_ARGUMENT;
  const digest::DigestEntry* sha256 = digest::FindDigest(CM_DIGEST_FAMILY_SHA2, 256);
  // The record's value field holds 32 bytes, so any other digest size is refused before memory is
  // taken.
  if (sha256 == nullptr || sha256->algorithm->digestSize != kIntegrityValueSize) return CM_E_UNEXPECTED;
  core::ModuleBuffer memory(sizeof(ImageHmac));  // wiped when it goes
  if (memory.data() == nullptr) return CM_E_OUT_OF_MEMORY;
  auto* hmac = new (memory.data()) ImageHmac;
  digest::HmacBind(hmac->record, sha256->algorithm, hmac->stateAreas, sha256->expectedStateSize);
  CM_RESULT result =
      digest::HmacInstallKey(hmac->record, key.data(), core::Length32(key)) ? CM_OK : CM_E_FAILED;
  PeImageView view{};
  // Each later step runs only while result is still CM_OK. ParsePeImage supplies the size of the
  // section table.
  if (result == CM_OK) result = ParsePeImage(image, length, &view);
  if (result == CM_OK) {
    core::ModuleBuffer sections(view.sectionTableSize);
    // A table size of 0 needs no buffer, so a null pointer counts as an allocation failure only
    // when memory was requested.
    if (view.sectionTableSize != 0 && sections.data() == nullptr) {
      result = CM_E_OUT_OF_MEMORY;
    } else {
      IntegrityContentProcessor processor(hmac->record);
      result = ProcessPeImageContent(image, length, processor, reinterpret_cast<PeSectionHeader*>(sections.data()),
                                     view.sectionTableSize);
    }
  }
  // value is written only when every earlier step succeeded.
  if (result == CM_OK && !digest::HmacFinal(hmac->record, value)) result = CM_E_FAILED;
  // Runs on every path after HmacBind, including a failed key install or a failed parse.
  digest::HmacRelease(hmac->record);
  return result;
}

CM_RESULT RunIntegrityTest(uint8_t* image, uint32_t length) {
  uint8_t value[kIntegrityValueSize];
  if (const CM_RESULT r = DigestImage(image, length, ModuleIntegrityKey(), value); r != CM_OK) return r;
  // Reads the record through ModuleIntegrityRecord, so a value set by the test hook is compared
  // here.
  const bool same = core::ConstantTimeEqual(value, ModuleIntegrityRecord() + kRecordValueOffset, sizeof(value));
  return same ? CM_OK : CM_E_MISMATCH;
}

}  // namespace cm::integrity
