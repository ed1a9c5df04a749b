#pragma once

#include <QFrame>
#include <nlohmann/json.hpp>

namespace tlr {

// The seller's marketplace product pack above the product list: the pack, its counts, its end, the quota rule,
// the marketplace's refusal and the renewal hint. Without state: rebuilt with the list page, and shows nothing
// (no size at all) unless the marketplace applies packs to this seller.
class QvoProductPackCard : public QFrame {
    Q_OBJECT

public:
    explicit QvoProductPackCard(QWidget* parent = nullptr);

    // Rebuilds only when the subscription's lines changed (a language change included).
    void setSubscription(const nlohmann::json& subscription);

private:
    QString _shownKey;
    bool _built = false;
};

} // namespace tlr
