#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace ostrel {

// What the daemon remembers of the configuration file between file events.
// The notifier's own event kinds do not tell a write apart from other
// changes: on Linux an attribute change and a write are both reported as a
// change, and on macOS the kinds of the changes within a short time are
// merged into one event. So each event for the file is judged by comparing
// the file's status before and after it.
struct ConfigFileState {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  timespec Modified{};
  timespec Changed{};
};

// The file's status now (following a symbolic link); Exists is false when it
// cannot be read.
ConfigFileState readConfigFileState(const std::string& path);

// Whether an event that left the file in state `after` (it was `before`)
// counts as a write of the configuration:
// - the file is gone (removed or moved away): no;
// - another file is there now (an editor wrote a new file and renamed it over
//   the old one): yes, unless the new file is still empty (just created; its
//   write comes as an event of its own);
// - the same file with another size or modification time: yes;
// - only the status-change time moved (mode, owner, links): no;
// - nothing visible moved: yes. This is a second write within the clock tick
//   of the file system or the event of a write already seen at the previous
//   event; one reload too many is harmless, a missed one is not.
bool isConfigWrite(const ConfigFileState& before, const ConfigFileState& after);

}  // namespace ostrel
