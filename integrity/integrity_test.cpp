#include "integrity/integrity_test.h"

#include "core/context_buffer.h"
#include "core/module_memory.h"
#include "digest/mac_object.h"
#include "integrity/integrity_record.h"
#include "integrity/pe_image.h"

namespace cm::integrity {
namespace {

// Hands the walk's bytes to a MAC object and leaves out the excluded sections.
class IntegrityContentProcessor final : public oru_px::pe_image::IIntegrityContentProcessor {
 public:
  explicit IntegrityContentProcessor(CM_HANDLE mac) : mac_(mac) {}
  CM_RESULT ProcessContent(const uint8_t* data, uint32_t length) override { return digest::MacUpdate(mac_, data, length); }
  CM_RESULT IncludeSection(const PeSectionHeader* header, bool* include) override {
    *include = !IsExcludedSection(header);
    return CM_OK;
  }

 private:
  CM_HANDLE mac_;
};

constexpr int32_t kVariant = 0;
constexpr int32_t kBits = 256;

}  // namespace

CM_RESULT DigestImage(uint8_t* image, uint32_t length, core::ByteSpan key, uint8_t value[32]) {
  if (image == nullptr || length == 0) return CM_E_INVALID_ARGUMENT;
  uint32_t size = 0;
  const CM_RESULT query = digest::MacCreate(CM_DIGEST_FAMILY_SHA2, kVariant, kBits, key.data(),
                                            static_cast<int32_t>(key.size()), nullptr, &size, nullptr);
  if (query != CM_E_BUFFER_TOO_SMALL) return query == CM_OK ? CM_E_UNEXPECTED : query;
  core::ModuleBuffer context(size);
  if (context.data() == nullptr) return CM_E_OUT_OF_MEMORY;
  CM_HANDLE mac = nullptr;
  CM_RESULT result = digest::MacCreate(CM_DIGEST_FAMILY_SHA2, kVariant, kBits, key.data(),
                                       static_cast<int32_t>(key.size()), context.data(), &size, &mac);
  if (result != CM_OK) return result;
  PeImageView view{};
  result = ParsePeImage(image, length, &view);
  if (result == CM_OK) {
    core::ModuleBuffer sections(view.sectionTableSize);
    if (view.sectionTableSize != 0 && sections.data() == nullptr) {
      result = CM_E_OUT_OF_MEMORY;
    } else {
      IntegrityContentProcessor processor(mac);
      result = ProcessPeImageContent(image, length, processor, reinterpret_cast<PeSectionHeader*>(sections.data()),
                                     view.sectionTableSize);
    }
  }
  if (result == CM_OK) result = digest::MacFinal(mac, value, static_cast<int32_t>(kIntegrityValueSize));
  const CM_RESULT destroyed = digest::MacDestroy(mac);
  return result != CM_OK ? result : destroyed;
}

CM_RESULT RunIntegrityTest(uint8_t* image, uint32_t length) {
  uint8_t value[kIntegrityValueSize];
  if (const CM_RESULT r = DigestImage(image, length, ModuleIntegrityKey(), value); r != CM_OK) return r;
  const bool same = core::ConstantTimeEqual(value, ModuleIntegrityRecord() + kRecordValueOffset, sizeof(value));
  return same ? CM_OK : CM_E_MISMATCH;
}

}  // namespace cm::integrity
