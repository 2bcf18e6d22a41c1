#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace ostrel::testing {

// Small helpers that build source trees; they fail the current test on error.
void makeDir(const std::string& path, mode_t mode = 0755);  // with parents; mode on the last
void makeLink(const std::string& text, const std::string& path);
void makeSocket(const std::string& path);
void setMtime(const std::string& path, time_t sec, long nsec);  // links themselves
std::string readLink(const std::string& path);

// Names as the system's user and group databases give them ("" if none).
std::string userNameOf(uid_t uid);
std::string groupNameOf(gid_t gid);

}  // namespace ostrel::testing
