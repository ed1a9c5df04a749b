/*
 * Checks how loosely typed order and product JSON is turned into statuses, French labels and
 * category texts. For orders, the status and its label are both computed from the same object, and
 * unknown values get a fallback label. For products, attributes and categories may be absent,
 * while wrong shapes throw one of two error types.
 */
#include "test_support/printers.h"
#include "tlr_contracts/online_order.h"
#include "tlr_contracts/product_attributes.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

TEST(OnlineOrder, StatusAndLabel) {
    struct Row {
        const char* name;
        json order;
        const char* status;
        const char* label;
    };
    // One leading "wc-" is removed and the remaining hyphens become underscores, so
    // "wc-wc-pending" ends as "wc_pending", which has no known label. A refund equal to a nonzero
    // total overrides "completed", but the text "5000" does not count as an amount. The partial
    // flag must be JSON true, not 1, and leaves a cancelled order as it is. status_label is used
    // for a status without a built-in label.
    const Row rows[] = {
        {"wcOnHold", {{"status", "wc-on-hold"}}, "on_hold", "En attente"},
        {"onlyOneWcPrefix", {{"status", "wc-wc-pending"}}, "wc_pending", "Statut non renseigné"},
        {"refunded", {{"status", "refunded"}, {"partially_refunded", true}}, "refunded", "Remboursée"},
        {"fullyRefundedAmount",
         {{"status", "completed"}, {"total_xof", 5000}, {"refunded_xof", 5000}},
         "refunded",
         "Remboursée"},
        {"zeroTotal", {{"status", "completed"}, {"total_xof", 0}, {"refunded_xof", 0}}, "completed", "Terminée"},
        {"refundedAsText",
         {{"status", "completed"}, {"total_xof", 5000}, {"refunded_xof", "5000"}},
         "completed",
         "Terminée"},
        {"partialOnProcessing",
         {{"status", "processing"}, {"partially_refunded", true}},
         "partially_refunded",
         "Partiellement remboursée"},
        {"partialOnCancelled", {{"status", "cancelled"}, {"partially_refunded", true}}, "cancelled", "Annulée"},
        {"partialNotTrue", {{"status", "processing"}, {"partially_refunded", 1}}, "processing", "En cours"},
        {"checkoutDraft", {{"status", "checkout-draft"}}, "checkout_draft", "Brouillon de commande"},
        {"failed", {{"status", "wc-failed"}}, "failed", "Échouée"},
        {"ownLabel", {{"status", "wc-shipped"}, {"status_label", "Expédiée"}}, "shipped", "Expédiée"},
        {"noLabel", {{"status", "shipped"}}, "shipped", "Statut non renseigné"},
        {"noStatus", json::object(), "", "Statut non renseigné"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(onlineOrderStatus(row.order), row.status) << row.name;
        EXPECT_EQ(onlineOrderStatusLabel(row.order), row.label) << row.name;
    }
}

TEST(OnlineOrder, UnavailableLabels) {
    // Null, empty and unknown reasons share the general label, so a new reason still gives a
    // readable text.
    const std::pair<json, const char*> rows[] = {
        {"mixed_vendors", "Commande non accessible à cette boutique"},
        {"not_vendor", "Commande non accessible à cette boutique"},
        {"group_parent", "Commande mère de groupement"},
        {"trash", "Commande placée dans la corbeille du site"},
        {"not_in_scan", "Commande absente du dernier import"},
        {"", "Données de cette commande indisponibles"},
        {nullptr, "Données de cette commande indisponibles"},
        {"other", "Données de cette commande indisponibles"},
    };
    for (const auto& [reason, label] : rows) {
        EXPECT_EQ(onlineOrderUnavailableLabel(json{{"removal_reason", reason}}), label) << reason.dump();
    }
}

TEST(ProductAttributes, OptionalObjectAndCategories) {
    EXPECT_EQ(productAttributes(nullptr), json::object());
    // An empty list counts as no attributes, whereas the filled list below is refused.
    EXPECT_EQ(productAttributes(json::array()), json::object());
    // The extra parentheses are needed because the preprocessor would split the macro's arguments
    // at commas inside braces.
    EXPECT_EQ(productAttributes(json{{"color", "red"}}), (json{{"color", "red"}}));
    for (const json& bad : {json::array({"red"}), json("red"), json(3)}) {
        try {
            productAttributes(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "invalid_json");
            EXPECT_EQ(e.message(), "Les données reçues sont dans un format incorrect.");
        }
    }

    const json product{{"categories", json::array({{{"id", 1}, {"name", "A"}}, {{"id", 2}, {"name", "B"}}})}};
    EXPECT_EQ(productCategoryLabel(product), "A, B");
    EXPECT_EQ(productCategories(product).size(), 2u);
    EXPECT_EQ(productCategoryLabel(json::object()), "");
    EXPECT_EQ(productCategoryLabel(json{{"categories", nullptr}}), "");
    // An entry that is not an object gives a DomainError. A list of the wrong type, or an entry
    // without a name when the label is built, gives a FormatError, so callers must expect both.
    EXPECT_THROW(productCategories(json{{"categories", json::array({"A"})}}), DomainError);
    // Faults of the server's data are not DomainErrors.
    EXPECT_THROW(productCategories(json{{"categories", "A"}}), FormatError);
    EXPECT_THROW(productCategoryLabel(json{{"categories", json::array({{{"id", 1}}})}}), FormatError);
}
