// The curve arithmetic behind the EC entry points: published ECDH vectors, agreement with
// OpenSSL's own ECDH on random keys in both directions and every point form, and the points
// that must be refused, through import and derive alike.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <fstream>
#include <map>
#include <string>

#include "ec/ec_test_support.h"
#include "tests/common/evp_vectors.h"
#include "tests/common/module_fixture.h"

namespace cm::ec::test {
namespace {

constexpr uint32_t kCurves[] = {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1};

class EcArithmeticTest : public ferro_test::InitializedModule {};

struct EcdhVector {
  std::string name;
  uint32_t curve;
  Bytes privateScalar, publicPoint;  // own key; the point uncompressed
  Bytes peerPoint;
  Bytes secret;
};

// The Derive stanzas of OpenSSL's vector files on the module's curves, with the PEM keys they
// name. The general stanza reader keeps no PEM blocks, so the keys are read here.
std::vector<EcdhVector> ReadEcdhVectors(const std::string& file) {
  std::ifstream in(ferro_test::EvpVectorPath(file));
  std::map<std::string, Pkey> keys;
  std::vector<std::map<std::string, std::string>> stanzas(1);
  std::string line, pemName, pem;
  bool pemPrivate = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!pemName.empty()) {
      pem += line + "\n";
      if (line.rfind("-----END", 0) == 0) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = pemPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                   : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        keys.emplace(pemName, Pkey(key, EVP_PKEY_free));
        pemName.clear();
      }
      continue;
    }
    if (line.empty()) {
      if (!stanzas.back().empty()) stanzas.emplace_back();
      continue;
    }
    const size_t eq = line.find('=');
    if (line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    const std::string field = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (field == "PrivateKey" || field == "PublicKey") {
      pemName = value;
      pemPrivate = field == "PrivateKey";
      pem.clear();
    } else {
      stanzas.back()[field] = value;
    }
  }
  // The curve is in the key's name: ALICE_secp384r1, or KAS-ECC-CDH_P-384_C0 (NIST's CAVP
  // vectors of the ECC CDH primitive).
  const std::pair<const char*, uint32_t> names[] = {{"_secp192k1", CM_EC_CURVE_SECP192K1},
                                                    {"_secp224k1", CM_EC_CURVE_SECP224K1},
                                                    {"_secp384r1", CM_EC_CURVE_SECP384R1},
                                                    {"_P-384_", CM_EC_CURVE_SECP384R1}};
  std::vector<EcdhVector> vectors;
  for (auto& stanza : stanzas) {
    const std::string own = stanza["Derive"], peer = stanza["PeerKey"];
    if (own.empty() || stanza.count("Result") != 0 || keys.count(own) == 0 || keys.count(peer) == 0) continue;
    for (const auto& [name, curve] : names) {
      if (own.find(name) == std::string::npos) continue;
      vectors.push_back({own, curve, OpensslPrivate(keys.at(own).get()), OpensslPublic(keys.at(own).get()),
                         OpensslPublic(keys.at(peer).get()), ferro_test::Hex(stanza["SharedSecret"])});
    }
  }
  return vectors;
}

// Both parties of every vector, each key imported with both parts; the public point comes back
// compressed, and the secret is the published one.
TEST_F(EcArithmeticTest, PublishedVectors) {
  std::map<uint32_t, int> perCurve;
  for (const char* file : {"evppkey_ecdh.txt", "evppkey_ecc.txt", "evppkey_kas.txt"}) {
    for (const EcdhVector& v : ReadEcdhVectors(file)) {
      SCOPED_TRACE(std::string(file) + " " + v.name);
      Key key;
      ASSERT_EQ(key.Import(Container(v.curve, v.publicPoint, v.privateScalar)), CM_OK);
      EXPECT_EQ(key.PublicPoint(), Reencode(v.curve, v.publicPoint, POINT_CONVERSION_COMPRESSED));
      EXPECT_EQ(key.Derive(v.peerPoint), v.secret);
      EXPECT_EQ(key.Derive(Reencode(v.curve, v.peerPoint, POINT_CONVERSION_COMPRESSED)), v.secret);
      ++perCurve[v.curve];
    }
  }
  // Two parties a curve in each of the first two files; on secp384r1 also a peer point whose x
  // is zero, and NIST's 25 P-384 cases.
  EXPECT_EQ(perCurve, (std::map<uint32_t, int>{{CM_EC_CURVE_SECP192K1, 4}, {CM_EC_CURVE_SECP224K1, 4},
                                                {CM_EC_CURVE_SECP384R1, 30}}));
}

// Keys of the module against keys of OpenSSL: each side derives with the other's point, the
// module reading OpenSSL's in every form; the module's private scalar imported into OpenSSL
// and OpenSSL's into the module give the same secret again.
TEST_F(EcArithmeticTest, AgreesWithOpensslOnRandomKeys) {
  Generator g(11);
  for (const uint32_t curve : kCurves) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << "curve " << curve << " round " << round);
      Key ours;
      ASSERT_EQ(ours.Generate(curve, g.handle()), CM_OK);
      Pkey theirs = OpensslKey(curve);
      ASSERT_NE(theirs, nullptr);
      const Bytes theirPoint = OpensslPublic(theirs.get());
      const Bytes expected = OpensslDerive(curve, theirs.get(), ours.PublicPoint());
      ASSERT_EQ(expected.size(), FindEcCurve(curve)->length);
      for (const auto form : {POINT_CONVERSION_COMPRESSED, POINT_CONVERSION_UNCOMPRESSED, POINT_CONVERSION_HYBRID}) {
        EXPECT_EQ(ours.Derive(Reencode(curve, theirPoint, form)), expected) << "form " << form;
      }
      Pkey oursInOpenssl = OpensslKey(curve, ours.PublicPoint(), ours.PrivateScalar());
      ASSERT_NE(oursInOpenssl, nullptr);
      EXPECT_EQ(OpensslDerive(curve, oursInOpenssl.get(), theirPoint), expected);
      Key theirsInModule;
      ASSERT_EQ(theirsInModule.Import(Container(curve, theirPoint, OpensslPrivate(theirs.get()))), CM_OK);
      EXPECT_EQ(theirsInModule.Derive(ours.PublicPoint()), expected);
    }
  }
}

// An x below p with no point on the curve: no square root of x^3 + ax + b.
Bytes XWithoutPoint(uint32_t curve) {
  Group group = GroupOf(curve);
  Point point(EC_POINT_new(group.get()), EC_POINT_free);
  const size_t l = FindEcCurve(curve)->length;
  for (uint8_t x = 1;; ++x) {
    Bytes encoded(l + 1, 0);
    encoded[0] = 2;
    encoded[l] = x;
    if (EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr) != 1) return encoded;
  }
}

// Every encoding that is not a point of the key's curve, made from a valid point Q.
TEST_F(EcArithmeticTest, InvalidPointsAreRefused) {
  Generator g(12);
  for (const uint32_t curve : kCurves) {
    SCOPED_TRACE(curve);
    const size_t l = FindEcCurve(curve)->length;
    Key key, other;
    ASSERT_EQ(key.Generate(curve, g.handle()), CM_OK);
    ASSERT_EQ(other.Generate(curve, g.handle()), CM_OK);
    const Bytes q = Reencode(curve, other.PublicPoint(), POINT_CONVERSION_UNCOMPRESSED);
    const Bytes x(q.begin() + 1, q.begin() + 1 + static_cast<ptrdiff_t>(l)), y(q.begin() + 1 + static_cast<ptrdiff_t>(l), q.end());
    Group group = GroupOf(curve);
    Number p(BN_new(), BN_free);
    ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr), 1);
    Bytes pBytes(l);
    BN_bn2binpad(p.get(), pBytes.data(), static_cast<int>(l));
    Bytes yPlusOne = y;
    for (size_t i = l; i-- > 0 && ++yPlusOne[i] == 0;) {
    }
    const uint8_t yOdd = y.back() & 1;
    struct Case {
      const char* name;
      Bytes encoded;
    };
    const Case cases[] = {
        {"off the curve", Concat(Concat({4}, x), yPlusOne)},
        {"x = p, compressed", Concat({2}, pBytes)},
        {"x = p, uncompressed", Concat(Concat({4}, pBytes), y)},
        {"y = p", Concat(Concat({4}, x), pBytes)},
        {"x without a point", XWithoutPoint(curve)},
        {"hybrid of the wrong parity", Concat(Concat({static_cast<uint8_t>(7 - yOdd)}, x), y)},
        {"infinity", {0}},
        {"infinity, two bytes", {0, 0}},
        {"form 1", Concat({1}, x)},
        {"form 5", Concat(Concat({5}, x), y)},
        {"form 8", Concat({8}, x)},
        {"compressed, one byte short", Concat({2}, Bytes(x.begin(), x.end() - 1))},
        {"compressed with y", Concat(Concat({2}, x), y)},
        {"uncompressed without y", Concat({4}, x)},
        {"uncompressed, one byte long", Concat(Concat(Concat({4}, x), y), {0})},
        {"x only", x},
    };
    // The same encodings with their valid forms are accepted.
    EXPECT_FALSE(key.Derive(q).empty());
    EXPECT_FALSE(key.Derive(Concat(Concat({static_cast<uint8_t>(6 + yOdd)}, x), y)).empty());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      key.Derive(c.encoded, CM_E_INVALID_ARGUMENT);
      Key imported;
      EXPECT_EQ(imported.Import(Container(curve, c.encoded, {})), CM_E_INVALID_ARGUMENT);
      EXPECT_EQ(imported.Import(Container(curve, c.encoded, key.PrivateScalar())), CM_E_INVALID_ARGUMENT);
    }
  }
}

}  // namespace
}  // namespace cm::ec::test
