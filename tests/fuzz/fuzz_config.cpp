// The configuration loader on arbitrary file content: an error value or a
// record, never a crash or an exception; a record saved and loaded again is
// the same record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/fs.h"
#include "fuzz_check.h"

namespace {

const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/ostrel-fuzz-config-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ostrel::fuzz::fail("mkdtemp");
    return tmpl;
  }();
  return dir;
}

void writeWhole(const std::string& path, std::string_view text) {
  auto fd = ostrel::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ostrel::fuzz::check(fd.has_value(), "open scratch file");
  ostrel::fuzz::check(ostrel::writeAll(fd->get(), text).has_value(), "write scratch file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string path = scratchDir() + "/config.toml";
  writeWhole(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto cfg = ostrel::loadConfig(path);
  if (!cfg) {
    const std::string& msg = cfg.error().message();
    check(msg.starts_with("解析配置文件失败: ") || msg.starts_with("读取配置文件失败: "),
          "error text", msg);
    return 0;
  }
  // What saveConfig writes reads back into an equal record.
  const std::string saved = ostrel::encodeConfig(*cfg);
  writeWhole(path, saved);
  auto again = ostrel::loadConfig(path);
  check(again.has_value(), "saved record loads", again ? "" : again.error().message());
  check(*again == *cfg, "saved record loads equal", saved);
  return 0;
}
