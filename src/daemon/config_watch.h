#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace ostrel {

// What the daemon remembers of the configuration file between file events.
// The notifier's own event kinds do not tell a write apart from other
// changes: on Linux an attribute change and a write are both reported as a
// change, and on macOS the kinds of the changes within a short time are
// merged into one event. So each event for the file is judged by comparing
// the file's status and content before and after it.
struct ConfigFileState {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  timespec Modified{};
  timespec Changed{};
  bool ContentRead = false;  // Digest holds the content's digest
  uint64_t Digest = 0;
};

// The file's status now (following a symbolic link) with a digest of its
// content; Exists is false when it cannot be found, ContentRead false when
// it cannot be read.
ConfigFileState readConfigFileState(const std::string& path);

// Whether an event that left the file in state `after` (it was `before`)
// counts as a write of the configuration to reload:
// - the file is gone (removed or moved away): no;
// - the file is empty: no. A program that saves in place truncates the file
//   first and writes it after; the write that fills it brings an event of
//   its own. An empty file is never a configuration to run on;
// - another file is there now (an editor wrote a new file and renamed it
//   over the old one): yes;
// - the same file with other content: yes;
// - the same content, only times moved (`touch`, a change of mode or owner,
//   or the event of a write already seen at an earlier event): no.
// Where the content cannot be read, a change of size or modification time
// counts as a write (the reload then reports why the file cannot be read).
bool isConfigWrite(const ConfigFileState& before, const ConfigFileState& after);

}  // namespace ostrel
