/*
 * Turns the numeric outcome of a transfer into what gets recorded and what the user is told.
 * refusalResult moves server codes that clash with local outcomes out of the way, so that
 * downloadRecordFor and uploadRecordFor can switch on one code for both kinds of ending. The alert
 * functions switch on a code too and return an alert with send false where they have no text.
 * Nothing here keeps state between calls.
 */
#include "link/TransferRules.h"

#include <cstdio>

// Codes at or below zero are shifted in both directions, 29 and 1001 for downloads only. A
// download refusal 29 becomes 100029, which downloadRecordFor counts instead of taking it for
// TempFileError, while 101 passes unchanged and still gives GoneOnServer.
int32_t refusalResult(TransferDirection direction, int32_t serverCode) {
    bool ownCode = serverCode <= 0;
    if (direction == TransferDirection::Download) {
        ownCode = ownCode || serverCode == 29 || serverCode == 1001;
    }
    return ownCode ? 100000 + serverCode : serverCode;
}

DownloadRecord downloadRecordFor(int32_t resultCode) {
    switch (resultCode) {
    case -1: return DownloadRecord::Nothing;
    case 0: return DownloadRecord::Downloaded;
    case 29: return DownloadRecord::TempFileError;
    case 101: return DownloadRecord::GoneOnServer;
    case 1001: return DownloadRecord::Retry;
    default: return DownloadRecord::Counted;
    }
}

// 7 and 328 are the pair that isSpaceRefusal tests, so the two places have to change together. A
// refusal of 0 arrives as 100000 from refusalResult and ends in Counted, not in Uploaded.
UploadRecord uploadRecordFor(int32_t resultCode) {
    switch (resultCode) {
    case -4: return UploadRecord::RuledOut;
    case -1: return UploadRecord::Nothing;
    case 0: return UploadRecord::Uploaded;
    case 5: return UploadRecord::NoRight;
    case 21: return UploadRecord::Rejected;
    case 143: return UploadRecord::TooBig;
    case 7:
    case 328: return UploadRecord::NoSpace;
    default: return UploadRecord::Counted;
    }
}

namespace {

// Setting send is what tells a built alert from the empty one returned for other codes.
TransferAlert alert(const std::string& text, const std::string& action) {
    TransferAlert a;
    a.send = true;
    a.text = text;
    a.action = action;
    return a;
}

// Any language value other than 1 gives the Chinese text.
std::string pick(int32_t language, const std::string& english, const std::string& chinese) {
    return language == 1 ? english : chinese;
}

TransferAlert lockedAlert(const std::string& localPath, int32_t language) {
    return alert(pick(language,
                      "'" + localPath + "'" +
                          "has been locked by someone else.Please unlock it if you want to go ahead.",
                      "文件'" + localPath + "'已经被锁定，如果想同步新版本，请先解锁。"),
                 "");
}

}  // namespace

TransferAlert downloadRefusalAlert(int32_t code, const std::string& localPath, int32_t language) {
    switch (code) {
    case 4:
        return alert(localPath + pick(language, ": You don't have permission to download this file.",
                                      ": 对不起，您没有下载该文件的权限。"),
                     "");
    case 141:
        return alert(pick(language,
                          "This synchronization stopped working because your daily traffic is "
                          "limited.Please call the tech support for more information.",
                          "该文件夹拥有者的日下载流量受到限制，客户端已经停止同步。如要咨询具体的流量策略，"
                          "请联系哈尔沃客服人员。"),
                     "stop");
    default: return {};
    }
}

// isNewVersion matters for code 5 only, where it chooses between two texts.
TransferAlert preUploadRefusalAlert(int32_t code, bool isNewVersion, const std::string& localPath,
                                    int32_t language) {
    switch (code) {
    case 138: return lockedAlert(localPath, language);
    case 7: return alert(pick(language, "You don't have enough space on cloud.", "当前用户空间不足"), "stop");
    case 328:
        return alert(pick(language,
                          "The sharer don't have enough space for your files.Please contact him/her.",
                          "分享文件的拥有者存储空间不足，请联系分享人。"),
                     "stop");
    case 5:
        if (isNewVersion) {
            return alert(localPath + pick(language,
                                          ": You don't have permission to upload a new version for it.",
                                          ": 您没有权限上传该文件的新版本"),
                         "");
        }
        return alert(localPath + pick(language,
                                      ": You don't have permission to upload files in this folder.",
                                      ": 您没有权限上传文件"),
                     "");
    case 117:
        return alert(localPath + pick(language,
                                      ": Failed to upload this file, because the data is not complete.",
                                      ": 该文件数据不完整，不能同步到哈尔沃"),
                     "");
    case 143:
        return alert(localPath + pick(language, ": This file is too big to upload.", ": 该文件超出规定的大小"),
                     "");
    default: return {};
    }
}

// The texts for 5, 7 and 328 come from msg as passed in, so language affects only the lock alert.
TransferAlert uploadRefusalAlert(int32_t code, bool isNewVersion, const std::string& localPath,
                                 const std::string& fileName, const std::string& msg,
                                 int32_t language) {
    switch (code) {
    case 5: return alert(fileName + msg, "");
    case 7: return alert(msg, "stop");
    case 138: return lockedAlert(localPath, language);
    case 328: return alert(msg, "stop");
    default: return {};
    }
}

TransferAlert batchSpaceAlert(int64_t folderSize, int32_t language) {
    // Floating-point division keeps the fraction that %.2f prints: 1572864 bytes give 1.50.
    double megabytes = static_cast<float>(folderSize) / 1024 / 1024;
    const char* format =
        language == 1
            ? "You have approximately %.2fM size files need to upload,but the space on cloud is running "
              "out.Please contact the administrator.If you're an individual user, please call the Tech "
              "Support."
            : "您在本地电脑有大概 %.2fM 的文件需要上传到云端，但您的云端空间已经不足，请联系系统管理员！"
              "如果您是个人用户，请联系哈尔沃客服寻求帮助。";
    char text[1024];
    // Both formats take exactly one double, so a new text needs the same single placeholder. A
    // text too long for the buffer is cut at 1023 bytes and still terminated.
    std::snprintf(text, sizeof text, format, megabytes);
    return alert(text, "stop");
}

TransferAlert renameFailedAlert(const std::string& localPath) {
    return alert(localPath + "下载完成后，临时文件更名失败，这是一个未知错误，程序将退出。", "exit");
}

// The stamp goes before the last extension only: "/a/x.tar.gz" becomes "/a/x.tar (conflict
// ...).gz". In "/a.b/notes" the last dot lies before the name, so the stamp is appended at the
// end.
std::string conflictPath(const std::string& path, std::time_t when) {
    size_t slash = path.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot <= nameStart) dot = path.size();
    // localtime_r fills this local struct, whereas localtime would share one static buffer between
    // threads.
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    return path.substr(0, dot) + " (conflict " + stamp + ")" + path.substr(dot);
}

// The division drops the fraction: 1.5 GiB gives 1 and still 60 seconds, 3.5 GiB gives 3 and so
// 180 seconds.
long preUploadTimeout(int64_t fileSize) {
    const int64_t gib = 1073741824;
    if (fileSize <= gib) return 60;
    return 60 * static_cast<long>(fileSize / gib);
}
