// Every shape an RSA key may take, as a client builds it from some of a key's numbers: each
// shape that can decrypt gives the full key's bytes (through the CRT numbers where it has all
// five, through d otherwise), each shape with d signs as the full key does, and the shapes that
// cannot answer the words their operation documents. Runs on the host and through the DLLs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrolib.h"
#include "tests/common/module_objects.h"

namespace ferro_test {

struct RsaKeyShape {
  const char* name;
  std::vector<int> components;  // CM_RSA_COMPONENT_*
  CM_RESULT decrypt, sign;      // CM_OK: the full key's bytes
};

inline const std::vector<RsaKeyShape>& RsaKeyShapes() {
  enum { E = CM_RSA_COMPONENT_E, D = CM_RSA_COMPONENT_D, N = CM_RSA_COMPONENT_N, P = CM_RSA_COMPONENT_P,
         Q = CM_RSA_COMPONENT_Q, DP = CM_RSA_COMPONENT_DP, DQ = CM_RSA_COMPONENT_DQ, QINV = CM_RSA_COMPONENT_QINV };
  static const std::vector<RsaKeyShape> shapes = {
      {"n,e,d", {N, E, D}, CM_OK, CM_OK},
      {"n,d", {N, D}, CM_OK, CM_OK},
      {"n,e,CRT", {N, E, P, Q, DP, DQ, QINV}, CM_OK, CM_E_INVALID_ARGUMENT},
      {"n,d,CRT", {N, D, P, Q, DP, DQ, QINV}, CM_OK, CM_OK},
      {"n,CRT", {N, P, Q, DP, DQ, QINV}, CM_OK, CM_E_INVALID_ARGUMENT},
      {"n,e,d,CRT", {N, E, D, P, Q, DP, DQ, QINV}, CM_OK, CM_OK},
      {"n,d with four CRT numbers", {N, D, P, Q, DP, DQ}, CM_OK, CM_OK},
      {"n,e with four CRT numbers", {N, E, P, Q, DP, DQ}, CM_E_UNEXPECTED, CM_E_INVALID_ARGUMENT},
      {"n,CRT without qInv", {N, P, Q, DP, DQ}, CM_E_UNEXPECTED, CM_E_INVALID_ARGUMENT},
      {"n,e", {N, E}, CM_E_UNEXPECTED, CM_E_INVALID_ARGUMENT},
  };
  return shapes;
}

// Raw decryption of a fixed value below n and a PKCS #1 v1.5 SHA-256 signature, or the word.
struct RsaShapeAnswers {
  CM_RESULT decrypt = CM_E_UNEXPECTED, sign = CM_E_UNEXPECTED;
  std::vector<uint8_t> plain, signature;
};

inline RsaShapeAnswers RsaAnswersOf(const ExportTable& t, const std::vector<uint8_t>& blob) {
  RsaShapeAnswers answers;
  const RsaKey key(t, blob);
  if (!key.ok()) return answers;
  uint32_t k = 0;
  int32_t bits = 0;
  if (t.RsaKeyGetInfo(key.handle(), 0, CM_RSA_INFO_MODULUS_BITS, &bits) != CM_OK) return answers;
  k = static_cast<uint32_t>(bits) / 8;
  std::vector<uint8_t> in(k);
  for (uint32_t i = 1; i < k; ++i) in[i] = static_cast<uint8_t>(7 * i + 1);  // below n: its first byte is 0
  answers.plain.resize(k);
  uint32_t length = k;
  answers.decrypt = t.RsaDecrypt(key.handle(), CM_RSA_PAD_NONE, in.data(), k, answers.plain.data(), &length);
  answers.plain.resize(answers.decrypt == CM_OK ? length : 0);
  const Digest digest(t, CM_DIGEST_FAMILY_SHA2, 256);
  std::vector<uint8_t> hash(32, 0x3c);
  answers.signature.resize(k);
  const ByteBlob hashBlob{hash.data(), 32}, signatureBlob{answers.signature.data(), k};
  length = k;
  answers.sign = t.RsaSign(key.handle(), CM_RSA_PAD_PKCS1, nullptr, digest.handle(), nullptr, &hashBlob,
                           &signatureBlob, &length);
  if (answers.sign != CM_OK) answers.signature.clear();
  return answers;
}

// `full` is the blob of a key with all eight numbers; RSA must be allowed (not the restricted
// allocation mode).
inline void CheckRsaKeyShapes(const ExportTable& t, const std::vector<uint8_t>& full) {
  const RsaShapeAnswers expected = RsaAnswersOf(t, full);
  ASSERT_EQ(expected.decrypt, CM_OK);
  ASSERT_EQ(expected.sign, CM_OK);
  for (const RsaKeyShape& shape : RsaKeyShapes()) {
    SCOPED_TRACE(shape.name);
    const std::vector<uint8_t> blob = RsaBlobOf(t, full, shape.components);
    ASSERT_FALSE(blob.empty());
    const RsaShapeAnswers answers = RsaAnswersOf(t, blob);
    EXPECT_EQ(answers.decrypt, shape.decrypt);
    if (shape.decrypt == CM_OK) {
      EXPECT_EQ(answers.plain, expected.plain);
    }
    EXPECT_EQ(answers.sign, shape.sign);
    if (shape.sign == CM_OK) {
      EXPECT_EQ(answers.signature, expected.signature);
    }
  }
}

}  // namespace ferro_test
