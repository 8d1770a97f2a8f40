// Known answers: the SigV4 checker and the JWT tests compute with these very
// functions, so their results are held against published vectors here.
#include "proxy/batcher/uploaders/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::proxy::batcher {
namespace {

TEST(DigestTest, Sha256HexMatchesPublishedVectors) {
  // FIPS 180-2, appendix B, and the empty message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : cases) {
    EXPECT_EQ(Sha256Hex(message), digest) << message.size() << " bytes";
  }
}

TEST(DigestTest, Base64UrlNoPadMatchesRfc4648) {
  // RFC 4648 section 10, without padding; then the two URL-safe letters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [data, encoded] : cases) EXPECT_EQ(Base64UrlNoPad(data), encoded) << data;
}

}  // namespace
}  // namespace velkor::proxy::batcher
