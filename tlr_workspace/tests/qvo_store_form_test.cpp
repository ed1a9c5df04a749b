// The store settings form: opening (the chat switched on), the patch of changed keys, the amount rule, the
// required name, images and categories, countries, the kept request and the saved-image host check.

#include "tlr_workspace/qvo_store_form.h"

#include "test_support/printers.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_workspace_data.h"

#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;

// Gives the same shop to each test, with the chat switch as the one difference. Two details matter
// later: the saved category 9 is not among the offered ones, which hold only 4, and the options
// have no max_cart_amount.
json answer(bool chat) {
    return qvoStoreSettingsForm(
        {{"revision", "s4"},
         {"store",
          {{"store_name", "Boutique Awa"},
           {"phone", "+226 70 00 00 01"},
           {"address", {{"street_1", "Rue 12"}, {"city", "Gounghin"}, {"country", "BF"}, {"state", "KAD"}}},
           {"options", {{"live_chat", chat}, {"min_cart_amount", "1000"}}},
           {"store_category", {{"id", 9}}},
           {"avatar", {{"id", 7001}}}}},
         {"selectors",
          {{"states", {{{"code", "KAD"}, {"label", "Kadiogo"}}}},
           {"store_categories", {{{"id", 4}, {"name", "Mode"}}}}}}});
}

TEST(QvoStoreFormTest, AShopWithItsChatOffOpensChangedAndItsFirstSaveSwitchesItOn) {
    QvoStoreForm off(answer(false));
    EXPECT_TRUE(off.dirty());
    EXPECT_TRUE(off.chatWasOff());
    EXPECT_TRUE(off.flag("live_chat"));
    // The patch names the one changed option inside its group. The saved min_cart_amount beside it
    // stays out.
    EXPECT_EQ(off.patch(), json({{"options", {{"live_chat", true}}}}));
    off.setFlag("live_chat", false); // locked
    EXPECT_TRUE(off.flag("live_chat"));

    QvoStoreForm on(answer(true));
    EXPECT_FALSE(on.dirty());
    EXPECT_EQ(on.patch(), json::object());
    // A saved category that is not offered stays out of the patch.
    EXPECT_EQ(on.categoryId(), 9);
}

TEST(QvoStoreFormTest, OnlyChangedKeysTravel) {
    QvoStoreForm form(answer(true));
    // The spaces around the typed text are removed before it is compared and sent.
    form.setField("phone", QStringLiteral(" +226 71 "));
    EXPECT_EQ(form.patch(), json({{"phone", "+226 71"}}));
    // Typing the saved phone back takes its key out of the patch, because the patch compares with
    // the loaded values and does not record which fields were touched.
    form.setField("phone", QStringLiteral("+226 70 00 00 01"));
    form.setField("street_1", QStringLiteral("Rue 15"));
    EXPECT_EQ(form.patch(), json({{"address", {{"street_1", "Rue 15"}}}}));
    form.setField("street_1", QStringLiteral("Rue 12"));
    // A decimal comma is accepted and travels as a point, "12,50" becoming "12.50".
    form.setField("min_cart_amount", QStringLiteral("12,50"));
    // The answer had no maximum, so an empty one is neither a problem nor a change.
    form.setField("max_cart_amount", QString());
    EXPECT_TRUE(form.problems().empty());
    EXPECT_EQ(form.patch(), json({{"options", {{"min_cart_amount", "12.50"}}}}));
    // Image id 0 takes the place of the saved avatar 7001 and must travel as a value; treating 0
    // as nothing to send would leave the old picture.
    form.setImage(false, 0);
    EXPECT_EQ(form.patch()["avatar_id"], 0);
    form.setCategory(4);
    EXPECT_EQ(form.patch()["store_category_id"], 4);
    // The saved state KAD belongs to the former country, so changing the country empties the
    // choice of states and sends an empty state along with it. The street was typed back above and
    // stays out.
    form.setCountry(QStringLiteral("GH"));
    EXPECT_TRUE(form.states().empty());
    EXPECT_EQ(form.patch()["address"], json({{"country", "GH"}, {"state", ""}}));

    // The revision comes from the loaded answer and the patch is the form's current one; the
    // caller supplies the operation id and the time.
    const json request = form.request({{"operation_id", "op-1"}, {"created_at", "2026-12-18T10:00:00.000Z"}});
    EXPECT_EQ(request["revision"], "s4");
    EXPECT_EQ(request["patch"], form.patch());
    EXPECT_NO_THROW((void)canonicalJson(request));
}

TEST(QvoStoreFormTest, FieldChecks) {
    QvoStoreForm form(answer(true));
    form.setField("store_name", QStringLiteral("   "));
    // At most two decimals pass, after a comma or a point, and a separator needs a digit behind
    // it. Eleven digits are too many, exponents and non-ASCII digits are refused, and a leading
    // space is not trimmed here. An empty amount passes.
    const std::vector<std::pair<const char*, bool>> amounts{{"12,50", true}, {"10.25", true}, {"12,505", false},
                                                            {" 12", false},  {"10.", false},  {"12345678901", false},
                                                            {"1e3", false},  {"١٢", false},   {"", true}};
    for (const auto& [text, passes] : amounts) {
        form.setField("max_cart_amount", QString::fromUtf8(text));
        const auto problems = form.problems();
        // The blank name is reported in each round, whatever the amount, so one problem does not
        // hide another.
        EXPECT_EQ(problems.at("store_name"), QStringLiteral("Ce champ est obligatoire."));
        EXPECT_EQ(problems.contains("max_cart_amount"), !passes) << text;
        if (!passes) {
            EXPECT_EQ(problems.at("max_cart_amount"), QStringLiteral("Saisissez un nombre positif."));
        }
    }
}

TEST(QvoStoreFormTest, SavedImagesComeOnlyFromTheSitesHosts) {
    const QStringList hosts{QStringLiteral("solbury.com"), QStringLiteral("www.solbury.com")};
    EXPECT_TRUE(qvoStoreImageUrlAllowed(QStringLiteral("https://www.solbury.com/b.png"), hosts));
    // The first four addresses fail on the scheme, the user part, a foreign host and a host that
    // merely begins with an allowed one. The fourth is why whole host names must be compared and
    // not prefixes. The last has no scheme or host at all.
    for (const char* url : {"http://www.solbury.com/b.png", "https://user@www.solbury.com/b.png",
                            "https://cdn.example.com/b.png", "https://www.solbury.com.example.com/b.png", "b.png"}) {
        EXPECT_FALSE(qvoStoreImageUrlAllowed(QString::fromUtf8(url), hosts)) << url;
    }
}

} // namespace
} // namespace tlr
