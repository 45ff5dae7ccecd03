/*
 * Holds an RSA key inside the module as RsaKey and moves it between the forms ferrocli reads and
 * writes. LoadRsa picks a form, sniffing the data when asked for auto, and imports a container or
 * blob. PEM and DER go through codec::DecodeRsa and BuildBlob first. EncodeRsaKey exports a
 * container or blob directly, or reads the numbers back through Numbers for codec::EncodeRsa.
 * Exports, blob building and generation are each called twice: first with a null buffer to learn
 * the length, then with a buffer of that size.
 */
#include "rsa_key.h"

#include <cstring>

namespace ferrocli {

// Case-insensitive. auto and point are accepted only where the caller allows them, and otherwise
// fail as unknown forms.
KeyForm ParseKeyForm(const std::string& name, bool allowAuto, bool allowPoint) {
  const std::string form = Lower(name);
  if (form == "auto" && allowAuto) return KeyForm::Auto;
  if (form == "container") return KeyForm::Container;
  if (form == "blob") return KeyForm::Blob;
  if (form == "pem") return KeyForm::Pem;
  if (form == "der") return KeyForm::Der;
  if (form == "point" && allowPoint) return KeyForm::Point;
  Fail("unknown key form " + name, CM_E_NOT_SUPPORTED);
}

uint32_t ParsePadding(const std::string& name) {
  const std::string padding = Lower(name);
  if (padding == "pkcs1") return CM_RSA_PAD_PKCS1;
  if (padding == "oaep") return CM_RSA_PAD_OAEP;
  if (padding == "pss") return CM_RSA_PAD_PSS;
  if (padding == "x931") return CM_RSA_PAD_X931;
  if (padding == "none") return CM_RSA_PAD_NONE;
  Fail("unknown padding " + name, CM_E_NOT_SUPPORTED);
}

// The module builds its key object in buffer_, sized CM_RSA_KEY_OBJECT_SIZE. A container import
// takes no padding argument, so defaultPadding is used only for a blob.
RsaKey::RsaKey(const ExportTable& t, const Bytes& bytes, uint32_t defaultPadding, bool container) : t_(t) {
  buffer_.Resize(CM_RSA_KEY_OBJECT_SIZE);
  uint32_t size = buffer_.size();
  if (container) {
    Check(t.RsaKeyImportContainer(bytes.data(), static_cast<uint32_t>(bytes.size()), buffer_.data(), &size, &handle_),
          "RsaKeyImportContainer");
  } else {
    Check(t.RsaKeyImport(CM_RSA_KEY_TYPE, defaultPadding, bytes.data(), static_cast<uint32_t>(bytes.size()),
                         buffer_.data(), &size, &handle_),
          "RsaKeyImport");
  }
  int32_t bits = 0;
  const CM_RESULT r = t.RsaKeyGetInfo(handle_, 0, CM_RSA_INFO_MODULUS_BITS, &bits);
  // The handle is destroyed and nulled before Check reports the error, since leaving a constructor
  // early never runs the destructor.
  if (CM_FAILED(r)) {
    t.RsaKeyDestroy(handle_);
    handle_ = nullptr;
    Check(r, "RsaKeyGetInfo");
  }
  bits_ = static_cast<uint32_t>(bits);
  // Whether the key is private is judged by the presence of d in the full CRT export.
  isPrivate_ = !Numbers(false).component[CM_RSA_COMPONENT_D].empty();
}

RsaKey::~RsaKey() {
  if (handle_ != nullptr) t_.RsaKeyDestroy(handle_);
}

// Any answer other than CM_E_BUFFER_TOO_SMALL goes to Check. The vector is trimmed in case the
// second call writes less than it first reported.
Bytes RsaKey::Blob(uint32_t exportType) const {
  uint32_t length = 0;
  const CM_RESULT query = t_.RsaKeyExport(handle_, exportType, nullptr, &length);
  if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "RsaKeyExport");
  Bytes blob(length);
  Check(t_.RsaKeyExport(handle_, exportType, blob.data(), &length), "RsaKeyExport");
  blob.resize(length);
  return blob;
}

Bytes RsaKey::Container(uint32_t exportType) const {
  uint32_t length = 0;
  const CM_RESULT query = t_.RsaKeyExportContainer(handle_, exportType, nullptr, &length);
  if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "RsaKeyExportContainer");
  Bytes container(length);
  Check(t_.RsaKeyExportContainer(handle_, exportType, container.data(), &length), "RsaKeyExportContainer");
  container.resize(length);
  return container;
}

// The numbers as the module exports them, read back with RsaKeyBlobParse.
codec::RsaNumbers RsaKey::Numbers(bool publicOnly) const {
  // Zero-length components stay empty; the others are copied out of the parsed blob.
  Bytes blob = Blob(publicOnly ? CM_RSA_EXPORT_PUBLIC : CM_RSA_EXPORT_CRT);
  const ByteBlob in{blob.data(), static_cast<uint32_t>(blob.size())};
  RsaKeyComponents components{};
  Check(t_.RsaKeyBlobParse(&in, &components), "RsaKeyBlobParse");
  codec::RsaNumbers out;
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
    const ByteBlob& c = components.Component[i];
    if (c.Length != 0) out.component[i].assign(c.Data, c.Data + c.Length);
  }
  return out;
}

namespace {

// Reads the first two 32-bit words in host byte order and accepts only 16 and 256. Data shorter
// than 8 bytes is rejected first.
bool IsRsaBlob(const Bytes& data) {
  uint32_t header[2] = {};
  if (data.size() < 8) return false;
  std::memcpy(header, data.data(), sizeof(header));
  return header[0] == 16 && header[1] == 256;
}

bool IsContainer(const Bytes& data) { return data.size() >= 8 && std::memcmp(data.data(), "QXCMASCH", 8) == 0; }

// A blob of the given numbers, built by the module (RsaKeyBlobBuild).
Bytes BuildBlob(const ExportTable& t, const codec::RsaNumbers& numbers) {
  RsaKeyComponents components{};
  const Bytes& n = numbers.component[CM_RSA_COMPONENT_N];
  // ModulusBits is n's bit length: 8 per byte, less the leading zero bits of the first byte. A
  // 256-byte n starting 0x5a (0101 1010) gives 2048 - 1 = 2047.
  uint32_t bits = 8 * static_cast<uint32_t>(n.size());
  for (uint8_t top = n.empty() ? 0x80 : n[0]; (top & 0x80) == 0 && bits != 0; top = static_cast<uint8_t>(top << 1)) --bits;
  components.ModulusBits = bits;
  // Component blobs point into numbers without copying, so numbers must outlive both build calls.
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
    components.Component[i] = {const_cast<uint8_t*>(numbers.component[i].data()),
                               static_cast<uint32_t>(numbers.component[i].size())};
  }
  uint32_t length = 0;
  const ByteBlob none{};
  const CM_RESULT query = t.RsaKeyBlobBuild(&components, &none, &length);
  if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "RsaKeyBlobBuild");
  Bytes blob(length);
  const ByteBlob out{blob.data(), length};
  Check(t.RsaKeyBlobBuild(&components, &out, &length), "RsaKeyBlobBuild");
  return blob;
}

}  // namespace

// Reads up to 1 MiB. Auto checks the container magic, then the blob header, then a PEM boundary,
// and treats anything else as DER, so an unrecognized file fails in the DER decoder.
std::unique_ptr<RsaKey> LoadRsa(const ExportTable& t, const std::string& path, KeyForm form, uint32_t defaultPadding) {
  const Bytes data = ReadFile(path, 1u << 20);
  if (form == KeyForm::Auto) {
    form = IsContainer(data) ? KeyForm::Container
           : IsRsaBlob(data) ? KeyForm::Blob
           : codec::IsPem(data) ? KeyForm::Pem
                                : KeyForm::Der;
  }
  switch (form) {
    case KeyForm::Container: return std::make_unique<RsaKey>(t, data, 0, true);
    case KeyForm::Blob: return std::make_unique<RsaKey>(t, data, defaultPadding);
    case KeyForm::Pem:
    case KeyForm::Der:
      // PEM and DER become numbers, then a module blob, and are then imported like any blob.
      return std::make_unique<RsaKey>(t, BuildBlob(t, codec::DecodeRsa(data, form == KeyForm::Pem)), defaultPadding);
    default: Fail("an RSA key has no such form");
  }
}

Bytes EncodeRsaKey(const ExportTable& t, const RsaKey& key, KeyForm form, bool publicOnly, const Args& args) {
  const uint32_t exportType = publicOnly ? CM_RSA_EXPORT_PUBLIC : CM_RSA_EXPORT_CRT;
  switch (form) {
    case KeyForm::Container:
      // The temporary key gets the full CRT blob so a private key keeps its private parts. It is
      // destroyed once its container is exported.
      if (const auto pad = args.Get("pad")) {
        // The default padding is fixed at import: import the numbers again with the new one.
        return RsaKey(t, key.Blob(CM_RSA_EXPORT_CRT), ParsePadding(*pad)).Container(exportType);
      }
      return key.Container(exportType);
    case KeyForm::Blob: return key.Blob(exportType);
    case KeyForm::Pem:
    case KeyForm::Der: {
      // Public output is SubjectPublicKeyInfo, or PKCS #1 with -RSAPublicKey_out. Private output
      // is PKCS #8 unless -traditional asks for PKCS #1.
      const codec::Structure structure = publicOnly ? (args.Has("RSAPublicKey_out") ? codec::Structure::TypeSpecific
                                                                                      : codec::Structure::Spki)
                                         : args.Has("traditional") ? codec::Structure::TypeSpecific
                                                                   : codec::Structure::Pkcs8;
      return codec::EncodeRsa(key.Numbers(publicOnly), form == KeyForm::Pem, structure);
    }
    default: Fail("an RSA key has no such form");
  }
}

// After the size query, a CM_E_RESEED_REQUIRED answer makes the generator reseed and the call run
// once more. A second failure goes to Check.
Bytes GenerateRsaBlob(const ExportTable& t, Generator& generator, uint32_t bits, uint32_t exponent) {
  uint32_t length = 0;
  const CM_RESULT query = t.RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, exponent, generator.handle(), nullptr, &length);
  if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "RsaKeyGenerate");
  Bytes blob(length);
  CM_RESULT r = t.RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, exponent, generator.handle(), blob.data(), &length);
  if (r == CM_E_RESEED_REQUIRED) {
    generator.Reseed();
    r = t.RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, exponent, generator.handle(), blob.data(), &length);
  }
  Check(r, "RsaKeyGenerate");
  blob.resize(length);
  return blob;
}

}  // namespace ferrocli
