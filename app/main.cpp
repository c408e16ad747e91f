// The program entry: one window, run until it is closed.
#include <QApplication>

#include "app/Frmmain.h"
#include "app/QtDialogs.h"
#include "platform/Classes.h"

using namespace corvaline;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvaline"));
    InstallApplicationHooks();
    try {
        TMainForm MainForm;
        MainForm.show();
        return QApplication::exec();
    } catch (const Exception& e) {
        Application->ShowException(e);
    } catch (const std::exception& e) {
        Application->ShowException(Exception(e.what()));
    } catch (...) {
        Application->ShowException(Exception(""));
    }
    return 1;
}
