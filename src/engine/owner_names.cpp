/*
 * Turns numeric user and group ids into names through the system's account lookups and keeps each
 * answer, even the "" of a failed lookup, in one cache behind a mutex.
 */
#include "engine/owner_names.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ostrel {
namespace {

// Reached from 1024 bytes after five fourfold steps; ERANGE at this size gives "".
constexpr size_t kMaxRecordBuffer = 1 << 20;

std::string lookUpUser(uid_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd rec{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxRecordBuffer) {
      buf.resize(buf.size() * 4);
      continue;
    }
    // The name points into buf, so the returned string copies it before buf is freed.
    return rc == 0 && found != nullptr && found->pw_name != nullptr ? found->pw_name : "";
  }
}

std::string lookUpGroup(gid_t gid) {
  std::vector<char> buf(1024);
  for (;;) {
    group rec{};
    group* found = nullptr;
    int rc = ::getgrgid_r(gid, &rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxRecordBuffer) {
      buf.resize(buf.size() * 4);
      continue;
    }
    return rc == 0 && found != nullptr && found->gr_name != nullptr ? found->gr_name : "";
  }
}

struct NameCache {
  std::mutex mutex;
  std::unordered_map<uid_t, std::string> users;
  std::unordered_map<gid_t, std::string> groups;
};

NameCache& cache() {
  // Never deleted, so it outlives static destructors at exit.
  static auto* c = new NameCache;
  return *c;
}

}  // namespace

std::string userName(uid_t uid) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.users.find(uid);
  // Looked up with the mutex held: concurrent callers never repeat a lookup, but a slow one also
  // blocks groupName.
  if (it == c.users.end()) it = c.users.emplace(uid, lookUpUser(uid)).first;
  return it->second;
}

std::string groupName(gid_t gid) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.groups.find(gid);
  if (it == c.groups.end()) it = c.groups.emplace(gid, lookUpGroup(gid)).first;
  return it->second;
}

}  // namespace ostrel
