// Private-key parsing: OpenSSL's decoders check the PEM forms, libssh's
// import reads the OpenSSH form, and every accepted key is also imported by
// libssh, so a key that passes here is one the client can log in with.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <libssh/libssh.h>

#include <map>
#include <mutex>

#include "platform/crypto/crypto.h"
#include "platform/ssh/libssh_internal.h"
#include "platform/ssh/ssh.h"

namespace qelvar::ssh {
namespace internal {

// Turns private-key text into a key whose PEM form libssh has accepted, or into an error that says
// why not. ParsePrivateKey takes the first well-formed PEM block and refuses passphrase-protected
// ones before any key decoder runs. An OpenSSH body then goes straight to libssh's import, while
// the other forms pass through OpenSSL to learn the algorithm and are imported afterwards.
// ValidatePrivateKey runs the same path and keeps just a short algorithm name. The import first
// calls EnsureLibssh, which initialises the library once even when several threads arrive
// together.
void EnsureLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

void KeyFree::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

KeyPtr ImportPrivateKey(std::string_view pem) {
  EnsureLibssh();
  // libssh wants a string that ends in a zero byte, which a view does not promise, so the text is
  // copied.
  const std::string text(pem);
  ssh_key key = nullptr;
  // Refuses any request for a passphrase, so an encrypted key fails the import and nobody is asked
  // for one.
  auto refuse = [](const char*, char*, size_t, int, int, void*) -> int { return -1; };
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse, nullptr, &key) != SSH_OK) return nullptr;
  return KeyPtr(key);
}

}  // namespace internal

namespace {

using core::Fail;

struct PemBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  std::string der;
  // A view into the caller's text, so a block must not outlive the text it was found in.
  std::string_view text;  // from the BEGIN line to the end of the END line
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The next line of `rest` without its line end; `rest` moves past it.
std::string_view NextLine(std::string_view& rest) {
  // Without a line feed, find gives npos; the line is then all that is left, and `rest` becomes
  // empty.
  const size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The first well-formed PEM block: a BEGIN line at a line start, optional
// "Key: value" headers, a base64 body and the matching END line.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  // Each continue below drops one candidate and resumes the search a character later, so a broken
  // block does not hide a good one after it.
  for (size_t pos = 0;; ++pos) {
    pos = text.find(kBegin, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (pos != 0 && text[pos - 1] != '\n') continue;
    std::string_view rest = text.substr(pos);
    std::string_view begin = NextLine(rest);
    begin.remove_prefix(kBegin.size());
    // After the prefix is cut, "RSA PRIVATE KEY-----" is left, and its last five characters must
    // be the closing dashes. What stands before them is the type.
    if (begin.size() < 5 || begin.substr(begin.size() - 5) != "-----") continue;
    PemBlock block;
    block.type = std::string(begin.substr(0, begin.size() - 5));

    // The END line must carry the same type as the BEGIN line, or the candidate is dropped.
    const std::string end_line = "-----END " + block.type + "-----";
    const size_t end = rest.find(end_line);
    if (end == std::string_view::npos) continue;
    std::string_view body = rest.substr(0, end);
    // `peek` reads one line ahead, and `body` follows only past lines with a colon. Base64 has no
    // colon, so the first data line ends the headers; a blank line after them ends them too and is
    // removed with the other white space. A repeated header keeps its last value.
    for (std::string_view peek = body;;) {
      std::string_view line = NextLine(peek);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
      body = peek;
    }
    std::string b64;
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.push_back(c);
    }
    auto der = crypto::Base64Decode(b64);
    if (!der || der->empty()) continue;
    block.der = std::move(*der);
    // `rest` starts just behind the BEGIN line and still points into `text`, since the END line
    // was found in it. Its offset plus the body and the END line gives the block's end.
    const size_t text_end = static_cast<size_t>(rest.data() - text.data()) + end + end_line.size();
    block.text = text.substr(pos, text_end - pos);
    return block;
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's reading of one PEM form; null when the bytes are not that form.
Pkey DecodePem(const PemBlock& block) {
  // The d2i functions move the pointer they are given, so they get this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long len = static_cast<long>(block.der.size());
  EVP_PKEY* pkey = nullptr;
  if (block.type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info != nullptr) {
      pkey = EVP_PKCS82PKEY(info);
      // The key made from `info` stands on its own, so `info` is freed whether or not the
      // conversion worked.
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else {
    // Every other label falls through to DSA, so the caller must have limited the type to the four
    // known ones.
    const int type = block.type == "RSA PRIVATE KEY"  ? EVP_PKEY_RSA
                     : block.type == "EC PRIVATE KEY" ? EVP_PKEY_EC
                                                      : EVP_PKEY_DSA;
    pkey = d2i_PrivateKey(type, nullptr, &p, len);
  }
  // A failed decode leaves entries in this thread's OpenSSL error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  return Pkey(pkey);
}

// The SSH public-key type of an OpenSSL key, or "" for one SSH cannot use.
std::string SshType(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      return "ssh-rsa";
    case EVP_PKEY_DSA:
      return "ssh-dss";
    case EVP_PKEY_ED25519:
      return "ssh-ed25519";
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) break;
      const std::string_view g(group, len);
      // OpenSSL may report a curve by its SEC or X9.62 name or by its NIST name, so both are
      // accepted. Any other curve ends in "".
      if (g == "prime256v1" || g == "P-256") return "ecdsa-sha2-nistp256";
      if (g == "secp384r1" || g == "P-384") return "ecdsa-sha2-nistp384";
      if (g == "secp521r1" || g == "P-521") return "ecdsa-sha2-nistp521";
      break;
    }
    default:
      break;
  }
  return "";
}

// libssh 0.10 reads a PKCS #8 Ed25519 key but cannot sign with it, so such a
// key is handed over in the unencrypted OpenSSH form instead.
Result<std::string> Ed25519AsOpenSsh(EVP_PKEY* pkey) {
  std::string seed(32, '\0'), pub(32, '\0');
  size_t seed_len = seed.size(), pub_len = pub.size();
  // Each length goes in as the buffer size and comes back as the bytes written; anything but 32 is
  // refused.
  if (EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()), &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &pub_len) != 1 ||
      seed_len != 32 || pub_len != 32) {
    ERR_clear_error();
    return Fail("ssh: malformed PRIVATE KEY block");
  }
  return crypto::Ed25519OpenSshPrivateKey(seed, pub);
}

// The cipher name of an "openssh-key-v1" body, or nullopt when it is not one.
std::optional<std::string> OpenSshCipher(std::string_view der) {
  // The length is given because the zero byte after the 14 letters belongs to the magic, and a
  // plain literal would stop before it.
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (der.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  der.remove_prefix(kMagic.size());
  if (der.size() < 4) return std::nullopt;
  // A big-endian length. The casts to unsigned char keep bytes above 127 from being sign-extended:
  // 00 00 00 04 followed by "none" gives n = 4.
  const uint32_t n = (uint32_t{static_cast<unsigned char>(der[0])} << 24) |
                     (uint32_t{static_cast<unsigned char>(der[1])} << 16) |
                     (uint32_t{static_cast<unsigned char>(der[2])} << 8) | static_cast<unsigned char>(der[3]);
  // Subtracting from the size, which is at least 4 here, avoids the overflow that n + 4 could have
  // with a huge length.
  if (der.size() - 4 < n) return std::nullopt;
  return std::string(der.substr(4, n));
}

}  // namespace

Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  auto block = FirstPemBlock(text);
  if (!block) return Fail("ssh: no key found");
  const std::string malformed = "ssh: malformed " + block->type + " block";
  auto proc = block->headers.find("Proc-Type");
  // The older PEM forms mark encryption in a header such as "Proc-Type: 4,ENCRYPTED", while PKCS
  // #8 has a label of its own, tested next.
  if (proc != block->headers.end() && proc->second.find("ENCRYPTED") != std::string::npos) {
    return Fail("ssh: this private key is passphrase protected");
  }
  if (block->type == "ENCRYPTED PRIVATE KEY") return Fail("ssh: this private key is passphrase protected");

  PrivateKey key;
  // Just the block is kept, so text around it in the input does not reach libssh.
  key.pem = std::string(block->text) + "\n";
  if (block->type == "OPENSSH PRIVATE KEY") {
    auto cipher = OpenSshCipher(block->der);
    if (!cipher) return Fail(malformed);
    // The cipher name is stored unencrypted, so a protected key gets its own message here and not
    // the one for a malformed block.
    if (*cipher != "none") return Fail("ssh: this private key is passphrase protected");
    auto imported = internal::ImportPrivateKey(key.pem);
    if (!imported) return Fail(malformed);
    key.type = ssh_key_type_to_char(ssh_key_type(imported.get()));
    return key;
  }
  // Must come before DecodePem, which would treat an unknown label as DSA.
  if (block->type != "RSA PRIVATE KEY" && block->type != "PRIVATE KEY" && block->type != "EC PRIVATE KEY" &&
      block->type != "DSA PRIVATE KEY") {
    return core::Failf("ssh: unsupported key type \"{}\"", block->type);
  }
  Pkey pkey = DecodePem(*block);
  if (!pkey) return Fail(malformed);
  key.type = SshType(pkey.get());
  if (key.type.empty()) return core::Failf("ssh: unsupported key algorithm in {} block", block->type);
  if (key.type == "ssh-ed25519") {
    auto openssh = Ed25519AsOpenSsh(pkey.get());
    if (!openssh) return Fail(openssh.error());
    // From here on the PEM text is the rewritten key and no longer what the caller passed in.
    key.pem = std::move(*openssh);
  }
  // The imported key is dropped at once; what counts is that libssh could read exactly the text
  // being returned.
  if (!internal::ImportPrivateKey(key.pem)) return Fail(malformed);
  return key;
}

Result<std::string> ValidatePrivateKey(std::string_view text) {
  auto key = ParsePrivateKey(text);
  if (!key) return core::WrapFail(key, "failed to parse private key");
  if (key->type == "ssh-rsa") return std::string("rsa");
  if (key->type == "ssh-dss") return std::string("dsa");
  if (key->type == "ssh-ed25519") return std::string("ed25519");
  if (key->type.rfind("ecdsa-sha2-", 0) == 0) return std::string("ecdsa");
  // Reached only by keys in the OpenSSH form whose libssh type name is not listed above, since
  // every name SshType gives is covered.
  return key->type;
}

}  // namespace qelvar::ssh
