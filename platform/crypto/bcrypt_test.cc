/*
 * Tests bcrypt hashing from two sides. Fixed vectors give repeatable results, since BcryptCompare
 * takes cost and salt from the stored hash; fresh hashes carry a random salt, so their form,
 * length and round trip are checked instead. Malformed hashes must fail with an error other than
 * kBcryptMismatch.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

namespace qelvar::crypto {
namespace {

// Vectors of the reference bcrypt implementation.
constexpr std::string_view kUStarU = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr std::string_view k72Hash = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
// 10 + 26 + 26 + 10 characters: exactly the longest password accepted.
constexpr std::string_view k72 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(Bcrypt, KnownHashes) {
  EXPECT_TRUE(BcryptCompare(kUStarU, "U*U").has_value());
  // $2b$ and $2y$ are the same algorithm for passwords this short.
  std::string b(kUStarU), y(kUStarU);
  // Index 2 is the variant letter. The comparison covers the whole string, so the recomputed hash
  // must carry the same prefix.
  b[2] = 'b';
  y[2] = 'y';
  EXPECT_TRUE(BcryptCompare(b, "U*U").has_value());
  EXPECT_TRUE(BcryptCompare(y, "U*U").has_value());
  EXPECT_TRUE(BcryptCompare("$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*").has_value());

  auto wrong = BcryptCompare(kUStarU, "U*U*");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(core::Is(wrong.error(), kBcryptMismatch));

  // 72 bytes count; a longer text never matches, even when its first 72 bytes do.
  EXPECT_TRUE(BcryptCompare(k72Hash, k72).has_value());
  EXPECT_TRUE(
      core::Is(BcryptCompare(k72Hash, std::string(k72) + "chars after 72 are ignored").error(), kBcryptMismatch));
}

TEST(Bcrypt, RefusesOtherHashForms) {
  std::string x(kUStarU);
  x[2] = 'x';
  // The last two entries miss the form narrowly: one is a character short, the other has the full
  // 60 but ends in "!", which is outside the alphabet.
  const std::string not_bcrypt[] = {
      "",
      "abJnggxhB/yWI",                       // DES, which crypt would otherwise accept
      "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/",  // MD5-crypt
      x,                                     // the broken old variant
      std::string(kUStarU.substr(0, 59)),
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe!",
  };
  EXPECT_TRUE(IsBcryptHash(kUStarU));
  for (const auto& h : not_bcrypt) {
    EXPECT_FALSE(IsBcryptHash(h)) << h;
    auto r = BcryptCompare(h, "U*U");
    ASSERT_FALSE(r.has_value()) << h;
    // A caller can thus tell a damaged stored hash from a wrong password.
    EXPECT_FALSE(core::Is(r.error(), kBcryptMismatch)) << h;
  }
}

TEST(Bcrypt, HashThenCompare) {
  const std::string h = BcryptHash("tulip947").value();
  EXPECT_EQ(h.size(), 60u);
  EXPECT_EQ(h.substr(0, 7), "$2a$08$");
  EXPECT_TRUE(BcryptCompare(h, "tulip947").has_value());
  EXPECT_FALSE(BcryptCompare(h, "tulip948").has_value());
  EXPECT_NE(h, BcryptHash("tulip947").value());  // fresh salt

  // The lowest cost allowed, written with two digits; it also keeps the hashing quick.
  EXPECT_EQ(BcryptHash("x", 4).value().substr(0, 7), "$2a$04$");
  EXPECT_TRUE(BcryptHash(k72, 4).has_value());
  EXPECT_EQ(BcryptHash(std::string(73, 'a')).error().What(), "bcrypt: password length exceeds 72 bytes");
  // The explicit length 3 keeps the NUL and the "b"; without it the string would end after "a".
  EXPECT_FALSE(BcryptHash(std::string("a\0b", 3)).has_value());
  // 3 and 32 lie just outside the accepted range of 4 to 31.
  EXPECT_FALSE(BcryptHash("x", 3).has_value());
  EXPECT_FALSE(BcryptHash("x", 32).has_value());
}

}  // namespace
}  // namespace qelvar::crypto
