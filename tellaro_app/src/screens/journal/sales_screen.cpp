/*
 * Builds a page of recorded sales with two filter chips, all or fully paid, above a document list.
 * A chip click or the controller's changed signal leads to rebuild, which compares the present
 * store, journal and filter with those the list was made for, then either refreshes that list or
 * has replaceList swap it. With a local store the list reads pages through salesPage, passing back
 * the cursor that came with the page before. Without one it shows the controller's recent sales,
 * filtered in memory by fallbackSales.
 */
#include "tellaro_app/screens/journal/sales_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_domain/lifetime.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/local_store.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <memory>

namespace tlr {
namespace {

// An empty cursor sets no bound, which gives the first page. std::any_cast does not convert, so a
// cursor holding another type than std::int64_t throws std::bad_any_cast.
HistoryQuery salesQuery(const std::string& mode, bool fullyPaidOnly, const std::any& cursor) {
    HistoryQuery query;
    query.receiptMode = mode;
    query.fullyPaidOnly = fullyPaidOnly;
    if (cursor.has_value()) {
        query.before = std::any_cast<std::int64_t>(cursor);
    }
    return query;
}

// next stays an empty std::any when the page carries no further position.
DocumentListPage listPage(HistoryPage page) {
    DocumentListPage out;
    out.items = std::move(page.items);
    if (page.next) {
        out.next = *page.next;
    }
    return out;
}

std::string stockSale() {
    return "stock_sale";
}

// One page of the journal's stock sales of that receipt mode; the journal is held only while it is read.
QCoro::Task<DocumentListPage> salesPage(std::weak_ptr<LocalStore> journal, std::string mode, bool fullyPaidOnly,
                                        std::any cursor) {
    const std::shared_ptr<LocalStore> store = journal.lock();
    if (!store) {
        // The journal was replaced: this list is about to be replaced too.
        co_return DocumentListPage();
    }
    // The type string and the query are temporaries of this full expression, so they live until
    // the awaited read has finished.
    HistoryPage page =
        co_await unowned(DocumentHistory::historyPage(*store, stockSale(), salesQuery(mode, fullyPaidOnly, cursor)));
    co_return listPage(std::move(page));
}

QPushButton* chip(const char* objectName, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setCheckable(true);
    button->setProperty("tlrChip", true);
    return button;
}

} // namespace

SalesScreen::SalesScreen(StoreController& controller, bool grocery, QWidget* parent)
    : QWidget(parent), _controller(&controller), _grocery(grocery) {
    setObjectName(grocery ? QStringLiteral("grocery-sales") : QStringLiteral("sales-screen"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(28, 12, 28, 0);
    _column->setSpacing(12);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    _all = chip("sales-filter-all", this);
    _paid = chip("sales-filter-paid", this);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    group->addButton(_all);
    group->addButton(_paid);
    _all->setChecked(true);
    chips->addWidget(_all);
    chips->addWidget(_paid);
    chips->addStretch(1);
    _column->addLayout(chips);
    // setChecked does not emit clicked, so rebuild can tick a chip without coming back into
    // setFullyPaidOnly.
    connect(_all, &QPushButton::clicked, this, [this] { setFullyPaidOnly(false); });
    connect(_paid, &QPushButton::clicked, this, [this] { setFullyPaidOnly(true); });
    // This first call finds no list and creates it, so the chips and the column must exist by now.
    rebuild();
    connect(&controller, &StoreController::changed, this, &SalesScreen::rebuild);
}

SalesScreen::~SalesScreen() {
    _closed = true;
}

// A click on the chip already chosen also lands here and changes nothing. Otherwise rebuild finds
// _fullyPaidOnly different from _listPaid and starts a new list.
void SalesScreen::setFullyPaidOnly(bool only) {
    if (_fullyPaidOnly == only) {
        return;
    }
    _fullyPaidOnly = only;
    rebuild();
}

// Keeps the order of the input and drops what does not belong to the mode. A document without a
// text receipt_mode counts as "standard": with grocery true it is dropped, with grocery false it
// is kept.
std::vector<nlohmann::json> SalesScreen::fallbackSales(const std::vector<nlohmann::json>& recent, bool grocery,
                                                       bool fullyPaidOnly) {
    const std::string mode = grocery ? "grocery" : "standard";
    std::vector<nlohmann::json> kept;
    for (const nlohmann::json& document : recent) {
        // A null or an array would have no receipt_mode and so pass for a standard sale.
        if (!document.is_object()) {
            continue;
        }
        const auto type = document.find("document_type");
        if (type != document.end() && type->is_string() && type->get_ref<const std::string&>() == "manual_invoice") {
            continue;
        }
        const auto receiptMode = document.find("receipt_mode");
        const std::string own = receiptMode != document.end() && receiptMode->is_string()
                                    ? receiptMode->get<std::string>()
                                    : std::string("standard");
        if (own != mode) {
            continue;
        }
        if (fullyPaidOnly) {
            try {
                if (!documentFullyPaid(document)) {
                    continue;
                }
            } catch (const std::exception&) {
                // Amounts that do not add up are not "paid in full".
                continue;
            }
        }
        kept.push_back(document);
    }
    return kept;
}

void SalesScreen::rebuild() {
    if (_closed || !_controller) {
        return;
    }
    const QString allText = t("Toutes les ventes");
    if (_all->text() != allText) {
        _all->setText(allText);
    }
    const QString paidText = t("Entièrement payées");
    if (_paid->text() != paidText) {
        _paid->setText(paidText);
    }
    (_fullyPaidOnly ? _paid : _all)->setChecked(true);

    const StoreController& c = *_controller;
    const bool hasStore = c.localStore() != nullptr;
    const std::uint64_t journal = hasStore ? c.journalSerial() : 0;
    // The serial alone is not enough: it is set to 0 when there is no store, so _listHasStore
    // tells that case from a journal whose serial is 0.
    if (_list == nullptr || journal != _listJournal || hasStore != _listHasStore || _fullyPaidOnly != _listPaid) {
        replaceList();
        return;
    }
    // In-memory items are handed over again on each change. A list with a loader is only told the
    // new revision.
    if (!hasStore) {
        _list->setItems(fallbackSales(_grocery ? c.recentGrocerySales() : c.recentSales(), _grocery, _fullyPaidOnly));
    }
    _list->setRevision(c.documentRevision());
}

void SalesScreen::replaceList() {
    const StoreController& c = *_controller;
    const bool hasStore = c.localStore() != nullptr;
    // These three values record what the new list is made from; rebuild compares against them next
    // time.
    _listHasStore = hasStore;
    _listJournal = hasStore ? c.journalSerial() : 0;
    _listPaid = _fullyPaidOnly;

    DocumentHistoryList::Options options;
    options.revision = c.documentRevision();
    options.emptyText = QString::fromUtf8(_fullyPaidOnly ? TLR_TR("Aucune facture entièrement payée")
                                                         : TLR_TR("Aucune vente sur ce poste"));
    options.insets = QMargins(0, 0, 0, 76);
    if (hasStore) {
        // The loader holds the journal weakly, so a list left on screen does not keep a replaced
        // store alive. Mode and filter are copied, which ties the loader to the choice this list
        // was made for.
        options.loader = [journal = std::weak_ptr<LocalStore>(c.localStore()),
                          mode = std::string(_grocery ? "grocery" : "standard"),
                          paid = _fullyPaidOnly](std::any cursor) {
            return salesPage(journal, mode, paid, std::move(cursor));
        };
    } else {
        options.items = fallbackSales(_grocery ? c.recentGrocerySales() : c.recentSales(), _grocery, _fullyPaidOnly);
    }
    auto* next = new DocumentHistoryList(new DocumentHistoryTile(*_controller, true), std::move(options), this);
    if (_list != nullptr) {
        // A new source starts a fresh list from the newest; the old one goes once its handlers have returned.
        delete _column->replaceWidget(_list, next);
        // The layout has let go of the old list, but it is still a child widget of this screen and
        // would stay painted until its deletion.
        _list->hide();
        _list->deleteLater();
    } else {
        _column->addWidget(next, 1);
    }
    _list = next;
    // Qt does not show a child added to a parent that is already visible. Before the first show,
    // the parent brings its children up itself.
    if (isVisible()) {
        _list->show();
    }
    _list->setRevision(c.documentRevision());
}

} // namespace tlr
