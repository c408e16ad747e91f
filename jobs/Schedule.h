// Scheduled backups as a systemd user timer and service:
// $XDG_CONFIG_HOME/systemd/user/corvaline-backup.{timer,service} (default
// ~/.config/systemd/user). The service runs "corvaline-cli backup ..." with
// absolute paths; a password only ever reaches it as a file name. Shared by
// the command line and the window.
#pragma once

#include <string>
#include <vector>

namespace corvaline {

enum TScheduleFrequency : uint8_t { sfOff, sfDaily, sfWeekly };

struct TScheduleJob {
    TScheduleFrequency Frequency = sfOff;
    int Keep = 0;              // generations to keep; 0: one archive, replaced
    bool Aes = false;          // AES-256 in place of the traditional cipher
    std::string PasswordFile;  // absolute; empty: no password
    bool Network = false;      // the service's server instead of Archive
    std::string Archive;       // absolute
    std::string Program;       // absolute path of corvaline-cli
    std::string Favorites;     // absolute; empty: the program's default folder
};

inline constexpr const char* kScheduleTimer = "corvaline-backup.timer";
inline constexpr const char* kScheduleService = "corvaline-backup.service";

// "daily", "weekly", "off" and back; false for any other word.
bool ParseFrequency(const std::string& Word, TScheduleFrequency& F);
const char* FrequencyName(TScheduleFrequency F);

// Where the user's units live ($XDG_CONFIG_HOME/systemd/user, or
// $HOME/.config/systemd/user), without a trailing "/".
std::string ScheduleUnitDir();

// The argument vector the service runs.
std::vector<std::string> ScheduleCommand(const TScheduleJob& Job);

// One word of an ExecStart= line: as it is when nothing in it is special to
// systemd, else in double quotes with \ " and control characters escaped;
// "%" is doubled (specifiers) and "$" too (variable expansion).
std::string SystemdQuote(const std::string& Word);
// The same for the executable's name (Program): "$" is not doubled there,
// as systemd expands no variable in it.
std::string SystemdQuoteWord(const std::string& Word, bool Program);
// The ExecStart= value that runs Argv: each word quoted by systemd's rules;
// a program whose name systemd refuses (a quote, a backslash or a control
// character in it) is started through /usr/bin/env.
std::string SystemdExecStart(const std::vector<std::string>& Argv);
// Splits an ExecStart= value back into words (quotes, C escapes, "%%" and
// "$$"); false with a reason for a value this parser does not accept.
bool SystemdSplit(const std::string& Line, std::vector<std::string>& Words, std::string& Error);

std::string ServiceUnitText(const TScheduleJob& Job);
std::string TimerUnitText(const TScheduleJob& Job);

// The ExecStart= value of a service unit text; empty when there is none.
std::string ServiceExecStart(const std::string& UnitText);
// The OnCalendar= value of a timer unit text; empty when there is none.
std::string TimerCalendar(const std::string& UnitText);

// Checks that Path names a regular file owned by the current user that
// no one else may read or write (mode 0600 or 0400), without following a
// symbolic link and without waiting on a FIFO. False with a reason.
bool CheckPasswordFile(const std::string& Path, std::string& Error);
// The first line of such a file (checked on the very file read), without
// its line break; false with a reason.
bool ReadPasswordFileChecked(const std::string& Path, std::string& Password, std::string& Error);

// Set (to 1) in the environment of the scheduled service: the run reads its
// password file only after CheckPasswordFile's checks.
inline constexpr const char* kScheduledVariable = "CORVALINE_SCHEDULED";

// Checks Job (archive folder exists, password file safe, --aes with a
// password, --keep without --network); false with a reason.
bool CheckScheduleJob(const TScheduleJob& Job, std::string& Error);

// Writes both units (each to a temporary file, then renamed into place);
// false with a reason. Dir defaults to ScheduleUnitDir().
bool WriteScheduleUnits(const TScheduleJob& Job, std::string& Error, const std::string& Dir = {});
// Removes both units; true when none is left (also when none was there).
bool RemoveScheduleUnits(std::string& Error, const std::string& Dir = {});

// Reads the units back: false when the service unit is missing or cannot
// be parsed. Frequency comes from the timer (sfOff when the timer is gone).
bool ReadScheduleUnits(TScheduleFrequency& Frequency, std::vector<std::string>& Command, std::string& Error,
                       const std::string& Dir = {});

// Runs "systemctl --user ARGS..." without a shell, its output going where
// ours goes; the exit status, or -1 when it could not be started or died
// of a signal.
int RunSystemctlUser(const std::vector<std::string>& Args);

// True when a systemd user manager can be reached: systemctl is on the
// PATH and the user's bus socket exists.
bool UserSystemdAvailable();

}  // namespace corvaline
