/*
 * Lists the backups a page at a time and opens a screen of actions for the one whose number is
 * typed. Every pass of the loop loads the configuration and the list afresh, so the numbers belong
 * to the list just shown. The page and the opened keys are carried from one pass to the next. The
 * keys are moved into the visit before the backup's screen and moved back after it.
 */
#include "console/restore_menu.h"

#include <algorithm>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/restore_support.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel {
namespace {

constexpr size_t kPageSize = 20;

// The screen of one chosen backup: what it is and what can be done with it.
// Every action comes back to the list when it is done.
void showBackupScreen(RestoreVisit& visit, const StoredBackup& backup) {
  const auto show = [&] {
    showScreenTitle("📦 备份: " + backup.Name);
    printLine("🕐 时间: " + backupTimeText(backup));
    printLine("📏 大小: " + sizeText(backup.Size));
    if (backup.Encrypted) printLine("🔒 已加密：打开它需要私钥（口令在本次浏览中只问一次）");
    if (backup.Damaged) printLine("⚠️  这个备份已损坏，恢复多半会失败");
    printLine("");
  };
  // The actions capture `visit` and `backup` by reference, so the entries must not outlive this
  // call.
  const std::vector<MenuEntry> entries = {
      {"1", "🔍 校验备份", [&] { verifyFromMenu(visit, backup); }, {}, true},
      {"2", "📂 全部恢复到新目录", [&] { restoreAllFromMenu(visit, backup); }, {}, true},
      {"3", "📄 恢复部分文件或目录", [&] { restorePartFromMenu(visit, backup); }, {}, true},
      {"4", "📋 查看备份内容", [&] { showContentsFromMenu(visit, backup); }, {}, true},
      {"0", "↩️  返回备份列表", nullptr},
  };
  (void)runMenuLoop(show, entries);
}

}  // namespace

void handleRestoreMenu() {
  size_t page = 0;
  std::optional<AgeKeys> keys;  // kept for the whole visit
  for (;;) {
    // Input can also end on a backup's screen. Without this test the loop would load and list
    // everything once more with nobody left to answer.
    if (inputEnded()) return;
    showScreenTitle("📦 云端备份与恢复");
    auto loaded = loadConfigWithClient();
    if (!loaded) {
      showErrorAndWait(loaded.error(), "加载配置失败", {"检查配置文件是否存在和格式是否正确"});
      return;
    }
    const std::string& prefix = loaded->cfg.Cos.Prefix;
    auto backups = listMarkedBackups(*loaded);
    if (!backups) {
      printLog("error", backups.error().message());
      pauseForKey();
      return;
    }
    if (backups->empty()) {
      printLine(absl::StrFormat("COS 上没有备份（前缀 %s）", prefix));
      pauseForKey();
      return;
    }
    // Rounds up: 41 backups give (41 + 19) / 20 = 3 pages. The empty list has returned above, so
    // `pages - 1` cannot wrap around.
    const size_t pages = (backups->size() + kPageSize - 1) / kPageSize;
    // The list may have shrunk since the last pass, which would leave `page` past its end.
    page = std::min(page, pages - 1);
    printLine(absl::StrFormat("COS 上的备份（前缀 %s，共 %d 个，最新的在前）:", prefix,
                              backups->size()));
    const std::vector<std::string> lines = backupListLines(*backups);
    const size_t first = page * kPageSize;
    for (size_t i = first; i < std::min(first + kPageSize, lines.size()); ++i) {
      printLine(absl::StrFormat("%3d. %s", i + 1, lines[i]));
    }
    std::string prompt = "请输入备份编号（0 返回）: ";
    if (pages > 1) {
      printLine(absl::StrFormat("第 %d/%d 页", page + 1, pages));
      prompt = "请输入备份编号（n 下一页，0 返回）: ";
    }
    const std::string answer = getUserInput(prompt);
    if (inputEnded()) return;
    if (answer == "0") return;
    if (answer == "n" && pages > 1) {
      page = (page + 1) % pages;
      continue;
    }
    const std::optional<int64_t> number = parseDecimalInt(answer);
    // Numbers run through the whole list, so one from another page is taken too. Refusing less
    // than 1 keeps the index below from wrapping around.
    if (!number || *number < 1 || static_cast<size_t>(*number) > backups->size()) {
      rejectOption();
      continue;
    }
    // The visit refers to this pass's `loaded`, so it must end with the pass.
    RestoreVisit visit{*loaded, std::move(keys)};
    showBackupScreen(visit, (*backups)[static_cast<size_t>(*number) - 1]);
    // Without taking the keys back, the next encrypted backup would find none and the passphrase
    // would be needed again.
    keys = std::move(visit.keys);
  }
}

}  // namespace ostrel
