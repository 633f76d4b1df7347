// pkg/openwisp: the formats the agent protocol fixes for every AP: the
// device key, the stored MAC form, and the registration secrets (the shared
// secret in effect and the per-AP secret derived from it). Stateless; every
// function is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qelvar::openwisp {

// A new device key: 32 bytes from the secure random source as 64 lower-case
// hex digits. "" when the random source fails (callers refuse an empty key).
std::string GenerateSharedSecret();

// Six hex pairs separated by ":" or "-" (mixed allowed), any case. Bare
// digits, five pairs or a non-hex character are refused.
bool ValidateMAC(std::string_view mac);

// Strips ":" and "-" and lower-cases; twelve bytes come back as six pairs
// joined by ":", anything else as the stripped text. Hex digits are not
// checked (ValidateMAC does that).
std::string NormalizeMAC(std::string_view mac);

// More than 15 bytes of letters, digits, "_", "-" and ".".
bool ValidateDeviceKey(std::string_view key);

// The placeholder shipped in sample configurations; it counts as no secret.
inline constexpr std::string_view kUnsetSharedSecret = "unset-pass-word";

// The shared registration secret in effect: the configured one, or the
// deployment's default registration secret while the configured one is empty
// or the placeholder. Registration and discovery both take it from here.
std::string_view SecretInEffect(std::string_view configured, std::string_view deployment_default);

// The per-AP secret discovery hands to one AP: HMAC-SHA256 keyed by the
// secret in effect over the normalised MAC (lower case, colons), its first
// 16 bytes as 32 lower-case hex digits. Any spelling of one MAC gives the same.
std::string DerivePerAPSecret(std::string_view secret_in_effect, std::string_view mac);

// True when `given` equals the secret in effect or the per-AP secret of
// `mac`. Both comparisons always run, each in constant time.
bool AcceptsRegistrationSecret(std::string_view given, std::string_view secret_in_effect, std::string_view mac);

}  // namespace qelvar::openwisp
