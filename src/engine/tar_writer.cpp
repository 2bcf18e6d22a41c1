#include "engine/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/owner_names.h"
#include "engine/tar_output.h"
#include "util/platform.h"
#include "util/utf8.h"

namespace ostrel {
namespace {

constexpr size_t kCopyBufferSize = 256 * 1024;

la_ssize_t writeToStream(struct archive* a, void* client, const void* data, size_t size) {
  auto* stream = static_cast<TarOutput*>(client);
  auto written = stream->write({static_cast<const char*>(data), size});
  if (!written) {
    archive_set_error(a, EIO, "%s", written.error().message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// The _utf8 setters write pax records in UTF-8 but crash in libarchive 3.6
// unless the character type is UTF-8 (the program sets it at start). Names
// that are not valid UTF-8 (Linux allows any bytes), or a process without a
// UTF-8 character type, take the plain setter: the writer then stores the
// bytes as they are and marks them with hdrcharset=BINARY.
using Setter = void (*)(archive_entry*, const char*);

void setText(archive_entry* e, const std::string& text, bool utf8Locale, Setter utf8,
             Setter plain) {
  if (utf8Locale && isValidUtf8(text)) {
    utf8(e, text.c_str());
  } else {
    plain(e, text.c_str());
  }
}

constexpr size_t kBlock = 512;
constexpr char kZeros[kBlock] = {};
constexpr std::string_view kUstarMagic("ustar\0" "00", 8);  // magic and version

// The ustar header's fields: offset and width.
struct Field {
  size_t offset;
  size_t width;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChecksum{148, 8}, kTypeflag{156, 1}, kLinkname{157, 100}, kMagic{257, 8},
    kUname{265, 32}, kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8};

// Text that libarchive stores as it is in a ustar field: printable ASCII,
// shorter than the field, so that it never needs a pax record.
bool plainText(std::string_view text, size_t width) {
  if (text.size() >= width) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// `value` in octal, zero-filled to `digits`, into `out`.
void octal(char* out, uint64_t value, size_t digits) {
  for (size_t i = digits; i-- > 0; value >>= 3) out[i] = static_cast<char>('0' + (value & 7));
}

// A numeric field as libarchive fills it: the digits, then a space, then a
// NUL where the field has room for one.
void number(char* block, Field f, uint64_t value, size_t digits) {
  octal(block + f.offset, value, digits);
  block[f.offset + digits] = ' ';
  if (digits + 2 <= f.width) block[f.offset + digits + 1] = '\0';
}

void text(char* block, Field f, std::string_view value) {
  std::copy(value.begin(), value.end(), block + f.offset);
}

// The header block of an entry that needs no pax record, or false when it
// does (or is of a kind libarchive's own writer should store).
bool formatPlainHeader(const TarHeader& h, char* block) {
  // The largest values libarchive keeps in the ustar fields alone: six
  // octal digits for ids, and below eleven sevens for sizes and times.
  constexpr uint64_t k6 = 0777777, k11 = 077777777777;
  char typeflag;
  switch (h.type) {
    case S_IFREG:
      typeflag = '0';
      break;
    case S_IFDIR:
      typeflag = '5';
      break;
    case S_IFLNK:
      typeflag = '2';
      break;
    default:
      return false;
  }
  const int64_t size = h.type == S_IFREG ? h.size : 0;
  if (h.name.empty() || !plainText(h.name, kName.width) ||
      !plainText(h.linkTarget, kLinkname.width) || !plainText(h.userName, kUname.width) ||
      !plainText(h.groupName, kGname.width) || h.uid < 0 || static_cast<uint64_t>(h.uid) > k6 ||
      h.gid < 0 || static_cast<uint64_t>(h.gid) > k6 || h.mtime < 0 ||
      static_cast<uint64_t>(h.mtime) >= k11 || size < 0 || static_cast<uint64_t>(size) >= k11) {
    return false;
  }
  std::fill(block, block + kBlock, '\0');
  text(block, kName, h.name);
  number(block, kMode, h.mode & 07777, 6);
  number(block, kUid, static_cast<uint64_t>(h.uid), 6);
  number(block, kGid, static_cast<uint64_t>(h.gid), 6);
  number(block, kSize, static_cast<uint64_t>(size), 11);
  number(block, kMtime, static_cast<uint64_t>(h.mtime), 11);
  std::fill(block + kChecksum.offset, block + kChecksum.offset + kChecksum.width, ' ');
  block[kTypeflag.offset] = typeflag;
  if (h.type == S_IFLNK) text(block, kLinkname, h.linkTarget);
  text(block, kMagic, kUstarMagic);
  text(block, kUname, h.userName);
  text(block, kGname, h.groupName);
  number(block, kDevmajor, 0, 6);
  number(block, kDevminor, 0, 6);
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(block[i]);
  octal(block + kChecksum.offset, sum, 6);
  block[kChecksum.offset + 6] = '\0';
  return true;
}

char typeflagOf(mode_t type) {
  switch (type) {
    case S_IFREG:
      return '0';
    case S_IFDIR:
      return '5';
    case S_IFLNK:
      return '2';
    case S_IFCHR:
      return '3';
    case S_IFBLK:
      return '4';
    case S_IFIFO:
      return '6';
    default:
      return '0';
  }
}

// The index's record of the entry `h` starting at `offset`: its name as
// stored, without a leading "./" or a directory's trailing "/".
IndexRecord indexRecord(const TarHeader& h, int64_t offset) {
  std::string_view name = h.name;
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  return {.path = std::string(name),
          .type = typeflagOf(h.type),
          .mode = static_cast<uint32_t>(h.mode & 07777),
          .mtime = h.mtime,
          .size = h.type == S_IFREG ? h.size : 0,
          .offset = offset};
}

bool utf8CharacterType() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

}  // namespace

int64_t roundedMtime(const struct stat& st) {
  timespec t = modificationTime(st);
  return t.tv_nsec >= 500'000'000 ? int64_t{t.tv_sec} + 1 : int64_t{t.tv_sec};
}

Result<TarHeader> headerFromMetadata(const struct stat& st, std::string_view linkTarget) {
  TarHeader h;
  h.type = st.st_mode & S_IFMT;
  switch (h.type) {
    case S_IFREG:
      h.size = st.st_size;
      break;
    case S_IFLNK:
      h.linkTarget = linkTarget;
      break;
    case S_IFCHR:
    case S_IFBLK:
      h.device = st.st_rdev;
      break;
    case S_IFDIR:
    case S_IFIFO:
      break;
    case S_IFSOCK:
      return std::unexpected(Error("tar 格式不支持套接字文件"));
    default:
      return std::unexpected(Error("tar 格式不支持此文件类型"));
  }
  h.mode = st.st_mode & 07777;
  h.mtime = roundedMtime(st);
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.userName = userName(st.st_uid);
  h.groupName = groupName(st.st_gid);
  return h;
}

Result<std::unique_ptr<TarWriter>> TarWriter::create(TarOutput& out, Headers headers) {
  struct archive* a = archive_write_new();
  if (a == nullptr) return std::unexpected(Error("archive_write_new: 内存不足"));
  std::unique_ptr<TarWriter> writer(new TarWriter(a, out, headers));
  // No blocking: every piece goes straight to the stream, and nothing
  // follows the end-of-archive marker.
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_open2(a, &out, nullptr, writeToStream, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(writer->lastError());
  }
  return writer;
}

TarWriter::TarWriter(struct archive* a, TarOutput& out, Headers headers)
    : archive_(a), out_(out), headers_(headers), copyBuffer_(kCopyBufferSize) {}

TarWriter::~TarWriter() {
  // An unclosed writer was abandoned (a failure, a cancelled run) and its
  // output is thrown away. Between libarchive's own entries it is closed all
  // the same, as libarchive frees its state only then; inside one of them a
  // close would first pad the rest of the entry, so the writer is failed.
  if (!closed_) {
    if (libarchiveEntry_) {
      archive_write_fail(archive_);
    } else {
      (void)archive_write_close(archive_);
    }
  }
  archive_write_free(archive_);
}

Error TarWriter::lastError() const {
  const char* text = archive_error_string(archive_);
  return Error(text != nullptr ? text : "tar 写入失败");
}

Status TarWriter::finishEntry() {
  if (libarchiveEntry_) {
    libarchiveEntry_ = false;
    if (archive_write_finish_entry(archive_) < ARCHIVE_WARN) return std::unexpected(lastError());
    return ok();
  }
  for (int64_t owed = ownRemaining_ + ownPadding_; owed > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(owed, kBlock));
    OSTREL_TRY(out_.write({kZeros, n}));
    owed -= static_cast<int64_t>(n);
  }
  ownRemaining_ = 0;
  ownPadding_ = 0;
  return ok();
}

Status TarWriter::writeHeader(const TarHeader& h) {
  OSTREL_TRY(finishEntry());
  OSTREL_TRY(out_.entryStarts(indexRecord(h, out_.bytesIn())));
  char block[kBlock];
  if (headers_ == Headers::Own && formatPlainHeader(h, block)) {
    OSTREL_TRY(out_.write({block, kBlock}));
    ownRemaining_ = h.type == S_IFREG ? h.size : 0;
    ownPadding_ =
        static_cast<int64_t>((kBlock - static_cast<uint64_t>(ownRemaining_) % kBlock) % kBlock);
    return ok();
  }
  EntryPtr e(archive_entry_new(), archive_entry_free);
  if (!e) return std::unexpected(Error("archive_entry_new: 内存不足"));
  const bool utf8 = utf8CharacterType();
  setText(e.get(), h.name, utf8, archive_entry_set_pathname_utf8, archive_entry_copy_pathname);
  archive_entry_set_filetype(e.get(), static_cast<unsigned>(h.type));
  archive_entry_set_perm(e.get(), h.mode & 07777);
  archive_entry_set_size(e.get(), h.type == S_IFREG ? h.size : 0);
  archive_entry_set_mtime(e.get(), h.mtime, 0);
  archive_entry_set_uid(e.get(), h.uid);
  archive_entry_set_gid(e.get(), h.gid);
  if (!h.userName.empty()) {
    setText(e.get(), h.userName, utf8, archive_entry_set_uname_utf8, archive_entry_copy_uname);
  }
  if (!h.groupName.empty()) {
    setText(e.get(), h.groupName, utf8, archive_entry_set_gname_utf8, archive_entry_copy_gname);
  }
  if (h.type == S_IFLNK) {
    setText(e.get(), h.linkTarget, utf8, archive_entry_set_symlink_utf8,
            archive_entry_copy_symlink);
  }
  if (h.type == S_IFCHR || h.type == S_IFBLK) {
    archive_entry_set_rdevmajor(e.get(), deviceMajor(h.device));
    archive_entry_set_rdevminor(e.get(), deviceMinor(h.device));
  }
  // A warning (a name that is not valid UTF-8, kept as raw bytes) still
  // wrote the header, so the entry must go on as written.
  int rc = archive_write_header(archive_, e.get());
  if (rc < ARCHIVE_WARN) return std::unexpected(lastError());
  libarchiveEntry_ = true;
  return ok();
}

Result<size_t> TarWriter::writeData(std::span<const char> data) {
  if (!libarchiveEntry_) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(ownRemaining_, static_cast<int64_t>(data.size())));
    OSTREL_TRY(out_.write(data.first(n)));
    ownRemaining_ -= static_cast<int64_t>(n);
    if (contentCounter_ && n > 0) contentCounter_(static_cast<int64_t>(n));
    return n;
  }
  la_ssize_t n = archive_write_data(archive_, data.data(), data.size());
  if (n < 0) return std::unexpected(lastError());
  if (contentCounter_ && n > 0) contentCounter_(static_cast<int64_t>(n));
  return static_cast<size_t>(n);
}

Status TarWriter::close() {
  if (auto finished = finishEntry(); !finished) {
    closed_ = true;
    archive_write_fail(archive_);
    return finished;
  }
  if (auto marked = out_.endStarts(); !marked) {
    closed_ = true;
    archive_write_fail(archive_);
    return marked;
  }
  int rc = archive_write_close(archive_);
  closed_ = true;
  if (rc != ARCHIVE_OK) return std::unexpected(lastError());
  return ok();
}

}  // namespace ostrel
