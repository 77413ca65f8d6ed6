#include "workers/start_log.h"

#include <relaymesh/data_folder.h>

#include "libs/common/unique.h"

namespace CORE {

StartLog::StartLog() {
    if (wstr::lastPath(wstr::getModuleName()).equalsi(L"qvnd.exe"))
        path_ = getDataDirectory(false) + L"\\logs\\qvnd_starts.txt";
}

void StartLog::LogProcessStartStop(bool start) const {
    if (path_.empty()) return;
    // On a new machine the folder of the logs may not exist before the node manager's first start.
    createDirectoryPath(wstr::dropLastPath(path_));
    const UniqueFile file{CreateFileW(path_, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file) return;

    const mstr line = mstr::printf("%s %s of PID=0x%04X EXE=%s\r\n", mstr::timeStampStandard(false).c_str(),
                                   start ? "Start" : "Stop ", GetCurrentProcessId(), mstr::getModuleName().c_str());
    DWORD written = 0;
    WriteFile(file.get(), line.c_str(), static_cast<DWORD>(line.length()), &written, nullptr);
}

}  // namespace CORE
