// The program entry: one window, run until it is closed.
#include <QApplication>

#include <cstdio>
#include <string>

#include "app/Frmmain.h"
#include "app/QtDialogs.h"
#include "platform/Classes.h"

using namespace corvaline;

namespace {

// The text printed for --help or -h.
const char* const kUsage =
    "Usage: corvaline [--help | --version]\n"
    "\n"
    "Opens the Corvaline window, which backs up the Favorites folder (its *.url\n"
    "and *.lnk files) into one ZIP archive, optionally encrypted, on this computer\n"
    "or on the service's FTP server (\"Use network\"), and restores it.\n"
    "\n"
    "The same from a script or a terminal: corvaline-cli --help\n"
    "The manual: man corvaline\n";

}  // namespace

// Arguments are checked before QApplication exists, so --help and --version work without a
// display. The first of them found wins; every other argument is left to QApplication.
int main(int argc, char** argv) {
    // The window takes no arguments; these two are answered without one.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            // The version line is Application's Title.
            std::printf("%s\n", Application->Title.c_str());
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvaline"));
    // The hooks are installed after QApplication exists and before the window, so the window's
    // long operations and errors use them.
    InstallApplicationHooks();
    // Any exception from building or running the window is shown through ShowException, and the
    // program then exits with 1.
    try {
        TMainForm MainForm;
        MainForm.show();
        return QApplication::exec();
    } catch (const Exception& e) {
        Application->ShowException(e);
    } catch (const std::exception& e) {
        Application->ShowException(Exception(e.what()));
    } catch (...) {
        // An exception of unknown type is shown with empty text.
        Application->ShowException(Exception(""));
    }
    return 1;
}
