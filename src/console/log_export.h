#pragma once

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"

namespace ostrel {

// The export file's name for the local time `t`:
// "logs-export-YYYYMMDD-HHMMSS.tar.gz", a file in the working directory.
std::string exportFileName(absl::Time t, absl::TimeZone zone);

// Packing the selected log files is not available in this program: always
// the error "导出功能需要额外依赖包，暂未实现", and no file is touched.
Status createTarGzExport(const std::string& exportFile, const std::vector<std::string>& files);

}  // namespace ostrel
