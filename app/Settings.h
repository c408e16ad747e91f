// Where the window keeps its settings: beside the executable, with the
// executable's name and the extension ".INI".
#pragma once

#include <string>

namespace corvaline {

// Full path of the running executable ("" when it cannot be found).
std::string ExecutableFileName();

// The executable's path with its extension replaced by ".INI".
std::string SettingsFileFor(const std::string& ExeName);

// The settings file to use for `ExeName`: the one beside it when the
// program's folder belongs to the user, is not an installed program's
// folder (/usr, /bin, ...) and the file can be written (or created); else
// the same file name in the user's configuration folder, so an installed
// program keeps its settings there, also when run as root.
std::string ChooseSettingsFile(const std::string& ExeName);

}  // namespace corvaline
