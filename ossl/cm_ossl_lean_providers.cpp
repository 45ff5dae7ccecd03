// The driver's libcrypto knows no provider: this list of built-in providers replaces libcrypto's
// (crypto/provider_predefined.c), which names the default provider and with it every algorithm
// implementation libcrypto has, all kept by the link through the provider's dispatch tables.
// The driver never fetches an algorithm: it runs the digest, AES and big-number routines
// directly, and its RSA paddings are its own (OAEP decoding included). Any fetch now fails, with
// the library's own error answer. The libraries keep the default provider for now: OpenSSL's EC
// scalar multiplication blinds its ladder with OpenSSL's random generator, which runs on it
// (ossl_ec_GFp_simple_ladder_pre fails without it, and with it ECDH).
namespace {

// libcrypto's OSSL_PROVIDER_INFO (crypto/provider_local.h); a null name ends the list.
struct PredefinedProvider {
  const char* name;
  const char* path;
  void* init;
  void* parameters;
  unsigned int isFallback : 1;
};

}  // namespace

extern "C" const PredefinedProvider ossl_predefined_providers[1] = {};
