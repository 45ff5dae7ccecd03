// Reader for the published vectors carried by OpenSSL's source tree
// (test/recipes/30-test_evp_data/*.txt): stanzas of "Name = Value" lines separated by blank
// lines, '#' comments.
#pragma once

#include <cstdint>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

namespace ferro_test {

// The fields of one stanza in file order; a name may repeat (several "Input" buffers).
struct Stanza {
  std::vector<std::pair<std::string, std::string>> fields;

  bool empty() const { return fields.empty(); }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& field : fields) n += field.first == name;
    return n;
  }
  // The first value of `name`; empty when absent.
  const std::string& at(const std::string& name) const {
    static const std::string kNone;
    for (const auto& field : fields) {
      if (field.first == name) return field.second;
    }
    return kNone;
  }
};

// Path of a vector file inside the OpenSSL source the build was configured with. Windows
// test programs run under Wine, where the Unix root is drive Z:.
inline std::string EvpVectorPath(const std::string& file) {
  std::string root = FERRO_OPENSSL_SRC;
#ifdef _WIN32
  if (!root.empty() && root[0] == '/') root = "Z:" + root;
#endif
  return root + "/test/recipes/30-test_evp_data/" + file;
}

// Every stanza of the file; empty when the file cannot be read.
inline std::vector<Stanza> ReadEvpVectors(const std::string& file) {
  std::ifstream in(EvpVectorPath(file));
  std::vector<Stanza> stanzas;
  Stanza current;
  std::string line;
  auto flush = [&] {
    if (!current.empty()) stanzas.push_back(current);
    current = {};
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      const size_t b = s.find_first_not_of(" \t");
      const size_t e = s.find_last_not_of(" \t");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    current.fields.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  flush();
  return stanzas;
}

// Decodes hex, or a double-quoted string taken literally.
inline std::vector<uint8_t> EvpBytes(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return {value.begin() + 1, value.end() - 1};
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < value.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(value.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::vector<uint8_t> Hex(const std::string& hex) { return EvpBytes(hex); }

// A digest stanza: its algorithm name ("SHA3-256"), the whole message and the digest.
struct DigestVector {
  std::string algorithm;
  std::vector<uint8_t> message;
  std::vector<uint8_t> digest;
};

// The digest stanzas of `file` that expect a digest (not an error). Each Input appends a buffer;
// Ncopy replaces the latest buffer by that many copies of itself and Count feeds it that many
// times, which for a digest is the same concatenation.
inline std::vector<DigestVector> ReadDigestVectors(const std::string& file) {
  std::vector<DigestVector> vectors;
  for (const Stanza& stanza : ReadEvpVectors(file)) {
    if (!stanza.count("Digest") || !stanza.count("Output") || stanza.count("Result")) continue;
    DigestVector v;
    v.algorithm = stanza.at("Digest");
    std::vector<uint8_t> latest;
    for (const auto& [key, value] : stanza.fields) {
      if (key == "Input") {
        v.message.insert(v.message.end(), latest.begin(), latest.end());
        latest = EvpBytes(value);
      } else if (key == "Count" || key == "Ncopy") {
        const std::vector<uint8_t> one = latest;
        for (int i = std::stoi(value); i > 1; --i) latest.insert(latest.end(), one.begin(), one.end());
      } else if (key == "Output") {
        v.digest = EvpBytes(value);
      }
    }
    v.message.insert(v.message.end(), latest.begin(), latest.end());
    vectors.push_back(std::move(v));
  }
  return vectors;
}

}  // namespace ferro_test
