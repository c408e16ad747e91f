#include "app/Settings.h"

#include <unistd.h>

#include <climits>

#include "platform/FileSys.h"
#include "platform/Shell.h"

namespace corvaline {

std::string ExecutableFileName() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string SettingsFileFor(const std::string& ExeName) { return ChangeFileExt(ExeName, ".INI"); }

std::string ChooseSettingsFile(const std::string& ExeName) {
    const std::string beside = SettingsFileFor(ExeName);
    const bool writable = FileExists(beside) ? access(beside.c_str(), W_OK) == 0
                                             : access(ExtractFileDir(beside).c_str(), W_OK) == 0;
    if (writable || ExeName.empty()) return beside;
    const std::string config = GetUserConfigFolder(true);
    return config.empty() ? beside : config + ExtractFileName(beside);
}

}  // namespace corvaline
