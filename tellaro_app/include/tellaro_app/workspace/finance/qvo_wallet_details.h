#pragma once

#include <QDialog>
#include <QString>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace tlr {

// The rows the details of a wallet entry show, in order, each a French label (or the marketplace's own) and a
// value; rows with an empty value are left out. `request`: a withdrawal request, else a deposit.
std::vector<std::pair<QString, QString>> qvoWalletEntryRows(const nlohmann::json& entry, bool request);

// "_WalletDetails": one withdrawal request or deposit in full, read-only: its rows, the status message in a notice
// card, its products and "Fermer".
class QvoWalletDetails : public QDialog {
    Q_OBJECT

public:
    QvoWalletDetails(const nlohmann::json& entry, bool request, QWidget* parent = nullptr);
};

} // namespace tlr
