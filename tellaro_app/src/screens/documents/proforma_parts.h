#pragma once

// The pro forma screen's readers, field helpers and server calls, shared by its sources.

#include "tellaro_app/screens/documents/proforma_screen.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>

namespace tlr::proforma_parts {

Q_DECLARE_LOGGING_CATEGORY(proformaLog)

// A pro forma the server stored holds its own texts, not the shop's: the printout carries the shop's address,
// phone, registration numbers and marketplace shop as its invoices do.
inline nlohmann::json withShopDetails(const StoreController& controller, nlohmann::json document) {
    if (!document.is_object()) {
        return document;
    }
    if (const auto found = document.find("business_profile"); found == document.end() || !found->is_object()) {
        document["business_profile"] = controller.businessDetails();
    }
    if (!document.contains("platform_shop")) {
        const auto platform = controller.platformShop();
        document["platform_shop"] = platform ? *platform : nlohmann::json(nullptr);
    }
    return document;
}

inline constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");

inline QString translated(const char* french) {
    return AppStrings::text(QString::fromUtf8(french));
}

inline void setFieldText(QWidget* field, const QString& text) {
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        if (line->text() != text) {
            line->setText(text);
        }
    } else if (auto* box = qobject_cast<QPlainTextEdit*>(field)) {
        if (box->toPlainText() != text) {
            box->setPlainText(text);
        }
    }
}

// The operations run inside StoreController::action. They hold plain pointers only: the request lives in the
// awaiting frame, which outlives the action (GCC 12 mishandles coroutine copies of lambdas that own memory).
struct ServerCall {
    StoreController* controller;
    QString path;
    nlohmann::json body;
};

// The shop's own payment terms; none readable gives the empty text.
inline QString shopPaymentTerms(const StoreController& controller) {
    try {
        return toQString(textMember(controller.businessDetails(), "payment_terms"));
    } catch (const std::exception& failure) {
        qCWarning(proformaLog) << "business details unreadable:" << failure.what();
        return {};
    }
}

} // namespace tlr::proforma_parts
