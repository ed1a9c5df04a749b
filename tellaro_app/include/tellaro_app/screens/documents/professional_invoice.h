#pragma once

#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>

namespace tlr {

// The on-screen copy of an A4 document (sale invoice, manual invoice or pro forma), read-only and drawn
// from the document map. The whole document is read before anything is built: a malformed one throws its
// DomainError and nothing is shown. The saved and printed copy is the A4 PDF, not this view.
class ProfessionalInvoice : public QWidget {
    Q_OBJECT

public:
    ProfessionalInvoice(const nlohmann::json& document, const QString& shopName, QWidget* parent = nullptr);

    // The narrowest the lines table gets; a narrower view scrolls it sideways.
    static constexpr int minimumTableWidth = 580;
};

} // namespace tlr
