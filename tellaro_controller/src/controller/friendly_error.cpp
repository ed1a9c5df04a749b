/*
 * Turns a caught failure into one sentence for the user. Domain errors keep their own message,
 * except for three validation forms whose field name is replaced by its label; connection failures
 * and everything else get one of two fixed sentences. The overloads taking an exception_ptr
 * rethrow it to recover the exception object, then hand it to the overloads taking a
 * std::exception.
 */
#include "tellaro_controller/friendly_error.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QHash>
#include <QRegularExpression>

namespace tlr {

namespace {

const char* const kUnreachable = TLR_TR("Serveur local inaccessible. Reconnectez le serveur pour ouvrir la caisse.");
const char* const kGeneral = TLR_TR("L’opération n’a pas abouti. Consultez le journal avant de la relancer.");

// Validation messages name the field as the code knows it; the user reads its label instead.
const QHash<QString, QString>& fieldLabels() {
    // Built once, on first use. Keys are matched exactly, case included; several are French words
    // because the table serves messages that name the field in French as well as by its code name.
    static const QHash<QString, QString> labels{
        {"unit_price", TLR_TR("Prix unitaire")},
        {"unit_price_xof", TLR_TR("Prix unitaire")},
        {"price", TLR_TR("Prix unitaire")},
        {"unit_cost", TLR_TR("Coût unitaire")},
        {"unit_cost_xof", TLR_TR("Coût unitaire")},
        {QString::fromUtf8("coût unitaire"), TLR_TR("Coût unitaire")},
        {"quantity", TLR_TR("Quantité")},
        {"quantity_milli", TLR_TR("Quantité")},
        {QString::fromUtf8("quantité"), TLR_TR("Quantité")},
        {"amount", TLR_TR("Montant")},
        {"amount_xof", TLR_TR("Montant")},
        {"montant", TLR_TR("Montant")},
        {"customer", TLR_TR("Nom du client")},
        {"customer_name", TLR_TR("Nom du client")},
        {"valid_until", TLR_TR("Valable jusqu’au")},
        {"fees_xof", TLR_TR("Frais complémentaires")},
        {"customer_phone", TLR_TR("Téléphone du client")},
        {"phone", TLR_TR("Téléphone du client")},
        {"name", TLR_TR("Nom")},
        {"shop_name", TLR_TR("Nom de la boutique")},
        {"sku", TLR_TR("Référence")},
        {"barcode", TLR_TR("Code-barres")},
        {"username", TLR_TR("Identifiant employé")},
        {"password", TLR_TR("Mot de passe")},
        {"admin_password", TLR_TR("Mot de passe")},
        {"warehouse_id", TLR_TR("Dépôt")},
        {"device_id", TLR_TR("Caisse")},
        {"variant_id", TLR_TR("Produit")},
        {"operation_id", TLR_TR("Opération")},
        {"issue_date", TLR_TR("Date d’émission")},
        {"discount_xof", TLR_TR("Remise")},
        {"tax_basis_points", TLR_TR("Taux de taxe")},
    };
    return labels;
}

// Takes "Valeur invalide : unit_price." apart into its kind and field, looks up "Prix unitaire"
// and gives "Valeur invalide : Prix unitaire." in the application's language.
QString domainText(const DomainError& error) {
    static const QRegularExpression pattern(
        QStringLiteral("^(Valeur invalide|Champ obligatoire ou invalide|Identifiant invalide) : (.+)\\.$"));
    const QString message = toQString(error.message());
    const QRegularExpressionMatch match = pattern.match(message);
    // A message of any other form is shown as it is, so a new validation wording needs its own
    // place in the pattern to have its field name replaced.
    if (!match.hasMatch()) {
        return message;
    }
    const QString label = AppStrings::text(friendlyFieldLabel(match.captured(2)));
    const QString kind = match.captured(1);
    if (kind == QStringLiteral("Valeur invalide")) {
        return AppStrings::format("Valeur invalide : {0}.", {label});
    }
    if (kind == QStringLiteral("Identifiant invalide")) {
        return AppStrings::format("Identifiant invalide : {0}.", {label});
    }
    return AppStrings::format("Champ obligatoire ou invalide : {0}.", {label});
}

} // namespace

// An unknown field gets a general label, which keeps internal names off the screen; a new field
// needs an entry in the table to be named precisely.
QString friendlyFieldLabel(const QString& field) {
    const auto& labels = fieldLabels();
    const auto it = labels.constFind(field);
    return it == labels.constEnd() ? QString::fromUtf8(TLR_TR("Données reçues")) : it.value();
}

bool isConnectionFailure(const std::exception& failure) {
    return dynamic_cast<const StoreConnectionFailure*>(&failure) != nullptr ||
           dynamic_cast<const TransportFailure*>(&failure) != nullptr;
}

// A null pointer, or something thrown that is not a std::exception, does not count as a connection
// failure.
bool isConnectionFailure(const std::exception_ptr& failure) {
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return isConnectionFailure(error);
    } catch (...) {
        return false;
    }
}

QString friendlyError(const std::exception& failure) {
    // Tested first, so a domain error always shows its own text, whatever other type it might also
    // have.
    if (const auto* domain = dynamic_cast<const DomainError*>(&failure)) {
        return domainText(*domain);
    }
    if (isConnectionFailure(failure)) {
        return QString::fromUtf8(kUnreachable);
    }
    return QString::fromUtf8(kGeneral);
}

// Never gives an empty text: a null pointer and an exception of an unknown type both read as the
// general sentence.
QString friendlyError(const std::exception_ptr& failure) {
    if (!failure) {
        return QString::fromUtf8(kGeneral);
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return friendlyError(error);
    } catch (...) {
        return QString::fromUtf8(kGeneral);
    }
}

} // namespace tlr
