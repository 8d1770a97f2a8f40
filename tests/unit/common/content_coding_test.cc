// Content-Encoding decoding against data compressed by zlib's own deflate;
// upload compression against the gzip tool.
#include "common/content_coding.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace velkor {
namespace {

// window_bits: 15 zlib, -15 raw deflate, 31 gzip.
std::string Compress(std::string_view data, int window_bits) {
  // Compression level 9 and memory level 8; window_bits alone picks the zlib, raw or gzip wrapper.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output is sized from deflateBound plus slack, so a single Z_FINISH call can end the
  // stream, which the check below confirms.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ContentCodingTest, KnownCodings) {
  // An empty header, case differences, "x-gzip", stacked codings, surrounding blanks and empty
  // list items all count as known.
  for (std::string_view known : {"", "gzip", "GZIP", "x-gzip", "deflate", "identity",
                                 "gzip, deflate", " gzip ,, identity "}) {
    EXPECT_TRUE(KnownContentCodings(known)) << known;
  }
  // One unknown member, or a parameter after a coding, makes the whole header unknown.
  for (std::string_view unknown : {"br", "compress", "zstd", "gzip, br", "gzip;q=1"}) {
    EXPECT_FALSE(KnownContentCodings(unknown)) << unknown;
  }
}

TEST(ContentCodingTest, DecodesEachCodingAndTheirSequence) {
  const std::string text = std::string(100000, 'a') + "[{\"message\":\"end\"}]";
  // Codings are listed in the order they were applied. "deflate, gzip" is built by wrapping the
  // text in zlib first and then in gzip, so decoding must undo them from right to left.
  struct Case {
    const char* codings;
    std::string body;
  } cases[] = {
      {"gzip", Compress(text, 31)},
      {"x-gzip", Compress(text, 31)},
      {"deflate", Compress(text, 15)},
      {"deflate", Compress(text, -15)},  // raw deflate, as some senders label it
      {"identity", text},
      {"gzip, identity", Compress(text, 31)},
      {"deflate, gzip", Compress(Compress(text, 15), 31)},
      // Two gzip members one after the other make one body.
      {"gzip", Compress(text.substr(0, 5000), 31) + Compress(text.substr(5000), 31)},
  };
  // Each case decodes a copy, so c.body stays intact. The 1 MiB limit is well above the text's
  // 100019 bytes.
  for (Case& c : cases) {
    std::string body = c.body;
    EXPECT_EQ(DecodeContent(c.codings, body, 1 << 20), DecodeResult::kOk) << c.codings;
    EXPECT_EQ(body, text) << c.codings;
  }
}

TEST(ContentCodingTest, DecodedSizeLimitAndBrokenData) {
  // 1 MiB of zeros compresses to under 2 KiB, which the assertion checks; decoding it with a limit
  // equal to its exact size must still succeed.
  const std::string zeros(1 << 20, '\0');
  const std::string bomb = Compress(zeros, 31);
  ASSERT_LT(bomb.size(), 2048u);
  std::string body = bomb;
  EXPECT_EQ(DecodeContent("gzip", body, zeros.size()), DecodeResult::kOk);  // exactly the limit
  EXPECT_EQ(body, zeros);

  // Every case below runs with a limit one byte under the decoded size. A too-large sequence must
  // fail even when only its inner layer grows past the limit.
  struct Case {
    const char* name;
    const char* codings;
    std::string body;
    DecodeResult want;
  } cases[] = {
      {"one byte over", "gzip", bomb, DecodeResult::kTooLarge},
      {"over inside a sequence", "gzip, gzip", Compress(bomb, 31), DecodeResult::kTooLarge},
      {"truncated", "gzip", bomb.substr(0, bomb.size() / 2), DecodeResult::kCorrupt},
      {"not gzip", "gzip", "plain text", DecodeResult::kCorrupt},
      {"not deflate", "deflate", std::string("\xff\xff\xff\xff", 4), DecodeResult::kCorrupt},
      {"trailing bytes", "deflate", Compress("abc", 15) + "junk", DecodeResult::kCorrupt},
      {"empty", "gzip", "", DecodeResult::kCorrupt},
  };
  for (const Case& c : cases) {
    std::string b = c.body;
    // Besides the result code, a failed decode must leave the caller's body byte-for-byte
    // unchanged.
    EXPECT_EQ(DecodeContent(c.codings, b, zeros.size() - 1), c.want) << c.name;
    EXPECT_EQ(b, c.body) << c.name << ": body changed on failure";
  }
}

// The gzip tool is the independent judge of the format, both ways.
std::string RunGzip(const std::string& flags, const std::string& input) {
  // mkstemp creates a unique file, which is closed and refilled through ofstream; gzip then reads
  // it on standard input through a shell redirection.
  char templ[] = "/tmp/gzip_test_XXXXXX";
  int fd = ::mkstemp(templ);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(templ, std::ios::binary) << input;
  std::string command = "gzip " + flags + " < " + std::string(templ);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose reports gzip's exit status, and any nonzero status fails the test.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::filesystem::remove(templ);
  return out;
}

TEST(GzipTest, RoundTripsWithTheGzipTool) {
  std::string records;
  for (int i = 0; i < 2000; ++i) {
    records +=
        R"({"level":"info","msg":"request served","status":200,"id":)" + std::to_string(i) + "}\n";
  }
  std::string binary;
  // The binary input contains bytes outside printable text, so the round trip is not limited to
  // text.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  // Empty, one-byte, text and binary inputs each go both ways: our output through "gzip -dc", and
  // "gzip -c" output through GzipDecompress.
  for (const std::string& data : {std::string(), std::string("x"), records, binary}) {
    Result<std::string> ours = GzipCompress(data);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(RunGzip("-dc", *ours), data);
    Result<std::string> back = GzipDecompress(RunGzip("-c", data));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, data);
  }
  // The repetitive records must shrink to under a tenth of their size.
  EXPECT_LT(GzipCompress(records)->size() * 10, records.size());
  // Two members read as their concatenation; damage is an error.
  EXPECT_EQ(GzipDecompress(GzipCompress("ab").value() + GzipCompress("cd").value()).value(),
            "abcd");
  std::string damaged = GzipCompress(records).value();
  // XOR changes one byte in the middle of the stream, and decompression must then fail; a stream
  // cut in half must fail too.
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(GzipDecompress(damaged).ok());
  EXPECT_FALSE(GzipDecompress(damaged.substr(0, damaged.size() / 2)).ok());
}

}  // namespace
}  // namespace velkor
