// What the shipped images cut out of libcrypto. A static libcrypto keeps everything a kept function
// refers to, and a few of its functions refer to whole subsystems the module never runs: the
// images link with -Wl,--wrap for each symbol below (ferro_lean_link in ossl/CMakeLists.txt), so
// libcrypto's references reach these definitions instead of the subtree. Each answers as a
// refusal that its callers already handle, never as a success that did something. The unit tests,
// fuzzers and benchmarks link libcrypto whole and do not use this unit.
//
// Edge cut                        What it pulled in                  Why the module never needs it
// openssl_add_all_ciphers_int     every EVP cipher (AES-GCM/OCB/CCM,  the module calls the AES block
//                                 ARIA, Camellia, DES, ChaCha, ...)   and mode routines directly and
// openssl_add_all_digests_int     every EVP digest                    never looks an algorithm up by
//                                                                     name; the name tables stay
//                                                                     empty, so such a look-up finds
//                                                                     nothing
// ossl_err_load_crypto_strings    the text of every error reason      the module reports result words
//                                                                     and never reads the error queue
// ossl_config_int                 configuration files and modules     the module reads no settings
//                                                                     (libcrypto is built without
//                                                                     automatic configuration)
// EC_GFp_nistz256_method          the P-256 assembly and its 150 KiB  no curve the module offers is
//                                 table                               P-256; a P-256 group cannot be
//                                                                     made
// ossl_err_load_SSL_strings       the text of every TLS error reason  as for libcrypto's own reasons
// EVP_PKEY_CTX_new,               EVP_PKEY operations: signing and    the module never makes an
// EVP_PKEY_CTX_new_from_pkey,     key exchange contexts, the          EVP_PKEY or a context for one
// EVP_PKEY_CTX_dup,               parameter translation tables and    (its RSA and EC keys are bare
// EVP_PKEY_CTX_free               the built-in method of every key    RSA and EC_KEY objects); the
//                                 type (Ed25519, X448, DH, DSA, ...)  digest and RSA code of the
//                                                                     library only reaches them on
//                                                                     paths the module never runs
// EVP_PKEY_asn1_get_count,        every key type's ASN.1 method:      as above: no EVP_PKEY is ever
// EVP_PKEY_asn1_get0,             encoders, decoders, printers, and   given a type, so no ASN.1
// EVP_PKEY_asn1_find              with them the ASN.1 templates,      method is ever looked up
//                                 X.509 names and attributes
#include <cstddef>

extern "C" {

// OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS / _DIGESTS): nothing is registered.
void __wrap_openssl_add_all_ciphers_int() {}
void __wrap_openssl_add_all_digests_int() {}

// OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS) fails.
int __wrap_ossl_err_load_crypto_strings() { return 0; }

// OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG) fails.
int __wrap_ossl_config_int(const void*) { return 0; }

// EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1) fails: no method, no group.
const void* __wrap_EC_GFp_nistz256_method() { return nullptr; }

// OPENSSL_init_crypto(OPENSSL_INIT_LOAD_SSL_STRINGS): nothing is loaded.
int __wrap_ossl_err_load_SSL_strings() { return 0; }

// No EVP_PKEY_CTX can be made (EVP_PKEY_CTX_new_id and _new_from_name are kept by nothing), so
// there is none to copy or free: the only context libcrypto can hand these is NULL.
void* __wrap_EVP_PKEY_CTX_new(void*, void*) { return nullptr; }
void* __wrap_EVP_PKEY_CTX_new_from_pkey(void*, void*, const char*) { return nullptr; }
void* __wrap_EVP_PKEY_CTX_dup(const void*) { return nullptr; }
void __wrap_EVP_PKEY_CTX_free(void*) {}

// There are no ASN.1 methods of key types: an EVP_PKEY cannot be given a type, and the name map
// learns no key type names from them.
int __wrap_EVP_PKEY_asn1_get_count() { return 0; }
const void* __wrap_EVP_PKEY_asn1_get0(int) { return nullptr; }
const void* __wrap_EVP_PKEY_asn1_find(void** engine, int) {
  if (engine != nullptr) *engine = nullptr;
  return nullptr;
}

}  // extern "C"
