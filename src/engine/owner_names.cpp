#include "engine/owner_names.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ostrel {
namespace {

// Runs a getpwuid_r-style lookup with a buffer that grows on ERANGE.
template <class Record, class Lookup>
std::string lookUp(Lookup lookup, char* Record::*field) {
  std::vector<char> buf(1024);
  for (;;) {
    Record rec{};
    Record* found = nullptr;
    int rc = lookup(&rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr || found->*field == nullptr) return "";
    return found->*field;
  }
}

struct NameCache {
  std::mutex mutex;
  std::unordered_map<uid_t, std::string> users;
  std::unordered_map<gid_t, std::string> groups;
};

NameCache& cache() {
  static auto* c = new NameCache;
  return *c;
}

}  // namespace

std::string userName(uid_t uid) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.users.find(uid);
  if (it == c.users.end()) {
    auto name = lookUp<passwd>(
        [uid](passwd* rec, char* buf, size_t len, passwd** found) {
          return ::getpwuid_r(uid, rec, buf, len, found);
        },
        &passwd::pw_name);
    it = c.users.emplace(uid, std::move(name)).first;
  }
  return it->second;
}

std::string groupName(gid_t gid) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.groups.find(gid);
  if (it == c.groups.end()) {
    auto name = lookUp<group>(
        [gid](group* rec, char* buf, size_t len, group** found) {
          return ::getgrgid_r(gid, rec, buf, len, found);
        },
        &group::gr_name);
    it = c.groups.emplace(gid, std::move(name)).first;
  }
  return it->second;
}

}  // namespace ostrel
