// QuorvaleManager: the graphical administration application.
#include "manager/qt/QuorvaleApp.h"

#include <QApplication>
#include <QTimer>

// Starts the Qt application and names it; startUp waits for the event loop's first turn, so it
// runs with exec already going.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("QuorvaleManager");
    QApplication::setOrganizationName("Quorvale");
    qv::QuorvaleApp app;
    QTimer::singleShot(0, [&app] { app.startUp(); });
    return QApplication::exec();
}
