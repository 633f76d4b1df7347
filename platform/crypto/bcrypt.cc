// bcrypt through libxcrypt. libxcrypt reads a C string, hashes only the
// first 72 bytes, and given a setting it does not know it may fall back to
// another algorithm; each of those is checked here so that none goes by silently.
#include <crypt.h>

#include <cstring>
#include <memory>

#include "platform/crypto/crypto.h"

namespace qelvar::crypto {
namespace {

constexpr size_t kMaxPassword = 72;
constexpr size_t kHashLength = 60;  // "$2a$08$" + 22 salt + 31 hash characters

// Runs crypt_rn; the result must be a bcrypt hash, never another algorithm's.
Result<std::string> Crypt(const std::string& phrase, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), static_cast<int>(sizeof(crypt_data)));
  if (out == nullptr || std::strncmp(out, "$2", 2) != 0) return core::Fail("bcrypt: hashing failed");
  return std::string(out);
}

}  // namespace

bool IsBcryptHash(std::string_view h) {
  if (h.size() != kHashLength || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  for (size_t i = 7; i < h.size(); ++i) {
    const char c = h[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/')) {
      return false;
    }
  }
  return true;
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kMaxPassword) return core::Fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return core::Fail("bcrypt: password contains a NUL byte");
  if (cost < 4 || cost > 31) return core::Failf("crypto/bcrypt: cost {} is outside allowed range (4,31)", cost);
  auto salt = RandomBytes(16);
  if (!salt) return core::Fail(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), salt->data(), static_cast<int>(salt->size()), setting,
                       sizeof setting) == nullptr) {
    return core::Fail("bcrypt: cannot make a salt");
  }
  auto hash = Crypt(std::string(password), setting);
  if (!hash || !IsBcryptHash(*hash)) return core::Fail("bcrypt: hashing failed");
  return hash;
}

Status BcryptCompare(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash)) return core::Fail("crypto/bcrypt: hashedSecret is not a bcrypt hash");
  // Such passwords are never hashed here; a truncated match would let a longer text pass.
  if (password.size() > kMaxPassword || password.find('\0') != std::string_view::npos) {
    return core::Fail(kBcryptMismatch);
  }
  const std::string setting(hash);
  auto again = Crypt(std::string(password), setting.c_str());
  if (!again) return core::Fail(again.error());
  if (!ConstantTimeEquals(*again, hash)) return core::Fail(kBcryptMismatch);
  return core::Ok();
}

}  // namespace qelvar::crypto
