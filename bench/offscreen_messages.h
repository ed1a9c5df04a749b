#pragma once

// The offscreen platform reports every window's size hints as unsupported; a GUI benchmark drops those lines
// and prints every other message as usual.
#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace tlr::bench {

inline void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QStringLiteral("propagateSizeHints"))) {
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace tlr::bench
