#pragma once

#include <string>

#include "core/error.h"

namespace ostrel {

// Whether a path may be handed to the editor: after lexical cleaning it holds
// none of "..", ";", "&", "|", "`", "$", "(", ")", "<", ">", "\"" and "'", and
// it is the config directory of the working directory or lies below it. Only
// the cleaned path is scanned, never the working directory's own path.
bool isSafePath(const std::string& path);

// Opens a safe, existing file in the text editor: "文件路径不安全: <path>" and
// "文件不存在: <path>" when it is not; otherwise the editor's own failure.
Status safeOpenEditor(const std::string& filePath);

}  // namespace ostrel
