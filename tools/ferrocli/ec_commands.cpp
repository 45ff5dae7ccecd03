// genec, ec and derive: EC keys made by the module, their public point, conversion between the
// module's container and PEM or DER, and ECDH.
#include <cstring>

#include "cli.h"
#include "key_codec.h"
#include "rsa_key.h"

namespace ferrocli {
namespace {

// One supported curve. The id is what the module knows, name and alias are what a user may type,
// and L sizes points and the ECDH secret.
struct Curve {
  uint32_t id;
  const char* name;   // OpenSSL's short name
  const char* alias;  // another name OpenSSL accepts
  uint32_t fieldBits;
  size_t length;       // L, the coordinate length
  uint32_t orderBits;  // a private scalar's size (secp224k1's order is one bit longer than p)
};

// The table FindCurve and CurveById search. For secp384r1, L is 48, so a compressed point is 49
// bytes and an uncompressed one is 97.
constexpr Curve kCurves[] = {
    {CM_EC_CURVE_SECP384R1, "secp384r1", "P-384", 384, 48, 384},
    {CM_EC_CURVE_SECP224K1, "secp224k1", "secp224k1", 224, 28, 225},
    {CM_EC_CURVE_SECP192K1, "secp192k1", "secp192k1", 192, 24, 192},
};

// Matches either name without regard to case, so "p-384" and "SECP384R1" give the same row. Any
// other name fails with CM_E_NOT_SUPPORTED.
const Curve& FindCurve(const std::string& name) {
  for (const Curve& c : kCurves) {
    if (Lower(name) == Lower(c.name) || Lower(name) == Lower(c.alias)) return c;
  }
  Fail("unsupported curve " + name + " (secp384r1, secp224k1 or secp192k1)", CM_E_NOT_SUPPORTED);
}

// Maps the curve identifier read from a module key object back to its row. An identifier outside
// the table fails as CM_E_UNEXPECTED.
const Curve& CurveById(uint32_t id) {
  for (const Curve& c : kCurves) {
    if (c.id == id) return c;
  }
  Fail("unknown curve identifier " + std::to_string(id), CM_E_UNEXPECTED);
}

// An EC key object of the module. Its library key lives in module memory until EcKeyDestroy.
class EcKey {
 public:
  // Keeps a reference to the export table, so the table must outlive the key.
  explicit EcKey(const ExportTable& t) : t_(t) {}
  // Destroys only a handle that was set. Generate and Import clear handle_ when the module call
  // fails, so a failed key is never destroyed.
  ~EcKey() {
    if (handle_ != nullptr) t_.EcKeyDestroy(handle_);
  }
  // Copies are refused because two copies would each call EcKeyDestroy on one handle.
  EcKey(const EcKey&) = delete;
  EcKey& operator=(const EcKey&) = delete;

  // The curve parameters live in a stack buffer only for this one generation.
  void Generate(const Curve& curve, Generator& generator) {
    alignas(8) uint8_t params[CM_EC_PARAMS_SIZE];
    uint32_t size = sizeof(params);
    CM_HANDLE paramsHandle = nullptr;
    // size goes in as the buffer's capacity and may come back changed.
    Check(t_.EcParamsCreate(CM_EC_KEY_TYPE, curve.id, params, &size, &paramsHandle), "EcParamsCreate");
    // Reset so that it holds object_'s capacity for EcKeyGenerate rather than what EcParamsCreate
    // left in it.
    size = sizeof(object_);
    CM_RESULT r = t_.EcKeyGenerate(paramsHandle, generator.handle(), object_, &size, &handle_);
    // Retries once after a reseed. A second CM_E_RESEED_REQUIRED reaches Check as a failure.
    if (r == CM_E_RESEED_REQUIRED) {
      generator.Reseed();
      r = t_.EcKeyGenerate(paramsHandle, generator.handle(), object_, &size, &handle_);
    }
    // The params are destroyed before Check can report a failure, so they are released on both
    // paths.
    t_.EcParamsDestroy(paramsHandle);
    // A failed generation must not leave a handle for the destructor to destroy.
    if (CM_FAILED(r)) handle_ = nullptr;
    Check(r, "EcKeyGenerate");
  }

  // The module parses the container and builds its key object inside object_.
  void Import(const Bytes& container) {
    uint32_t size = sizeof(object_);
    const CM_RESULT r = t_.EcKeyImport(container.data(), static_cast<uint32_t>(container.size()), object_, &size, &handle_);
    if (CM_FAILED(r)) handle_ = nullptr;
    Check(r, "EcKeyImport");
  }

  // Reads the Curve field from a copy of object_ laid out as EcKeyObject. This only means
  // something after a successful Generate or Import, since object_ starts zeroed.
  const Curve& curve() const {
    EcKeyObject object;
    std::memcpy(&object, object_, sizeof(object));
    return CurveById(object.Curve);
  }
  CM_HANDLE handle() const { return handle_; }

  // The compressed point, or empty when the key has none.
  Bytes Point() const { return Part(t_.EcKeyGetPublicKey, "EcKeyGetPublicKey"); }
  // Empty for a key that holds only a public point.
  Bytes Scalar() const { return Part(t_.EcKeyGetPrivateKey, "EcKeyGetPrivateKey"); }

  // Two calls: the first, with no buffer, only learns the length and should answer
  // CM_E_BUFFER_TOO_SMALL. The second fills the buffer, which is then cut to the length actually
  // written.
  Bytes Container(uint32_t exportType) const {
    uint32_t length = 0;
    const CM_RESULT query = t_.EcKeyExport(handle_, exportType, nullptr, &length);
    // Any other failure of the length query is reported here, and a success goes on to the second
    // call.
    if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "EcKeyExport");
    Bytes out(length);
    Check(t_.EcKeyExport(handle_, exportType, out.data(), &length), "EcKeyExport");
    out.resize(length);
    return out;
  }

 private:
  // Shared by Point and Scalar. It uses the same length query and fill as Container, but a failing
  // query is read as an absent part rather than an error.
  template <typename Getter>
  Bytes Part(Getter getter, const char* call) const {
    uint32_t length = 0;
    const CM_RESULT query = getter(handle_, nullptr, &length);
    if (query == CM_E_FAILED) return {};  // the key lacks this part
    if (query != CM_E_BUFFER_TOO_SMALL) Check(query, call);
    Bytes out(length);
    Check(getter(handle_, out.data(), &length), call);
    out.resize(length);
    return out;
  }

  const ExportTable& t_;
  // The module's key object sits in this 8-aligned buffer for the key's whole life.
  alignas(8) uint8_t object_[CM_EC_KEY_SIZE] = {};
  CM_HANDLE handle_ = nullptr;
};

// The module's container around a point and a scalar, as ferrolib.h lays it out.
Bytes BuildContainer(const Curve& curve, const Bytes& point, const Bytes& scalar) {
  // The payload is the point followed by the scalar, and either may be empty. A P-384 compressed
  // point (49 bytes) and scalar (48 bytes) give a payload of 97 and a total of
  // CM_EC_CONTAINER_OVERHEAD + 97.
  const size_t payload = point.size() + scalar.size();
  Bytes out(CM_EC_CONTAINER_OVERHEAD + payload);
  // Zero-initialized so that every field not set below is zero.
  EcKeyContainerHeader header{};
  // This magic is what IsContainer looks for.
  std::memcpy(header.Magic, "QXCMASCH", 8);
  header.HeaderSize = CM_EC_CONTAINER_HEADER_SIZE;
  header.Version = CM_EC_CONTAINER_VERSION;
  // TotalLength counts header, payload and trailing marker, which is the whole buffer.
  header.TotalLength = static_cast<uint32_t>(out.size());
  header.KeyType = CM_EC_KEY_TYPE;
  header.FieldBits = curve.fieldBits;
  header.PayloadLength = static_cast<uint32_t>(payload);
  // Four bytes are copied, so the tag's terminating zero is included.
  std::memcpy(header.Tag, "KCE", 4);
  header.Curve = curve.id;
  header.PublicLength = static_cast<uint32_t>(point.size());
  header.PrivateLength = static_cast<uint32_t>(scalar.size());
  // The header goes first, then the point directly after it, then the scalar.
  std::memcpy(out.data(), &header, sizeof(header));
  std::copy(point.begin(), point.end(), out.begin() + sizeof(header));
  std::copy(scalar.begin(), scalar.end(), out.begin() + sizeof(header) + static_cast<std::ptrdiff_t>(point.size()));
  // The trailing marker follows the payload at the end of the buffer.
  std::memcpy(out.data() + sizeof(header) + payload, "QXCMASCF", 8);
  return out;
}

// Tests only the leading magic. The module checks the rest on import.
bool IsContainer(const Bytes& data) { return data.size() >= 8 && std::memcmp(data.data(), "QXCMASCH", 8) == 0; }

// An encoded point alone: compressed, uncompressed or hybrid for a curve of coordinate length L.
bool IsPointOf(const Bytes& data, const Curve& curve) {
  // A compressed point is L+1 bytes led by 2 or 3. An uncompressed or hybrid point is 2L+1 bytes
  // led by 4, 6 or 7. For secp192k1 (L 24) that means 25 or 49 bytes.
  if (data.empty()) return false;
  return (data.size() == curve.length + 1 && (data[0] == 2 || data[0] == 3)) ||
         (data.size() == 2 * curve.length + 1 && (data[0] == 4 || data[0] == 6 || data[0] == 7));
}

// Reads a key file into `key`: the module's container, PEM or DER through OpenSSL, or a bare
// point (whose curve is `pointCurve`).
void LoadEc(EcKey& key, const std::string& path, KeyForm form, const Curve* pointCurve) {
  // ReadFile is given a limit of 1u << 20 bytes.
  const Bytes data = ReadFile(path, 1u << 20);
  // Detection order: container magic, then a bare point (only when a curve was given), then PEM
  // text, and DER otherwise.
  if (form == KeyForm::Auto) {
    form = IsContainer(data) ? KeyForm::Container
           : pointCurve != nullptr && IsPointOf(data, *pointCurve) ? KeyForm::Point
           : codec::IsPem(data) ? KeyForm::Pem
                                : KeyForm::Der;
  }
  switch (form) {
    case KeyForm::Container: key.Import(data); return;
    case KeyForm::Point:
      if (pointCurve == nullptr) Fail("a bare point needs its curve: give -name");
      // A bare point becomes a public-only container with an empty scalar.
      key.Import(BuildContainer(*pointCurve, data, {}));
      return;
    case KeyForm::Pem:
    case KeyForm::Der: {
      // OpenSSL decodes the file. Its curve name must then be one of kCurves, or FindCurve fails.
      const codec::EcNumbers numbers = codec::DecodeEc(data, form == KeyForm::Pem);
      key.Import(BuildContainer(FindCurve(numbers.curve), numbers.point, numbers.scalar));
      return;
    }
    default: Fail("an EC key has no such form");
  }
}

Bytes EncodeEcKey(const EcKey& key, KeyForm form, bool publicOnly, const Args& args) {
  // Only "compressed", in any case, selects compressed points. Every other value gives
  // uncompressed.
  const bool compressed = Lower(args.Get("conv_form", "uncompressed")) == "compressed";
  // With publicOnly the scalar is never read. An empty scalar also makes every form below
  // public-only.
  const Bytes scalar = publicOnly ? Bytes{} : key.Scalar();
  switch (form) {
    // The module writes the public part alone or the pair, depending on whether a scalar is to be
    // written.
    case KeyForm::Container: return key.Container(publicOnly || scalar.empty() ? CM_EC_EXPORT_PUBLIC : CM_EC_EXPORT_PAIR);
    case KeyForm::Point: {
      const Bytes point = key.Point();
      if (point.empty()) Fail("the key has no public point", CM_E_FAILED);
      // The module hands out the compressed point, so only an uncompressed request goes through
      // ConvertPoint.
      return compressed ? point : codec::ConvertPoint(key.curve().name, point, false);
    }
    case KeyForm::Pem:
    case KeyForm::Der: {
      // SubjectPublicKeyInfo for public keys, SEC 1 with -traditional, and PKCS #8 otherwise.
      const codec::Structure structure = publicOnly || scalar.empty() ? codec::Structure::Spki
                                         : args.Has("traditional")     ? codec::Structure::TypeSpecific
                                                                       : codec::Structure::Pkcs8;
      return codec::EncodeEc({key.curve().name, key.Point(), scalar}, form == KeyForm::Pem, structure, compressed);
    }
    default: Fail("an EC key has no such form");
  }
}

// Prints 15 bytes per line, indented four spaces, with a colon after every line but the last. A
// 48-byte scalar prints as lines of 15, 15, 15 and 3 bytes.
void PrintBytes(Output& out, const char* label, const Bytes& value) {
  out.Write(std::string(label) + "\n");
  for (size_t i = 0; i < value.size(); i += 15) {
    const size_t n = std::min<size_t>(15, value.size() - i);
    out.Write("    " + Hex(value.data() + i, n, false, ':') + (i + n < value.size() ? ":" : "") + "\n");
  }
}

// The default is a secp384r1 pair written as the module's container.
int GenEc(Context& context) {
  const Args& args = context.args;
  const Curve& curve = FindCurve(args.Get("name", "secp384r1"));
  Generator generator(context.module(), FindDrbg(args.Get("drbg", kDefaultDrbg)));
  EcKey key(context.t());
  key.Generate(curve, generator);
  // An empty -out path means standard output, as the option's help says.
  WriteFile(args.Get("out", ""), EncodeEcKey(key, ParseKeyForm(args.Get("outform", "container"), false), false, args));
  return 0;
}

int Ec(Context& context) {
  const Args& args = context.args;
  // Without -name the pointer stays null, so auto detection never tries the bare-point form.
  const Curve* pointCurve = args.Has("name") ? &FindCurve(*args.Get("name")) : nullptr;
  EcKey key(context.t());
  LoadEc(key, args.Get("in", ""), ParseKeyForm(args.Get("inform", "auto"), true, true), pointCurve);
  // The scalar is read once. Empty means the loaded key is public only.
  const Bytes scalar = key.Scalar();
  // -pubin does not change loading. It only rejects a key that turns out to be private.
  if (args.Has("pubin") && !scalar.empty()) Fail("-pubin: the key holds a private part");
  // A key without a scalar is always written as a public key.
  const bool pubout = args.Has("pubout") || scalar.empty();
  Output out(args.Get("out", ""));
  if (args.Has("text")) {
    const Curve& curve = key.curve();
    // OpenSSL's text form: sizes by the group order, the scalar at the order's length.
    out.Write(std::string(pubout ? "Public-Key: (" : "Private-Key: (") + std::to_string(curve.orderBits) + " bit)\n");
    if (!pubout) {
      // Left-pads the scalar to the order's byte length. For secp224k1, (225+7)/8 = 29, so a
      // 28-byte scalar gains one leading zero. The comparison keeps the count from wrapping when
      // the scalar is already long enough.
      Bytes padded((curve.orderBits + 7) / 8 > scalar.size() ? (curve.orderBits + 7) / 8 - scalar.size() : 0, 0);
      padded.insert(padded.end(), scalar.begin(), scalar.end());
      PrintBytes(out, "priv:", padded);
    }
    const Bytes point = key.Point();
    const bool compressed = Lower(args.Get("conv_form", "uncompressed")) == "compressed";
    if (!point.empty()) PrintBytes(out, "pub:", compressed ? point : codec::ConvertPoint(curve.name, point, false));
    out.Write(std::string("ASN1 OID: ") + curve.name + "\n");
    // Only secp384r1 has a NIST name here.
    if (curve.id == CM_EC_CURVE_SECP384R1) out.Write("NIST CURVE: P-384\n");
  }
  // Unlike genec, ec writes PEM unless told otherwise.
  if (!args.Has("noout")) out.Write(EncodeEcKey(key, ParseKeyForm(args.Get("outform", "pem"), false, true), pubout, args));
  out.Close();
  return 0;
}

// The generator option, listed with genec's options.
const OptionDef kDrbgOption{"drbg", "name", "the generator the key is drawn from (default ctr-aes-256-df)"};

}  // namespace

int RunDerive(Context& context) {
  const Args& args = context.args;
  const auto inkey = args.Get("inkey"), peerkey = args.Get("peerkey");
  if (!inkey || !peerkey) Fail("give -inkey FILE and -peerkey FILE");
  EcKey key(context.t());
  // No curve is passed, so the private key cannot be read as a bare point, which has no scalar.
  LoadEc(key, *inkey, ParseKeyForm(args.Get("keyform", "auto"), true), nullptr);
  // The peer's point reaches EcdhDerive as it was encoded; a peer key file is read into a key
  // object first and its point taken from there.
  const KeyForm peerForm = ParseKeyForm(args.Get("peerform", "auto"), true, true);
  // The raw bytes are read first so that a bare point can be recognized by its size and prefix.
  Bytes point = ReadFile(*peerkey, 1u << 20);
  // An explicit point, or an auto form that fits this key's curve, is used as read. Anything else
  // is loaded as a key, with this key's curve given for a bare point.
  if (!(peerForm == KeyForm::Point || (peerForm == KeyForm::Auto && IsPointOf(point, key.curve())))) {
    EcKey peer(context.t());
    LoadEc(peer, *peerkey, peerForm, &key.curve());
    // ECDH needs both keys on one curve. Otherwise it fails as CM_E_MISMATCH.
    if (peer.curve().id != key.curve().id) Fail("the peer key is on another curve", CM_E_MISMATCH);
    point = peer.Point();
  }
  // The secret is the x-coordinate, L bytes: 48 for secp384r1.
  Bytes secret(key.curve().length);
  // The capacity goes in, and the module may write back the length it used.
  uint32_t length = static_cast<uint32_t>(secret.size());
  Check(context.t().EcdhDerive(key.handle(), point.data(), static_cast<uint32_t>(point.size()), secret.data(), &length),
        "EcdhDerive");
  Output out(args.Get("out", ""));
  // -hex prints lowercase-free formatting as Hex gives it, followed by a newline. Without it, the
  // raw bytes are written.
  if (args.Has("hex")) {
    out.Write(Hex(secret) + "\n");
  } else {
    out.Write(secret);
  }
  out.Close();
  return 0;
}

// Each entry gives a name, operands, summary, options and handler, and RunCommand looks commands
// up here.
std::vector<Command> EcCommands() {
  return {
      {"genec",
       "",
       "an EC key pair made by the module, as its key container by default",
       {{"name", "curve", "secp384r1 (default, also P-384), secp224k1 or secp192k1"},
        {"out", "file", "output (default: standard output)"},
        {"outform", "form", "container (default), pem or der"},
        {"traditional", nullptr, "pem and der as SEC 1 (EC PRIVATE KEY) rather than PKCS #8"},
        {"conv_form", "form", "point form in pem and der: uncompressed (default) or compressed"},
        kDrbgOption},
       GenEc},
      {"ec",
       "",
       "print an EC key or its public point, and convert it between the module's container, PEM, DER and a bare point",
       {{"in", "file", "the key (default: standard input)"},
        {"inform", "form", "auto (default), container, pem, der or point"},
        {"name", "curve", "the curve of a bare point"},
        {"pubin", nullptr, "the input is a public key"},
        {"out", "file", "output (default: standard output)"},
        {"outform", "form", "pem (default), der, container or point (the encoded public point)"},
        {"pubout", nullptr, "write the public key only"},
        {"traditional", nullptr, "write a private key as SEC 1 rather than PKCS #8"},
        {"conv_form", "form", "points written uncompressed (default) or compressed"},
        {"text", nullptr, "print the private scalar, the public point and the curve"},
        {"noout", nullptr, "write no key"}},
       Ec},
      {"derive",
       "",
       "ECDH: the shared secret (the x-coordinate, L bytes) of a private key and a peer's public key",
       {{"inkey", "file", "the private key: container, pem or der"},
        {"keyform", "form", "auto (default), container, pem or der"},
        {"peerkey", "file", "the peer: a key file or an encoded point (binary)"},
        {"peerform", "form", "auto (default), container, pem, der or point"},
        {"out", "file", "output (default: standard output)"},
        {"hex", nullptr, "print the secret in hex"}},
       RunDerive},
  };
}

}  // namespace ferrocli
