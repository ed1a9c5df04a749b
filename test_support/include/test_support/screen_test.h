#pragma once

// What the screen tests share: the screenshots they leave for a reader, in <build>/artifacts/<area>, and the
// interface language they show a screen in. Header only, for the test programs that link the application.

#include "test_support/await_task.h"

#include "tellaro_controller/app_language.h"
#include "tellaro_controller/app_strings.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

namespace tlr::test {

// The screenshots of one area of screens. Declared once in a test file as `const ScreenShots screenshot("area");`
// it reads `screenshot(widget, "name")`.
class ScreenShots {
public:
    explicit ScreenShots(const char* area) : _area(QString::fromLatin1(area)) {}

    // <build>/artifacts/<area> (the temporary folder outside a test run), made when missing.
    QString folder() const {
        const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
        const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/") + _area;
        QDir().mkpath(dir);
        return dir;
    }

    // The widget, its pending events settled, saved as <folder>/<name>.png.
    void operator()(QWidget* widget, const QString& name) const {
        settleEvents();
        const QPixmap shot = widget->grab();
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(folder() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

private:
    QString _area;
};

// Shows the interface in that language, right to left for Arabic.
inline void selectLanguage(AppLanguage language) {
    AppStrings::select(language);
    QGuiApplication::setLayoutDirection(isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
}

} // namespace tlr::test
