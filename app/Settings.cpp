#include "app/Settings.h"

#include <sys/stat.h>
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

namespace {

// Folders of installed programs (the package manager's), where a settings
// file would outlive the package and, written by root, hold a password in
// a place no user looks.
bool IsSystemProgramFolder(const std::string& folder) {
    const std::string dir = IncludeTrailingPathDelimiter(ResolveSymlinks(folder));
    for (const char* system : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/etc/"})
        if (dir.rfind(system, 0) == 0) return true;
    return false;
}

// The settings file may stay beside the program when the program's folder
// is the user's own (a build or an unpacked copy), not an installed one.
bool MayKeepSettingsBeside(const std::string& beside) {
    const std::string folder = ExtractFileDir(beside);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    if (IsSystemProgramFolder(folder)) return false;
    return FileExists(beside) ? access(beside.c_str(), W_OK) == 0 : access(folder.c_str(), W_OK) == 0;
}

}  // namespace

std::string ChooseSettingsFile(const std::string& ExeName) {
    const std::string beside = SettingsFileFor(ExeName);
    if (ExeName.empty() || MayKeepSettingsBeside(beside)) return beside;
    const std::string config = GetUserConfigFolder(true);
    return config.empty() ? beside : config + ExtractFileName(beside);
}

}  // namespace corvaline
