// Archives that try to write outside the restored directory, or to make what
// a backup never holds: the restore refuses them, writes nothing outside,
// and leaves no directory behind.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(RestoreTest, HostileEntriesAreRefusedAndNothingIsWrittenOutside) {
  struct Case {
    std::string kind;
    std::string why;
  };
  const Case cases[] = {
      {"escape", "../escape (路径包含 ..)"},
      {"absolute", "(绝对路径)"},
      {"outside-link", "sub/link (符号链接指向恢复目录之外: ../../outside)"},
      {"device", "dev-null (不是普通文件、目录或符号链接)"},
      {"hardlink", "hard (硬链接)"},
      {"through-link", "l/x (路径经过符号链接 l)"},
  };
  const std::string key = "backup/backup-20250103-090507.tar.zst";
  const std::string absolute = place_ / "absolute-escape";
  ASSERT_EQ(::mkdir((place_ / "in").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    cos_.putObject(key, hostileArchive(c.kind, absolute));
    for (const char* command : {"--verify", "--restore"}) {
      ProcessResult r = std::string(command) == "--verify"
                            ? ostrel({command})
                            : ostrel({command, "--to=" + (place_ / "in/dir")});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_THAT(r.out, HasSubstr("备份中的条目不安全，拒绝恢复: "));
      EXPECT_THAT(r.out, HasSubstr(c.why));
    }
  }
  // Only the parent made for the restores is there: no DIR, no partial
  // tree, no escaped file.
  EXPECT_EQ(entriesOf(place_.path()), std::vector<std::string>{"in"});
  EXPECT_FALSE(pathExists(place_ / "escape"));
  EXPECT_FALSE(pathExists(absolute));
}

}  // namespace
}  // namespace ostrel::testing
