#include "tellaro_host/host_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>

#ifdef Q_OS_WIN
#include "system_theme.h"
#include "window_icon.h"

#include <windows.h>
#endif

namespace tlr {

HostWindowSpec hostWindowSpec(HostRole role) {
    switch (role) {
    case HostRole::networkWindow:
        // No minimum size here: the register's 1050 × 700 floor would force this 760-wide window wider.
        return {QStringLiteral("Tellaro – Configuration réseau"), QPoint(10, 10), QSize(760, 720), std::nullopt};
    case HostRole::registerWindow:
        return {QStringLiteral("Tellaro Desktop"), QPoint(10, 10), QSize(1280, 800), QSize(1050, 700)};
    }
    return {};
}

HostWindowSpec fitToScreen(HostWindowSpec window, const QRect& available) {
    if (!available.isValid() || available.isEmpty()) {
        return window;
    }
    // What the system adds around the client area before the window is shown: the frame on each side and
    // the title bar on top (generous for Windows 10 and 11 at 100 %).
    constexpr int kFrameSide = 8;
    constexpr int kTitleBar = 32;
    const QSize minimum = window.minimumSize.value_or(QSize(0, 0));
    const QPoint offset = window.origin;
    QSize size = window.size;
    size.setWidth(std::max(minimum.width(), std::min(size.width(), available.width() - offset.x() - 2 * kFrameSide)));
    size.setHeight(
        std::max(minimum.height(), std::min(size.height(), available.height() - offset.y() - kTitleBar - kFrameSide)));
    QPoint origin = available.topLeft() + offset;
    // A window held at its minimum that still overflows with the usual offset starts at the area's corner.
    if (origin.x() + size.width() + 2 * kFrameSide > available.right() + 1) {
        origin.setX(available.left());
    }
    if (origin.y() + size.height() + kTitleBar + kFrameSide > available.bottom() + 1) {
        origin.setY(available.top());
    }
    window.origin = origin;
    window.size = size;
    return window;
}

HostWindow::HostWindow(const HostWindowSpec& given, QWidget* parent) : QWidget(parent, Qt::Window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const HostWindowSpec spec = screen != nullptr ? fitToScreen(given, screen->availableGeometry()) : given;
    setObjectName(QStringLiteral("host-window"));
    setWindowTitle(spec.title);
    if (spec.minimumSize.has_value()) {
        setMinimumSize(*spec.minimumSize);
    }
    move(spec.origin);
    resize(spec.size);
}

void HostWindow::attachContent(QWidget* content) {
    if (_content != nullptr && _content != content) {
        delete _content.data();
    }
    _content = content;
    if (content == nullptr) {
        return;
    }
    content->setParent(this);
    content->setGeometry(rect());
    content->show();
    // Keyboard focus given to the window (activation included) goes on to the content.
    setFocusProxy(content);
    content->setFocus();
}

void HostWindow::showAfterFirstFrame() {
    ensurePolished();
    if (_content != nullptr) {
        _content->setGeometry(rect());
    }
#ifdef Q_OS_WIN
    // The native window exists from here on, still hidden: give it its title bar look and icon before it
    // appears.
    const HWND handle = reinterpret_cast<HWND>(winId());
    win32::ApplySystemTheme(handle);
    win32::ApplyProgramIcon(handle);
#endif
    // Rendering into a pixmap lays out and paints the whole tree once while the window is still hidden, so
    // the first frame the user sees is a drawn one rather than an empty window.
    (void)grab();
    show();
}

void HostWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (_content != nullptr) {
        _content->setGeometry(rect());
    }
}

void HostWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        Q_EMIT closed();
    }
}

#ifdef Q_OS_WIN
bool HostWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    if (eventType == "windows_generic_MSG") {
        const MSG* msg = static_cast<const MSG*>(message);
        win32::HandleSystemThemeMessage(msg->hwnd, msg->message);
    }
    return QWidget::nativeEvent(eventType, message, result);
}
#endif

} // namespace tlr
