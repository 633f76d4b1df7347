// AES-256-GCM with a 12-byte random nonce and a 16-byte tag, laid out as
// nonce || ciphertext || tag: the stored credential format.
#include <memory>

#include <openssl/evp.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_error.h"

namespace qelvar::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

core::Unexpected AuthFailed() { return core::Fail("cipher: message authentication failed"); }

// OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
// checked before either direction starts.
Status CheckKey(std::string_view key) {
  if (key.size() != kAesKeySize) return core::Failf("crypto/aes: invalid key size {}", key.size());
  return core::Ok();
}

}  // namespace

std::string KeyFromPassphrase(std::string_view passphrase) { return Sha256(passphrase); }

Result<std::string> AesGcmSeal(std::string_view key, std::string_view plain) {
  if (auto ok = CheckKey(key); !ok) return core::Fail(ok.error());
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return core::Fail(nonce.error());
  std::string out = *nonce;
  // Sized once, before any pointer into it is taken: 5 bytes of plain text give 12 + 5 + 16 = 33,
  // and the steps below write straight into their places.
  out.resize(kGcmNonceSize + plain.size() + kGcmTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  unsigned char* ct = U(out) + kGcmNonceSize;
  // The order matters: the tag can be read only after EncryptFinal. GCM is a stream mode, so the
  // ciphertext is as long as the plain text and the tag starts right behind it. Empty input skips
  // the update and still gets a tag.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(out)) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, U(plain), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, ct + plain.size()) != 1) {
    return core::Fail(OpenSslError("aes-gcm seal failed"));
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed) {
  if (auto ok = CheckKey(key); !ok) return core::Fail(ok.error());
  if (sealed.size() < kGcmNonceSize) return core::Fail("ciphertext too short");
  // 12 to 27 bytes hold a nonce but no whole tag; 28 is the shortest valid input, the sealed empty
  // string. The check also keeps the subtraction below from wrapping around.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return AuthFailed();
  const std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  const std::string_view ct = sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  // A copy, since the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  std::string plain(ct.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      (!ct.empty() && EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(ct), static_cast<int>(ct.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return core::Fail(OpenSslError("aes-gcm open failed"));
  }
  // This is where the tag is compared. Until it succeeds the decrypted bytes are unverified, so
  // they must not leave this function earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &len) != 1) {
    // The error queue belongs to the thread; an entry left here could turn up in the message of a
    // later, unrelated failure.
    ERR_clear_error();
    return AuthFailed();
  }
  return plain;
}

Result<std::string> AesGcmSealBase64(std::string_view key, std::string_view plain) {
  auto sealed = AesGcmSeal(key, plain);
  if (!sealed) return core::Fail(sealed.error());
  // 33 sealed bytes become 44 characters.
  return Base64Encode(*sealed);
}

Result<std::string> AesGcmOpenBase64(std::string_view key, std::string_view text) {
  auto sealed = Base64Decode(text);
  if (!sealed) return core::Fail(sealed.error());
  return AesGcmOpen(key, *sealed);
}

}  // namespace qelvar::crypto
