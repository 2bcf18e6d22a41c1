#pragma once

#include <sys/types.h>

#include <string>

namespace ostrel {

// The user and group names of numeric ids, each id looked up at most once
// per process; an id without a name (or a failed lookup) gives "".
std::string userName(uid_t uid);
std::string groupName(gid_t gid);

}  // namespace ostrel
