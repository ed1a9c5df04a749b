// The customer fields and the checkout bar as the cashier sees them: captions rather than hints, the fields'
// own error texts under them, the icons of the full layout, and the bar's captions and check icon.

#include "pos_screen_fixture.h"
#include "widget_input.h"

#include "tellaro_controller/customer_search_index.h"

#include <QAction>
#include <QListView>

namespace tlr {
namespace {

class CustomerFieldsTest : public PosScreenTest {
protected:
    QLabel* label(const char* name) const { return host->findChild<QLabel*>(QString::fromLatin1(name)); }
    // The error line of a field: its text when shown, empty otherwise.
    QString errorOf(const char* name) const {
        QLabel* error = label(name);
        return error != nullptr && error->isVisibleTo(host.get()) ? error->text() : QString();
    }
};

TEST_F(CustomerFieldsTest, TheBarShowsCaptionsAndTheFieldsTheirOwnErrors) {
    open();
    EXPECT_EQ(label("pos-customer-name-label")->text(), QStringLiteral("Nom du client *"));
    EXPECT_EQ(label("pos-customer-phone-label")->text(), QStringLiteral("Téléphone"));
    EXPECT_EQ(label("posPaymentLabel")->text(), QStringLiteral("Paiement"));
    EXPECT_EQ(label("posAmountLabel")->text(), QStringLiteral("Montant reçu (FCFA)"));
    for (const char* name :
         {"pos-customer-name-label", "pos-customer-phone-label", "posPaymentLabel", "posAmountLabel"}) {
        EXPECT_TRUE(label(name)->isVisibleTo(host.get())) << name;
    }
    EXPECT_TRUE(find<QLineEdit>(QStringLiteral("pos-customer-name"))->placeholderText().isEmpty());
    EXPECT_TRUE(find<QComboBox>(QStringLiteral("posPayment"))->toolTip().isEmpty());
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("posValidate"))->icon().isNull());
    EXPECT_FALSE(find<QToolButton>(QStringLiteral("pos-customer-search"))->icon().isNull());

    // Nothing is said before the cashier types.
    EXPECT_TRUE(errorOf("pos-customer-name-error").isEmpty());
    EXPECT_TRUE(errorOf("pos-customer-phone-error").isEmpty());
    struct Row {
        const char* name;
        QString phone;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"too few digits", QStringLiteral("70 12"), "Saisissez un numéro de téléphone de 6 à 20 chiffres."},
        {"letters", QStringLiteral("70 AB 12 34"), "Saisissez un numéro de téléphone de 6 à 20 chiffres."},
        {"valid", QStringLiteral("+226 70 12 34 56"), ""},
        {"blank", QString(), ""},
    };
    auto* phone = find<QLineEdit>(QStringLiteral("pos-customer-phone"));
    const QPoint barAt = find<QPushButton>(QStringLiteral("posValidate"))->mapTo(host.get(), QPoint());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        typeInto(phone, row.phone);
        EXPECT_EQ(errorOf("pos-customer-phone-error"), QString::fromUtf8(row.error));
        // The error line has its place already: the bar does not move under the pointer.
        test::settleEvents();
        EXPECT_EQ(find<QPushButton>(QStringLiteral("posValidate"))->mapTo(host.get(), QPoint()), barAt);
    }

    // The refused checkout names the missing name under the field too.
    tapTile(kVariantA);
    runCheckout();
    EXPECT_EQ(errorOf("pos-customer-name-error"), QStringLiteral("Le nom du client est obligatoire."));
    typeInto(find<QLineEdit>(QStringLiteral("pos-customer-name")), QStringLiteral("Awa"));
    EXPECT_TRUE(errorOf("pos-customer-name-error").isEmpty());
    saveShot(QStringLiteral("checkout-bar-captions.png"));
}

TEST_F(CustomerFieldsTest, TheFullLayoutCarriesItsIconsAndTheOptionalNameOfTheRollRegister) {
    auto& c = start(allCapabilities());
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    auto* name = new QLineEdit(host.get());
    auto* phone = new QLineEdit(host.get());
    auto* fields = new CustomerFields(c, name, phone, QStringLiteral("invoice"), false, true, {}, host.get());
    layout->addWidget(fields);
    host->show();
    EXPECT_EQ(label("invoice-customer-name-label")->text(), QStringLiteral("Nom du client (obligatoire)"));
    EXPECT_EQ(label("invoice-customer-phone-label")->text(), QStringLiteral("Téléphone du client (facultatif)"));
    ASSERT_EQ(name->actions().size(), 1);
    EXPECT_FALSE(name->actions().front()->icon().isNull());
    ASSERT_EQ(phone->actions().size(), 1);
    EXPECT_EQ(fields->searchButton()->text(), QStringLiteral("Rechercher un client existant"));
    EXPECT_FALSE(fields->validate());
    EXPECT_EQ(errorOf("invoice-customer-name-error"), QStringLiteral("Le nom du client est obligatoire."));
    typeInto(name, QString(161, QLatin1Char('a')));
    EXPECT_TRUE(errorOf("invoice-customer-name-error").isEmpty()) << "the field holds 160 characters at most";

    // The roll register's compact fields: the name is optional.
    fields->setNameRequired(false);
    name->clear();
    EXPECT_TRUE(fields->validate());
}

// A notice (here the already-in-basket refusal and the missing name) covers neither the total nor the bar,
// and the bar stays where it was under the pointer.
TEST_F(CustomerFieldsTest, ANoticeCoversNeitherTheTotalNorTheCheckoutBar) {
    auto& s = open();
    tapTile(kVariantA);
    test::settleEvents();
    auto* validate = find<QPushButton>(QStringLiteral("posValidate"));
    auto* total = find<QLabel>(QStringLiteral("posTotal"));
    const QRect barBefore(validate->mapTo(host.get(), QPoint()), validate->size());
    for (const QString& text : {QStringLiteral("Produit déjà présent dans la vente. Ajustez la quantité "
                                               "manuellement sur le PC."),
                                QStringLiteral("Le nom du client est obligatoire.")}) {
        SCOPED_TRACE(text.toStdString());
        s.stockNotice(text);
        test::settleEvents();
        auto* notice = host->findChild<ErrorNotice*>(QStringLiteral("transientNotice"));
        ASSERT_NE(notice, nullptr);
        ASSERT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->text(), text);
        const QRect shown(notice->mapTo(host.get(), QPoint()), notice->size());
        EXPECT_FALSE(shown.intersects(QRect(total->mapTo(host.get(), QPoint()), total->size())));
        EXPECT_FALSE(shown.intersects(barBefore));
        EXPECT_EQ(QRect(validate->mapTo(host.get(), QPoint()), validate->size()), barBefore);
        // The amber notice of the shell components.
        EXPECT_EQ(notice->styleSheet().contains(QColor::fromRgba(ErrorNotice::fillColor).name()), true);
    }
}

// The picker opens over the controller's folded directory as it stands (no copy of it), lists its customers in
// the directory's order in a list view, narrows them as the cashier types, says so when none is left, keeps the
// directory it was opened with while a reading changes it, and a click fills both fields (a customer without
// phone empties the phone typed before).
TEST_F(CustomerFieldsTest, ThePickerSearchesTheDirectoryItWasOpenedWithAndFillsTheFields) {
    open();
    const auto customer = [](const char* key, const char* name, const char* phone, int purchases) {
        return nlohmann::json{{"key", key},
                              {"name", name},
                              {"phone", phone},
                              {"purchases", purchases},
                              {"total_xof", 1000},
                              {"balance_due_xof", 0},
                              {"last_purchase", "2026-12-18T10:00:00Z"}};
    };
    const std::vector<nlohmann::json> customers = {
        customer("phone:22670123456", "Awa Traoré", "+226 70 12 34 56", 5),
        customer("name:elodie", "Élodie", "", 2),
        customer("name:awa", "Awa", "", 1),
    };
    StoreControllerTestAccess::setCustomers(*controller, customers);
    typeInto(find<QLineEdit>(QStringLiteral("pos-customer-phone")), QStringLiteral("70 00 00 01"));
    click(QStringLiteral("pos-customer-search"));
    auto* fields = host->findChild<CustomerFields*>();
    ASSERT_NE(fields, nullptr);
    CustomerPicker* picker = fields->openPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(&picker->model()->directory(), controller->customerSearchIndex().get());
    EXPECT_EQ(picker->list()->model(), picker->model());
    EXPECT_EQ(picker->shown(), customers);
    EXPECT_EQ(CustomerPicker::detailOf(customers[1]), QStringLiteral("Sans téléphone · 2 achat(s)"));
    auto* empty = picker->findChild<QLabel*>(QStringLiteral("customerPickerEmpty"));
    ASSERT_NE(empty, nullptr);

    struct Row {
        const char* typed;
        std::vector<std::size_t> listed;
    };
    const Row rows[] = {{"ELO", {1}}, {"7012", {0}}, {"awa", {0, 2}}, {"zz", {}}, {"", {0, 1, 2}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        typeInto(picker->searchField(), QString::fromUtf8(row.typed));
        std::vector<nlohmann::json> expected;
        for (const std::size_t i : row.listed) {
            expected.push_back(customers[i]);
        }
        EXPECT_EQ(picker->shown(), expected);
        EXPECT_EQ(empty->isVisibleTo(picker), row.listed.empty());
        EXPECT_EQ(picker->list()->isVisibleTo(picker), !row.listed.empty());
    }

    // A reading brings another customer meanwhile: the open picker keeps what it was opened with.
    std::vector<nlohmann::json> more = customers;
    more.insert(more.begin(), customer("name:issa", "Issa", "", 1));
    StoreControllerTestAccess::setCustomers(*controller, more);
    test::settleEvents();
    ASSERT_EQ(fields->openPicker(), picker);
    typeInto(picker->searchField(), QStringLiteral("awa"));
    ASSERT_EQ(picker->shown(), (std::vector<nlohmann::json>{customers[0], customers[2]}));

    QListView* list = picker->list();
    const QRect rect = list->visualRect(picker->model()->index(1, 0));
    ASSERT_TRUE(rect.isValid());
    test::mouseClick(list->viewport(), rect.center());
    test::settleEvents();
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("pos-customer-name"))->text(), QStringLiteral("Awa"));
    EXPECT_TRUE(find<QLineEdit>(QStringLiteral("pos-customer-phone"))->text().isEmpty());
    EXPECT_EQ(fields->openPicker(), nullptr);
}

// In Arabic the French names of the basket stand at the start edge of the mirrored screen, like the Arabic texts
// around them. (The tiles are painted by the grid's delegate, which places every line at the same edge; the
// screenshot shows both.)
TEST_F(CustomerFieldsTest, InArabicFrenchNamesKeepTheStartEdge) {
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    AppStrings::select(AppLanguage::ar);
    open();
    host->setLayoutDirection(Qt::RightToLeft);
    tapTile(kVariantA);
    test::settleEvents();
    int names = 0;
    for (QLabel* label : host->findChildren<QLabel*>()) {
        if (!label->text().startsWith(QStringLiteral("Produit ")) || !label->isVisibleTo(host.get())) {
            continue;
        }
        ++names;
        EXPECT_TRUE(label->alignment().testFlag(Qt::AlignAbsolute)) << label->objectName().toStdString();
        EXPECT_TRUE(label->alignment().testFlag(Qt::AlignRight)) << label->objectName().toStdString();
        // Drawn against the right edge: the text's last pixels sit near the label's right side.
        const QImage shot = label->grab().toImage();
        int rightmost = -1;
        int leftmost = shot.width();
        for (int x = 0; x < shot.width(); ++x) {
            for (int y = 0; y < shot.height(); ++y) {
                if (qGray(shot.pixel(x, y)) < 128) {
                    rightmost = std::max(rightmost, x);
                    leftmost = std::min(leftmost, x);
                }
            }
        }
        if (rightmost >= 0 && shot.width() > 2 * (rightmost - leftmost)) {
            EXPECT_GT(leftmost, shot.width() - rightmost) << label->objectName().toStdString();
        }
    }
    EXPECT_GE(names, 1);
    // A French customer name typed into its field stands at the same edge.
    for (const char* field : {"pos-customer-name", "pos-customer-phone"}) {
        auto* edit = host->findChild<QLineEdit*>(QString::fromLatin1(field));
        ASSERT_NE(edit, nullptr) << field;
        EXPECT_TRUE(edit->alignment().testFlag(Qt::AlignAbsolute)) << field;
        EXPECT_TRUE(edit->alignment().testFlag(Qt::AlignRight)) << field;
    }
    saveShot(QStringLiteral("pos-arabic-names.png"));
    AppStrings::select(AppLanguage::fr);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

} // namespace
} // namespace tlr
