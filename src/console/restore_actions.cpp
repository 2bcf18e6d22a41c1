// What can be done with one backup chosen on the restore screen.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/restore_menu.h"
#include "console/restore_support.h"
#include "console/screen.h"
#include "console/identity_prompt.h"
#include "console/terminal.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "logview/display_text.h"
#include "restore/path_selection.h"
#include "restore/restore.h"

namespace ostrel {
namespace {

constexpr const char* kRestoreParent = "~/ostrel-恢复";
constexpr size_t kPageSize = 20;

void printSummary(const char* level, const StreamSummary& s) {
  printLog(level, absl::StrFormat("条目 %d 个，文件内容 %s，下载 %s", s.Entries,
                                  formatSize(s.ContentBytes), formatSize(s.ObjectBytes)));
}

// What Ctrl-C says as it cancels a verify, a restore or a listing.
constexpr const char* kCancellingText = "正在取消恢复...";

// The directory to restore into, asked for with the default shown; nothing
// (after saying why) when it cannot be used.
std::optional<std::pair<std::string, RestoreTarget>> askTarget(const StoredBackup& backup) {
  const std::string fallback = defaultRestoreDir(backup);
  std::string typed = getUserInput(absl::StrFormat("恢复到目录 [%s]: ", fallback));
  // Checked before an empty answer is taken as the default, so that input which has ended does not
  // start a restore into it.
  if (inputEnded()) return std::nullopt;
  if (typed.empty()) typed = fallback;
  const std::string dir = expandHome(typed);
  // The default's parent is made when it is missing.
  const std::string parent = expandHome(kRestoreParent);
  // Only a target below the default parent gets that parent made, and only this one level; a
  // parent that already exists is fine. For any other directory nothing is created here.
  if (dir.starts_with(parent + "/") && ::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    printLog("error", "恢复备份失败: " +
                          Error::wrap("创建目录失败: %w", systemError(parent)).message());
    return std::nullopt;
  }
  // Runs after the mkdir, so the default's parent is in place when the target is checked.
  auto target = checkRestoreTarget(dir);
  if (!target) {
    printLog("error", "恢复备份失败: " + target.error().message());
    return std::nullopt;
  }
  return std::make_pair(dir, std::move(*target));
}

// The keys `backup` needs: none for a plain one; for an encrypted one the
// visit's identity, loaded (its passphrase asked for) the first time.
Result<const AgeKeys*> keysFor(RestoreVisit& visit, const StoredBackup& backup) {
  // A null pointer here is a success meaning "no keys needed"; callers tell it from a failure by
  // the Result, not by the pointer.
  if (!backup.Encrypted) return nullptr;
  // The identity is kept in the visit, so later actions of the same visit do not ask for the
  // passphrase again. The returned pointer refers into visit.keys and is good only while that
  // stays in place.
  if (!visit.keys) visit.keys = OSTREL_TRY(loadIdentity(visit.loaded, std::nullopt));
  return &*visit.keys;
}

// The restore itself, with its lines; `selection` chooses a part.
void restoreInto(RestoreVisit& visit, const StoredBackup& backup, PathSelection* selection) {
  // Everything that can ask or refuse comes first: target, keys, then room. The passphrase prompt
  // thus runs outside the StopSignalScope below, where Ctrl-C would only cancel a token.
  auto target = askTarget(backup);
  if (!target) return;
  auto keys = keysFor(visit, backup);
  if (!keys) {
    printLog("error", "❌ " + keys.error().message());
    return;
  }
  const auto& [dir, checked] = *target;
  // The room check is for the whole backup, so it is skipped for a selection, which may need far
  // less.
  if (Status room = selection ? ok() : checkRoomFor(backup, checked); !room) {
    printLog("error", "恢复备份失败: " + room.error().message());
    return;
  }
  // Ctrl-C cancels from the first line on, instead of ending the console.
  StopSignalScope stop(kCancellingText);
  printLog("restore", absl::StrFormat("开始恢复备份: %s (%s) → %s", backup.Key,
                                      sizeText(backup.Size), dir));
  const Result<StreamSummary> restored =
      restoreBackup(*visit.loaded.client, backup, checked, *keys, stop.token(), selection);
  // Both conditions are needed: a restore that finished although Ctrl-C came late is still
  // reported as done.
  const bool cancelled = stop.token().cancelled();
  if (cancelled && !restored) {
    printLog("warn", "恢复已取消，目标目录未改动");
    return;
  }
  if (!restored) {
    printLog("error", "❌ 恢复备份失败，目标目录未改动: " + restored.error().message());
    return;
  }
  printSummary("restore", *restored);
  printLog("done", "📁 " + dir);
  printLog("done", restoredFilesText(*restored));
}

// Asks for one pattern after another up to an empty line; refused ones are
// asked for again.
std::vector<std::string> askPatterns() {
  printLine("请输入要恢复的路径或规则（gitignore 语法，如 docs/report.txt、photos/、*.psd），");
  printLine("每行一个，空行结束:");
  std::vector<std::string> patterns;
  for (;;) {
    const std::string line = getUserInput("> ");
    // Ended input returns the patterns gathered so far, so the caller has to check inputEnded()
    // before acting on them.
    if (inputEnded() || line.empty()) return patterns;
    // Compiled alone just to refuse a bad line at once; the result is dropped, and
    // restorePatternsFromMenu compiles the full list together.
    if (auto checked = PathSelection::compile({line}); !checked) {
      printLog("warn", checked.error().message());
      continue;
    }
    patterns.push_back(line);
  }
}

}  // namespace

// "backup-20250102-030405.tar.zst" gives "~/ostrel-恢复/backup-20250102-030405"; whatever follows
// ".tar.zst" is cut as well. The tilde is kept for the prompt and expanded later by askTarget.
std::string defaultRestoreDir(const StoredBackup& backup) {
  std::string name = baseName(backup.Name);
  if (const size_t ext = name.find(".tar.zst"); ext != std::string::npos) name.resize(ext);
  return std::string(kRestoreParent) + "/" + name;
}

// Handles "~" and "~/..." only: with HOME=/home/u, "~/a" becomes "/home/u/a", while "~user/a"
// stays as typed. Without a usable HOME the text is returned unchanged, tilde included.
std::string expandHome(const std::string& dir) {
  if (dir != "~" && !dir.starts_with("~/")) return dir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return dir;
  return std::string(home) + dir.substr(1);
}

void verifyFromMenu(RestoreVisit& visit, const StoredBackup& backup) {
  auto keys = keysFor(visit, backup);
  if (!keys) {
    printLog("error", "❌ " + keys.error().message());
    pauseForKey();
    return;
  }
  {
    // The scope ends with this block, before pauseForKey, so Ctrl-C cancels the download but is
    // not held back at the pause.
    StopSignalScope stop(kCancellingText);
    printLog("verify",
             absl::StrFormat("开始校验备份: %s (%s)", backup.Key, sizeText(backup.Size)));
    auto verified = verifyBackup(*visit.loaded.client, backup, *keys, stop.token());
    if (!verified && stop.token().cancelled()) {
      printLog("warn", "校验已取消");
    } else if (!verified) {
      printLog("error", "❌ 备份校验失败: " + verified.error().message());
    } else {
      printSummary("verify", *verified);
      printLog("done", "✅ 备份可以恢复");
    }
  }
  pauseForKey();
}

void restoreAllFromMenu(RestoreVisit& visit, const StoredBackup& backup) {
  restorePatternsFromMenu(visit, backup, {});
}

void restorePartFromMenu(RestoreVisit& visit, const StoredBackup& backup) {
  const std::vector<std::string> patterns = askPatterns();
  if (inputEnded()) return;
  // An empty list must stop here, because restorePatternsFromMenu takes it to mean the whole
  // backup.
  if (patterns.empty()) {
    printLine("没有输入路径，未恢复任何内容");
    pauseForKey();
    return;
  }
  restorePatternsFromMenu(visit, backup, patterns);
}

void restorePatternsFromMenu(RestoreVisit& visit, const StoredBackup& backup,
                             const std::vector<std::string>& patterns) {
  // No patterns means everything, passed on as a null selection, which also turns on the room
  // check in restoreInto.
  if (patterns.empty()) {
    restoreInto(visit, backup, nullptr);
  } else if (auto selection = PathSelection::compile(patterns); !selection) {
    printLog("error", "恢复备份失败: " + selection.error().message());
  } else {
    restoreInto(visit, backup, &*selection);
  }
  // With the input ended there is nobody to press Enter, so the pause is left out.
  if (!inputEnded()) pauseForKey();
}

// Reads the whole entry list once, then pages and filters it in memory. Choosing a restore leaves
// the screen afterwards; the other answers redraw it.
void showContentsFromMenu(RestoreVisit& visit, const StoredBackup& backup) {
  auto keys = keysFor(visit, backup);
  if (!keys) {
    printLog("error", "❌ " + keys.error().message());
    pauseForKey();
    return;
  }
  // Filled completely before the first applyFilter. `shown` keeps pointers into this vector, so
  // adding or removing entries later would leave them dangling.
  std::vector<BackupEntry> entries;
  bool read = false;
  {
    StopSignalScope stop(kCancellingText);
    printLog("verify",
             absl::StrFormat("读取备份内容: %s (%s)", backup.Key, sizeText(backup.Size)));
    auto listed = readBackupContents(
        *visit.loaded.client, backup, [&](const BackupEntry& e) { entries.push_back(e); }, *keys,
        stop.token());
    read = listed.has_value();
    if (!listed && stop.token().cancelled()) {
      printLog("warn", "读取已取消");
    } else if (!listed) {
      printLog("error", "❌ 读取备份内容失败: " + listed.error().message());
    }
  }
  // Entries received before a failure or a cancel are dropped rather than shown as if they were
  // the full contents.
  if (!read) {
    pauseForKey();
    return;
  }
  std::string filter;
  std::vector<const BackupEntry*> shown;
  auto applyFilter = [&] {
    shown.clear();
    std::optional<PathSelection> selection;
    // Dereferenced without a check: `filter` is empty or has already passed compile() where it was
    // typed. Any new place that sets it must keep to that.
    if (!filter.empty()) selection = *PathSelection::compile({filter});
    for (const BackupEntry& e : entries) {
      if (!selection || selection->selects(e.Path, e.Kind == ArchivedEntry::Kind::Directory)) {
        shown.push_back(&e);
      }
    }
  };
  applyFilter();
  size_t page = 0;
  for (;;) {
    if (inputEnded()) return;
    showScreenTitle("📋 备份内容: " + backup.Name);
    // Rounds up and gives at least one page: 45 entries make 3 pages, and none still make 1, which
    // keeps `pages - 1` and the modulo below valid.
    const size_t pages = std::max<size_t>(1, (shown.size() + kPageSize - 1) / kPageSize);
    page = std::min(page, pages - 1);
    for (size_t i = page * kPageSize; i < std::min((page + 1) * kPageSize, shown.size()); ++i) {
      const BackupEntry& e = *shown[i];
      const std::string size = e.Kind == ArchivedEntry::Kind::File ? formatSize(e.Size) : "-";
      // Numbers run through the filtered list, not the page: the second page starts at 21.
      printLine(absl::StrFormat("%4d. %-7s %8s  %s  %s", i + 1, entryKindWord(e.Kind), size,
                                formatTimestamp(e.ModTime), displaySafe(e.Path)));
    }
    printLine(absl::StrFormat("共 %d 个条目%s，第 %d/%d 页", shown.size(),
                              filter.empty() ? "" : "（过滤: " + displaySafe(filter) + "）",
                              page + 1, pages));
    const std::string answer =
        getUserInput("编号: 恢复该条目，r: 恢复列出的全部，f: 过滤，n: 下一页，0: 返回: ");
    if (inputEnded() || answer == "0") return;
    if (answer == "n") {
      // Wraps around, so "n" on the last page goes back to the first.
      page = (page + 1) % pages;
    } else if (answer == "f") {
      const std::string typed = getUserInput("过滤（路径或 gitignore 规则，留空显示全部）: ");
      if (inputEnded()) return;
      // An empty answer is accepted whatever compile() says of it, and clears the filter. A
      // refused one leaves the old filter and page as they were.
      if (auto checked = PathSelection::compile({typed}); !typed.empty() && !checked) {
        printLog("warn", checked.error().message());
        pauseForKey();
        continue;
      }
      filter = typed;
      applyFilter();
      page = 0;
    } else if (answer == "r" && !shown.empty()) {
      // Hands over the filter itself, not the entries it listed; without a filter the empty list
      // restores the whole backup. When nothing is listed, "r" falls through and is rejected as an
      // unknown option.
      restorePatternsFromMenu(visit, backup,
                              filter.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{filter});
      return;
    } else if (auto number = parseDecimalInt(answer);
               number && *number >= 1 && static_cast<size_t>(*number) <= shown.size()) {
      // literalPattern makes the path match as written, so a name holding characters with a
      // meaning in gitignore rules is not read as a rule. The number may belong to an entry on
      // another page.
      restorePatternsFromMenu(visit, backup,
                              {literalPattern(shown[static_cast<size_t>(*number) - 1]->Path)});
      return;
    } else {
      rejectOption();
    }
  }
}

}  // namespace ostrel
