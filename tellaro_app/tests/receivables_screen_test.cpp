// The receivables page and its payment editor: the search, the filters and the remaining total; which cards take
// a payment (a consolidated account, a reachable server, a session that records sales, a balance that adds up);
// the editor's checks; a pending request resent byte for byte until the server settles it, and a final refusal
// that lets the next confirmation make a new request; against the simulator, a partly paid invoice listed as a
// deposit and gone once paid, and its receipt and payments while the lists' reader is held. Screenshots land in
// <build>/screenshots.

#include "controller_access.h"
#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/screens/documents/receivables_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"

#include "test_support/job_gate.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/local_store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

using namespace tlr;
using namespace tlr::test;
using Access = StoreControllerTestAccess;
using nlohmann::json;

namespace {

constexpr const char* kAicha = "0b7c9a52-6a8e-4c55-9b0e-1d2f3a4b5c01";
constexpr const char* kNoName = "0b7c9a52-6a8e-4c55-9b0e-1d2f3a4b5c02";
constexpr const char* kLocal = "0b7c9a52-6a8e-4c55-9b0e-1d2f3a4b5c03";
constexpr const char* kOverpaid = "0b7c9a52-6a8e-4c55-9b0e-1d2f3a4b5c04";

void settle() {
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

json receivable(const char* id, const char* number, json extra) {
    json r = {{"sale_id", id},
              {"receipt_number", number},
              {"document_type", "stock_sale"},
              {"customer_name", "Client"},
              {"total_xof", 15000},
              {"paid_xof", 0},
              {"status", "consolidated"},
              {"pending_payment", nullptr}};
    r.update(extra);
    return r;
}

json pendingRequest(const char* document, std::int64_t amount) {
    return {{"operation_id", "7d1c2b3a-0000-4000-8000-00000000aa01"},
            {"document_id", document},
            {"amount_xof", amount},
            {"method", "mobile_money"},
            {"reference", "MM-778"},
            {"verified", true}};
}

std::vector<json> shop() {
    return {receivable(kAicha, "TL-0001", {{"customer_name", "Aïcha Traoré"}, {"paid_xof", 5000}}),
            receivable(kNoName, "FM-0002",
                       {{"customer_name", nullptr},
                        {"document_type", "manual_invoice"},
                        {"total_xof", 8000},
                        {"pending_payment", pendingRequest(kNoName, 3000)}}),
            receivable(kLocal, "TL-0003", {{"customer_name", "Moussa"}, {"total_xof", 3000}, {"status", "pending"}}),
            receivable(kOverpaid, "TL-0004", {{"customer_name", "Issa"}, {"total_xof", 10000}, {"paid_xof", 12000}})};
}

std::vector<std::string> numbers(const ReceivablesScreen& screen) {
    std::vector<std::string> found;
    for (const SharedReceivable& r : screen.shown()) {
        found.push_back(std::string(r->receiptNumber()));
    }
    return found;
}

class RecordingDialogs final : public SaleDialogs {
public:
    void showReceipt(QPointer<QWidget>, json document, QString shopName, std::optional<json> platformShop,
                     int paperWidth) override {
        receipts.push_back(document);
        lastShop = shopName;
        lastPlatform = platformShop;
        lastWidth = paperWidth;
    }
    std::vector<json> receipts;
    QString lastShop;
    std::optional<json> lastPlatform;
    int lastWidth = 0;
};

// The journal as the screen's reader of whole documents: the document of that id in `documents`, if any.
QCoro::Task<std::optional<json>> wholeDocumentIn(std::vector<json> documents, std::string id) {
    for (json& document : documents) {
        if (document.value("sale_id", std::string()) == id) {
            co_return std::move(document);
        }
    }
    co_return std::nullopt;
}

class ReceivablesTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        make();
        Access::setSession(*controller, {{"session_token", "s"}, {"permissions", {"sales.record"}}});
        Access::setServerOk(*controller, true);
        Access::setReceivables(*controller, shop());
    }
    void TearDown() override {
        screen.reset();
        settle();
        if (journal) {
            Access::replaceJournal(*controller, nullptr);
            awaitTask(journal->close());
            journal.reset();
        }
        SignInTest::TearDown();
    }

    ReceivablesScreen& open() {
        screen = std::make_unique<ReceivablesScreen>(*controller, dialogs);
        screen->setDocumentReader([this](std::string id) { return wholeDocumentIn(journalDocuments, std::move(id)); });
        screen->resize(900, 760);
        screen->show();
        settle();
        return *screen;
    }
    int rowOf(const char* number) const {
        const auto& shown = screen->shown();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i]->receiptNumber() == number) {
                return int(i);
            }
        }
        return -1;
    }
    void screenshot(QWidget& widget, const QString& name) {
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("screenshots");
        QDir().mkpath(dir);
        widget.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }

    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    // The whole documents the journal holds, read by a card's action.
    std::vector<json> journalDocuments = shop();
    std::unique_ptr<ReceivablesScreen> screen;
    std::shared_ptr<LocalStore> journal;
};

TEST_F(ReceivablesTest, SearchFiltersAndTheRemainingTotal) {
    auto& s = open();
    EXPECT_EQ(numbers(s), (std::vector<std::string>{"TL-0001", "FM-0002", "TL-0003", "TL-0004"}));
    // The document whose balance does not add up stays out of the total.
    EXPECT_EQ(s.remainingTotal(), 10000 + 8000 + 3000);
    EXPECT_EQ(s.summaryLabel()->text(), QStringLiteral("Reste à payer : 21 000 FCFA"));
    EXPECT_EQ(s.countLabel()->text(), QStringLiteral("4 document(s) suivi(s)"));

    struct Case {
        ReceivablesScreen::Filter filter;
        QString search;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {ReceivablesScreen::Filter::partial, {}, {"TL-0001", "TL-0004"}},
        // A pending request with nothing paid yet is unpaid.
        {ReceivablesScreen::Filter::unpaid, {}, {"FM-0002", "TL-0003"}},
        // A document without a name is found by part of its number; the search keeps accents.
        {ReceivablesScreen::Filter::all, QStringLiteral("  0002 "), {"FM-0002"}},
        {ReceivablesScreen::Filter::all, QStringLiteral("aicha"), {}},
        {ReceivablesScreen::Filter::all, QStringLiteral("AÏCHA"), {"TL-0001"}},
        {ReceivablesScreen::Filter::unpaid, QStringLiteral("aïcha"), {}},
    };
    for (const Case& c : cases) {
        s.searchField()->setText(c.search);
        s.setFilter(c.filter);
        EXPECT_EQ(numbers(s), c.shown) << c.search.toStdString();
        EXPECT_EQ(s.emptyLabel()->isVisible(), c.shown.empty()) << c.search.toStdString();
    }
    EXPECT_EQ(s.emptyLabel()->text(), QStringLiteral("Aucun impayé correspondant."));
}

TEST_F(ReceivablesTest, OnlyAConsolidatedCoherentAccountTakesAPaymentWhileTheServerIsThere) {
    auto& s = open();
    ReceivableCard& card = *s.card();
    const auto& shown = s.shown();
    const ReceivableTexts aicha = ReceivableCard::textOf(*shown[0]);
    EXPECT_EQ(aicha.number, QStringLiteral("TL-0001 · Achat en boutique"));
    EXPECT_EQ(aicha.due, QStringLiteral("Reste dû : 10 000 FCFA"));
    EXPECT_TRUE(card.paymentAllowed(*shown[0]));

    const ReceivableTexts noName = ReceivableCard::textOf(*shown[1]);
    EXPECT_EQ(noName.customer, QStringLiteral("Ancien document sans nom client"));
    EXPECT_EQ(noName.number, QStringLiteral("FM-0002 · Facture manuelle"));
    EXPECT_EQ(noName.paymentButton, QStringLiteral("Reprendre le règlement"));
    EXPECT_FALSE(noName.pendingNote.isEmpty());

    const ReceivableTexts local = ReceivableCard::textOf(*shown[2]);
    EXPECT_EQ(local.syncNote, QStringLiteral("Document en attente de synchronisation avec le serveur."));
    EXPECT_FALSE(card.paymentAllowed(*shown[2]));

    const ReceivableTexts overpaid = ReceivableCard::textOf(*shown[3]);
    EXPECT_EQ(overpaid.balance, QStringLiteral("Solde de facture incohérent."));
    EXPECT_TRUE(overpaid.due.isEmpty());
    EXPECT_FALSE(card.paymentAllowed(*shown[3]));
    EXPECT_EQ(s.openPayment(3), nullptr);

    // Enter on a card takes its payment when it can, and shows the receipt of one that cannot.
    s.view()->setFocus();
    s.view()->setCurrentIndex(s.view()->model()->index(0, 0));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(s.view(), &enter);
    settle();
    auto* editor = s.findChild<PaymentEditor*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    delete editor;
    s.view()->setCurrentIndex(s.view()->model()->index(3, 0));
    QApplication::sendEvent(s.view(), &enter);
    settle();
    EXPECT_EQ(s.findChild<PaymentEditor*>(), nullptr);
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    dialogs->receipts.clear();

    // "Voir la facture" works on any card, with neither a marketplace shop nor a roll width of its own.
    s.openReceipt(2);
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_EQ(dialogs->receipts[0].at("sale_id"), kLocal);
    EXPECT_FALSE(dialogs->lastPlatform.has_value());
    EXPECT_EQ(dialogs->lastWidth, 80);

    // Offline, busy or without the right, no card takes a payment; offline says so.
    EXPECT_FALSE(s.offlineNote()->isVisible());
    Access::setServerOk(*controller, false);
    EXPECT_TRUE(s.offlineNote()->isVisible());
    EXPECT_FALSE(card.paymentAllowed(*shown[0]));
    screenshot(*screen, QStringLiteral("receivables-offline-fr"));
    Access::setServerOk(*controller, true);
    Access::setBusy(*controller, true);
    EXPECT_FALSE(card.paymentAllowed(*shown[0]));
    Access::setBusy(*controller, false);
    Access::setSession(*controller, {{"session_token", "s"}, {"permissions", json::array()}});
    EXPECT_FALSE(card.paymentAllowed(*shown[0]));
}

TEST_F(ReceivablesTest, ARebuildKeepsTheTypedSearchAndTheRowsThatDidNotChange) {
    auto& s = open();
    s.searchField()->setText(QStringLiteral("TL"));
    s.searchField()->setFocus();
    int resets = 0;
    int removed = 0;
    QObject::connect(s.view()->model(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    QObject::connect(s.view()->model(), &QAbstractItemModel::rowsRemoved, [&removed] { ++removed; });
    Access::setReceivables(*controller, shop());
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(s.searchField()->text(), QStringLiteral("TL"));

    // A document paid in full leaves the list.
    auto paid = shop();
    paid[0]["paid_xof"] = 15000;
    paid.erase(paid.begin());
    Access::setReceivables(*controller, paid);
    EXPECT_EQ(numbers(s), (std::vector<std::string>{"TL-0003", "TL-0004"}));
}

// A shop's list as a reading leaves it: entry i is for Awa when i is even, for Issa otherwise, with a deposit when
// i is a multiple of 3.
// The entry a reading keeps of a document.
SharedReceivable entryOf(const json& document) {
    return std::make_shared<const ReceivableEntry>(ReceivableEntry::of(document));
}

std::vector<SharedReceivable> openInvoices(int count) {
    std::vector<SharedReceivable> entries;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(1000 + i);
        entries.push_back(entryOf(
            receivable(("d-" + n).c_str(), ("TL-" + n).c_str(),
                       {{"customer_name", (i % 2 == 0 ? "Awa " : "Issa ") + n}, {"paid_xof", i % 3 == 0 ? 5000 : 0}})));
    }
    return entries;
}

SharedReceivable changed(const SharedReceivable& entry, json fields) {
    json document = entry->toJson();
    document.update(fields);
    return entryOf(document);
}

std::string numberAt(const ReceivablesScreen& screen, int row) {
    return row >= 0 && row < int(screen.shown().size())
               ? std::string(screen.shown()[std::size_t(row)]->receiptNumber())
               : std::string();
}

TEST_F(ReceivablesTest, APatchOfTheControllersListShowsItsRowsAndKeepsSearchFilterScrollAndCurrentCard) {
    Access::setReceivableEntries(*controller, openInvoices(120));
    auto& s = open();
    s.searchField()->setText(QStringLiteral("awa"));
    s.setFilter(ReceivablesScreen::Filter::partial);
    // Awa's with a deposit: 1000, 1006, … 1114.
    ASSERT_EQ(s.shown().size(), 20u);
    s.view()->ensureLaidOut();
    QScrollBar* bar = s.view()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    s.view()->setCurrentIndex(s.view()->model()->index(10, 0));
    bar->setValue(bar->maximum() / 2);
    settle();
    const int scrolled = bar->value();
    int resets = 0;
    QObject::connect(s.view()->model(), &QAbstractItemModel::modelReset, s.view(), [&resets] { ++resets; });

    struct Patch {
        const char* what;
        std::function<void(std::vector<SharedReceivable>&)> change;
        std::size_t shown;
        std::string current; // the current card's number after the patch
        std::string first;   // the first card's
        std::int64_t remaining;
    };
    const auto at = [](std::vector<SharedReceivable>& entries, const char* number) -> SharedReceivable& {
        return *std::find_if(entries.begin(), entries.end(),
                             [number](const SharedReceivable& e) { return e->receiptNumber() == number; });
    };
    const std::vector<Patch> patches = {
        {"a payment recorded on the current card",
         [&at](auto& e) {
             at(e, "TL-1060") = changed(at(e, "TL-1060"), {{"paid_xof", 9000}});
         },
         20, "TL-1060", "TL-1000", 196'000},
        {"an invoice above it settled leaves the list",
         [&at](auto& e) { e.erase(std::find(e.begin(), e.end(), at(e, "TL-1012"))); }, 19, "TL-1060", "TL-1000",
         186'000},
        {"a new invoice for Awa with a deposit comes first",
         [](auto& e) {
             e.insert(e.begin(),
                      entryOf(receivable("d-new", "TL-2000", {{"customer_name", "Awa Sanou"}, {"paid_xof", 1000}})));
         },
         20, "TL-1060", "TL-2000", 200'000},
        {"a new invoice the search does not find",
         [](auto& e) {
             e.insert(e.begin(),
                      entryOf(receivable("d-other", "TL-2001", {{"customer_name", "Issa"}, {"paid_xof", 1000}})));
         },
         20, "TL-1060", "TL-2000", 200'000},
        // The current card goes to the one above it.
        {"the current invoice settled in full leaves",
         [&at](auto& e) { e.erase(std::find(e.begin(), e.end(), at(e, "TL-1060"))); }, 19, "TL-1054", "TL-2000",
         194'000},
    };
    for (const Patch& patch : patches) {
        std::vector<SharedReceivable> entries = controller->receivables();
        patch.change(entries);
        Access::setReceivableEntries(*controller, std::move(entries));
        settle();
        EXPECT_EQ(s.shown().size(), patch.shown) << patch.what;
        EXPECT_EQ(numberAt(s, 0), patch.first) << patch.what;
        EXPECT_EQ(numberAt(s, s.view()->currentIndex().isValid() ? s.view()->currentIndex().row() : -1), patch.current)
            << patch.what;
        EXPECT_EQ(s.remainingTotal(), patch.remaining) << patch.what;
        EXPECT_EQ(s.searchField()->text(), QStringLiteral("awa")) << patch.what;
        EXPECT_EQ(s.filter(), ReceivablesScreen::Filter::partial) << patch.what;
        EXPECT_EQ(bar->value(), scrolled) << patch.what;
        EXPECT_EQ(resets, 0) << patch.what;
    }
}

TEST_F(ReceivablesTest, APaintBetweenTheReadingsAwaitsShowsTheEntriesItHolds) {
    auto& s = open();
    // A reading replaces every entry and lets the old ones go before it notifies (its later readings are still
    // awaited): the cards painted meanwhile are those the screen holds.
    std::vector<SharedReceivable> fresh;
    for (json r : shop()) {
        r["customer_name"] = "Nouveau";
        fresh.push_back(entryOf(r));
    }
    const std::weak_ptr<const ReceivableEntry> old = controller->receivables().front();
    Access::setReceivableEntries(*controller, fresh, false);
    EXPECT_FALSE(old.expired()) << "the screen shares the entries it shows";
    s.view()->viewport()->repaint();
    (void)s.grab();
    EXPECT_EQ(numbers(s), (std::vector<std::string>{"TL-0001", "FM-0002", "TL-0003", "TL-0004"}));
    EXPECT_EQ(ReceivableCard::textOf(*s.shown()[0]).customer, QStringLiteral("Aïcha Traoré"));

    Access::setReceivableEntries(*controller, fresh);
    EXPECT_EQ(s.shown(), fresh);
    EXPECT_TRUE(old.expired()) << "nothing holds an entry the controller let go";
    s.view()->viewport()->repaint();
}

TEST_F(ReceivablesTest, AReceiptShowsTheWholeDocumentAsTheJournalHoldsItWhenOpened) {
    // The journal holds more than the card reads (the lines), and a payment came in after the list was read.
    journalDocuments[0]["lines"] = json::array({{{"name", "Pagne wax"}, {"quantity_milli", 2000}}});
    journalDocuments[0]["paid_xof"] = 7000;
    auto& s = open();
    EXPECT_FALSE(s.shown()[0]->toJson().contains("lines")) << "the list keeps only what its cards read";
    s.view()->setCurrentIndex(s.view()->model()->index(0, 0));

    s.openReceipt(0);
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_EQ(dialogs->receipts[0], journalDocuments[0]);
    EXPECT_EQ(ReceivableCard::textOf(*s.shown()[0]).paid, QStringLiteral("Payé : 5 000 FCFA"))
        << "the card shows the list as last read";

    // The controller's next reading brings the changed document: its card changes in place and stays current.
    Access::setReceivables(*controller, journalDocuments);
    EXPECT_EQ(ReceivableCard::textOf(*s.shown()[0]).paid, QStringLiteral("Payé : 7 000 FCFA"));
    EXPECT_EQ(s.view()->currentIndex().row(), 0);
    EXPECT_EQ(s.remainingTotal(), 8000 + 8000 + 3000);

    // A document the journal no longer holds opens nothing.
    journalDocuments.erase(journalDocuments.begin() + 1);
    s.openReceipt(1);
    EXPECT_EQ(dialogs->receipts.size(), 1u);
}

TEST_F(ReceivablesTest, AReceiptReadAfterThePageClosedIsNotShown) {
    auto& s = open();
    s.setDocumentReader([](std::string id) -> QCoro::Task<std::optional<json>> {
        return [](std::string documentId) -> QCoro::Task<std::optional<json>> {
            co_await QCoro::sleepFor(std::chrono::milliseconds(60));
            co_return json{{"sale_id", documentId}};
        }(std::move(id));
    });
    s.openReceipt(0);
    screen.reset();
    EXPECT_FALSE(waitUntil([this] { return !dialogs->receipts.empty(); }, std::chrono::milliseconds(250)));
}

// A shop's list: opened, the entries are worked out on a worker and the rows shown once they are ready; what is
// typed and a reading that arrives meanwhile are taken in.
TEST_F(ReceivablesTest, AShopsWorthOfEntriesIsWorkedOutAsideAndShownOnceReady) {
    const int count = int(ReceivablesScreen::kFoldHere) * 3;
    Access::setReceivableEntries(*controller, openInvoices(count));
    screen = std::make_unique<ReceivablesScreen>(*controller, dialogs);
    ReceivablesScreen& s = *screen;
    s.resize(900, 760);
    s.show();
    EXPECT_TRUE(s.folding());
    EXPECT_TRUE(s.shown().empty());
    EXPECT_FALSE(s.emptyLabel()->isVisible()) << "nothing is said to be missing while it is worked out";
    s.searchField()->setText(QStringLiteral("awa"));
    // A reading replaces one entry while the page works: the rows shown are those of the list held now.
    std::vector<SharedReceivable> entries = controller->receivables();
    entries[2] = changed(entries[2], {{"paid_xof", 15000}});
    const SharedReceivable kept = entries[4];
    Access::setReceivableEntries(*controller, entries);
    ASSERT_TRUE(waitUntil([&s] { return !s.folding(); }));
    settle();
    ASSERT_EQ(s.shown().size(), std::size_t(count / 2));
    EXPECT_EQ(s.shown()[0], entries[0]);
    EXPECT_EQ(s.shown()[1], entries[2]);
    EXPECT_EQ(s.shown()[2], kept) << "the controller's own entries";
    std::int64_t due = 0;
    for (int i = 0; i < count; i += 2) {
        due += i == 2 ? 0 : 15000 - (i % 3 == 0 ? 5000 : 0);
    }
    EXPECT_EQ(s.remainingTotal(), due);
    EXPECT_EQ(s.searchField()->text(), QStringLiteral("awa"));

    // Many entries leave at once (wider than one walk looks ahead) and one comes on top: the current card stays.
    s.view()->setCurrentIndex(s.view()->model()->index(200, 0));
    const SharedReceivable current = s.shown()[200];
    int resets = 0;
    QObject::connect(s.view()->model(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    entries.erase(entries.begin() + 10, entries.begin() + 210);
    entries.insert(entries.begin(), changed(entries[0], {{"sale_id", "d-new"}, {"receipt_number", "TL-0999"}}));
    Access::setReceivableEntries(*controller, entries);
    EXPECT_FALSE(s.folding()) << "a patch is worked out at once";
    ASSERT_EQ(s.shown().size(), std::size_t(count / 2 - 100 + 1));
    EXPECT_EQ(s.shown()[0], entries[0]);
    EXPECT_EQ(numberAt(s, 0), "TL-0999");
    EXPECT_EQ(s.view()->currentIndex().row(), 200 - 100 + 1);
    EXPECT_EQ(s.shown()[std::size_t(s.view()->currentIndex().row())], current);
    EXPECT_EQ(resets, 0);
}

TEST(PaymentEditorAmount, ReadsAWholeNumberFromOneToTheAmountDue) {
    const std::vector<std::pair<QString, std::optional<std::int64_t>>> cases = {
        {QStringLiteral("15000"), 15000},
        {QStringLiteral("1 000"), 1000},
        {QStringLiteral(" 1\u00a0500 "), 1500},
        {QStringLiteral("2\u202f000"), 2000},
        {QStringLiteral("1"), 1},
        {QStringLiteral("15001"), std::nullopt},
        {QStringLiteral("0"), std::nullopt},
        {QStringLiteral("-5"), std::nullopt},
        {QStringLiteral("12.5"), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("99999999999999999999"), std::nullopt},
        {QStringLiteral("١٠٠"), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(PaymentEditor::readAmount(text, 15000), expected) << text.toStdString();
    }
}

class PaymentEditorTest : public ReceivablesTest {
protected:
    // Records what the editor sends; `answer` decides what the call gives back.
    PaymentEditor& edit(const json& document) {
        editor = new PaymentEditor(*controller, ReceivableEntry::of(document), nullptr,
                                   [this](json request) { return send(this, std::move(request)); });
        editor->setAttribute(Qt::WA_DeleteOnClose);
        editor->open();
        settle();
        return *editor;
    }
    static QCoro::Task<std::optional<json>> send(PaymentEditorTest* self, json request) {
        self->sent.push_back(canonicalJson(request));
        co_return self->answer ? self->answer(request) : std::nullopt;
    }
    void confirm() {
        awaitTask(editor->confirm());
        settle();
    }
    void TearDown() override {
        delete editor.data();
        ReceivablesTest::TearDown();
    }

    QPointer<PaymentEditor> editor;
    std::vector<std::string> sent;
    std::function<std::optional<json>(const json&)> answer;
};

TEST_F(PaymentEditorTest, CashSendsAnEmptyVerifiedReferenceAndClosesOnTheAccount) {
    answer = [](const json& request) {
        return json{{"document_id", request.at("document_id")}};
    };
    auto& e = edit(shop()[0]);
    EXPECT_FALSE(e.referenceField()->isVisibleTo(&e));
    e.amountField()->setText(QStringLiteral("10 001"));
    confirm();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(e.fieldError()->text(), QStringLiteral("Montant entier positif ne dépassant pas le reste dû."));
    e.amountField()->setText(QStringLiteral("10 000"));
    confirm();
    ASSERT_EQ(sent.size(), 1u);
    const json request = json::parse(sent[0]);
    EXPECT_EQ(request.at("document_id"), kAicha);
    EXPECT_EQ(request.at("amount_xof"), 10000);
    EXPECT_EQ(request.at("method"), "cash");
    EXPECT_EQ(request.at("reference"), "");
    EXPECT_EQ(request.at("verified"), true);
    EXPECT_EQ(request.at("operation_id").get<std::string>().size(), 36u);
    EXPECT_TRUE(editor.isNull() || !editor->isVisible());
}

TEST_F(PaymentEditorTest, ACardNeedsItsReferenceAndTheReceptionConfirmed) {
    auto& e = edit(shop()[0]);
    e.methodField()->setCurrentIndex(e.methodField()->findData(QStringLiteral("card")));
    settle();
    EXPECT_TRUE(e.referenceField()->isVisibleTo(&e));
    e.amountField()->setText(QStringLiteral("2000"));
    confirm();
    EXPECT_EQ(e.fieldError()->text(), QStringLiteral("Référence obligatoire."));
    e.referenceField()->setText(QStringLiteral("  CB-4411  "));
    confirm();
    ASSERT_TRUE(e.errorText().has_value());
    EXPECT_EQ(*e.errorText(), QStringLiteral("Confirmez la réception du paiement."));
    EXPECT_TRUE(sent.empty());
    e.verifiedBox()->setChecked(true);
    confirm();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0]).at("reference"), "CB-4411");
    EXPECT_EQ(json::parse(sent[0]).at("verified"), true);
}

TEST_F(PaymentEditorTest, AnUnsettledRequestIsResentByteForByteAndAFinalRefusalStartsANewOne) {
    journal = LocalStore::file(path("journal.sqlite"));
    Access::replaceJournal(*controller, journal);
    // The first call leaves the request staged on the register, as a time-out does.
    answer = [this](const json& request) -> std::optional<json> {
        awaitTask(DocumentAccountCache::stageDocumentPayment(*journal, request));
        Access::setError(*controller, QStringLiteral("Le serveur local ne répond pas dans le délai prévu."));
        return std::nullopt;
    };
    auto& e = edit(shop()[0]);
    e.amountField()->setText(QStringLiteral("4000"));
    confirm();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(e.pendingRequest().has_value());
    EXPECT_EQ(canonicalJson(*e.pendingRequest()), sent[0]);
    EXPECT_TRUE(e.amountField()->isReadOnly());
    EXPECT_FALSE(e.methodField()->isEnabled());
    EXPECT_EQ(e.confirmButton()->text(), QStringLiteral("Vérifier / Reprendre"));
    EXPECT_EQ(e.cancelButton()->text(), QStringLiteral("Fermer · demande conservée"));
    EXPECT_EQ(e.windowTitle(), QStringLiteral("Reprendre le règlement"));
    screenshot(e, QStringLiteral("payment-editor-pending-fr"));

    // The server then refuses it for good: the controller marks it rejected, nothing is pending any more.
    answer = [this](const json& request) -> std::optional<json> {
        awaitTask(DocumentAccountCache::rejectDocumentPayment(*journal, request.at("operation_id").get<std::string>(),
                                                              "payment_exceeds_balance"));
        Access::setError(*controller, QStringLiteral("Le montant dépasse le reste dû."));
        return std::nullopt;
    };
    confirm();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_FALSE(e.pendingRequest().has_value());
    EXPECT_FALSE(e.amountField()->isReadOnly());
    EXPECT_EQ(e.amountField()->text(), QStringLiteral("4000"));
    answer = [](const json& request) {
        return json{{"document_id", request.at("document_id")}};
    };
    confirm();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(json::parse(sent[2]).at("operation_id"), json::parse(sent[0]).at("operation_id"));
}

TEST_F(PaymentEditorTest, AResumedRequestGoesUnchangedEvenWhenTheAmountDueChanged) {
    // The request asked 3 000 while 8 000 were due; 2 000 remain due now. It is resent, not checked again.
    json document = shop()[1];
    document["paid_xof"] = 6000;
    document["pending_payment"] = pendingRequest(kNoName, 3000);
    auto& e = edit(document);
    EXPECT_EQ(e.amountField()->text(), QStringLiteral("3000"));
    EXPECT_EQ(e.referenceField()->text(), QStringLiteral("MM-778"));
    EXPECT_TRUE(e.verifiedBox()->isChecked());
    EXPECT_FALSE(e.verifiedBox()->isEnabled());
    confirm();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], canonicalJson(pendingRequest(kNoName, 3000)));
}

// The payment window opens with the keyboard in the amount: an amount typed at once and Enter record it.
TEST_F(ReceivablesTest, ThePaymentWindowOpensReadyForTheAmount) {
    auto& s = open();
    QApplication::setActiveWindow(&s);
    auto* editor = s.openPayment(0);
    ASSERT_NE(editor, nullptr);
    QApplication::setActiveWindow(editor);
    settle();
    EXPECT_EQ(QApplication::focusWidget(), editor->amountField());
    for (const QChar digit : QStringLiteral("4000")) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + digit.digitValue(), Qt::NoModifier, QString(digit));
        QApplication::sendEvent(QApplication::focusWidget(), &press);
    }
    EXPECT_EQ(editor->amountField()->text(), QStringLiteral("4000"));
    delete editor;
}

TEST_F(ReceivablesTest, ScreenshotsInFrenchAndArabic) {
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        QApplication::setLayoutDirection(language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
        auto& s = open();
        const QString code = language == AppLanguage::ar ? QStringLiteral("ar") : QStringLiteral("fr");
        screenshot(s, QStringLiteral("receivables-") + code);
        auto* e = s.openPayment(0);
        ASSERT_NE(e, nullptr);
        e->methodField()->setCurrentIndex(1);
        settle();
        screenshot(*e, QStringLiteral("payment-editor-") + code);
        delete e;
        screen.reset();
    }
    AppStrings::select(AppLanguage::fr);
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

} // namespace

// ---- Against the store simulator process ----

namespace {

class ReceivablesAgainstTheSimulatorTest : public SignInTest {};

TEST_F(ReceivablesAgainstTheSimulatorTest, APartlyPaidInvoiceIsListedAsADepositAndLeavesOncePaid) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    const json lines = json::array(
        {{{"item_source", "free_text"}, {"name", "Réparation"}, {"quantity_milli", 1000}, {"unit_price_xof", 5000}}});
    const json invoice =
        awaitTask(c.recordManualInvoice(QStringLiteral("Aminata Koné"), lines, QStringLiteral("cash"), {}, 2000));
    const std::string number = invoice.at("receipt_number").get<std::string>();
    awaitTask(c.refresh(true));

    const auto dialogs = std::make_shared<RecordingDialogs>();
    ReceivablesScreen screen(c, dialogs);
    screen.resize(900, 700);
    screen.show();
    settle();
    screen.setFilter(ReceivablesScreen::Filter::partial);
    ASSERT_EQ(numbers(screen), std::vector<std::string>{number});
    EXPECT_EQ(screen.shown()[0]->status(), "consolidated");

    // The card holds what it shows; its receipt is the whole document (here the server's account), read from the
    // register's journal.
    EXPECT_FALSE(screen.shown()[0]->toJson().contains("change_sequence"));
    screen.openReceipt(0);
    ASSERT_TRUE(waitUntil([&dialogs] { return !dialogs->receipts.empty(); }));
    const json& receipt = dialogs->receipts[0];
    EXPECT_EQ(receipt.at("receipt_number"), number);
    EXPECT_TRUE(receipt.contains("change_sequence"));
    EXPECT_EQ(receipt.at("status"), "consolidated");
    EXPECT_EQ(std::optional<json>(receipt), awaitTask(DocumentAccountCache::receivable(
                                                *c.localStore(), invoice.at("sale_id").get<std::string>())));
    EXPECT_EQ(ReceivableEntry::of(receipt), *screen.shown()[0]);

    // The rest is paid through the editor and the controller: the invoice leaves the list.
    PaymentEditor* editor = screen.openPayment(0);
    ASSERT_NE(editor, nullptr);
    editor->amountField()->setText(QStringLiteral("3 000"));
    awaitTask(editor->confirm());
    // The lists are read after the payment comes back.
    awaitTask(c.documentsSettled());
    settle();
    EXPECT_FALSE(c.error()) << c.error().value_or(QString()).toStdString();
    EXPECT_TRUE(screen.findChild<PaymentEditor*>() == nullptr || !screen.findChild<PaymentEditor*>()->isVisible());
    screen.setFilter(ReceivablesScreen::Filter::all);
    for (const SharedReceivable& r : screen.shown()) {
        EXPECT_NE(r->receiptNumber(), number);
    }
}

// A round comparing a large catalogue holds the journal's reader for hundreds of milliseconds; here it is held
// for good. "Voir la facture" still opens the whole document, and each payment shows its result on the card as
// soon as it returns, before the lists are read again: the new amounts, a second editor that judges the amount
// against the new balance, and, paid in full, the card gone.
TEST_F(ReceivablesAgainstTheSimulatorTest, WhileTheListsReaderIsHeldTheReceiptOpensAndPaymentsShowAtOnce) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    const json lines = json::array(
        {{{"item_source", "free_text"}, {"name", "Réparation"}, {"quantity_milli", 1000}, {"unit_price_xof", 5000}}});
    const json invoice =
        awaitTask(c.recordManualInvoice(QStringLiteral("Aminata Koné"), lines, QStringLiteral("cash"), {}, 2000));
    const std::string number = invoice.at("receipt_number").get<std::string>();
    awaitTask(c.refresh(true));
    awaitTask(c.documentsSettled());

    const auto dialogs = std::make_shared<RecordingDialogs>();
    ReceivablesScreen screen(c, dialogs);
    screen.resize(900, 700);
    screen.show();
    settle();
    screen.setFilter(ReceivablesScreen::Filter::partial);
    ASSERT_EQ(numbers(screen), std::vector<std::string>{number});
    const auto card = [&screen] {
        return ReceivableCard::textOf(*screen.shown().at(0));
    };
    EXPECT_EQ(card().due, QStringLiteral("Reste dû : 3 000 FCFA"));

    test::JobGate gate;
    auto held = c.localStore()->read([hold = gate.holder()](SQLite::Database&) { hold(); });
    ASSERT_TRUE(gate.reached());

    screen.openReceipt(0);
    ASSERT_TRUE(waitUntil([&dialogs] { return !dialogs->receipts.empty(); }, std::chrono::seconds(5)))
        << "the receipt waited for the lists' reader";
    EXPECT_EQ(dialogs->receipts[0].at("receipt_number"), number);

    PaymentEditor* editor = screen.openPayment(0);
    ASSERT_NE(editor, nullptr);
    editor->amountField()->setText(QStringLiteral("1 000"));
    awaitTask(editor->confirm());
    settle();
    EXPECT_FALSE(c.error()) << c.error().value_or(QString()).toStdString();
    ASSERT_EQ(numbers(screen), std::vector<std::string>{number});
    EXPECT_EQ(card().paid, QStringLiteral("Payé : 3 000 FCFA"));
    EXPECT_EQ(card().due, QStringLiteral("Reste dû : 2 000 FCFA"));

    // The next payment is checked against what is due now: 3 000 is refused by the field, nothing is sent.
    editor = screen.openPayment(0);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("payment-due"))->text(),
              QStringLiteral("Reste à payer : 2 000 FCFA"));
    editor->amountField()->setText(QStringLiteral("3000"));
    awaitTask(editor->confirm());
    EXPECT_EQ(editor->fieldError()->text(), QStringLiteral("Montant entier positif ne dépassant pas le reste dû."));
    EXPECT_FALSE(c.error());
    editor->amountField()->setText(QStringLiteral("2000"));
    awaitTask(editor->confirm());
    settle();
    EXPECT_FALSE(c.error()) << c.error().value_or(QString()).toStdString();
    screen.setFilter(ReceivablesScreen::Filter::all);
    for (const SharedReceivable& r : screen.shown()) {
        EXPECT_NE(r->receiptNumber(), number) << "paid in full, the card leaves at once";
    }

    // The lists read once the reader is free agree.
    gate.open();
    awaitTask(std::move(held));
    awaitTask(c.documentsSettled());
    settle();
    for (const SharedReceivable& r : screen.shown()) {
        EXPECT_NE(r->receiptNumber(), number);
    }
    EXPECT_FALSE(c.error()) << c.error().value_or(QString()).toStdString();
}

} // namespace
