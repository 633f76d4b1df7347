// Our thin layer over OpenSSL 3 and libxcrypt: encodings, digests, HMAC,
// random values, AES-256-GCM, bcrypt and SSH key pairs. Byte strings travel
// as std::string. Every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::crypto {

using core::Result;
using core::Status;

// --- encodings ---

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string HexEncode(std::string_view bytes);
// Either case. Errors: "encoding/hex: odd length hex string", "encoding/hex: invalid byte: ...".
Result<std::string> HexDecode(std::string_view hex);

// Standard base64 (RFC 4648 section 4) with "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Padding required; CR and LF are skipped. Error "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet ("-", "_") without padding, as JSON Web Tokens use.
std::string Base64UrlEncode(std::string_view bytes);
// Refuses "=" and the standard alphabet's "+" and "/".
Result<std::string> Base64UrlDecode(std::string_view text);

// --- digests and MACs ---

std::string Md5Hex(std::string_view data);
std::string Sha256(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);

// SHA-256 over data given in pieces, for files too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // The digest as 64 lower-case hex digits; the stream is spent afterwards.
  std::string HexFinal();

 private:
  void* ctx_;  // EVP_MD_CTX
};

enum class HmacHash { kSha256, kSha384, kSha512 };
// The raw MAC (32, 48 or 64 bytes). Any key length works, the empty key included.
std::string Hmac(HmacHash hash, std::string_view key, std::string_view data);
inline std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(HmacHash::kSha256, key, data);
}

// Equal contents, compared in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// --- random values (OpenSSL's generator, seeded by the kernel) ---

Result<std::string> RandomBytes(size_t n);
// `n_bytes` random bytes as 2 * n_bytes lower-case hex digits.
Result<std::string> RandomHex(size_t n_bytes);
// A uniform integer in [0, bound); bound must be > 0.
Result<uint32_t> RandomBelow(uint32_t bound);

// --- AES-256-GCM ---

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// The 32-byte key of a pass phrase: the SHA-256 digest of its bytes.
std::string KeyFromPassphrase(std::string_view passphrase);
// Seals under a fresh random nonce, no additional data. Result: nonce,
// ciphertext and tag joined (plain size + 28 bytes).
Result<std::string> AesGcmSeal(std::string_view key, std::string_view plain);
// Reverses AesGcmSeal. Errors: "ciphertext too short" (under 12 bytes),
// "cipher: message authentication failed" (wrong key, changed bytes, no room for the tag).
Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed);
// The stored text form: standard base64 of AesGcmSeal's bytes.
Result<std::string> AesGcmSealBase64(std::string_view key, std::string_view plain);
// Base64 errors come first ("illegal base64 data at input byte 0"), then AesGcmOpen's.
Result<std::string> AesGcmOpenBase64(std::string_view key, std::string_view text);

// --- bcrypt ---

inline constexpr int kBcryptDefaultCost = 8;
inline constexpr core::ErrorKind kBcryptMismatch{"crypto/bcrypt: hashedPassword is not the hash of the given password"};

// A "$2a$" hash of `password` (60 characters). Refuses passwords over 72
// bytes ("bcrypt: password length exceeds 72 bytes") and passwords holding a
// NUL byte, rather than hashing only a part of them; cost must be 4 to 31.
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);
// The full bcrypt form: "$2a$", "$2b$" or "$2y$" (one algorithm; "$2x$" is the
// old broken variant), two cost digits, "$", then 53 characters of bcrypt's
// base64 alphabet, 60 bytes in all.
bool IsBcryptHash(std::string_view hash);
// Ok when `hash` is a "$2a$", "$2b$" or "$2y$" hash of `password`; kBcryptMismatch
// when it is not (a password over 72 bytes never matches); another error for a malformed hash.
Status BcryptCompare(std::string_view hash, std::string_view password);

// --- SSH keys ---

struct SshKeyPair {
  std::string type;         // "ssh-ed25519" or "ssh-rsa"
  std::string public_blob;  // the public key in SSH wire encoding
  // Ed25519: OpenSSH private-key format ("OPENSSH PRIVATE KEY"), unencrypted,
  // empty comment. RSA: PKCS #1 ("RSA PRIVATE KEY"). PEM text with a final LF.
  std::string private_pem;
  int bits = 0;  // 256 for Ed25519, the modulus size for RSA
};

Result<SshKeyPair> GenerateEd25519Key();
// An Ed25519 key given by its 32-byte seed and 32-byte public key, in the
// OpenSSH private-key format as GenerateEd25519Key writes it.
Result<std::string> Ed25519OpenSshPrivateKey(std::string_view seed, std::string_view pub,
                                             std::string_view comment = {});
// 1024 to 16384 bits.
Result<SshKeyPair> GenerateRsaKey(int bits);

// "<type> <base64 of blob>" and, when `comment` is not empty, " <comment>". No line end.
std::string AuthorizedKeyLine(std::string_view type, std::string_view blob, std::string_view comment = {});
// SHA-256 of the wire encoding in padded standard base64 (44 characters).
std::string SshFingerprint(std::string_view blob);

struct SshPublicKey {
  std::string type;  // from the wire encoding, e.g. "ssh-ed25519"
  std::string blob;
  std::string comment;
};
// The first key of an authorized-keys text: blank and "#" lines skipped,
// leading options and a trailing comment allowed. The blob is checked for the
// types ssh-rsa, ssh-dss, ssh-ed25519 and ecdsa-sha2-nistp256/384/521.
// Error "ssh: no key found" when no line holds one.
Result<SshPublicKey> ParseAuthorizedKey(std::string_view text);

}  // namespace qelvar::crypto
