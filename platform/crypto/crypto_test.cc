#include "platform/crypto/crypto.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

namespace qelvar::crypto {
namespace {

std::string Unhex(std::string_view hex) { return HexDecode(hex).value(); }

TEST(Encoding, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(Unhex("007FfF"), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(HexDecode("abc").error().What(), "encoding/hex: odd length hex string");
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(Encoding, Base64Forms) {
  struct Case {
    std::string bytes;
    const char* std_form;
    const char* url_form;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std_form);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url_form);
    EXPECT_EQ(Base64Decode(c.std_form).value(), c.bytes);
    EXPECT_EQ(Base64UrlDecode(c.url_form).value(), c.bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==").value(), "foob");  // line breaks are skipped
}

TEST(Encoding, Base64Errors) {
  struct Case {
    bool url;
    const char* text;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {false, "[ENCRYPTED]", "illegal base64 data at input byte 0"},
      {false, "Zg", "illegal base64 data at input byte 0"},
      {false, "Zg=", "illegal base64 data at input byte 3"},
      {false, "Zg==x", "illegal base64 data at input byte 4"},
      {false, "Z===", "illegal base64 data at input byte 1"},
      {false, "Zm9v-_8=", "illegal base64 data at input byte 4"},
      {true, "Zg==", "illegal base64 data at input byte 2"},
      {true, "Z", "illegal base64 data at input byte 0"},
      {true, "+/8", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = c.url ? Base64UrlDecode(c.text) : Base64Decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().What(), c.error) << c.text;
  }
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  Sha256Stream pieces;
  pieces.Update("a");
  pieces.Update("");
  pieces.Update("bc");
  EXPECT_EQ(pieces.HexFinal(), Sha256Hex("abc"));
  EXPECT_EQ(Sha256Stream().HexFinal(), Sha256Hex(""));
  // A thread reuses one context for both kinds: each digest starts afresh.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

TEST(Digest, HmacRfc4231) {
  struct Case {
    std::string key, data;
    const char *sha256, *sha384, *sha512;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1"
       "702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
       "6b4b636e070a38bce737"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.sha256);
    EXPECT_EQ(HexEncode(Hmac(HmacHash::kSha384, c.key, c.data)), c.sha384);
    EXPECT_EQ(HexEncode(Hmac(HmacHash::kSha512, c.key, c.data)), c.sha512);
  }
  // A key longer than the block is hashed first (test case 6).
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256("", "x").size(), 32u);
}

TEST(Digest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
}

TEST(Random, Values) {
  const std::string a = RandomHex(32).value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, RandomHex(32).value());
  EXPECT_EQ(RandomBytes(0).value(), "");
  std::set<uint32_t> digits;
  for (int i = 0; i < 500; ++i) {
    const uint32_t d = RandomBelow(10).value();
    ASSERT_LT(d, 10u);
    digits.insert(d);
  }
  EXPECT_EQ(digits.size(), 10u);
  EXPECT_FALSE(RandomBelow(0).has_value());
}

TEST(AesGcm, KnownAnswerOpen) {
  // GCM specification test cases 13 and 14: zero key and nonce.
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  EXPECT_EQ(AesGcmOpen(key, nonce + Unhex("530f8afbc74536b9a963b4f1c4cb738b")).value(), "");
  EXPECT_EQ(AesGcmOpen(key, nonce + Unhex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")).value(),
            std::string(16, '\0'));
}

TEST(AesGcm, CredentialTextRoundTripAndRefusals) {
  const std::string key = KeyFromPassphrase("pass phrase");
  ASSERT_EQ(key.size(), kAesKeySize);
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string a = AesGcmSealBase64(key, secret).value();
  const std::string b = AesGcmSealBase64(key, secret).value();
  EXPECT_NE(a, b);  // fresh nonce each time
  EXPECT_EQ(a.size(), 4 * static_cast<size_t>(std::ceil((secret.size() + 28) / 3.0)));
  EXPECT_EQ(AesGcmOpenBase64(key, a).value(), secret);
  EXPECT_EQ(AesGcmOpenBase64(key, b).value(), secret);
  EXPECT_EQ(AesGcmOpenBase64(key, AesGcmSealBase64(key, "").value()).value(), "");

  const std::string sealed = Base64Decode(a).value();
  // One flipped bit in the nonce, the ciphertext or the tag.
  for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, sealed.size() - 17, sealed.size() - 16, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    auto r = AesGcmOpenBase64(key, Base64Encode(bad));
    ASSERT_FALSE(r.has_value()) << pos;
    EXPECT_EQ(r.error().What(), "cipher: message authentication failed") << pos;
  }
  EXPECT_EQ(AesGcmOpenBase64(KeyFromPassphrase("other"), a).error().What(), "cipher: message authentication failed");
  EXPECT_EQ(AesGcmOpenBase64(key, "").error().What(), "ciphertext too short");
  EXPECT_EQ(AesGcmOpen(key, std::string(27, 'x')).error().What(), "cipher: message authentication failed");
  EXPECT_EQ(AesGcmOpenBase64(key, "[ENCRYPTED]").error().What(), "illegal base64 data at input byte 0");
  EXPECT_EQ(AesGcmSeal("short", "x").error().What(), "crypto/aes: invalid key size 5");
}

}  // namespace
}  // namespace qelvar::crypto
