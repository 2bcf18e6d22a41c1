#include "notify/current_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/fs.h"
#include "notify/json.h"

namespace ostrel {
namespace {

constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%S%Ez";

// Whether process `pid` no longer exists. This process's own ID counts as
// gone: a run that is starting here is no other run, and one that ended here
// removed its file.
bool processGone(int64_t pid) {
  if (pid == static_cast<int64_t>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string encodeCurrentRun(const CurrentRun& run) {
  JsonWriter w;
  w.field("started_at", absl::FormatTime(kTimeFormat, run.start, localZone()))
      .number("pid", run.pid);
  return w.str();
}

namespace {

// A start time as the file holds it, to the second; none unless it is RFC
// 3339 and survives being written again.
std::optional<absl::Time> readStart(const JsonObject& object) {
  auto it = object.find("started_at");
  const auto* text = it == object.end() ? nullptr : std::get_if<std::string>(&it->second);
  absl::Time t;
  std::string err;
  if (text == nullptr || !absl::ParseTime(absl::RFC3339_full, *text, &t, &err) ||
      t == absl::InfiniteFuture() || t == absl::InfinitePast()) {
    return std::nullopt;
  }
  t = absl::FromUnixSeconds(absl::ToUnixSeconds(t));
  absl::Time again;
  if (!absl::ParseTime(absl::RFC3339_full, absl::FormatTime(kTimeFormat, t, localZone()), &again,
                       &err) ||
      again != t) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

Result<CurrentRun> parseCurrentRun(std::string_view text) {
  const JsonObject object = OSTREL_TRY(parseJsonObject(text));
  CurrentRun run;
  const std::optional<absl::Time> start = readStart(object);
  if (!start) return std::unexpected(Error("字段 started_at 不是 RFC 3339 时间"));
  run.start = *start;
  auto pid = object.find("pid");
  const auto* pidValue = pid == object.end() ? nullptr : std::get_if<int64_t>(&pid->second);
  if (pidValue == nullptr || *pidValue <= 0 || *pidValue > INT32_MAX) {
    return std::unexpected(Error("字段 pid 应为正整数"));
  }
  run.pid = *pidValue;
  return run;
}

Status writeCurrentRun(absl::Time start) {
  OSTREL_TRY(makeDirs(kLogsDir, 0755));
  return writeFileAtomic(kCurrentRunPath,
                         encodeCurrentRun({start, static_cast<int64_t>(::getpid())}) + "\n", 0644);
}

void removeCurrentRun() { (void)::unlink(kCurrentRunPath); }

std::optional<CurrentRun> unfinishedRun() {
  struct stat st;
  if (::lstat(kCurrentRunPath, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readFile(kCurrentRunPath, kMaxJsonBytes + 1);
  if (!text) return std::nullopt;
  auto run = parseCurrentRun(*text);
  if (!run || !processGone(run->pid)) return std::nullopt;
  return *run;
}

std::string unfinishedRunText(const CurrentRun& run) {
  return absl::StrFormat("上次备份未完成: %s 开始的备份（进程 %d）没有结束",
                         formatTimestamp(run.start), run.pid);
}

}  // namespace ostrel
