// Digests, HMAC, constant-time comparison and random values.
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_error.h"

namespace qelvar::crypto {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  // One context a thread, made again by each init: EVP_Digest allocates
  // and frees a context every call, which cost more than hashing a device
  // key of 32 bytes does.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Digests of in-memory data fail only on allocation failure.
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    len = 0;
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// An implementation fetched from the provider once per process: with
// EVP_md5() and the like, every one-shot digest looks the implementation up
// again, about a third of the cost of hashing a 3 KB archive. A fetched EVP_MD
// may be shared by threads; the named one stands in if the fetch fails.
const EVP_MD* Fetched(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

const EVP_MD* Md5() {
  static const EVP_MD* const md = Fetched("MD5", EVP_md5());
  return md;
}

const EVP_MD* Sha256Md() {
  static const EVP_MD* const md = Fetched("SHA256", EVP_sha256());
  return md;
}

}  // namespace

std::string Md5Hex(std::string_view data) { return HexEncode(Digest(Md5(), data)); }
std::string Sha256(std::string_view data) { return Digest(Sha256Md(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256Stream::HexFinal() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  const EVP_MD* md = hash == HmacHash::kSha256 ? EVP_sha256() : hash == HmacHash::kSha384 ? EVP_sha384() : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;  // OpenSSL wants a key pointer even for an empty key
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    len = 0;
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return core::Fail(OpenSslError("random source failed"));
  }
  return out;
}

Result<std::string> RandomHex(size_t n_bytes) {
  auto bytes = RandomBytes(n_bytes);
  if (!bytes) return core::Fail(bytes.error());
  return HexEncode(*bytes);
}

Result<uint32_t> RandomBelow(uint32_t bound) {
  if (bound == 0) return core::Fail(core::Error(core::kInvalidArgument, "random bound must be positive"));
  // Draws from the largest multiple of `bound` below 2^32, so every value is equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  while (true) {
    uint32_t v;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return core::Fail(OpenSslError("random source failed"));
    }
    if (v < limit) return v % bound;
  }
}

}  // namespace qelvar::crypto
