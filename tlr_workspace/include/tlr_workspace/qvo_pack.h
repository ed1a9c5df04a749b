#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <optional>

namespace tlr {

// A count of the seller's product pack: "Illimité" for true, "—" when absent, else the value as text.
QString qvoPackCount(const nlohmann::json& value);

// What the product pack card shows for a product page's "subscription", in the current language; nothing
// (`shown` false) unless the marketplace applies packs to this seller.
struct QvoPackLines {
    bool shown = false;
    QString title;
    // "Produits autorisés : …", "Places utilisées : …", "Places restantes : …", "Produits ajoutés : …",
    // "En pause : …".
    QStringList counts;
    std::optional<QString> end;
    std::optional<QString> quota;
    // The marketplace's own reason, shown as received.
    std::optional<QString> error;
    std::optional<QString> renewal;

    bool operator==(const QvoPackLines&) const = default;
};
QvoPackLines qvoPackLines(const nlohmann::json& subscription);

} // namespace tlr
