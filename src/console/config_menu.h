#pragma once

#include <cstddef>
#include <string>

namespace ostrel {

// Main menu option 2: the state of config/config.toml and five actions on
// it. Returns on option 0, or when the input has ended.
void handleConfigMenu();

// Option 1: opens the file in the text editor.
void editConfigFile();
// Option 2: one line per setting and a verdict.
void validateConfig();

// "🔒 加密: 已启用 (N 个公钥)": the validation's and the status screen's line
// for a configuration that encrypts its backups.
std::string encryptionStatusLine(size_t recipients);

// Option 3: rewrites the file from the default template after a yes.
void resetConfig();
// Option 4: makes a COS client and lists the bucket once.
void testCOSConnectivity();
// Option 5: prints the file with the secret key masked.
void viewConfigFile();

}  // namespace ostrel
