#include "larkspan/records/issue_summary.hpp"

namespace larkspan {

const std::map<std::string, std::string, std::less<>> ISSUE_EXPLANATIONS_ZH = {
    {"INDEPENDENT_RESIDUAL_SCAN_FAILED", "独立复检仍识别到可能的敏感实体，已停止外发。"},
    {"RESIDUAL_ENTITY_IN_UNIT", "某个输出单元在多轮自动补充脱敏后仍有疑似敏感实体。"},
    {"WORKBOOK_ENGINE_FAILURE",
     "本地工作簿读取组件异常退出；任务已失败关闭，原文件未修改，并已保存隐私安全诊断。"},
    {"LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION",
     "旧版 .xls/.xlsb 的可读单元格会继续脱敏；无法枚举的批注、宏、外链等隐藏表面不会复制到派生文件，并会记录在未处理说明中。"},
    {"UNSUPPORTED_OR_UNSAFE_FORMAT", "当前版本不能安全解析该文件；原文件不会复制到脱敏数据目录。"},
    {"WORKBOOK_PARSE_FAILED", "工作簿无法安全读取；本文件未导出，但同批其他文件继续处理。"},
};

std::string issue_summary(const std::vector<Issue>& issues) {
  std::map<std::string, int> counts;
  for (const Issue& issue : issues) ++counts[issue.code];
  std::string summary;
  for (const auto& [code, count] : counts) {
    if (!summary.empty()) summary += "\n";
    summary += code + " × " + std::to_string(count);
    if (const auto note = ISSUE_EXPLANATIONS_ZH.find(code); note != ISSUE_EXPLANATIONS_ZH.end()) {
      summary += "\n  " + note->second;
    }
  }
  return summary;
}

}  // namespace larkspan
