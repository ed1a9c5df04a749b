/*
 * Turns the subscription JSON into the text lines that describe a seller's pack. qvoPackLines
 * builds the title and the counts as soon as the module is present, and fills the end date, quota,
 * error and renewal lines just when the data calls for them, so an empty field means nothing to
 * show. Counts pass through qvoPackCount, which handles the unlimited and unknown cases before
 * falling back to the plain value.
 */
#include "tlr_workspace/qvo_pack.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/shown_date.h"
#include "tlr_domain/json_member.h"

namespace tlr {

namespace {

// Strings come out without quotes and other values as compact JSON, so 12 gives "12". A null would
// give the word "null", which is why the callers deal with null first.
QString shown(const nlohmann::json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

} // namespace

QString qvoPackCount(const nlohmann::json& value) {
    // Matches the JSON boolean alone. The number 1 is a different type and shows as "1".
    if (value == true) {
        return AppStrings::text("Illimité");
    }
    if (value.is_null()) {
        return QStringLiteral("—");
    }
    return shown(value);
}

QvoPackLines qvoPackLines(const nlohmann::json& subscription) {
    QvoPackLines lines;
    // Anything but a real true, a missing key included, returns the default lines with nothing
    // filled in.
    if (member(subscription, "has_module") != true) {
        return lines;
    }
    lines.shown = true;
    const nlohmann::json& title = member(subscription, "pack_title");
    const QString name = title.is_null() || (title.is_string() && title.get<std::string>().empty())
                             ? AppStrings::text("Aucun pack")
                             : shown(title);
    lines.title = AppStrings::text("Pack d’abonnement") + labelColon() + name + QStringLiteral(" · ") +
                  (member(subscription, "has_active_pack") == true ? AppStrings::text("Actif")
                                                                   : AppStrings::text("Inactif / expiré"));
    const auto count = [&subscription](QString label, const char* key) {
        return label + labelColon() + qvoPackCount(member(subscription, key));
    };
    lines.counts = {count(AppStrings::text("Produits autorisés"), "product_limit"),
                    count(AppStrings::text("Places utilisées"), "used_products"),
                    count(AppStrings::text("Places restantes"), "remaining_products"),
                    count(AppStrings::text("Produits ajoutés"), "total_products"),
                    count(AppStrings::text("En pause"), "paused_products")};
    const nlohmann::json& end = member(subscription, "pack_end_date");
    // Null and empty text both mean no end date and leave the line unset. "Unlimited" in any
    // letter case gets its own wording, because it is not a date that shownDate could format.
    if (!end.is_null() && !(end.is_string() && end.get<std::string>().empty())) {
        const QString text = shown(end);
        lines.end =
            AppStrings::text("Fin du pack") + labelColon() +
            (text.compare(QStringLiteral("unlimited"), Qt::CaseInsensitive) == 0 ? AppStrings::text("Illimité")
                                                                                  : shownDate(text));
    }
    const nlohmann::json& statuses = member(subscription, "counted_statuses");
    // The sentence names two statuses, so it appears just when the list holds exactly those two,
    // in either order. Two entries of "publish" or a third status give no line.
    if (statuses.is_array() && statuses.size() == 2) {
        bool publish = false;
        bool pending = false;
        for (const auto& status : statuses) {
            publish = publish || status == "publish";
            pending = pending || status == "pending";
        }
        if (publish && pending) {
            lines.quota = AppStrings::text("Le quota compte les produits publiés et en attente de vérification.");
        }
    }
    const nlohmann::json& message = member(subscription, "error_message");
    // The received message is displayed untranslated, and a missing can_create_product counts as
    // not allowed.
    if (member(subscription, "can_create_product") != true && message.is_string() &&
        !message.get<std::string>().empty()) {
        lines.error = QString::fromStdString(message.get<std::string>());
    }
    const nlohmann::json& paused = member(subscription, "paused_products");
    // The type test comes first so that get is not called on a null or a text. A count of 0 gives
    // no renewal advice.
    if (paused.is_number_integer() && paused.get<std::int64_t>() > 0) {
        lines.renewal = AppStrings::text(
            "Après renouvellement, utilisez « Publier le produit en pause » pour remettre chaque produit en ligne.");
    }
    return lines;
}

} // namespace tlr
