/*
 * Holds the fixed texts that run() writes to standard output for the help and version options;
 * including the header gives the constants external linkage, which a const at namespace scope
 * would otherwise lack.
 */
#include "app/texts.h"

namespace ostrel {

// The adjacent literals join into one string. The options after the examples align by terminal
// columns, a Chinese character taking two: the --restore entry fills 26 columns plus 2 spaces, so
// its description starts where the others do.
const char* const kHelpText =
    "ostrel - 腾讯云 COS 备份工具\n"
    "\n"
    "用法:\n"
    "  ./ostrel [选项]\n"
    "\n"
    "选项:\n"
    "  --init          生成管理脚本和默认配置文件\n"
    "  --help          显示帮助信息\n"
    "  --version       显示版本信息\n"
    "\n"
    "示例:\n"
    "  ./ostrel --init\n"
    "  ./backup-service.sh install\n"
    "  ./backup-service.sh start\n"
    "  --list                      列出 COS 上的备份\n"
    "  --verify[=名称]             检查备份能否完整恢复（默认最新的备份）\n"
    "  --restore[=名称] --to=目录  把备份恢复到目录（默认最新的备份）\n"
    "  --status                    以 JSON 输出最近的备份记录（最近成功备份过旧时状态为 1）\n"
    "  --identity=文件|bucket      打开加密备份的私钥（默认 config/identity.age 或桶中的副本）\n"
    "  --keygen                    生成加密备份的密钥对，公钥写入配置（需要终端）\n"
    "  --path=规则                 和 --restore 一起用：只恢复这些路径或 gitignore 式规则（可重复）\n"
    "  --contents[=名称]           列出备份里的条目，每行一个，以制表符分隔（默认最新的备份）\n";

// run() appends nothing, so the text has to end with its own line break.
const char* const kVersionText =
    "ostrel v1.0.0\n"
    "腾讯云 COS 备份工具\n"
    "\n"
    "功能特性:\n"
    "  • 支持 Docker 环境容错备份\n"
    "  • ZSTD 高效压缩算法\n"
    "  • 腾讯云 COS 自动上传\n"
    "  • 定时任务和自动清理\n"
    "  • macOS launchd 集成\n"
    "\n"
    "使用方法:\n"
    "  ./ostrel                    # 执行备份\n"
    "  ./ostrel --init            # 生成管理脚本\n"
    "  ./ostrel --help            # 显示帮助\n"
    "  ./ostrel --version         # 显示版本\n";

}  // namespace ostrel
