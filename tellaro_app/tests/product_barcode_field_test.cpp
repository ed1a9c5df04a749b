// The product barcode field: its scan target on the register's companion while focused and empty, the phone's
// code filling it once, a dialog on top making it not ready, and its validation.

#include "controller_access.h"
#include "controller_fixture.h"

#include "tellaro_app/screens/catalog/product_barcode_field.h"
#include "tellaro_controller/scan_companion.h"

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/printers.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using Access = StoreControllerTestAccess;
using test::awaitTask;

class ProductBarcodeFieldTest : public test::ControllerTest {
protected:
    // Signs in, then sets a session allowed to manage the catalog. The parameter switches only
    // scan_product_barcode; scan_companion stays on, so passing false tests that one capability
    // alone.
    StoreController& start(bool capability = true) {
        auto& c = startSignedIn();
        Access::setSession(c, {{"session_token", "session-1"}, {"permissions", {"catalog.manage"}}});
        Access::setBootstrap(c, {{"capabilities", {{"scan_companion", true}, {"scan_product_barcode", capability}}}});
        return c;
    }
    // Calls the target's handler directly, without asking ready() first, so the handler's own
    // refusals are tested. A refusal leaves through awaitTask() as a domain failure.
    nlohmann::json scan(const ProductBarcodeField& field, const QString& code) {
        const ScanTargetPtr target = field.scanTarget();
        EXPECT_NE(target, nullptr);
        return awaitTask(target->handler(code));
    }
};

TEST_F(ProductBarcodeFieldTest, APhoneScanFillsTheFocusedEmptyFieldAndASecondIsRefused) {
    auto& c = start();
    QWidget window;
    auto* field = new ProductBarcodeField(c, true, &window);
    window.show();
    // Qt gives keyboard focus only inside the active window, so the window is activated before the
    // focus is moved.
    QApplication::setActiveWindow(&window);
    field->field()->clearFocus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(field->targetAttached()) << "no target without the focus";
    field->field()->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(field->targetAttached());
    EXPECT_EQ(field->scanTarget()->mode, QStringLiteral("product_barcode"));
    EXPECT_TRUE(field->scanTarget()->ready());
    const nlohmann::json answer = scan(*field, QStringLiteral("6190000000017"));
    EXPECT_EQ(answer, nlohmann::json({{"accepted", true}, {"message", "Code-barres renseigné."}}));
    EXPECT_EQ(field->text(), QStringLiteral("6190000000017"));
    // The code has 13 digits, so the cursor ends up behind the last one.
    EXPECT_EQ(field->field()->cursorPosition(), 13);
    EXPECT_FALSE(field->scanTarget()->ready()) << "a filled field takes no scan";
    const auto refused = test::domainFailureOf([&] { scan(*field, QStringLiteral("6190000000024")); });
    EXPECT_EQ(refused.message, "Effacez le code-barres actuel avant de scanner son remplacement.");
    // The refused scan must leave the first code in place.
    EXPECT_EQ(field->text(), QStringLiteral("6190000000017"));

    // The clear button empties it and gives it the focus back, ready for the next scan.
    field->findChild<QToolButton*>(QStringLiteral("local-product-barcode-scan"))->click();
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(field->scanTarget()->ready());

    // A dialog on top makes it not ready.
    auto* over = new QDialog(&window);
    // open() returns at once, unlike exec(), so the field can be examined while the dialog is
    // showing.
    over->open();
    EXPECT_FALSE(field->scanTarget()->ready());
    delete over;
    EXPECT_TRUE(field->scanTarget()->ready());

    // 81 characters is one past the limit. The field is empty at this point, so the refusal comes
    // from the length and not from the rule about a filled field.
    const auto tooLong = test::domainFailureOf([&] { scan(*field, QString(81, u'7')); });
    EXPECT_EQ(tooLong.message, "Code-barres limité à 80 caractères.");
    EXPECT_TRUE(field->text().isEmpty());
    // Deleted ahead of its window so that the target count can be read while the controller is
    // still alive; the window then no longer owns it.
    delete field;
    EXPECT_EQ(c.scanCompanion().targetCount(), 0u) << "closing removes the target";
}

TEST_F(ProductBarcodeFieldTest, ValidationAcceptsBlankAndRefusesEightyOneCharacters) {
    auto& c = start(false);
    QWidget window;
    auto* field = new ProductBarcodeField(c, true, &window);
    window.show();
    field->field()->setFocus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(field->targetAttached()) << "a server without the capability gets no target";
    // Blank text passes: validate() returns nullopt when there is nothing to report.
    field->field()->setText(QStringLiteral("   "));
    EXPECT_EQ(field->validate(), std::nullopt);
    // The field itself does not cut the text at 80, so validate() has to catch the extra
    // character, with the same message as a scan.
    field->field()->setText(QString(81, u'7'));
    EXPECT_EQ(field->validate(), QStringLiteral("Code-barres limité à 80 caractères."));
}

} // namespace
} // namespace tlr
