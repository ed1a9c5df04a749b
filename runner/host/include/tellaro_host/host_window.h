#pragma once

#include "tellaro_host/host_arguments.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <optional>

namespace tlr {

// Title, origin, size and minimum size of the window of one role, in logical units: Qt scales them by the
// monitor's DPI.
struct HostWindowSpec {
    QString title;
    QPoint origin;
    QSize size;
    std::optional<QSize> minimumSize;
};

HostWindowSpec hostWindowSpec(HostRole role);

// The window's place and size on a screen whose free area (without task bars) is `available`: the window, its
// title bar and frame included, stays inside that area, smaller than asked where it must but never below its
// minimum size. An empty area leaves the window as it is.
HostWindowSpec fitToScreen(HostWindowSpec window, const QRect& available);

// The top-level window of the program. It holds the application root as its one child, kept over the whole
// client area, and is shown only once a first frame of that content has been drawn.
class HostWindow : public QWidget {
    Q_OBJECT
public:
    explicit HostWindow(const HostWindowSpec& spec, QWidget* parent = nullptr);

    // Takes ownership of the content, makes it fill the window and gives it the keyboard focus.
    void attachContent(QWidget* content);
    QWidget* content() const { return _content; }

    // Draws a first frame off screen, then shows the window: it never appears empty.
    void showAfterFirstFrame();

Q_SIGNALS:
    // The user closed the window (close box, system menu, Alt+F4) or the application asked it to close.
    void closed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
#ifdef Q_OS_WIN
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
#endif

private:
    QPointer<QWidget> _content;
};

} // namespace tlr
