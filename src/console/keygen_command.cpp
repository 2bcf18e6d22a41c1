/*
 * Creates an age key pair, seals the private half with a passphrase, stores it in the bucket and
 * on the local disk, and puts the public half into the configuration. The checks for existing keys
 * run before a new one is generated. The sealed bytes collect in one memory buffer that feeds the
 * upload, its checksum and the local file, so both copies have the same content. The recipients
 * are written last, so this command turns encryption on only after both copies are stored.
 */
#include "console/keygen_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "absl/strings/str_format.h"
#include "cloud/crc64.h"
#include "console/backup_screen.h"
#include "console/passphrase_input.h"
#include "console/terminal.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "crypto/age_stream.h"
#include "restore/identity_source.h"
#include "util/utf8.h"

namespace ostrel {
namespace {

// Counted in code points, not bytes: four Chinese characters of three bytes each make 12 bytes but
// count as 4, and are refused.
constexpr size_t kMinPassphraseCodePoints = 12;

// Collects the encrypted identity in memory: nothing touches the disk
// before the upload held.
struct MemorySink final : ByteSink {
  std::string data;
  Status write(std::span<const char> bytes) override {
    data.append(bytes.data(), bytes.size());
    return ok();
  }
  Status close() override { return ok(); }
};

// Holds a view, not a copy: the buffer must outlive the body and stay unchanged while it is read.
class MemoryBody final : public BodyReader {
 public:
  explicit MemoryBody(std::string_view data) : data_(data) {}
  Result<Chunk> read(char* buf, size_t len) override {
    const size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    // The end flag travels with the last bytes: 10 bytes read with len 4 come as 4, 4 and 2, and
    // the third chunk carries the flag.
    return Chunk{n, pos_ == data_.size()};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

size_t codePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    char32_t cp;
    // At least one byte is consumed per round, so the loop ends even if the decoder reports a
    // length of zero.
    i += std::max<size_t>(decodeUtf8(text, i, cp), 1);
  }
  return count;
}

// A random passphrase: 25 letters and digits in five groups (125 bits).
Result<SecretBytes> randomPassphrase() {
  constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  SecretBytes random = OSTREL_TRY(randomBytes(25));
  SecretBytes out;
  for (size_t i = 0; i < random.size(); ++i) {
    if (i > 0 && i % 5 == 0) out.append("-");
    // The alphabet has exactly 32 symbols and 256 is a multiple of 32, so each symbol is equally
    // likely; a different alphabet length would need another mapping. The cast keeps the index
    // from going negative where char is signed. Byte 200 gives 200 % 32 = 8, the letter 'i'.
    out.append(std::string_view(&kAlphabet[static_cast<uint8_t>(random.view()[i]) % 32], 1));
  }
  return out;
}

// The passphrase, asked twice; nothing when the input ended or three tries failed.
Result<SecretBytes> askPassphrase() {
  // A short or mismatched entry uses up one try; a failed read returns at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SecretBytes first = OSTREL_TRY(readPassphrase("请输入保护私钥的口令（至少 12 个字符，直接回车则随机生成）: "));
    if (first.empty()) {
      SecretBytes made = OSTREL_TRY(randomPassphrase());
      // Straight to the terminal, never through the log.
      writeStdout("🔑 已随机生成口令（只显示这一次，请抄写并妥善保管）: ");
      (void)writeAll(STDOUT_FILENO, made.view());
      writeStdout("\n");
      return made;
    }
    if (codePoints(first.view()) < kMinPassphraseCodePoints) {
      printLog("warn", absl::StrFormat("口令太短: 至少需要 %d 个字符", kMinPassphraseCodePoints));
      continue;
    }
    SecretBytes second = OSTREL_TRY(readPassphrase("请再次输入口令: "));
    if (second.view() != first.view()) {
      printLog("warn", "两次输入的口令不一致");
      continue;
    }
    return first;
  }
  return std::unexpected(Error("没有得到可用的口令"));
}

bool localIdentityPresent() {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as present, in line with O_EXCL,
  // which refuses one too.
  return ::lstat(kLocalIdentityPath, &st) == 0;
}

Status writeLocalIdentity(std::string_view bytes) {
  // O_EXCL makes this fail if the file has appeared since the earlier check, so an existing
  // identity is never overwritten. Mode 0600 keeps it to the owner.
  auto fd = openFile(kLocalIdentityPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(fd.error());
  OSTREL_TRY(writeAll(fd->get(), bytes));
  // The result of close is passed on, as a write error may surface only there.
  return fd->close();
}

int fail(const std::string& text) {
  printLog("error", "❌ " + text);
  return 1;
}

}  // namespace

int runKeygenCommand() {
  if (!passphraseTerminal()) {
    printLog("error", "--keygen 需要在终端中运行（口令从终端输入）");
    return 2;
  }
  auto loaded = loadConfigWithClient();
  if (!loaded) return fail("加载配置失败: " + loaded.error().message());
  const Config& cfg = loaded->cfg;
  const std::string bucketKey = cfg.Cos.Prefix + kBucketIdentityName;
  if (cfg.Encryption.Recipients && !cfg.Encryption.Recipients->empty()) {
    return fail("配置中已有 [encryption] recipients，未生成新密钥（不会覆盖已有的密钥）");
  }
  if (localIdentityPresent()) {
    return fail(std::string("已存在身份文件 ") + kLocalIdentityPath + "，未生成新密钥（不会覆盖已有的密钥）");
  }
  if (auto head = loaded->client->headObject(bucketKey); head) {
    return fail("COS 上已存在身份文件 " + bucketKey + "，未生成新密钥（不会覆盖已有的密钥）");
  } else if (!head.error().is(ErrorKind::NotFound)) {
    return fail("检查 COS 上的身份文件失败: " + head.error().message());
  }

  auto identity = generateAgeIdentity();
  if (!identity) return fail("生成密钥失败: " + identity.error().message());
  auto passphrase = askPassphrase();
  if (!passphrase) return fail(passphrase.error().message());
  printLog("keygen", "正在用口令加密私钥 (scrypt，约需 1 秒)...");
  MemorySink sealed;
  {
    // The block ends the life of the plain identity text and the encryptor before the upload
    // starts; the sealed bytes outlive it.
    const SecretBytes text = formatAgeIdentityFile(
        *identity, absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", currentTime(), absl::UTCTimeZone()));
    auto enc = AgeEncryptor::createForPassphrase(passphrase->view(), kAgeWorkFactor, sealed);
    if (!enc) return fail("加密私钥失败: " + enc.error().message());
    if (Status w = (*enc)->write(text.view()); !w) return fail("加密私钥失败: " + w.error().message());
    // The age stream is complete only after close, so the buffer must not be used before this
    // succeeds.
    if (Status c = (*enc)->close(); !c) return fail("加密私钥失败: " + c.error().message());
  }

  // The bucket's copy first: without it nothing is kept here either.
  MemoryBody body(sealed.data);
  auto put = loaded->client->putObject(bucketKey, body, static_cast<int64_t>(sealed.data.size()));
  if (put) {
    if (Status crc = checkCrc64(crc64Update(0, sealed.data.data(), sealed.data.size()), put->Crc64ecma); !crc) {
      // A checksum mismatch becomes a failed upload, so the single check below handles both and no
      // local file is written.
      put = std::unexpected(crc.error());
    }
  }
  if (!put) return fail("上传身份文件到 COS 失败，未做任何改动: " + put.error().message());
  printLog("keygen", "✅ 身份文件已上传: " + bucketKey);
  if (Status written = writeLocalIdentity(sealed.data); !written) {
    return fail("写入身份文件失败: " + written.error().message());
  }
  printLog("keygen", std::string("✅ 身份文件已保存: ") + kLocalIdentityPath);

  const std::string publicKey = formatAgeRecipient(identity->recipient);
  // Read afresh, because the first copy was loaded before the prompts: an edit saved in the
  // meantime is kept when the configuration is written back.
  auto current = loadConfig(kConfigPath);
  if (!current) return fail("读取配置失败: " + current.error().message());
  current->Encryption.Recipients = std::vector<std::string>{publicKey};
  if (Status saved = saveConfig(kConfigPath, *current); !saved) {
    return fail("写入配置失败: " + saved.error().message() + "（请手动把公钥加入 [encryption] recipients）");
  }
  printLog("keygen", "✅ 公钥已写入配置 [encryption] recipients: " + publicKey);
  writeStdout("\n今后的备份都会以这个公钥加密。请记住口令: 没有它，任何人（包括你）都无法恢复备份。\n"
              "恢复的两种方式:\n"
              "  1. ostrel --restore --to=目录                 （读取 config/identity.age 或 COS 上的副本，输入口令）\n"
              "  2. age -d -i config/identity.age backup-….tar.zst.age | zstd -d | tar -x\n"
              "     （在新机器上先从 COS 下载 " + bucketKey + "）\n");
  return 0;
}

}  // namespace ostrel
