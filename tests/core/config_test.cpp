/*
 * Runs the configuration code on real files in temporary directories: text goes in, loadConfig
 * makes a Config of it, and saveConfig or encodeConfig turns a Config back into text.
 * kExpectedDefault and defaultRecord describe the same settings, once as text and once as a
 * record, and serve the loading and the saving tests alike. Failures are told apart by how their
 * message begins, with one beginning for reading, one for parsing and one for writing. Looped
 * cases do not build on one another, so they can be reordered or extended freely.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

// The default text as a user sees it in the file: every byte counts.
constexpr const char* kExpectedDefault = R"(# 腾讯云COS对象存储配置
[cos]
secret_id  = "AKID_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"  # 腾讯云访问密钥ID
secret_key = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"       # 腾讯云访问密钥Key
bucket     = "your-bucket-name-appid"                 # COS存储桶名称（必须是 name-appid 格式）
region     = "ap-shanghai"                            # COS地域（如：ap-shanghai, ap-beijing）
prefix     = "backup/"                                # COS存储目录前缀
keep_days  = 30                                       # COS备份文件保留天数

# 本地备份配置
[backup]
data_dir = "./data"                                   # 本地需要备份的源目录（支持相对路径或绝对路径）

# 定时任务配置
[backup.schedule]
enabled  = false                                      # 是否启用定时任务
hour     = 2                                          # 执行小时（24小时制，0-23）
minute   = 0                                          # 执行分钟（0-59）
timezone = "Asia/Shanghai"                            # 时区设置
)";

// The record that kExpectedDefault has to load as. The saving tests start from it too, so a
// changed default needs the template text, this record and the saved layout further down changed
// together.
Config defaultRecord() {
  Config c;
  // Filled by position, in the order of the struct's members, so a member inserted in the middle
  // would shift the values after it. The closing std::nullopt is upload_limit, which the template
  // does not have.
  c.Cos = {"AKID_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", std::string(32, 'x'), "your-bucket-name-appid",
           "ap-shanghai", "backup/", 30, std::nullopt};
  c.Backup.DataDir = "./data";
  c.Backup.Schedule = {false, 2, 0, "Asia/Shanghai"};
  return c;
}

TEST(Config, DefaultTextIsExactAndCommentColumnIs55) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  ASSERT_TRUE(generateDefaultConfig(path));
  const std::string text = readTextFile(path);
  EXPECT_EQ(text, kExpectedDefault);
  // Counts bytes, not characters: a Chinese character takes three in UTF-8.
  // tests/core/entry_test.cpp checks the same number on the file the program itself writes, so
  // both change with the template.
  EXPECT_EQ(text.size(), 1090u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type from st_mode but keeps setuid, setgid and sticky beside the
  // permission bits, so the comparison is exact. The file is where secret_key goes, and its owner
  // alone may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Config, GenerateReplacesWholeContent) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  // 5000 bytes are more than the 1090 of the default text, so a write that did not shorten the
  // file would leave a tail of # signs and fail the comparison.
  writeTextFile(path, std::string(5000, '#'), 0640);
  ASSERT_TRUE(generateDefaultConfig(path));
  EXPECT_EQ(readTextFile(path), kExpectedDefault);
}

TEST(Config, LoadCases) {
  struct Case {
    const char* name;
    std::string text;
    Config want;
  };
  // The expected records start from a default-constructed Config and set just what the file sets.
  // A key the file lacks keeps that plain default, not the template's value: with bucket alone
  // given, keep_days is 0 and not 30.
  Config onlyBucket;
  onlyBucket.Cos.Bucket = "b-1";
  Config otherCase;
  otherCase.Cos.KeepDays = 7;
  otherCase.Backup.Schedule.Hour = 5;
  // The file has KEEP_DAYS = 9 first and keep_days = 3 second, and 3 is wanted: the exact spelling
  // is preferred to one that matches only when letter case is ignored.
  Config exactWins;
  exactWins.Cos.KeepDays = 3;
  const Case cases[] = {
      {"default text", kExpectedDefault, defaultRecord()},
      {"partial file", "[cos]\nbucket = \"b-1\"\n", onlyBucket},
      {"other letter case", "[COS]\nKeep_Days = 7\n[Backup.SCHEDULE]\nHOUR = 5\n", otherCase},
      {"exact key preferred", "[cos]\nKEEP_DAYS = 9\nkeep_days = 3\n", exactWins},
      {"extra keys and tables", "[cos]\ncolor = \"blue\"\n[extra]\nx = 1\n[backup.other]\ny = [1,2]\n",
       Config{}},
      {"empty file", "", Config{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTextFile(dir / "c.toml", c.text);
    auto got = loadConfig(dir / "c.toml");
    // Has to come before *got, which is undefined without a value. A failing ASSERT also leaves
    // the whole test, so the cases after it do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The case with extra keys expects equality with a bare Config{}, although the loader lists
    // such keys in Unknown. The comparison therefore has to leave Unknown out, and tests that care
    // about it check it separately.
    EXPECT_EQ(*got, c.want);
  }
}

// What the loader passes over, told in the file's order: the key (a
// top-level one by itself, a table in brackets) and where it belongs when
// the program has it elsewhere.
TEST(Config, UnknownSettingsAreNamedWithTheirTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // The hint in brackets appears when the name belongs in another table: exclude under
  // [backup.schedule] points to [backup], the misspelled exlude points nowhere. [cos.backup] has
  // no hint either, since backup belongs at the top level. An unknown table is told once and its
  // contents are not, so [colour] with name = 1 gives a single line; a second spelling such as
  // [Backup] after [backup] is handled alike.
  const Case cases[] = {
      {"settings in the wrong table",
       "[backup.schedule]\nenabled = false\nexclude = [\"private/\"]\nupload_limit = \"1MB\"\n",
       {"⚠️  未知配置项: backup.schedule.exclude（应在 [backup] 中）",
        "⚠️  未知配置项: backup.schedule.upload_limit（应在 [cos] 中）"}},
      {"misspelled, and at the top level",
       "exlude = 1\nkeep_days = 3\n[backup]\nexlude = [\"a\"]\n",
       {"⚠️  未知配置项: exlude", "⚠️  未知配置项: keep_days（应在 [cos] 中）",
        "⚠️  未知配置项: backup.exlude"}},
      {"unknown and misplaced tables",
       "[colour]\nname = 1\n[backup.extra]\nx = 1\n[schedule]\nhour = 1\n[cos.backup]\ndata_dir = "
       "\"d\"\n[[hooks]]\nrun = \"x\"\n",
       {"⚠️  未知配置项: [colour]", "⚠️  未知配置项: [backup.extra]",
        "⚠️  未知配置项: [schedule]（应在 [backup] 中）", "⚠️  未知配置项: [cos.backup]",
        "⚠️  未知配置项: [hooks]"}},
      {"another letter case is read", "[COS]\nKeep_Days = 7\n[Backup.Schedule]\nHOUR = 5\n", {}},
      {"a second spelling of a key read already",
       "[cos]\nkeep_days = 1\nKeep_Days = 7\n[backup]\n[Backup]\ndata_dir = \"x\"\n",
       {"⚠️  未知配置项: cos.Keep_Days", "⚠️  未知配置项: [Backup]"}},
      {"the default text", kExpectedDefault, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTextFile(dir / "c.toml", c.text);
    auto got = loadConfig(dir / "c.toml");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> texts;
    // Comparing the finished messages as one vector makes a missing, an extra or a reordered entry
    // fail the case.
    for (const UnknownSetting& u : got->Unknown) texts.push_back(unknownSettingText(u));
    EXPECT_EQ(texts, c.want);
  }
}

// Every setting the program writes is one the list knows: a record with
// each optional setting set loads back with nothing unknown.
TEST(Config, EverySavedSettingIsKnown) {
  Config full = defaultRecord();
  full.Cos.UploadLimit = "5MB";
  full.Backup.Exclude = std::vector<std::string>{"*.tmp"};
  full.Backup.Threads = 4;
  full.Notify = {.Macos = true, .Webhook = "https://hc.example/t", .AlertAfterHours = 12};
  TempDir dir;
  ASSERT_TRUE(saveConfig(dir / "c.toml", full));
  auto back = loadConfig(dir / "c.toml");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);
  // Equality does not cover this list. A key that saveConfig writes under a name the loader does
  // not know would show up here.
  EXPECT_TRUE(back->Unknown.empty());
}

TEST(Config, LoadFailures) {
  struct Case {
    const char* name;
    std::string text;
    const char* prefix;
  };
  // These files can be read but not understood, so they fail with the parsing message.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. The garbage needs
  // its length of 6 spelled out because it begins with a zero byte: taken as a C string it would
  // be empty, and an empty file loads without error.
  const Case cases[] = {
      {"text for an integer", "[cos]\nkeep_days = \"30\"\n", "解析配置文件失败: "},
      {"integer for a text", "[cos]\nbucket = 5\n", "解析配置文件失败: "},
      {"table is a value", "cos = 5\n", "解析配置文件失败: "},
      {"text for a boolean", "[backup.schedule]\nenabled = \"yes\"\n", "解析配置文件失败: "},
      {"integer out of range", "[cos]\nkeep_days = 9223372036854775808\n", "解析配置文件失败: "},
      {"syntax error", "[cos\nbucket = \"x\"\n", "解析配置文件失败: "},
      {"binary garbage", std::string("\x00\xff\xfe[[[", 6), "解析配置文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTextFile(dir / "c.toml", c.text);
    auto got = loadConfig(dir / "c.toml");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
    // The prefix by itself is not enough; some cause has to follow it.
    EXPECT_GT(got.error().message().size(), std::string(c.prefix).size());
  }
}

TEST(Config, ReadFailures) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "isdir.toml").c_str(), 0755), 0);
  // 2 << 20 is 2097152 bytes. The content is one long TOML comment that a parser could accept, so
  // the refusal has to come from the size, with the message for reading and not the one for
  // parsing.
  writeTextFile(dir / "huge.toml", std::string(2 << 20, '#'));
  for (const char* name : {"missing.toml", "isdir.toml", "huge.toml"}) {
    SCOPED_TRACE(name);
    auto got = loadConfig(dir / name);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("读取配置文件失败: ")) << got.error().message();
  }
}

TEST(Config, SaveWritesFixedLayoutAndRoundTrips) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  ASSERT_TRUE(saveConfig(path, defaultRecord()));
  // The saved form is built from the record and not from the old file: two spaces of indent for a
  // setting, two more inside [backup.schedule], and none of the template's comments. An optional
  // setting that is not set gets no line.
  EXPECT_EQ(readTextFile(path),
            "[cos]\n"
            "  secret_id = \"AKID_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\n"
            "  secret_key = \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\n"
            "  bucket = \"your-bucket-name-appid\"\n"
            "  region = \"ap-shanghai\"\n"
            "  prefix = \"backup/\"\n"
            "  keep_days = 30\n"
            "\n"
            "[backup]\n"
            "  data_dir = \"./data\"\n"
            "  [backup.schedule]\n"
            "    enabled = false\n"
            "    hour = 2\n"
            "    minute = 0\n"
            "    timezone = \"Asia/Shanghai\"\n");

  // Values that are hard to write or out of the ordinary. The quote, backslash, newline and
  // control bytes have to be escaped to survive in a TOML string, and keep_days = -4 and the empty
  // timezone come back as they were: neither saving nor loading corrects a value.
  Config odd;
  odd.Cos.SecretKey = "a\"b\\c\nd\te\x01\x7f 中文";
  odd.Cos.KeepDays = -4;
  odd.Backup.DataDir = "/srv/data dir";
  odd.Backup.Schedule = {true, 23, 59, ""};
  ASSERT_TRUE(saveConfig(path, odd));
  auto back = loadConfig(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, odd);
}

TEST(Config, OptionalSettingsAreKeptOnlyWhereTheFileHasThem) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  writeTextFile(path,
                "[cos]\nbucket = \"b-1\"\nupload_limit = \"5MB\"\n"
                "[backup]\ndata_dir = \"/d\"\nexclude = [\".DS_Store\", \"node_modules/\"]\n"
                "threads = 4\n");
  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Comparing an optional with a plain value is true only if it holds something and that equals
  // the value, so no separate check for presence is needed.
  EXPECT_EQ(loaded->Cos.UploadLimit, "5MB");
  EXPECT_EQ(loaded->Backup.Exclude, (std::vector<std::string>{".DS_Store", "node_modules/"}));
  EXPECT_EQ(loaded->Backup.Threads, 4);

  ASSERT_TRUE(saveConfig(path, *loaded));
  // Shows the two kinds of settings side by side. Plain ones are written even when the file never
  // had them, as secret_id = "" and keep_days = 0, while upload_limit, exclude and threads appear
  // because they were loaded.
  EXPECT_EQ(readTextFile(path),
            "[cos]\n"
            "  secret_id = \"\"\n"
            "  secret_key = \"\"\n"
            "  bucket = \"b-1\"\n"
            "  region = \"\"\n"
            "  prefix = \"\"\n"
            "  keep_days = 0\n"
            "  upload_limit = \"5MB\"\n"
            "\n"
            "[backup]\n"
            "  data_dir = \"/d\"\n"
            "  exclude = [\".DS_Store\", \"node_modules/\"]\n"
            "  threads = 4\n"
            "  [backup.schedule]\n"
            "    enabled = false\n"
            "    hour = 0\n"
            "    minute = 0\n"
            "    timezone = \"\"\n");
  auto back = loadConfig(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, *loaded);

  // An empty list is what the user wrote, and stays.
  Config empty = defaultRecord();
  // An optional holding an empty list is not the same as an unset one: the first is written as
  // exclude = [], the second gets no line.
  empty.Backup.Exclude = std::vector<std::string>{};
  EXPECT_NE(encodeConfig(empty).find("\n  exclude = []\n"), std::string::npos);
  // The default record, loaded from the default text, has neither.
  ASSERT_TRUE(generateDefaultConfig(path));
  auto fromDefault = loadConfig(path);
  ASSERT_TRUE(fromDefault.has_value());
  // These test for presence, not for a value; a threads = 0 in the file would count as set.
  EXPECT_FALSE(fromDefault->Cos.UploadLimit);
  EXPECT_FALSE(fromDefault->Backup.Exclude);
  EXPECT_FALSE(fromDefault->Backup.Threads);
}

TEST(Config, StreamAndSeekableAreKeptAsWrittenAndAbsentStaysAbsent) {
  // Pointers to members let one loop run the same steps for both settings; a further optional
  // boolean of BackupConfig needs just one more pair here.
  const std::pair<std::string, std::optional<bool> BackupConfig::*> keys[] = {
      {"stream", &BackupConfig::Stream}, {"seekable", &BackupConfig::Seekable}};
  for (const auto& [key, member] : keys) {
    for (const char* value : {"true", "false"}) {
      SCOPED_TRACE(key + " = " + value);
      TempDir dir;
      const std::string path = dir / "config.toml";
      writeTextFile(path, "[backup]\ndata_dir = \"/d\"\n" + key + " = " + value + "\n");
      auto loaded = loadConfig(path);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      // For false this also proves presence: an unset optional does not equal false, so a loader
      // that dropped the key would fail.
      EXPECT_EQ(loaded->Backup.*member, std::string_view(value) == "true");
      EXPECT_TRUE(loaded->Unknown.empty());
      ASSERT_TRUE(saveConfig(path, *loaded));
      EXPECT_NE(readTextFile(path).find("\n  " + key + " = " + value + "\n"), std::string::npos);
      auto back = loadConfig(path);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, *loaded);
    }
    // Looks for the bare name anywhere in the text, which works as long as no other default line
    // contains that word.
    EXPECT_EQ(encodeConfig(defaultRecord()).find(key), std::string::npos);
  }
}

// [encryption] is written after [backup.schedule] and before [notify], only
// when the file had a recipients list.
TEST(Config, EncryptionRecipientsAreKeptInTheirOwnTable) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  // The file has [notify] before [encryption], the reverse of the order expected below, so the
  // encoder's own order has to decide and not the file's.
  writeTextFile(path, "[notify]\nwebhook = \"https://h/x\"\n[encryption]\nrecipients = [\"age1a\", \"age1b\"]\n");
  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Encryption.Recipients, (std::vector<std::string>{"age1a", "age1b"}));
  const std::string text = encodeConfig(*loaded);
  // The searched piece runs from the last schedule line to the [notify] heading, so it fixes both
  // neighbours of the table and the blank lines between them.
  EXPECT_NE(text.find("    timezone = \"\"\n\n[encryption]\n  recipients = [\"age1a\", \"age1b\"]\n\n[notify]\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(saveConfig(path, *loaded));
  EXPECT_EQ(*loadConfig(path), *loaded);
  EXPECT_EQ(encodeConfig(defaultRecord()).find("[encryption]"), std::string::npos);
}

TEST(Config, OptionalSettingsOfTheWrongKindFailTheParse) {
  // Nothing is converted to fit: 2.5 is not rounded to a thread count, 1 is not taken for true, a
  // single string is not taken for a list of one, and one wrong element spoils the whole list.
  for (const char* text : {"[cos]\nupload_limit = 5\n", "[backup]\nexclude = \"*.tmp\"\n",
                           "[backup]\nexclude = [\"a\", 1]\n", "[backup]\nthreads = \"4\"\n",
                           "[backup]\nthreads = 2.5\n", "[encryption]\nrecipients = \"age1a\"\n",
                           "[encryption]\nrecipients = [1]\n", "[backup]\nstream = \"yes\"\n",
                           "[backup]\nseekable = 1\n"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    writeTextFile(dir / "c.toml", text);
    auto got = loadConfig(dir / "c.toml");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("解析配置文件失败: ")) << got.error().message();
  }
}

// [notify] is optional: missing keys take their defaults, a saved record
// writes the table only with the values set apart from them.
TEST(Config, NotifyTableIsOptionalAndSavedOnlyWhenSet) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  writeTextFile(path, defaultConfigText());
  auto plain = loadConfig(path);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Notify, NotifyConfig());
  EXPECT_EQ(plain->Notify.AlertAfterHours, 48);
  EXPECT_FALSE(plain->Notify.Macos);
  ASSERT_TRUE(saveConfig(path, *plain));
  EXPECT_EQ(readTextFile(path).find("notify"), std::string::npos);

  struct Case {
    const char* name;
    std::string table;
    NotifyConfig want;
    std::string saved;  // the table as saveConfig writes it
  };
  NotifyConfig hook;
  hook.Webhook = "https://hc-ping.com/abc";
  // Unset and false differ for Macos. Here it is set to false and saved as macos = false; in hook
  // it is left unset and gets no line. An age of 0 is written as well, because it differs from the
  // default 48.
  NotifyConfig quiet;
  quiet.Macos = false;
  quiet.AlertAfterHours = 0;
  NotifyConfig all{true, "https://x/\"y\"", 72};
  // In the first case the file spells out an empty webhook and 48, which equal the defaults, so
  // saving drops the table altogether. In the last one the single-quoted webhook comes back in
  // double quotes with its inner quotes escaped.
  const std::vector<Case> cases = {
      {"defaults written out", "[notify]\nmacos_x = 1\nwebhook = \"\"\nalert_after_hours = 48\n",
       NotifyConfig(), ""},
      {"webhook only", "[notify]\nwebhook = \"https://hc-ping.com/abc\"\n", hook,
       "\n[notify]\n  webhook = \"https://hc-ping.com/abc\"\n"},
      {"notices and alarm off", "[Notify]\nMacos = false\nalert_after_hours = 0\n", quiet,
       "\n[notify]\n  macos = false\n  alert_after_hours = 0\n"},
      {"everything", "[notify]\nmacos = true\nwebhook = 'https://x/\"y\"'\nalert_after_hours = 72\n",
       all, "\n[notify]\n  macos = true\n  webhook = \"https://x/\\\"y\\\"\"\n  alert_after_hours = 72\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(path, defaultConfigText() + "\n" + c.table);
    auto loaded = loadConfig(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->Notify, c.want);
    // Enable the schedule, as the console does, and save.
    loaded->Backup.Schedule.Enabled = true;
    ASSERT_TRUE(saveConfig(path, *loaded));
    const std::string text = readTextFile(path);
    const std::string lastLine = "timezone = \"Asia/Shanghai\"\n";
    // timezone closes [backup.schedule], so what follows it is the whole rest of the file. An
    // empty c.saved thus means that the file ends there.
    EXPECT_EQ(text.substr(text.find(lastLine) + lastLine.size()), c.saved);
    auto again = loadConfig(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *loaded);
  }
  writeTextFile(path, "[notify]\nalert_after_hours = \"48\"\n");
  auto wrong = loadConfig(path);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "解析配置文件失败: toml: line 2: cannot use string as int64 for key notify.alert_after_hours");
}

TEST(Config, SaveKeepsModeOfExistingFileAndCreates0600) {
  TempDir dir;
  const std::string existing = dir / "existing.toml";
  writeTextFile(existing, "old", 0640);
  // Saving over a file must not widen or narrow what its owner chose: 0640 stays, though a new
  // file gets 0600.
  ASSERT_TRUE(saveConfig(existing, Config{}));
  ASSERT_TRUE(saveConfig(dir / "new.toml", Config{}));
  struct stat st;
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((dir / "new.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Config, SaveIntoMissingDirectoryFails) {
  TempDir dir;
  // saveConfig does not create the parent directory; a caller has to make it first.
  auto saved = saveConfig(dir / "nope/config.toml", Config{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("写入配置文件失败: "));
}

}  // namespace
}  // namespace ostrel
