/*
 * Runs digest objects that live wholly in a caller's buffer: a 40-byte header, a 48-byte state
 * record, the algorithm's state area and a trailing tag. DigestCreate negotiates the buffer size,
 * binds the record to the state area just after it and initialises it. Every other entry point
 * first passes the handle through Validate. The header's state moves from fresh to absorbing on
 * each non-empty update and to finished on DigestFinal. DigestReset returns it to fresh, and
 * DigestDestroy wipes the buffer.
 */
#include "digest/digest_object.h"

#include "core/context_buffer.h"
#include "core/module_state.h"
#include "digest/absorb_state.h"

namespace cm::digest {
namespace {

using core::FourCc;

struct DigestContextHeader {
  static constexpr uint32_t kHeaderTag = FourCc("HCDM");
  static constexpr uint32_t kTrailerTag = FourCc("FCDM");
  static constexpr uint32_t kStates = kAbsorbStates;

  uint32_t headerTag;
  uint32_t headerLength;
  int32_t family;
  int32_t bits;
  uint32_t totalSize;
  uint32_t state;
  DigestStateRecord* inner;
  uint32_t* trailer;
};
static_assert(sizeof(DigestContextHeader) == 40);

// Covers everything except the state area: the 40-byte header, the 48-byte record and the 4-byte
// trailer tag. An entry reserving 232 state bytes therefore needs a 324-byte buffer.
constexpr uint32_t kContextOverhead = sizeof(DigestContextHeader) + sizeof(DigestStateRecord) + sizeof(uint32_t);
static_assert(kContextOverhead == 92);

uint32_t ContextSize(const DigestEntry& entry) { return entry.expectedStateSize + kContextOverhead; }

void* StateAreaOf(DigestStateRecord* record) { return record + 1; }

// ContextValidate's steps around one lookup of the digest the header names, plus the state
// record bound to that digest and to its own state area. Inlined into each entry point: it
// runs once per call, and a call per check is a measurable share of a one-block digest.
[[gnu::always_inline]] inline DigestContextHeader* Validate(CM_HANDLE handle) {
  DigestContextHeader* header = core::ContextHeader<DigestContextHeader>(handle);
  if (header == nullptr) return nullptr;
  // The layout size is derived from the header's own family and bits. A header whose fields no
  // longer name an offered digest is refused before its layout is checked.
  const DigestEntry* entry = FindDigest(header->family, header->bits);
  // The record must still name this digest's algorithm and update function and point at the state
  // area directly after itself. Otherwise the handle is refused.
  if (entry == nullptr || core::ContextCheckLayout(header, ContextSize(*entry)) == nullptr ||
      !DigestRecordUsable(*header->inner, entry->algorithm, StateAreaOf(header->inner))) {
    return nullptr;
  }
  return header;
}

}  // namespace

const DigestAlgorithm* DigestGetAlgorithm(CM_HANDLE digest) {
  const DigestContextHeader* header = Validate(digest);
  return header != nullptr ? header->inner->algorithm : nullptr;
}

CM_RESULT CM_CALL DigestCreate(int32_t family, int32_t bits, void* buffer, uint32_t* bufferSize, CM_HANDLE* digest) {
  const DigestEntry* entry = FindDigest(family, bits);
  if (entry == nullptr || bufferSize == nullptr) return CM_E_INVALID_ARGUMENT;
  const uint32_t required = ContextSize(*entry);
  // This runs before size negotiation, so a mismatch between the descriptor and the reserved size
  // fails with CM_E_UNEXPECTED before the buffer is touched.
  if (!DigestStateSizeFits(*entry)) return CM_E_UNEXPECTED;
  if (const CM_RESULT size = core::NegotiateSize(buffer, bufferSize, required); size != CM_OK) return size;
  if (digest == nullptr) return CM_E_INVALID_ARGUMENT;

  auto* header = core::ContextBegin<DigestContextHeader>(buffer, required);
  auto* record = core::ContextInner<DigestStateRecord>(header);
  DigestRecordBind(*record, entry->algorithm, StateAreaOf(record));
  // If initialisation fails, neither bufferSize nor the handle is written.
  if (CM_digestinit(record, entry->algorithm) != 1) return CM_E_UNEXPECTED;

  header->family = family;
  header->bits = bits;
  header->state = kFresh;
  core::ContextSeal(header, required, record);
  *bufferSize = required;
  *digest = buffer;
  return CM_OK;
}

CM_RESULT CM_CALL DigestReset(CM_HANDLE digest) {
  DigestContextHeader* header = Validate(digest);
  if (header == nullptr) return CM_E_INVALID_ARGUMENT;
  // A fresh object is already initialised, so nothing is redone and CM_S_FALSE reports that.
  if (header->state == kFresh) return CM_S_FALSE;
  if (CM_digestinit(header->inner, header->inner->algorithm) != 1) return CM_E_UNEXPECTED;
  header->state = kFresh;
  return CM_OK;
}

CM_RESULT CM_CALL DigestDestroy(CM_HANDLE digest) {
  DigestContextHeader* header = Validate(digest);
  if (header == nullptr) return CM_E_INVALID_ARGUMENT;
  // Release reaches the state area through header->inner, so it must run before the header is
  // wiped.
  DigestRecordRelease(*header->inner);
  core::ContextWipe(header);
  return CM_OK;
}

CM_RESULT CM_CALL DigestUpdate(CM_HANDLE digest, const void* data, uint32_t length) {
  DigestContextHeader* header = Validate(digest);
  if (header == nullptr) return CM_E_INVALID_ARGUMENT;
  DigestStateRecord* record = header->inner;
  return AbsorbUpdate(*header, data, length, [&] { return record->update(record->stateArea, data, length) == 1; });
}

CM_RESULT CM_CALL DigestFinal(CM_HANDLE digest, uint8_t* out, int32_t outLength) {
  DigestContextHeader* header = Validate(digest);
  if (header == nullptr || out == nullptr || outLength == 0) return CM_E_INVALID_ARGUMENT;
  // A finished object refuses a second Final until DigestReset makes it fresh again.
  if (!AcceptsInput(header->state)) return CM_E_INVALID_STATE;
  // The length must equal the digest size exactly, for example 32 for SHA-256. Testing the sign
  // first keeps -1 from being cast to 4294967295.
  if (outLength < 0 || static_cast<uint32_t>(outLength) != header->inner->algorithm->digestSize) {
    return CM_E_INVALID_ARGUMENT;
  }
  if (CM_digestfinal(header->inner, out, nullptr) != 1) return CM_E_FAILED;
  header->state = kFinished;
  return CM_OK;
}

CM_RESULT CM_CALL DigestGetInfo(CM_HANDLE digest, int32_t kind, int32_t* value) {
  const DigestContextHeader* header = Validate(digest);
  if (header == nullptr || value == nullptr) return CM_E_INVALID_ARGUMENT;
  switch (kind) {
    case CM_DIGEST_INFO_BITS: *value = header->bits; return CM_OK;
    case CM_DIGEST_INFO_FAMILY: *value = header->family; return CM_OK;
    default: return CM_E_INVALID_ARGUMENT;
  }
}

}  // namespace cm::digest
