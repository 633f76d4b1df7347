/*
 * Checks the key, MAC and secret formats with tables of accepted and refused inputs, then ties the
 * pieces together through the registration check. Expected per-AP secrets are computed directly
 * from the crypto primitives, so the derivation is compared with a second construction and not
 * with itself.
 */
#include "pkg/openwisp/openwisp.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

namespace qelvar::openwisp {
namespace {

bool AllLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(OpenWISPTest, GeneratedKeysAreFreshLowerHexAndValid) {
  const std::string a = GenerateSharedSecret();
  const std::string b = GenerateSharedSecret();
  EXPECT_NE(a, b);
  // 32 random bytes at two hex digits each give 64 characters, which is also well over the device
  // key minimum of 16.
  for (const std::string& k : {a, b}) {
    EXPECT_EQ(k.size(), 64u);
    EXPECT_TRUE(AllLowerHex(k)) << k;
    EXPECT_TRUE(ValidateDeviceKey(k));
  }
}

TEST(OpenWISPTest, MACForms) {
  struct Case {
    std::string in;
    bool valid;
    std::string normalized;
  };
  // Validity and normal form are separate answers. Bare digits are refused yet normalise to the
  // colon form, and a trailing ":" makes 18 characters, which is refused, but is stripped to a
  // full address. A trailing newline is not stripped, so 13 bytes remain and no colons are added;
  // with dots, 17 bytes remain.
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:FF", true, "aa:bb:cc:dd:ee:ff"},
      {"aa-bb-cc-dd-ee-ff", true, "aa:bb:cc:dd:ee:ff"},
      {"AA-BB-CC-DD-EE-FF", true, "aa:bb:cc:dd:ee:ff"},
      {"aa-bb:cc-dd:ee-ff", true, "aa:bb:cc:dd:ee:ff"},
      {"aabbccddeeff", false, "aa:bb:cc:dd:ee:ff"},
      {"AABBCCDDEEFF", false, "aa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee", false, "aabbccddee"},
      {"aa:bb:cc:dd:ee:fg", false, "aa:bb:cc:dd:ee:fg"},
      {"aa:bb:cc", false, "aabbcc"},
      {"AA.BB.CC.DD.EE.FF", false, "aa.bb.cc.dd.ee.ff"},
      {"aa:bb:cc:dd:ee:f", false, "aabbccddeef"},
      {"aa:bb:cc:dd:ee:ff\n", false, "aabbccddeeff\n"},
      {"aa:bb:cc:dd:ee:ff:", false, "aa:bb:cc:dd:ee:ff"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateMAC(c.in), c.valid) << c.in;
    EXPECT_EQ(NormalizeMAC(c.in), c.normalized) << c.in;
  }
}

TEST(OpenWISPTest, DeviceKeyFormat) {
  const struct {
    std::string key;
    bool valid;
  } cases[] = {
      {"abcdefghijklmnop", true},  // 16 characters
      {"abcdefghijklmno", false},  // 15
      {"Key_with-dots.and-9", true},
      {"abcdefgh ijklmnop", false},  // space
      {"abcdefgh/ijklmnop", false},  // slash
      {"abcdefghijklmnop\n", false},
      {std::string(16, 'a') + "\xc3\xa9", false},  // non-ASCII
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateDeviceKey(c.key), c.valid) << c.key;
}

TEST(OpenWISPTest, SecretInEffect) {
  // Only the exact placeholder falls back to the default; the capitalised spelling is taken as a
  // real secret.
  EXPECT_EQ(SecretInEffect("", "dflt"), "dflt");
  EXPECT_EQ(SecretInEffect("unset-pass-word", "dflt"), "dflt");
  EXPECT_EQ(SecretInEffect("own", "dflt"), "own");
  EXPECT_EQ(SecretInEffect("Unset-Pass-Word", "dflt"), "Unset-Pass-Word");
}

TEST(OpenWISPTest, PerAPSecretIsTheTruncatedHmacOfTheNormalisedMAC) {
  const std::string secret = "plume-orchard-wicket-86151";
  // Spells out the key, message and cut by hand, with the MAC already in normal form, so a change
  // to any of them in DerivePerAPSecret shows here.
  const std::string expected = crypto::HexEncode(crypto::HmacSha256(secret, "aa:bb:cc:dd:ee:ff").substr(0, 16));
  const std::string derived = DerivePerAPSecret(secret, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(derived, expected);
  EXPECT_EQ(derived.size(), 32u);
  EXPECT_TRUE(AllLowerHex(derived));
  // All four spellings normalise to the same seventeen characters, so the HMAC input is identical.
  for (const char* spelling : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "AABBCCDDEEFF", "Aa-bB:cc-DD:ee-FF"}) {
    EXPECT_EQ(DerivePerAPSecret(secret, spelling), derived) << spelling;
  }
  // One changed digit in the MAC, or another key, must give a different secret.
  EXPECT_NE(DerivePerAPSecret(secret, "aa:bb:cc:dd:ee:fe"), derived);
  EXPECT_NE(DerivePerAPSecret("another-secret", "aa:bb:cc:dd:ee:ff"), derived);
}

TEST(OpenWISPTest, RegistrationSecretAcceptance) {
  const std::string secret = "own-secret";
  const std::string per_ap = DerivePerAPSecret(secret, "aa:bb:cc:dd:ee:ff");
  // The shared secret is compared without regard to the MAC, so it passes even with "anything". A
  // per-AP secret passes only with its own MAC, in whatever spelling, and only while the shared
  // secret it was derived from is in effect. A missing last letter, a trailing space and another
  // casing show that the comparison is exact.
  const struct {
    std::string given;
    std::string mac;
    bool accepted;
  } cases[] = {
      {"own-secret", "aa:bb:cc:dd:ee:ff", true},
      {"own-secret", "anything", true},
      {per_ap, "aa:bb:cc:dd:ee:ff", true},
      {per_ap, "AA-BB-CC-DD-EE-FF", true},
      {per_ap, "aabbccddeeff", true},
      {per_ap, "aa:bb:cc:dd:ee:fe", false},  // the per-AP secret of another MAC
      {"own-secre", "aa:bb:cc:dd:ee:ff", false},
      {"own-secret ", "aa:bb:cc:dd:ee:ff", false},
      {"OWN-SECRET", "aa:bb:cc:dd:ee:ff", false},
      {DerivePerAPSecret("other", "aa:bb:cc:dd:ee:ff"), "aa:bb:cc:dd:ee:ff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsRegistrationSecret(c.given, secret, c.mac), c.accepted) << c.given << " " << c.mac;
  }
}

}  // namespace
}  // namespace qelvar::openwisp
