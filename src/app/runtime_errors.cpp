/*
 * Turns a runtime error code or text into the sentence the employee reads. An exact code match
 * wins, a text that already holds Chinese passes unchanged, and anything else is quoted inside a
 * general message so that the raw code stays visible for support.
 */
#include <map>

#include "app/runtime_supervisor.h"
#include "base/utf8.h"

namespace kestrune::app {

namespace {

// Built once, on the first call, and only read afterwards. Keys and values are views of string
// literals, so they stay valid for the whole run. Matching is exact and case-sensitive:
// "AGENT_FAILED" is found, "agent_failed" is not.
const std::map<std::string_view, std::string_view, std::less<>>& errorTable() {
  static const std::map<std::string_view, std::string_view, std::less<>> table = {
      {"company_runtime_disabled", "公司尚未启用本机执行服务，请联系管理员开启；通讯录和员工聊天仍可使用。"},
      {"company_protocol_incompatible", "公司服务与客户端运行协议不兼容，请安装匹配的企业客户端。"},
      {"device_session_expired", "当前设备连接已过期，请重新登录公司账号。"},
      {"legacy_thread_read_only", "此会话包含服务器执行的旧历史，仅供查看；请新建会话开始本机任务。"},
      {"project_on_another_device", "此会话的本地项目属于另一台电脑，文件未同步；请新建会话处理本机文件。"},
      {"task_selection_changed", "任务状态已变化，请刷新任务列表后再核对。"},
      {"recovery_not_owned", "无法核对该任务的归属，请使用原公司账号、原电脑和原工作目录重新连接。"},
      {"previous_device_still_active", "该任务仍连接到另一会话，请先结束原会话再核对。"},
      {"task_not_found", "服务器上的原会话已不存在，本地成果文件仍保留；请安装新版客户端以结束这条提示。"},
      {"thread_already_running", "该会话已有活动或待核对的任务，请先检查任务状态。"},
      {"edit_history_changed", "会话记录已变化，请刷新后重新编辑。"},
      {"edit_message_not_found", "原消息已变化或不存在，请刷新后重新编辑。"},
      {"runtime_data_must_be_outside_project", "所选工作目录包含客户端应用数据，请选择独立的项目工作目录。"},
      {"expert_not_owned", "当前专家不属于此账号或已停用，请选择自己的专家。"},
      {"thread_not_owned", "此账号无权访问该专家会话，请重新选择会话。"},
      {"model_not_available", "所选模型当前不可用，请重新选择公司提供的模型。"},
      {"company_capability_not_assigned", "管理员尚未分配此公司能力，请联系管理员。"},
      {"company_video_generation_not_assigned", "管理员尚未分配生视频能力，请联系管理员。"},
      {"company_speech_to_text_not_assigned", "管理员尚未分配语音识别能力，请联系管理员。"},
      {"company_text_to_speech_not_assigned", "管理员尚未分配语音合成能力，请联系管理员。"},
      {"company_web_search_not_assigned", "管理员尚未分配联网搜索能力，请联系管理员。"},
      {"company_video_service_unavailable", "公司尚未配置可用的生视频服务，请联系管理员。"},
      {"company_video_download_failed", "视频已生成，但公司服务下载失败；请联系管理员核对结果，勿重复提交。"},
      {"company_video_provider_timeout", "生视频服务响应超时，请联系管理员核对结果；不会自动重复生成。"},
      {"company_video_provider_unavailable", "公司生视频服务暂时无法连接，请稍后再试。"},
      {"company_web_search_service_unavailable", "公司尚未配置可用的联网搜索服务，请联系管理员。"},
      {"company_web_search_failed", "公司联网搜索失败，请稍后再试或联系管理员。"},
      {"company_text_to_speech_failed", "公司语音合成失败，请联系管理员核对服务配置。"},
      {"company_image_service_unavailable", "公司尚未配置可用的生图服务，请联系管理员。"},
      {"company_image_generation_not_assigned", "管理员尚未分配生图能力，请联系管理员在员工技能中勾选公司生图。"},
      {"AGENT_NOT_RUNNING", "服务端专家实例尚未启动，请稍后重试或联系管理员检查专家状态。"},
      {"AGENT_FAILED", "服务端专家实例启动失败，请联系管理员检查运行状态。"},
      {"MODEL_NOT_ASSIGNED", "管理员尚未分配此模型，请联系管理员在员工设置中配置可用模型。"},
      {"employee_resources_changed", "管理员已更新你的资源权限，请重新发送消息以加载最新配置。"},
      {"company_image_download_failed", "图片已生成，但公司服务下载失败；请检查网关图片地址，勿重复提交。"},
      {"company_image_provider_timeout", "生图服务响应超时，结果需到网关核对；不会自动重复生成。"},
      {"company_image_provider_unavailable", "公司生图服务暂时无法连接，请稍后再试。"},
  };
  return table;
}

// Any code point of the CJK unified ideographs (U+4E00 to U+9FFF): in UTF-8
// these are three-byte sequences from E4 B8 80 to E9 BF BF.
bool holdsCJK(std::string_view text) {
  // Adding to i, not subtracting from size(), keeps texts under three bytes out of the loop
  // without unsigned wrap-around.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    // Unsigned bytes are needed, since a signed char above 0x7F would compare as negative.
    // Example: E4 B8 AD gives 0x4000 | 0xE00 | 0x2D = U+4E2D, which is in range.
    unsigned char a = text[i], b = text[i + 1], c = text[i + 2];
    if (a < 0xE4 || a > 0xE9 || (b & 0xC0) != 0x80 || (c & 0xC0) != 0x80) continue;
    unsigned cp = ((a & 0x0F) << 12) | ((b & 0x3F) << 6) | (c & 0x3F);
    // The lower bound matters because lead byte E4 also covers U+4000 to U+4DFF: E4 80 80 is
    // U+4000 and does not count.
    if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
  }
  return false;
}

}  // namespace

std::string runtimeErrorText(std::string_view text) {
  const auto& table = errorTable();
  // The table comes first, so a known code never reaches the general message. A single ideograph
  // is enough for the pass-through below; an empty text has none and ends up as empty brackets in
  // the general message.
  if (auto it = table.find(text); it != table.end()) return std::string(it->second);
  if (holdsCJK(text)) return std::string(text);
  std::string out = "本地任务暂不可用，请检查公司连接和客户端工具包（";
  out += text;
  out += "）。";
  return out;
}

}  // namespace kestrune::app
