// The NIST CAVP SP 800-90A vectors that OpenSSL carries in evprand.txt, one record per
// vector, for the generator tests (unit tests and the library tests alike). evp_test runs each
// as: instantiate; with ReseedEntropy, an explicit reseed; two generates, the second output
// compared. With prediction resistance each generate first reseeds with the next
// EntropyPredictionResistance and the additional input, and itself takes none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ferrolib.h"
#include "tests/common/evp_vectors.h"

namespace ferro_test {

struct DrbgVectorItem {
  uint32_t type, size;
  bool predictionResistance;
  size_t outputLength;
  std::map<std::string, std::vector<uint8_t>> fields;
  // A field of the vector; absent fields are empty.
  const std::vector<uint8_t>& operator[](const std::string& name) { return fields[name]; }
};

// The (type, size) of a stanza, or false for generators the module does not offer (AES-192,
// SHA-512/t, the provider's unapproved-digest checks). A CTR stanza without a
// DerivationFunction line runs without it.
inline bool ClassifyDrbgStanza(const Stanza& stanza, uint32_t& type, uint32_t& size) {
  static const std::map<std::string, uint32_t> kDigestSizes = {
      {"SHA-1", 160}, {"SHA-224", 224}, {"SHA-256", 256}, {"SHA-384", 384}, {"SHA-512", 512}};
  if (stanza.count("Availablein") != 0) return false;
  const std::string rand = stanza.at("RAND");
  if (rand == "HASH-DRBG" || rand == "HMAC-DRBG") {
    const auto it = kDigestSizes.find(stanza.at("Digest"));
    if (it == kDigestSizes.end()) return false;
    size = it->second;
    type = rand == "HASH-DRBG" ? (size == 160 ? CM_DRBG_HASH_SHA1 : CM_DRBG_HASH_SHA2)
                               : (size == 160 ? CM_DRBG_HMAC_SHA1 : CM_DRBG_HMAC_SHA2);
    return true;
  }
  if (rand == "CTR-DRBG") {
    const std::string cipher = stanza.at("Cipher");
    size = cipher == "AES-128-CTR" ? 128 : cipher == "AES-256-CTR" ? 256 : 0;
    type = stanza.at("DerivationFunction") == "1" ? CM_DRBG_CTR_AES_DF : CM_DRBG_CTR_AES;
    return size != 0;
  }
  return false;
}

inline std::vector<DrbgVectorItem> ReadDrbgVectors() {
  std::vector<DrbgVectorItem> items;
  for (const auto& stanza : ReadEvpVectors("evprand.txt")) {
    uint32_t type = 0, size = 0;
    if (stanza.count("RAND") == 0 || !ClassifyDrbgStanza(stanza, type, size)) continue;
    std::map<std::string, DrbgVectorItem> byIndex;
    for (const auto& [name, value] : stanza.fields) {
      const size_t dot = name.find('.');
      if (dot == std::string::npos) continue;
      DrbgVectorItem& item = byIndex[name.substr(dot + 1)];
      item.type = type;
      item.size = size;
      item.predictionResistance = stanza.at("PredictionResistance") == "1";
      item.outputLength = std::stoul(stanza.at("GenerateBits")) / 8;
      item.fields[name.substr(0, dot)] = Hex(value);
    }
    for (auto& entry : byIndex) items.push_back(entry.second);
  }
  return items;
}

// Read once per program.
inline const std::vector<DrbgVectorItem>& DrbgVectors() {
  static const std::vector<DrbgVectorItem> items = ReadDrbgVectors();
  return items;
}

}  // namespace ferro_test
