// The messages of artifact checks, previews and transfers, as the page shows
// them to the employee. Each text lives here and nowhere else.
#pragma once

namespace kestrune::artifacts::text {

// Shared by checks, previews and transfers.
inline constexpr const char* kWorkspaceUnavailable = "本机工作目录不可用";

// Revealing an artifact.
inline constexpr const char* kArtifactNotInWorkspace = "成果文件不在本机工作目录中";
inline constexpr const char* kArtifactMovedOrElsewhere =
    "成果保存在原电脑或文件已移动，尚未同步到当前目录";
inline constexpr const char* kArtifactOnOriginalComputer =
    "成果保存在原电脑，尚未同步到当前工作目录";
inline constexpr const char* kArtifactMissing = "本机成果文件不存在";
inline constexpr const char* kArtifactDigestInvalid = "成果文件校验值无效";
inline constexpr const char* kArtifactUnreadable = "本机成果文件不可读";
inline constexpr const char* kArtifactVersionDiffers =
    "本机文件与会话中的成果版本不同，请在工作目录中核对";
inline constexpr const char* kArtifactWithoutDigest = "历史成果缺少校验值，无法确认本机文件";

// Image previews.
inline constexpr const char* kImageDigestMissing = "图片成果缺少有效 SHA-256 校验值";
// Given both for a workspace or path that is not absolute and for a path that resolves to a place
// outside.
inline constexpr const char* kImageNotInWorkspace = "图片不在已授权的本机工作目录中";
// Covers a refused extension as well as content the renderer reports as unsupported.
inline constexpr const char* kImageUnsupported =
    "仅支持 PNG、JPEG、GIF 和 WebP 图片预览，不支持 SVG 或 HTML";
// Given when the path cannot be resolved, before any attempt to open it.
inline constexpr const char* kImageNotSynced = "图片尚未同步到本机，或文件已移动";
// The path resolved inside the workspace, but opening it beneath the root failed.
inline constexpr const char* kImageNotReachable = "图片不在已授权目录内，或尚未同步到本机";
inline constexpr const char* kImageUnreadable = "本机图片文件不可读";
// The figure repeats kPreviewFileLimit and must change with it.
inline constexpr const char* kImageTooLarge = "图片超过 16 MB，请使用打开文件位置查看原图";
// Also reached when the size was acceptable at first but the file grew past the limit before it
// was read.
inline constexpr const char* kImageReadFailed = "图片读取失败或超过预览大小限制";
inline constexpr const char* kImageDigestDiffers =
    "本机图片与成果记录的 SHA-256 不一致，请核对文件";
inline constexpr const char* kImageTooManyPixels = "图片像素过大，请使用打开文件位置查看原图";
inline constexpr const char* kImageDamaged = "图片内容损坏，无法预览";
// Serves encoding failures and also any failure value that has no text of its own.
inline constexpr const char* kImagePreviewFailed = "无法生成本机图片预览";

// Reading an artifact to forward it.
inline constexpr const char* kForwardNeedsDigest =
    "成果缺少有效校验值，或不在已授权的本机工作目录中";
inline constexpr const char* kForwardNotSynced = "成果文件已移动或尚未同步到本机";
inline constexpr const char* kForwardNotInWorkspace = "成果不在已授权的本机工作目录中";
inline constexpr const char* kForwardUnreadable = "成果文件不可读";
// Also given for something that is not a regular file. The figure stands for kForwardLimit, as in
// the other 50 MB texts here.
inline constexpr const char* kForwardSizeOutOfRange = "只能转发大于 0 且不超过 50 MB 的成果文件";
// Given after the size check has passed, when the read fails, outgrows the limit or yields no
// bytes.
inline constexpr const char* kForwardReadFailed = "成果文件读取失败或超过 50 MB";
inline constexpr const char* kForwardChanged =
    "成果文件已改变，SHA-256 与消息中的记录不一致，请核对文件";

// Saving an attachment.
inline constexpr const char* kAttachmentCreateFailed = "无法创建本地附件";
inline constexpr const char* kThreadIdInvalid = "目标 Agent 会话编号无效";
inline constexpr const char* kThreadDirIsLink = "目标 Agent 任务目录不能是符号链接";
inline constexpr const char* kAttachmentDirFailed = "无法创建本地附件目录";
inline constexpr const char* kAttachmentSaveFailed = "无法保存本地附件";
// Given after an attempt to remove the partly written file.
inline constexpr const char* kAttachmentWriteFailed = "本地附件保存失败，请检查磁盘空间";

// Transfers.
inline constexpr const char* kTransferSessionChanged = "账号或工作目录已切换，文件转发已取消";
// Given when the server address and the request path together do not form an absolute URI.
inline constexpr const char* kTransferRequestInvalid = "文件转发请求无效";
inline constexpr const char* kTransferFailed = "文件传输失败，请检查公司连接后重试";
// %d: the HTTP status.
inline constexpr const char* kTransferRefused = "文件传输未获授权或暂不可用（HTTP %d）";
// Covers parameters that do not decode and a token that is empty, too long or contains a line
// break.
inline constexpr const char* kTransferParamsInvalid = "文件转发请求无效，请重新登录后重试";
inline constexpr const char* kTransferNeedsWorkspace = "请先授权当前账号的本地工作目录";
inline constexpr const char* kUploadInfoInvalid = "公司返回了无效的附件上传信息";
// For a copy from a local path, while the next one is for a download; saveWhileCurrent is handed
// the one that fits.
inline constexpr const char* kCopySessionChanged = "账号或工作目录已切换，附件复制已取消";
inline constexpr const char* kSaveSessionChanged = "账号或工作目录已切换，附件保存已取消";
inline constexpr const char* kAgentPathInvalid = "Agent 附件路径无效";
inline constexpr const char* kAssetIdInvalid = "附件编号无效";
// Given when the declared length is over the limit; a body found too large without such a
// declaration gets the next text.
inline constexpr const char* kAttachmentTooLarge = "附件超过 50 MB，无法转给本地 Agent";
inline constexpr const char* kDownloadFailed = "附件下载失败或超过 50 MB";

}  // namespace kestrune::artifacts::text
