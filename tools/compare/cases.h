// The side-by-side cases of the benchmarks (bench/) and `ferrocli speed`: one operation of the
// module, called through an ExportTable, beside OpenSSL doing the same work in the same process,
// and the check that the two agree before either is timed. The benchmarks register every case
// with Google Benchmark; ferrocli selects cases and times them itself. One list, so that both
// report the same figures under the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ferrolib.h"

namespace ferro_compare {

// A case made ready to time: each side runs one operation per call. `check` is empty when the
// module's call succeeded and agreed with OpenSSL (the same bytes as OpenSSL's, or where the
// output is randomised, accepted by OpenSSL); otherwise it says why not, and the case must not
// be timed.
struct Pair {
  std::function<void()> ferro, openssl;
  std::string check;
};

// What the cases of one run share: the table of an initialised module that allows RSA, and what
// is made once for them (RSA keys of each size). Generators are created in the operational form,
// as clients run them.
class Session {
 public:
  explicit Session(const ExportTable& t);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const ExportTable& t;
  struct RsaKeys;
  const RsaKeys& Rsa(int bits);

 private:
  std::map<int, std::unique_ptr<RsaKeys>> rsa_;
};

struct Case {
  std::string name;    // as the ratio table names it: SHA256_16KiB, RSA-2048_sign_PSS, ...
  std::string family;  // sha, hmac, pbkdf2, aes, drbg, rsa, ec
  size_t bytes;        // what one operation processes; 0 where no message size applies
  // Its time varies run by run with where the primes fall (RSA key generation): ferrocli speed
  // runs it only when named, the benchmarks take the median of single runs.
  bool slow;
  std::function<Pair(Session&)> make;
};

// Every case, in the order they are reported. The digest and AES cases take their message sizes
// from `sizes` when it is not empty (by default those of ./ferro bench).
std::vector<Case> Cases(const std::vector<size_t>& sizes = {});

// The table that closes the output of both, which bench_chart in ./ferro reads: a header line
// "case  ferro ops/s  openssl ops/s  ratio", then a row of four columns per case (module rate
// / OpenSSL rate).
struct Rates {
  std::string name;
  double ferro, openssl;
};
void PrintRatioTable(const std::vector<Rates>& rows);
// The median of rates measured in turn: what both report of repeated runs.
double Median(std::vector<double> rates);

// The generator variants of the drbg cases, as the module and OpenSSL's EVP_RAND name them.
struct RandomVariant {
  const char* label;
  uint32_t type, size;
  const char* evpName;  // EVP_RAND algorithm
  const char* cipherOrDigest;
  int useDf;  // CTR_DRBG only
};
inline constexpr RandomVariant kRandomVariants[] = {
    {"CTR_DRBG-AES-256", CM_DRBG_CTR_AES, 256, "CTR-DRBG", "AES-256-CTR", 0},
    {"CTR_DRBG-AES-256-DF", CM_DRBG_CTR_AES_DF, 256, "CTR-DRBG", "AES-256-CTR", 1},
    {"Hash_DRBG-SHA-256", CM_DRBG_HASH_SHA2, 256, "HASH-DRBG", "SHA256", 0},
    {"Hash_DRBG-SHA-512", CM_DRBG_HASH_SHA2, 512, "HASH-DRBG", "SHA512", 0},
    {"HMAC_DRBG-SHA-256", CM_DRBG_HMAC_SHA2, 256, "HMAC-DRBG", "SHA256", 0},
    {"HMAC_DRBG-SHA-512", CM_DRBG_HMAC_SHA2, 512, "HMAC-DRBG", "SHA512", 0},
};

// Fixed entropy and nonce of the shortest lengths a generator variant accepts in the module's
// current operating mode.
struct GeneratorInputs {
  std::vector<uint8_t> entropy, nonce;
};
GeneratorInputs ShortestInputs(const ExportTable& t, uint32_t type, uint32_t size);

}  // namespace ferro_compare
