/*
 * Turns MAC addresses, device keys and registration secrets into the forms they are stored and
 * compared in. A registration check starts with SecretInEffect, whose result is the key for both
 * DerivePerAPSecret and AcceptsRegistrationSecret. The per-AP secret is computed again on each
 * check instead of being looked up, so a change of the secret in effect changes every derived
 * secret with it.
 */
#include "pkg/openwisp/openwisp.h"

#include "platform/crypto/crypto.h"

namespace qelvar::openwisp {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kPerAPSecretBytes = 16;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string GenerateSharedSecret() {
  auto hex = crypto::RandomHex(kKeyBytes);
  return hex ? *hex : std::string();
}

bool ValidateMAC(std::string_view mac) {
  // "xx:xx:xx:xx:xx:xx" once every "-" reads as ":", in any case.
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    // Separators sit at indexes 2, 5, 8, 11 and 14; with the length fixed at 17, the other twelve
    // must be hex digits.
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return false;
    } else if (!IsLowerHex(Lower(c))) {
      return false;
    }
  }
  return true;
}

std::string NormalizeMAC(std::string_view mac) {
  std::string stripped;
  stripped.reserve(mac.size());
  for (char c : mac) {
    if (c == ':' || c == '-') continue;
    stripped.push_back(Lower(c));
  }
  // Five pairs leave ten bytes, so "aa:bb:cc:dd:ee" returns as "aabbccddee".
  if (stripped.size() != 12) return stripped;
  std::string out;
  out.reserve(17);
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) out.push_back(':');
    out.append(stripped, i, 2);
  }
  return out;
}

bool ValidateDeviceKey(std::string_view key) {
  if (key.size() <= 15) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view SecretInEffect(std::string_view configured, std::string_view deployment_default) {
  // The placeholder is matched exactly, so another casing counts as a configured secret. The
  // result is a view into one of the arguments and must not outlive it.
  if (configured.empty() || configured == kUnsetSharedSecret) return deployment_default;
  return configured;
}

std::string DerivePerAPSecret(std::string_view secret_in_effect, std::string_view mac) {
  const std::string mac_form = NormalizeMAC(mac);
  const std::string digest = crypto::HmacSha256(secret_in_effect, mac_form);
  // The cut is made on raw digest bytes, before encoding: 16 bytes give 32 digits.
  return crypto::HexEncode(std::string_view(digest).substr(0, kPerAPSecretBytes));
}

bool AcceptsRegistrationSecret(std::string_view given, std::string_view secret_in_effect, std::string_view mac) {
  // No short cut between the two: the time taken says nothing about which one matched.
  const bool shared = crypto::ConstantTimeEquals(given, secret_in_effect);
  const bool per_ap = crypto::ConstantTimeEquals(given, DerivePerAPSecret(secret_in_effect, mac));
  return shared | per_ap;
}

}  // namespace qelvar::openwisp
