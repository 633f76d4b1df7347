// SSH key pairs: generation, the SSH wire encoding of public keys, the
// OpenSSH private-key format and authorized-keys lines.
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_error.h"

namespace qelvar::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// --- SSH wire encoding (RFC 4251 section 5) ---

void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16 & 0xFF));
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// A non-negative integer from its big-endian bytes: leading zeros dropped,
// one zero byte added when the top bit is set.
void PutMpint(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  const bool pad = !magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80);
  PutU32(out, static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out.push_back('\0');
  out.append(magnitude);
}

struct WireReader {
  std::string_view in;

  bool U32(uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
    in.remove_prefix(4);
    return true;
  }
  bool String(std::string_view& s) {
    uint32_t n;
    if (!U32(n) || in.size() < n) return false;
    s = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
  // A non-negative mpint, as its magnitude without leading zeros.
  bool Mpint(std::string_view& magnitude) {
    if (!String(magnitude)) return false;
    if (!magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80)) return false;  // negative
    while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
    return true;
  }
};

size_t BitLength(std::string_view magnitude) {
  if (magnitude.empty()) return 0;
  size_t bits = (magnitude.size() - 1) * 8;
  for (unsigned top = static_cast<unsigned char>(magnitude[0]); top != 0; top >>= 1) ++bits;
  return bits;
}

std::string PemArmour(std::string_view type, std::string_view der) {
  const std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

std::string Ed25519Blob(std::string_view pub) {
  std::string blob;
  PutString(blob, "ssh-ed25519");
  PutString(blob, pub);
  return blob;
}

// The OpenSSH private-key format ("openssh-key-v1"), unencrypted.
Result<std::string> OpenSshPrivateKey(std::string_view blob, std::string_view pub, std::string_view seed,
                                      std::string_view comment) {
  auto check = RandomBytes(4);
  if (!check) return core::Fail(check.error());
  std::string secret;
  secret += *check;  // the two check words are equal when the section decrypts correctly
  secret += *check;
  PutString(secret, "ssh-ed25519");
  PutString(secret, pub);
  PutString(secret, std::string(seed) + std::string(pub));  // the 64-byte private key is seed || public key
  PutString(secret, comment);
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret.push_back(pad);

  std::string body("openssh-key-v1", 15);  // with its terminating NUL
  PutString(body, "none");                 // cipher
  PutString(body, "none");                 // key derivation
  PutString(body, "");                     // key derivation options
  PutU32(body, 1);                         // number of keys
  PutString(body, blob);
  PutString(body, secret);
  return PemArmour("OPENSSH PRIVATE KEY", body);
}

std::string RawKey(EVP_PKEY* pkey, bool priv) {
  size_t len = 0;
  auto get = priv ? EVP_PKEY_get_raw_private_key : EVP_PKEY_get_raw_public_key;
  if (get(pkey, nullptr, &len) != 1) return {};
  std::string out(len, '\0');
  if (get(pkey, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return {};
  out.resize(len);
  return out;
}

std::string BnBytes(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return {};
  Bn bn(raw);
  std::string out(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Checks the key that a public-key blob holds; its type on success.
bool ValidBlob(std::string_view blob, std::string& type) {
  WireReader r{blob};
  std::string_view algo;
  if (!r.String(algo)) return false;
  type = std::string(algo);
  if (algo == "ssh-ed25519") {
    std::string_view key;
    if (!r.String(key) || key.size() != 32) return false;
  } else if (algo == "ssh-rsa") {
    std::string_view e, n;
    if (!r.Mpint(e) || !r.Mpint(n)) return false;
    // A small odd exponent of at least 3.
    if (BitLength(e) > 24 || BitLength(e) < 2 || (static_cast<unsigned char>(e.back()) & 1) == 0) return false;
  } else if (algo == "ssh-dss") {
    std::string_view p, q, g, y;
    if (!r.Mpint(p) || !r.Mpint(q) || !r.Mpint(g) || !r.Mpint(y) || BitLength(p) != 1024) return false;
  } else if (algo.substr(0, 11) == "ecdsa-sha2-") {
    const std::string_view curve_name = algo.substr(11);
    const int nid = curve_name == "nistp256"   ? NID_X9_62_prime256v1
                    : curve_name == "nistp384" ? NID_secp384r1
                    : curve_name == "nistp521" ? NID_secp521r1
                                               : NID_undef;
    std::string_view curve, point;
    if (nid == NID_undef || !r.String(curve) || curve != curve_name || !r.String(point)) return false;
    if (point.empty() || point[0] != 0x04) return false;  // uncompressed points only
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(nid));
    if (!group) return false;
    std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(group.get()));
    const bool on_curve =
        p && EC_POINT_oct2point(group.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()),
                                point.size(), nullptr) == 1;
    ERR_clear_error();
    if (!on_curve) return false;
  } else {
    return false;
  }
  return r.in.empty();  // no trailing bytes
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

size_t FindBlank(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsBlank(s[i])) return i;
  }
  return std::string_view::npos;
}

// "<base64 blob> [comment]", the part after the key type word.
bool ParseKeyAndComment(std::string_view in, SshPublicKey& out) {
  in = TrimSpace(in);
  size_t i = FindBlank(in);
  if (i == std::string_view::npos) i = in.size();
  auto blob = Base64Decode(in.substr(0, i));
  if (!blob || !ValidBlob(*blob, out.type)) return false;
  out.blob = std::move(*blob);
  out.comment = std::string(TrimSpace(in.substr(i)));
  return true;
}

}  // namespace

Result<std::string> Ed25519OpenSshPrivateKey(std::string_view seed, std::string_view pub, std::string_view comment) {
  if (seed.size() != 32 || pub.size() != 32) return core::Fail("ed25519 seed and public key must be 32 bytes each");
  return OpenSshPrivateKey(Ed25519Blob(pub), pub, seed, comment);
}

Result<SshKeyPair> GenerateEd25519Key() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return core::Fail(OpenSslError("ed25519 key generation failed"));
  const std::string pub = RawKey(pkey.get(), false);
  const std::string seed = RawKey(pkey.get(), true);
  if (pub.size() != 32 || seed.size() != 32) return core::Fail(OpenSslError("ed25519 key export failed"));
  SshKeyPair pair;
  pair.type = "ssh-ed25519";
  pair.public_blob = Ed25519Blob(pub);
  pair.bits = 256;
  auto pem = OpenSshPrivateKey(pair.public_blob, pub, seed, "");
  if (!pem) return core::Fail(pem.error());
  pair.private_pem = std::move(*pem);
  return pair;
}

Result<SshKeyPair> GenerateRsaKey(int bits) {
  if (bits < 1024) return core::Failf("rsa key size {} is below 1024 bits", bits);
  if (bits > 16384) return core::Failf("rsa key size {} is above 16384 bits", bits);
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!pkey) return core::Fail(OpenSslError("rsa key generation failed"));
  SshKeyPair pair;
  pair.type = "ssh-rsa";
  pair.bits = EVP_PKEY_get_bits(pkey.get());
  const std::string e = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  const std::string n = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  if (e.empty() || n.empty()) return core::Fail(OpenSslError("rsa key export failed"));
  PutString(pair.public_blob, "ssh-rsa");
  PutMpint(pair.public_blob, e);
  PutMpint(pair.public_blob, n);

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Fail(OpenSslError("rsa key encoding failed"));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  pair.private_pem.assign(data, static_cast<size_t>(len));
  return pair;
}

std::string AuthorizedKeyLine(std::string_view type, std::string_view blob, std::string_view comment) {
  std::string line(type);
  line.push_back(' ');
  line += Base64Encode(blob);
  if (!comment.empty()) {
    line.push_back(' ');
    line.append(comment);
  }
  return line;
}

std::string SshFingerprint(std::string_view blob) { return Base64Encode(Sha256(blob)); }

Result<SshPublicKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text;
    const size_t lf = text.find('\n');
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (lf != std::string_view::npos) line = line.substr(0, lf);
    if (const size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;

    size_t i = FindBlank(line);
    if (i == std::string_view::npos) continue;
    SshPublicKey key;
    if (ParseKeyAndComment(line.substr(i), key)) return key;

    // Perhaps the line starts with options (quoted parts may hold blanks).
    bool in_quote = false;
    for (i = 0; i < line.size(); ++i) {
      const char b = line[i];
      if (!in_quote && IsBlank(b)) break;
      if (b == '"' && (i == 0 || line[i - 1] != '\\')) in_quote = !in_quote;
    }
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) continue;
    line = line.substr(i);
    i = FindBlank(line);
    if (i == std::string_view::npos) continue;
    if (ParseKeyAndComment(line.substr(i), key)) return key;
  }
  return core::Fail("ssh: no key found");
}

}  // namespace qelvar::crypto
