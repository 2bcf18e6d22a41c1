/*
 * Builds the directories, links, sockets and timestamps that tests need on disk, and reads links
 * and owner names back. Helpers returning void use fatal assertions, which end only the helper
 * itself, so the calling test goes on after a failure.
 */
#include "fixture_tree.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs.h"
#include "gtest/gtest.h"

namespace ostrel::testing {

void makeDir(const std::string& path, mode_t mode) {
  auto made = makeDirs(path, 0755);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // An explicit chmod gives the exact mode whatever the umask; parents created on the way keep the
  // 0755 request.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& text, const std::string& path) {
  ASSERT_EQ(::symlink(text.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes the terminating zero too.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  ASSERT_EQ(rc, 0) << path << ": " << std::strerror(errno);
}

void setMtime(const std::string& path, time_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  EXPECT_GE(n, 0) << path;
  // readlink adds no terminating zero, so the returned length bounds the string.
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string userNameOf(uid_t uid) {
  passwd* p = ::getpwuid(uid);
  // The entry lies in storage that later lookups may overwrite, so the name is copied out at once.
  return p != nullptr ? p->pw_name : "";
}

std::string groupNameOf(gid_t gid) {
  group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : "";
}

}  // namespace ostrel::testing
