#include "ossl/cm_ossl_utl_md.h"

#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/bytes.h"
#include "ferrolib.h"

// SHA1_Init and friends are deprecated in OpenSSL 3 but are the block-level interface this
// layer is built on; the warning is silenced here only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cm::ossl {
namespace {

// OpenSSL's records keep the bytes buffered in the current block (`num`) and, for SHA-2, the
// digest length its final step writes (`md_len`). Both lie in caller memory and bound what
// update and final write, so each operation first checks them against what the algorithm
// ever holds: a count below the block size and its own digest length.
template <typename Ctx>
bool Plausible(const Ctx& ctx, uint32_t digestSize, uint32_t blockSize) {
  if constexpr (requires { ctx.md_len; }) {
    if (ctx.md_len != digestSize) return false;
  }
  return ctx.num < blockSize;
}

template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t), int (*Final)(unsigned char*, Ctx*),
          uint32_t DigestSize, uint32_t BlockSize>
struct OsslDigest {
  static int InitFn(void* state) { return Init(static_cast<Ctx*>(state)); }
  static int UpdateFn(void* state, const void* data, size_t length) {
    auto* ctx = static_cast<Ctx*>(state);
    return Plausible(*ctx, DigestSize, BlockSize) ? Update(ctx, data, length) : 0;
  }
  static int FinalFn(uint8_t* out, void* state) {
    auto* ctx = static_cast<Ctx*>(state);
    return Plausible(*ctx, DigestSize, BlockSize) ? Final(out, ctx) : 0;
  }

  static constexpr DigestAlgorithm Describe(uint32_t identifier) {
    return {identifier, DigestSize, BlockSize, sizeof(Ctx), InitFn, UpdateFn, FinalFn};
  }
};

using Sha1 = OsslDigest<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA_DIGEST_LENGTH, SHA_CBLOCK>;
using Sha224 = OsslDigest<SHA256_CTX, SHA224_Init, SHA224_Update, SHA224_Final, SHA224_DIGEST_LENGTH, SHA256_CBLOCK>;
using Sha256 = OsslDigest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_DIGEST_LENGTH, SHA256_CBLOCK>;
using Sha384 = OsslDigest<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final, SHA384_DIGEST_LENGTH, SHA512_CBLOCK>;
using Sha512 = OsslDigest<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, SHA512_DIGEST_LENGTH, SHA512_CBLOCK>;

}  // namespace

constinit const DigestAlgorithm kSha1 = Sha1::Describe(NID_sha1);
constinit const DigestAlgorithm kSha224 = Sha224::Describe(NID_sha224);
constinit const DigestAlgorithm kSha256 = Sha256::Describe(NID_sha256);
constinit const DigestAlgorithm kSha384 = Sha384::Describe(NID_sha384);
constinit const DigestAlgorithm kSha512 = Sha512::Describe(NID_sha512);

void DigestRecordBind(DigestStateRecord& record, const DigestAlgorithm* algorithm, void* stateArea) {
  record = {};
  record.algorithm = algorithm;
  record.flags = kStateAreaNotOwned;
  record.stateArea = stateArea;
  record.update = algorithm->update;
}

bool DigestParts(const DigestAlgorithm* algorithm, std::initializer_list<core::ByteSpan> parts, uint8_t* out) {
  alignas(16) uint8_t area[kMaxStateAreaSize];
  if (algorithm == nullptr || algorithm->stateSize > sizeof(area)) return false;
  DigestStateRecord record;
  DigestRecordBind(record, algorithm, area);
  bool ok = CM_digestinit(&record, algorithm) == 1;
  for (const core::ByteSpan& part : parts) {
    ok = ok && (part.empty() || record.update(record.stateArea, part.data(), part.size()) == 1);
  }
  ok = ok && CM_digestfinal(&record, out, nullptr) == 1;
  DigestRecordRelease(record);
  return ok;
}

void DigestRecordRelease(DigestStateRecord& record) {
  if (record.stateArea != nullptr && record.algorithm != nullptr) {
    core::SecureZero(record.stateArea, record.algorithm->stateSize);
  }
  record.flags = kStateAreaNotOwned;
  core::SecureZero(&record, sizeof(record));
}

}  // namespace cm::ossl

using cm::ossl::DigestAlgorithm;
using cm::ossl::DigestStateRecord;

int CM_digestinit(DigestStateRecord* record, const DigestAlgorithm* algorithm) {
  if (record == nullptr || algorithm == nullptr || record->stateArea == nullptr) return 0;
  record->algorithm = algorithm;
  record->update = algorithm->update;
  return algorithm->init(record->stateArea);
}

int CM_digestfinal(DigestStateRecord* record, uint8_t* out, uint32_t* length) {
  const DigestAlgorithm* algorithm = record->algorithm;
  const int ok = algorithm->final(out, record->stateArea);
  if (length != nullptr) *length = algorithm->digestSize;
  cm::core::SecureZero(record->stateArea, algorithm->stateSize);
  return ok;
}

int CM_md_ctx_copy(DigestStateRecord* destination, const DigestStateRecord* source) {
  if (destination->stateArea == nullptr || source->algorithm == nullptr) return 0;
  destination->algorithm = source->algorithm;
  destination->update = source->update;
  destination->flags |= cm::ossl::kStateAreaNotOwned;
  std::memcpy(destination->stateArea, source->stateArea, source->algorithm->stateSize);
  return 1;
}
