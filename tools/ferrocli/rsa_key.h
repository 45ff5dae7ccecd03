// An RSA key object of the module, read from any file form ferrocli knows and written back
// to any of them; and the key forms shared with the EC commands.
#pragma once

#include <memory>

#include "cli.h"
#include "key_codec.h"

namespace ferrocli {

enum class KeyForm { Auto, Container, Blob, Pem, Der, Point };
KeyForm ParseKeyForm(const std::string& name, bool allowAuto, bool allowPoint = false);
uint32_t ParsePadding(const std::string& name);  // pkcs1, oaep, pss, x931, none

class RsaKey {
 public:
  // Imports a bare blob, recording `defaultPadding`, or a container, which carries its own.
  RsaKey(const ExportTable& t, const Bytes& blobOrContainer, uint32_t defaultPadding, bool container = false);
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  CM_HANDLE handle() const { return handle_; }
  uint32_t bits() const { return bits_; }
  bool isPrivate() const { return isPrivate_; }
  Bytes Blob(uint32_t exportType) const;       // RsaKeyExport
  Bytes Container(uint32_t exportType) const;  // RsaKeyExportContainer
  codec::RsaNumbers Numbers(bool publicOnly) const;

 private:
  const ExportTable& t_;
  ObjectBuffer buffer_;
  CM_HANDLE handle_ = nullptr;
  uint32_t bits_ = 0;
  bool isPrivate_ = false;
};

// Reads a key file: the module's container or blob, or PEM or DER through OpenSSL.
std::unique_ptr<RsaKey> LoadRsa(const ExportTable& t, const std::string& path, KeyForm form,
                                uint32_t defaultPadding = CM_RSA_PAD_PKCS1);

// The key in `form`: options -traditional, -RSAPublicKey_out and -pad shape PEM, DER and
// containers as rsa's help describes.
Bytes EncodeRsaKey(const ExportTable& t, const RsaKey& key, KeyForm form, bool publicOnly, const Args& args);

// A new key as the module's full private blob, drawn from `generator`.
Bytes GenerateRsaBlob(const ExportTable& t, Generator& generator, uint32_t bits, uint32_t exponent);

}  // namespace ferrocli
