#pragma once

// Every text a window draws, as it draws it: the window is rendered onto a device that keeps each text run and
// paints nothing else. Lists paint their rows through delegates, out of reach of the widgets' own texts: what a
// shop reads on them is only found here.

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QRegularExpression>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QTextItem>
#include <QWidget>

namespace tlr::test {

namespace drawn_detail {

class TextKeeper final : public QPaintEngine {
public:
    TextKeeper() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawRects(const QRect*, int) override {}
    void drawRects(const QRectF*, int) override {}
    void drawLines(const QLine*, int) override {}
    void drawLines(const QLineF*, int) override {}
    void drawEllipse(const QRectF&) override {}
    void drawEllipse(const QRect&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPoints(const QPointF*, int) override {}
    void drawPoints(const QPoint*, int) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawTextItem(const QPointF&, const QTextItem& item) override {
        const QString text = item.text().trimmed();
        if (!text.isEmpty()) {
            texts << text;
        }
    }
    Type type() const override { return QPaintEngine::User; }

    QStringList texts;
};

class TextDevice final : public QPaintDevice {
public:
    explicit TextDevice(QSize size) : _size(size) {}
    QPaintEngine* paintEngine() const override { return &_engine; }
    QStringList texts() const { return _engine.texts; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return _size.width();
        case PdmHeight:
            return _size.height();
        case PdmWidthMM:
            return _size.width() * 254 / 960;
        case PdmHeightMM:
            return _size.height() * 254 / 960;
        case PdmNumColors:
            return 1 << 24;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    QSize _size;
    mutable TextKeeper _engine;
};

} // namespace drawn_detail

// The text runs `widget` draws now, in painting order (a line, or a part of a line in one script or font: a
// right-to-left line comes in runs of a word or a number), followed by the whole texts of its visible labels,
// buttons and choices.
inline QStringList drawnTexts(QWidget* widget) {
    drawn_detail::TextDevice device(widget->size());
    widget->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
    QStringList texts = device.texts();
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(widget)) {
            continue;
        }
        QString text;
        if (const auto* label = qobject_cast<const QLabel*>(child)) {
            text = label->textFormat() == Qt::PlainText ? label->text()
                                                        : QTextDocumentFragment::fromHtml(label->text()).toPlainText();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(child)) {
            text = button->text();
        } else if (const auto* combo = qobject_cast<const QComboBox*>(child)) {
            text = combo->currentText();
        }
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty()) {
                texts << line.trimmed();
            }
        }
    }
    return texts;
}

// What reads as raw data among the drawn texts, one line each: a date in ISO form ("2027-06-30", dates read as
// the interface writes them), an amount in the currency's code ("1500.5 XOF", money reads "1 500.5 FCFA"), an
// amount of thousands without its groups ("5000 FCFA") and an amount without its currency before the words
// that follow one ("7000 par produit", "10000 · Virement bancaire"). What `asReceived` matches is taken out of a
// text before it is read: the values a page shows as the marketplace sends them (a plan's price with its
// currency, a coupon's amount and expiry), which are the marketplace's writing, not the register's.
inline QStringList rawDataTexts(const QStringList& texts, const QList<QRegularExpression>& asReceived = {}) {
    static const QRegularExpression isoDate(QStringLiteral("(^|[^\\d])\\d{4}-\\d{2}-\\d{2}([^\\d]|$)"));
    static const QRegularExpression currencyCode(QStringLiteral("\\d\\s*XOF\\b|\\bXOF\\s*\\d"));
    static const QRegularExpression ungrouped(QStringLiteral("(^|[^\\d.,])\\d{4,}([.,]\\d+)?\\s*F\\s?CFA"));
    static const QRegularExpression bare(QStringLiteral("(^|\\s)(?<![°º#] )\\d{4,}([.,]\\d+)?\\s+(par produit|·)"));
    QStringList faults;
    for (const QString& shown : texts) {
        QString text = shown;
        for (const QRegularExpression& received : asReceived) {
            text.remove(received);
        }
        if (isoDate.match(text).hasMatch()) {
            faults << QStringLiteral("a date in ISO form: \"%1\"").arg(shown);
        }
        if (currencyCode.match(text).hasMatch()) {
            faults << QStringLiteral("an amount in the currency's code: \"%1\"").arg(shown);
        }
        if (ungrouped.match(text).hasMatch()) {
            faults << QStringLiteral("an amount without its thousands' groups: \"%1\"").arg(shown);
        }
        if (bare.match(text).hasMatch()) {
            faults << QStringLiteral("an amount without its currency: \"%1\"").arg(shown);
        }
    }
    faults.removeDuplicates();
    return faults;
}

} // namespace tlr::test
