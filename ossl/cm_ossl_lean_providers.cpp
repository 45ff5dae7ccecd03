// The shipped images' libcrypto knows no provider: this list of built-in providers replaces
// libcrypto's (crypto/provider_predefined.c), which names the default provider and with it every
// algorithm implementation libcrypto has, all kept by the link through the provider's dispatch
// tables. The module never fetches an algorithm: it runs the digest, AES and big-number routines
// directly, its RSA paddings are its own (OAEP decoding included), its EC multiplications are its
// own (OpenSSL's ladder, which draws from OpenSSL's generator and so from the default provider,
// is never run) and its generators draw every random number. Any fetch now fails, with the
// library's own error answer.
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
