/*
 * Loads Config through a fake environment lookup and a per-test temporary directory. The tests
 * check how each variable is parsed, defaulted or rejected, which warnings reach the captured log,
 * and how the agent identifier is created, stored, reused or replaced when it cannot be stored.
 * LoadWith adds an API key so that only the variable under test varies, while LoadWithExact passes
 * the map as given. Captured log lines accumulate for the whole test, so table tests clear them
 * per case.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and separate tests from sharing files;
    // leftovers from an earlier run are removed first.
    dir_ = fs::temp_directory_path() /
           ("velkor-config-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetLogCaptureForTesting([this](std::string_view m) { logs_.emplace_back(m); });
  }
  void TearDown() override {
    SetLogCaptureForTesting(nullptr);
    // Owner permissions are restored first because one test leaves dir_ read-only, which would
    // make the removal fail.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  Result<Config> LoadWith(std::map<std::string, std::string> env) {
    // emplace does not overwrite, so a map that already holds a key keeps it.
    env.emplace("VELKOR_AGENT_API_KEY", "key");
    return LoadWithExact(std::move(env));
  }
  Result<Config> LoadWithExact(const std::map<std::string, std::string>& env) {
    return LoadFrom(
        [&](const char* name) {
          auto it = env.find(name);
          // Unset names read as the empty string, so the loader cannot tell an unset variable from
          // an empty one here.
          return it == env.end() ? std::string() : it->second;
        },
        ConfigDir());
  }
  std::string ConfigDir() const { return (dir_ / "config").string(); }
  std::string IdPath() const { return ConfigDir() + "/agent_id"; }

  fs::path dir_;
  std::vector<std::string> logs_;
};

TEST_F(ConfigTest, HeartbeatIntervalCases) {
  const std::string kFormat = "Invalid VELKOR_HEARTBEAT_INTERVAL_SEC format, defaulting to 30s.";
  auto range = [](const std::string& v) {
    return "Invalid VELKOR_HEARTBEAT_INTERVAL_SEC (" + v +
           "). Must be 15, 30, 60, or 120. Defaulting to 30s.";
  };
  // Accepted text is an optional '+' and decimal digits, with leading zeros allowed, and the value
  // must be 15, 30, 60 or 120. Text that does not parse as a 64-bit integer logs the format
  // message: spaces, a lone or doubled sign, a decimal point, hex or a value past the limits. Text
  // that parses but is not allowed, even at the 64-bit limits or when negative, logs the range
  // message quoting it. Either way 30 is used.
  struct Case {
    std::string text;
    int64_t want;
    std::string message;  // empty: no message
  } cases[] = {
      {"", 30, ""},
      {"15", 15, ""},
      {"60", 60, ""},
      {"+60", 60, ""},
      {"120", 120, ""},
      {"0120", 120, ""},
      {" 60", 30, kFormat},
      {"60 ", 30, kFormat},
      {"abc", 30, kFormat},
      {"1_5", 30, kFormat},
      {"+", 30, kFormat},
      {"-", 30, kFormat},
      {"+-15", 30, kFormat},
      {"15.0", 30, kFormat},
      {"0x0f", 30, kFormat},
      {"9223372036854775808", 30, kFormat},
      {"-9223372036854775809", 30, kFormat},
      {"9223372036854775807", 30, range("9223372036854775807")},
      {"-9223372036854775808", 30, range("-9223372036854775808")},
      {"45", 30, range("45")},
      {"0", 30, range("0")},
      {"-15", 30, range("-15")},
  };
  for (const Case& c : cases) {
    logs_.clear();
    Result<Config> cfg = LoadWith({{"VELKOR_HEARTBEAT_INTERVAL_SEC", c.text}});
    ASSERT_TRUE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg->heartbeat_interval_sec, c.want) << c.text;
    if (c.message.empty()) {
      EXPECT_THAT(logs_, IsEmpty()) << c.text;
    } else {
      EXPECT_THAT(logs_, ElementsAre(c.message)) << c.text;
    }
  }
}

TEST_F(ConfigTest, BufferedBodyBudgetCases) {
  auto invalid = [](const std::string& v) {
    return "Invalid VELKOR_MAX_BUFFERED_BODY_BYTES (" + v +
           "). Must be a positive number of bytes. Defaulting to 268435456.";
  };
  // The budget takes unsigned decimal bytes up to the 64-bit maximum. Zero, a sign, a unit suffix,
  // a leading space or one past the maximum each fall back to 268435456 (256 MiB) with one warning
  // quoting the text.
  struct Case {
    std::string text;
    uint64_t want;
    std::string message;  // empty: no message
  } cases[] = {
      {"", 268435456, ""},
      {"1048576", 1048576, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"0", 268435456, invalid("0")},
      {"-1", 268435456, invalid("-1")},
      {"64MiB", 268435456, invalid("64MiB")},
      {" 1024", 268435456, invalid(" 1024")},
      {"18446744073709551616", 268435456, invalid("18446744073709551616")},
  };
  for (const Case& c : cases) {
    logs_.clear();
    Result<Config> cfg = LoadWith({{"VELKOR_MAX_BUFFERED_BODY_BYTES", c.text}});
    ASSERT_TRUE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg->max_buffered_body_bytes, c.want) << c.text;
    if (c.message.empty()) {
      EXPECT_THAT(logs_, IsEmpty()) << c.text;
    } else {
      EXPECT_THAT(logs_, ElementsAre(c.message)) << c.text;
    }
  }
}

TEST_F(ConfigTest, ApiKeyIsTrimmedOfUnicodeSpaceAndRequired) {
  // Leading and trailing white space is trimmed, including Unicode spaces in UTF-8, while inner
  // spaces stay. A trailing byte that does not complete a character is kept. A key that trims to
  // nothing counts as missing.
  struct Case {
    std::string raw;
    std::string want;  // empty: missing
  } cases[] = {
      {"  key  ", "key"},
      {"\t\nkey\r\n", "key"},
      {"\xc2\xa0key\xe3\x80\x80", "key"},          // U+00A0 before, U+3000 after
      {"\xe2\x80\x82k e y\xe2\x80\xa8", "k e y"},  // U+2002, U+2028
      {"key\xc2", "key\xc2"},                      // a stray byte is not white space
      {"", ""},
      {"   ", ""},
      {"\xc2\x85\xe2\x80\x89", ""},  // U+0085, U+2009
  };
  for (const Case& c : cases) {
    Result<Config> cfg = LoadWithExact({{"VELKOR_AGENT_API_KEY", c.raw}});
    if (c.want.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message, "VELKOR_AGENT_API_KEY environment variable is missing");
    } else {
      ASSERT_TRUE(cfg.ok());
      EXPECT_EQ(cfg->agent_api_key, c.want);
    }
  }
}

TEST_F(ConfigTest, MissingKeyComesBeforeOtherChecks) {
  // Only an invalid heartbeat value is given, yet nothing is logged and no identifier file is
  // written: the missing-key failure returns before those steps.
  Result<Config> cfg = LoadWithExact({{"VELKOR_HEARTBEAT_INTERVAL_SEC", "abc"}});
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(logs_, IsEmpty());
  EXPECT_FALSE(fs::exists(IdPath()));
}

TEST_F(ConfigTest, UrlAndPortDefaultsAndPassThrough) {
  // Port and URL are kept as text: the defaults are 10080 and an https URL without a trailing
  // slash, and given values pass through untrimmed and unchecked.
  Result<Config> defaults = LoadWith({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->port, "10080");
  EXPECT_THAT(defaults->api_url, ::testing::StartsWith("https://"));
  EXPECT_NE(defaults->api_url.back(), '/');
  EXPECT_EQ(defaults->heartbeat_interval_sec, 30);

  Result<Config> given =
      LoadWith({{"VELKOR_API_URL", " http://127.0.0.1:9/ "}, {"VELKOR_PORT", " not-a-port"}});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->api_url, " http://127.0.0.1:9/ ");
  EXPECT_EQ(given->port, " not-a-port");
}

TEST_F(ConfigTest, UploaderOverridesAndKubernetesHostArriveThroughConfig) {
  // Each of these variables lands unchanged in its own Config field.
  Result<Config> cfg = LoadWith({{"AWS_ENDPOINT_URL", "http://generic:1"},
                                 {"AWS_DEFAULT_REGION", "ap-south-1"},
                                 {"STORAGE_EMULATOR_HOST", "http://127.0.0.1:4443"},
                                 {"VELKOR_DATADOG_INTAKE_URL", "http://127.0.0.1:9"},
                                 {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                 {"DLQ_DIR", "/var/lib/velkor"}});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->uploaders.aws_endpoint, "http://generic:1");
  EXPECT_EQ(cfg->uploaders.aws_region, "ap-south-1");
  EXPECT_EQ(cfg->uploaders.gcs_emulator_host, "http://127.0.0.1:4443");
  EXPECT_EQ(cfg->uploaders.datadog_intake_url, "http://127.0.0.1:9");
  EXPECT_EQ(cfg->kubernetes_service_host, "10.0.0.1");
  EXPECT_EQ(cfg->delivery.dlq_dir, "/var/lib/velkor");
}

TEST_F(ConfigTest, GeneratesAndPersistsIdentifier) {
  Result<Config> first = LoadWith({});
  ASSERT_TRUE(first.ok());
  // The identifier file gets mode 0600 and its directory 0750, with no temporary file left beside
  // it; a second load reads the same identifier back and logs nothing.
  EXPECT_THAT(first->agent_id,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  Result<std::string> stored = ReadWholeFile(IdPath());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), first->agent_id);
  EXPECT_EQ(fs::status(IdPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(ConfigDir()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(ConfigDir()), fs::directory_iterator()), 1);

  Result<Config> second = LoadWith({});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->agent_id, first->agent_id);
  EXPECT_THAT(logs_, IsEmpty());
}

TEST_F(ConfigTest, ExistingIdentifierFileIsTrimmedAndNeverRewritten) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {{"abc\n", "abc"}, {"", ""}, {"  not a uuid \r\n", "not a uuid"}};
  fs::create_directories(ConfigDir());
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(IdPath(), c.content, 0600).ok());
    Result<Config> cfg = LoadWith({});
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->agent_id, c.want);
    EXPECT_EQ(ReadWholeFile(IdPath()).value(), c.content);
  }
}

TEST_F(ConfigTest, UnwritableDirectoryWarnsAndUsesAFreshIdentifierEachTime) {
  if (geteuid() == 0) {
    // Root ignores permission bits; a regular file where the directory should
    // be makes the write fail the same way.
    ASSERT_TRUE(WriteFileAtomic(ConfigDir(), "", 0600).ok());
  } else {
    // Without write permission on dir_, the config subdirectory cannot be created.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // With the write failing, each load generates a new 36-character identifier and logs one
  // warning, so two loads give two different identifiers and two log lines.
  Result<Config> first = LoadWith({});
  Result<Config> second = LoadWith({});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->agent_id.size(), 36u);
  EXPECT_NE(first->agent_id, second->agent_id);
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_THAT(logs_[0], MatchesRegex("Warning: Failed to persist agent_id to disk: .+"));
}

TEST_F(ConfigTest, IdentifierPathThatIsADirectoryGivesAFreshIdentifierAndWarns) {
  // A directory at the identifier path makes the write fail; it is left in place, and a fresh
  // identifier is used with one warning.
  fs::create_directories(IdPath());
  Result<Config> cfg = LoadWith({});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->agent_id.size(), 36u);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], ::testing::StartsWith("Warning: Failed to persist agent_id to disk: "));
  EXPECT_TRUE(fs::is_directory(IdPath()));
}

}  // namespace
}  // namespace velkor::config
