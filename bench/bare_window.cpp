// The floor of the register's cold start: a bare Qt window of the register's size, started the same way and
// measured with the same first-frame hook.
#include "tellaro_host/first_frame_probe.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tlr::FirstFrameProbe::installFromEnvironment();
    QWidget window;
    window.setObjectName(QStringLiteral("bare-window"));
    window.resize(1280, 800);
    window.show();
    return QApplication::exec();
}
