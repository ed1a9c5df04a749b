// Every text of every screen and dialog the register builds is legible: rendered offscreen in the light
// and the dark theme, in French and in Arabic, each visible label, button, field and list shows its
// palette's text colour against what is drawn behind it with a contrast ratio of at least 4.5 : 1, and each
// check box, round choice and chosen button stands out from what it is drawn on at 3 : 1 at least.
// Screenshots of each combination land in <build>/artifacts/contrast.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/screens/documents/receipt_display.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_app/screens/scan/unit_identifiers_field.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "test_support/screen_test.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolButton>

#include <cmath>
#include <map>

using namespace tlr;
using namespace tlr::test;

namespace {

const tlr::test::ScreenShots artifacts("contrast");

double channel(double c) {
    c /= 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour drawn most often inside the rectangle, away from its border: what the text stands on. Shades
// of a gradient count as one colour.
QColor backgroundOf(const QImage& shot, QRect area) {
    if (area.width() > 10 && area.height() > 10) {
        area.adjust(3, 3, -3, -3);
    }
    struct Bucket {
        int count = 0;
        long long r = 0, g = 0, b = 0;
    };
    std::map<int, Bucket> buckets;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = shot.pixel(x, y);
            Bucket& bucket = buckets[((qRed(pixel) >> 4) << 8) | ((qGreen(pixel) >> 4) << 4) | (qBlue(pixel) >> 4)];
            ++bucket.count;
            bucket.r += qRed(pixel);
            bucket.g += qGreen(pixel);
            bucket.b += qBlue(pixel);
        }
    }
    const Bucket* best = nullptr;
    for (const auto& [key, bucket] : buckets) {
        if (best == nullptr || bucket.count > best->count) {
            best = &bucket;
        }
    }
    if (best == nullptr || best->count == 0) {
        return Qt::white;
    }
    return QColor(int(best->r / best->count), int(best->g / best->count), int(best->b / best->count));
}

// The dominant colour of the band just outside the rectangle: what a control stands on.
QColor aroundOf(const QImage& shot, const QRect& rect) {
    std::map<int, std::pair<int, QRgb>> buckets;
    const QRect band = rect.adjusted(-4, -4, 4, 4).intersected(shot.rect());
    for (int y = band.top(); y <= band.bottom(); ++y) {
        for (int x = band.left(); x <= band.right(); ++x) {
            if (rect.contains(x, y)) {
                continue;
            }
            const QRgb pixel = shot.pixel(x, y);
            auto& bucket = buckets[((qRed(pixel) >> 4) << 8) | ((qGreen(pixel) >> 4) << 4) | (qBlue(pixel) >> 4)];
            ++bucket.first;
            bucket.second = pixel;
        }
    }
    QRgb best = qRgb(255, 255, 255);
    int count = 0;
    for (const auto& [key, bucket] : buckets) {
        if (bucket.first > count) {
            count = bucket.first;
            best = bucket.second;
        }
    }
    return QColor(best);
}

// The strongest contrast a pixel of the rectangle makes with `ground`: how well the drawn box, ring or tick
// of an indicator stands out.
double strongestAgainst(const QImage& shot, const QRect& rect, const QColor& ground) {
    double best = 1;
    const QRect area = rect.intersected(shot.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            best = std::max(best, contrast(QColor(shot.pixel(x, y)), ground));
        }
    }
    return best;
}

// The indicators (check boxes, round choices) and chosen buttons of `root` that do not stand out from what
// they are drawn on at 3 : 1, the least a control's shape needs.
QStringList lowContrastControls(QWidget* root) {
    QStringList found;
    const QImage shot = root->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = shot.devicePixelRatio();
    const auto inShot = [&](QWidget* widget, const QRect& local) {
        return QRect(widget->mapTo(root, local.topLeft()) * ratio, local.size() * ratio);
    };
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || !widget->isEnabled() || widget->window() != root ||
            widget->visibleRegion().isEmpty()) {
            continue;
        }
        const bool check = qobject_cast<QCheckBox*>(widget) != nullptr;
        const bool radio = qobject_cast<QRadioButton*>(widget) != nullptr;
        if (check || radio) {
            auto* button = static_cast<QAbstractButton*>(widget);
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const QRect indicator = button->style()->subElementRect(
                check ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator, &option, button);
            const QRect box = inShot(button, indicator);
            const QColor ground = aroundOf(shot, box);
            const double value = strongestAgainst(shot, box, ground);
            if (value < 3.0) {
                found << QStringLiteral("%1 (%2) indicator%3: %4 on %5")
                             .arg(widget->objectName(), QString::fromLatin1(widget->metaObject()->className()),
                                  button->isChecked() ? QStringLiteral(" checked") : QString())
                             .arg(value, 0, 'f', 2)
                             .arg(ground.name());
            }
            continue;
        }
        auto* push = qobject_cast<QPushButton*>(widget);
        if (push != nullptr && push->isCheckable() && push->isChecked()) {
            const QRect rect = inShot(push, push->rect());
            const QColor fill = backgroundOf(shot, rect);
            const QColor ground = aroundOf(shot, rect);
            const double value = contrast(fill, ground);
            if (value < 3.0) {
                found << QStringLiteral("%1 (chosen button \"%2\"): %3 (%4 on %5)")
                             .arg(widget->objectName(), push->text())
                             .arg(value, 0, 'f', 2)
                             .arg(fill.name(), ground.name());
            }
        }
    }
    return found;
}

bool showsText(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return !label->text().trimmed().isEmpty() && label->pixmap().isNull();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        auto* tool = qobject_cast<QToolButton*>(widget);
        return !button->text().trimmed().isEmpty() && !(tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly);
    }
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        return !field->text().isEmpty();
    }
    return qobject_cast<QComboBox*>(widget) != nullptr || qobject_cast<QListWidget*>(widget) != nullptr;
}

// The texts of `root` below 4.5 : 1, each named "objectName (class): ratio".
QStringList lowContrast(QWidget* root) {
    QStringList found;
    const QImage shot = root->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = shot.devicePixelRatio();
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(root) || !widget->isEnabled() || !showsText(widget) || widget->window() != root) {
            continue;
        }
        // Only what shows: a part scrolled out of its area is drawn over by something else.
        const QRect visible = widget->visibleRegion().boundingRect();
        if (visible.isEmpty()) {
            continue;
        }
        const QRect rect(widget->mapTo(root, visible.topLeft()) * ratio, visible.size() * ratio);
        const QRect area = rect.intersected(shot.rect());
        if (area.width() < 4 || area.height() < 4) {
            continue;
        }
        QColor text = widget->palette().color(QPalette::Active, widget->foregroundRole());
        if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QListWidget*>(widget)) {
            text = widget->palette().color(QPalette::Active, QPalette::Text);
        }
        // A chosen button the theme's style draws itself (no style sheet of its own) carries its text in the
        // colour meant for the primary fill.
        if (auto* push = qobject_cast<QPushButton*>(widget); push != nullptr && push->isCheckable() &&
                                                             push->isChecked() && push->styleSheet().isEmpty() &&
                                                             !push->property("tlrFilled").toBool() &&
                                                             !push->property("tlrText").toBool()) {
            text = currentTheme().onPrimary;
        }
        const double value = contrast(text, backgroundOf(shot, area));
        if (value < 4.5) {
            found << QStringLiteral("%1 (%2) \"%3\": %4 (%5 on %6)")
                         .arg(widget->objectName(), QString::fromLatin1(widget->metaObject()->className()))
                         .arg(qobject_cast<QLabel*>(widget) ? qobject_cast<QLabel*>(widget)->text().left(30)
                                                            : QString())
                         .arg(value, 0, 'f', 2)
                         .arg(text.name(), backgroundOf(shot, area).name());
        }
    }
    return found;
}

class ThemeContrastTest : public SignInTest {
protected:
    void TearDown() override {
        if (app) {
            const auto store = app->controller().localStore();
            app.reset();
            settleEvents();
            if (store) {
                awaitTask(store->close());
            }
        }
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    void check(QWidget* root, const QString& name) {
        settleEvents();
        const QStringList found = lowContrast(root);
        EXPECT_TRUE(found.isEmpty()) << name.toStdString() << ":\n  " << found.join("\n  ").toStdString();
        const QStringList controls = lowContrastControls(root);
        EXPECT_TRUE(controls.isEmpty()) << name.toStdString() << ":\n  " << controls.join("\n  ").toStdString();
        EXPECT_TRUE(root->grab().save(artifacts.folder() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    std::unique_ptr<TellaroApp> app;
};

TEST_F(ThemeContrastTest, EveryScreenAndDialogIsLegibleInBothThemesAndLanguages) {
    SimulatorRun simulator(path("simulator"));
    app = std::make_unique<TellaroApp>(services(), true);
    app->resize(1280, 800);
    app->show();
    // The pointer rests on the page, not on the menu: the menu opened by the pointer lies over the page.
    QCursor::setPos(app->mapToGlobal(QPoint(1280 * 2 / 3, 800 / 2)));
    ASSERT_TRUE(waitUntil([this] { return app->controller().initialized(); }));
    StoreController& c = app->controller();

    struct Look {
        const char* name;
        bool dark;
        AppLanguage language;
    };
    const Look looks[] = {{"light-fr", false, AppLanguage::fr},
                          {"dark-fr", true, AppLanguage::fr},
                          {"light-ar", false, AppLanguage::ar},
                          {"dark-ar", true, AppLanguage::ar}};
    const auto apply = [&](const Look& look) {
        if (c.darkMode() != look.dark) {
            awaitTask(c.setDarkMode(look.dark));
        }
        if (c.language() != look.language) {
            awaitTask(c.setLanguage(look.language));
        }
        settleEvents();
    };

    // The pairing screen has no journal to keep the preferences in: its two looks come from the theme alone.
    check(app.get(), QStringLiteral("pairing-light"));
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    settleEvents();
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        apply(look);
        ASSERT_EQ(app->gatePage(), TellaroApp::GatePage::login);
        check(app.get(), QStringLiteral("sign-in-") + look.name);

        awaitTask(c.login(simulator.username(), simulator.password()), std::chrono::seconds(30));
        ASSERT_TRUE(waitUntil([this] { return app->gatePage() == TellaroApp::GatePage::shell; }));
        settleEvents();
        auto* shell = qobject_cast<StoreShell*>(app->gateWidget());
        ASSERT_NE(shell, nullptr);
        for (int page : shell->listedEntries()) {
            shell->navigate(page);
            settleEvents();
            check(app.get(), QStringLiteral("page-%1-").arg(page) + look.name);
        }

        // The sale screen with a line, its customer picker, and the receipt of a recorded sale.
        shell->navigate(1);
        settleEvents();
        auto* pos = shell->findChild<PosScreen*>(QStringLiteral("posScreen"));
        ASSERT_NE(pos, nullptr);
        for (const auto& productRow : c.catalog()) {
            const nlohmann::json product = productRow.json();
            if (product.value("active", false) && !product.value("track_units", false) &&
                product.value("quantity_scale", 0) != 3 && c.saleAvailability(product, false) >= 1000) {
                pos->addQuantity(product, 1000);
                break;
            }
        }
        pos->findChild<QLineEdit*>(QStringLiteral("pos-customer-name"))->setText(QStringLiteral("Awa Traoré"));
        check(app.get(), QStringLiteral("sale-") + look.name);
        pos->findChild<CustomerFields*>()->pick();
        settleEvents();
        if (auto* picker = app->findChild<CustomerPicker*>()) {
            check(picker, QStringLiteral("customer-picker-") + look.name);
            picker->reject();
        }
        // The sale screen's own dialogs: the quantity prompt and the editor of unit identifiers.
        {
            auto* prompt = new TextPromptDialog(QStringLiteral("Quantité"), QStringLiteral("Quantité (kg)"), QStringLiteral("1,5"), app.get());
            prompt->show();
            check(prompt, QStringLiteral("text-prompt-") + look.name);
            delete prompt;
            auto* editor = new UnitEditorDialog(c, {"356938035643809"}, QString(), app.get());
            editor->show();
            check(editor, QStringLiteral("unit-editor-") + look.name);
            delete editor;
            settleEvents();
        }
        awaitTask(pos->checkout(), std::chrono::seconds(60));
        settleEvents();
        ReceiptDialog* receipt = nullptr;
        for (auto* dialog : app->findChildren<ReceiptDialog*>()) {
            if (dialog->isVisible()) {
                receipt = dialog;
            }
        }
        ASSERT_NE(receipt, nullptr) << c.error().value_or(QString()).toStdString();
        check(receipt, QStringLiteral("receipt-") + look.name);
        receipt->reject();
        settleEvents();
        c.logout();
        settleEvents();
    }
}

} // namespace
