#include "sync/cache_cipher.h"

#include <gtest/gtest.h>

namespace velkor::sync {
namespace {

std::string Hex(const AesKey& key) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string MustSeal(std::string_view plaintext, const AesKey& key) {
  Result<std::string> sealed = Seal(plaintext, key);
  EXPECT_TRUE(sealed.ok()) << sealed.error().message;
  return sealed.ok() ? *sealed : std::string();
}

TEST(CacheCipherTest, KeyIsSha256OfTheApiKey) {
  EXPECT_EQ(Hex(DeriveAesKey("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CacheCipherTest, RoundTripWithFreshNonceAndExactLayoutSize) {
  AesKey key = DeriveAesKey("key-1");
  for (std::string plaintext :
       {std::string(), std::string("{\"routes\":null}"), std::string(5000, 'x')}) {
    std::string a = MustSeal(plaintext, key);
    std::string b = MustSeal(plaintext, key);
    EXPECT_EQ(a.size(), plaintext.size() + 28);
    EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
    auto opened_a = Open(a, key);
    auto opened_b = Open(b, key);
    ASSERT_TRUE(opened_a.ok()) << opened_a.error().message;
    ASSERT_TRUE(opened_b.ok());
    EXPECT_EQ(*opened_a, plaintext);
    EXPECT_EQ(*opened_b, plaintext);
  }
}

TEST(CacheCipherTest, ShortBuffers) {
  AesKey key = DeriveAesKey("k");
  for (size_t n = 0; n < 28; ++n) {
    auto opened = Open(std::string(n, '\x01'), key);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message,
              n < 12 ? "ciphertext too short" : "cipher: message authentication failed")
        << n;
  }
}

TEST(CacheCipherTest, WrongKeyAndEveryChangedByteFailAuthentication) {
  std::string sealed = MustSeal("{\"agent_status\":\"ok\"}", DeriveAesKey("right"));
  auto wrong = Open(sealed, DeriveAesKey("wrong"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "cipher: message authentication failed");
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto opened = Open(changed, DeriveAesKey("right"));
    ASSERT_FALSE(opened.ok()) << "byte " << i;
    EXPECT_EQ(opened.error().message, "cipher: message authentication failed");
  }
}

}  // namespace
}  // namespace velkor::sync
