#pragma once

// The sale screen's small readers and widgets, shared by its sources (build, scans, basket, checkout).

#include "tellaro_app/screens/sale/pos_screen.h"

#include "tellaro_app/base/widgets/shell_components.h"

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

namespace tlr::pos_parts {

inline bool trueOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return false;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

inline std::int64_t integerOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

inline bool tracked(const nlohmann::json& product) {
    return trueOf(product, "track_units");
}

inline QString quantityText(std::int64_t milli) {
    try {
        return quantityLabel(milli);
    } catch (const std::exception&) {
        return QString::number(milli);
    }
}

inline QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name = {}) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(startEdge() | Qt::AlignVCenter);
    if (!name.isEmpty()) {
        label->setObjectName(name);
    }
    return label;
}

} // namespace tlr::pos_parts

namespace tlr {

// Counts one dialog of the screen as open from its making until `close` or its end, whichever comes first,
// also when the dialog's wait ends in a failure.
class PosScreen::OpenDialog {
public:
    explicit OpenDialog(QPointer<PosScreen> screen) : _screen(std::move(screen)) {
        if (_screen) {
            _screen->dialogOpened();
        }
    }
    OpenDialog(const OpenDialog&) = delete;
    OpenDialog& operator=(const OpenDialog&) = delete;
    ~OpenDialog() { close(); }
    void close() {
        if (const QPointer<PosScreen> screen = std::exchange(_screen, nullptr)) {
            screen->dialogClosed();
        }
    }

private:
    QPointer<PosScreen> _screen;
};

} // namespace tlr
