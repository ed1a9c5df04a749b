// The stock history of the statistics screen: one GET "/reports/stock-history" per page, the totals, the
// evolution chart and the journal. Loads may overlap (a new filter while a request runs): only the latest
// one may change the panel, by the generation number.
#include "tellaro_app/screens/statistics/stock_history_panel.h"

#include "statistics_parts.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/catalog/product_picker.h"
#include "tellaro_app/screens/statistics/report_widgets.h"
#include "tellaro_app/screens/statistics/statistics_chart.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <unordered_map>

namespace tlr {

namespace {

constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");
// Shown by load() in place of a request when the server's bootstrap does not carry a true
// "stock_history" capability.
constexpr const char* kUpdate =
    TLR_TR("Mettez à jour le serveur local en 0.12.0 puis actualisez cette caisse pour afficher l’évolution du stock.");
constexpr const char* kReconnect = TLR_TR("Reconnectez le serveur local pour consulter le stock.");

struct Kind {
    const char* key;
    const char* label;
};
// The keys do double duty: the combo box sends the chosen one as stock_kind, and stockKindLabel()
// matches them against the "kind" of journal rows. Labels stay as source text here and pass
// through t() at the point of use. The combo box lists them in this order.
constexpr Kind kKinds[] = {
    {"all", TLR_TR("Tous les mouvements")},
    {"opening", TLR_TR("Stock initial")},
    {"receipt", TLR_TR("Réception de stock")},
    {"sale", TLR_TR("Vente en caisse")},
    {"platform", TLR_TR("Ajustement de la plateforme")},
};

// Raised by the checks on a reply. load() catches it like a failed request and turns it into the
// error text through friendlyError().
[[noreturn]] void invalid() {
    throw DomainError("invalid_json", kInvalidJson);
}

// Answers true only for a JSON boolean true. No bootstrap yet, a missing "capabilities" object, a
// missing name or a value such as 1 or "true" all count as not supported.
bool capability(const StoreController& controller, const char* name) {
    const auto& bootstrap = controller.bootstrap();
    if (!bootstrap || !bootstrap->is_object()) {
        return false;
    }
    const auto capabilities = bootstrap->find("capabilities");
    if (capabilities == bootstrap->end() || !capabilities->is_object()) {
        return false;
    }
    const auto found = capabilities->find(name);
    return found != capabilities->end() && found->is_boolean() && found->get<bool>();
}

// Absent and null both read as 0, while a value of another type, such as "12" or 1.5, throws.
// checkReply() uses that throw as its test of the summary, and rebuildReport() later reads the
// same keys with the same rule.
std::int64_t integerOr(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return 0;
    }
    if (!found->is_number_integer()) {
        invalid();
    }
    return found->get<std::int64_t>();
}

QString textOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return QString();
    }
    if (found->is_string()) {
        return QString::fromStdString(found->get<std::string>());
    }
    // Values that are neither text nor null are shown as their JSON, so a receipt_number sent as
    // the number 42 still reads "42".
    return QString::fromStdString(found->dump());
}

// A reply breaks the contract when its parts have the wrong kind or a row field the wrong type.
void checkReply(const nlohmann::json& reply) {
    if (!reply.is_object()) {
        invalid();
    }
    // The whole summary may be missing, in which case the chips show zero, but a summary that is
    // present must be an object. The results of integerOr() are dropped here; the calls are made
    // for the exception on a wrong type.
    if (const auto summary = reply.find("summary"); summary != reply.end()) {
        if (!summary->is_object()) {
            invalid();
        }
        for (const char* key : {"opening_milli", "initial_milli", "receipts_milli", "sold_milli",
                                "platform_delta_milli", "closing_milli"}) {
            integerOr(*summary, key);
        }
    }
    // Both lists are optional. One that is present must be an array made up of objects, since the
    // code below looks up fields in each element.
    for (const char* list : {"series", "items"}) {
        const auto found = reply.find(list);
        if (found == reply.end()) {
            continue;
        }
        if (!found->is_array()) {
            invalid();
        }
        for (const auto& element : *found) {
            if (!element.is_object()) {
                invalid();
            }
        }
    }
    // The buckets are thrown away: building them once here lets a series they cannot be built from
    // fail while the reply is still being checked, before load() stores it as the report.
    stockBuckets(reply.contains("series") ? reply.at("series") : nlohmann::json::array());
    if (const auto items = reply.find("items"); items != reply.end()) {
        for (const auto& row : *items) {
            // Required in each row, unlike the summary totals: rebuildReport() reads these two
            // with at() and get<std::int64_t>() and no test of its own. A new field read that way
            // must be added here too.
            for (const char* key : {"delta_milli", "balance_milli"}) {
                const auto found = row.find(key);
                if (found == row.end() || !found->is_number_integer()) {
                    invalid();
                }
            }
            for (const char* key : {"created_at", "kind"}) {
                const auto found = row.find(key);
                if (found == row.end() || !found->is_string()) {
                    invalid();
                }
            }
        }
    }
}

// Kept out of the coroutine: GCC 12 mishandles QStringLiteral inside a coroutine body.
QString historyPath(const ReportQuery& query) {
    return QStringLiteral("/reports/stock-history?") + encodeReportQuery(query);
}

} // namespace

// Joins the pairs in their given order, repeated keys included, and gives an empty string for an
// empty query. Keys and values are both encoded, so an "&" or "=" inside a value cannot split it.
QString encodeReportQuery(const ReportQuery& query) {
    QString text;
    for (const auto& [key, value] : query) {
        if (!text.isEmpty()) {
            text += QLatin1Char('&');
        }
        auto encode = [](const std::string& part) {
            QByteArray bytes = QUrl::toPercentEncoding(QString::fromStdString(part));
            // Spaces take the form style "+". This stays unambiguous because a real plus has
            // already become "%2B" and a real percent sign "%25": "a b+c" gives "a+b%2Bc".
            bytes.replace("%20", "+");
            return QString::fromLatin1(bytes);
        };
        text += encode(key) + QLatin1Char('=') + encode(value);
    }
    return text;
}

QString stockHistoryTime(const QString& createdAt, const QTimeZone& zone) {
    const std::string text = createdAt.toStdString();
    const auto time = parseIsoTime(text, zone);
    if (!time) {
        // Text that does not parse is still shown, cut to the length of a date with hours and
        // minutes: "2024-01-05T10:30:xx" gives "2024-01-05T10:30", with the "T" left in.
        return createdAt.left(16);
    }
    // A time given in UTC reads in this PC's zone; a zone-less one is already a wall time.
    const QDateTime instant = fromUtcMicros(time->utcMicros).toTimeZone(zone);
    return instant.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// A kind that is not in kKinds gets the general word, so a row with a new kind from the server
// still shows in the journal.
QString stockKindLabel(const QString& kind) {
    for (const auto& k : kKinds) {
        if (kind == QLatin1String(k.key)) {
            return t(k.label);
        }
    }
    return t("Mouvement");
}

StockHistoryPanel::StockHistoryPanel(StoreController& controller, ReportQuery query, std::int64_t reloadToken,
                                     QWidget* parent)
    : QWidget(parent), _controller(controller), _query(std::move(query)), _reloadToken(reloadToken) {
    setObjectName(QStringLiteral("stock-history"));
    // The query is kept a second time as canonical JSON, an array of [key, value] pairs, so that
    // setInputs() can tell a real change by comparing two strings. Being an array, it keeps order
    // and repeated keys: the same pairs in another order count as a new query.
    nlohmann::json canonical = nlohmann::json::array();
    for (const auto& [key, value] : _query) {
        canonical.push_back({key, value});
    }
    _queryCanonical = canonicalJson(canonical);
    _images = new ReportImages(controller, this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setProperty("card", true);
    frame->setFrameShape(QFrame::StyledPanel);
    outer->addWidget(frame);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);

    _title = plainTextLabel(t("Évolution du stock"), frame, 18, QFont::Bold);
    _title->setObjectName(QStringLiteral("stock-history-title"));
    column->addWidget(_title);
    column->addWidget(plainTextLabel(
        t("Stock physique reconstitué à partir des mouvements enregistrés. Les réceptions augmentent le stock et "
          "les ventes le diminuent. Les réservations ne sont pas des sorties."),
        frame, 13));

    auto* controls = new QHBoxLayout();
    controls->setSpacing(12);
    _product = new ProductPickerField(
        controller, _variantId,
        [self = QPointer<StockHistoryPanel>(this)](const QString& variantId) {
            if (self) {
                self->chooseProduct(variantId);
            }
        },
        QString::fromUtf8(TLR_TR("Produit · recherche par nom ou référence")), false, true, {}, frame);
    _product->setObjectName(QStringLiteral("stock-history-product"));
    _product->setFixedWidth(360);
    controls->addWidget(_product);
    _kindBox = new QComboBox(frame);
    _kindBox->setObjectName(QStringLiteral("stock-history-kind"));
    _kindBox->setFixedWidth(290);
    _kindBox->setAccessibleName(t("Journal : type de mouvement"));
    _kindBox->setToolTip(t("Journal : type de mouvement"));
    for (const auto& k : kKinds) {
        _kindBox->addItem(t(k.label), QString::fromLatin1(k.key));
    }
    // activated fires for a choice made by the user, not for setCurrentIndex(). refreshView() can
    // therefore bring the box in line with _kind without starting another load.
    connect(_kindBox, &QComboBox::activated, this,
            [this](int index) { chooseKind(_kindBox->itemData(index).toString()); });
    controls->addWidget(_kindBox);
    _refresh = new QToolButton(frame);
    _refresh->setObjectName(QStringLiteral("stock-history-refresh"));
    _refresh->setIcon(appIcon(AppIcon::restore, currentTheme().primary));
    _refresh->setToolTip(t("Actualiser l’historique du stock"));
    connect(_refresh, &QToolButton::clicked, this, [this] { start(); });
    controls->addWidget(_refresh);
    controls->addStretch(1);
    column->addLayout(controls);

    _scope = plainTextLabel(QString(), frame, 13);
    _scope->setObjectName(QStringLiteral("stock-history-scope"));
    column->addWidget(_scope);
    _progress = new QProgressBar(frame);
    _progress->setObjectName(QStringLiteral("stock-history-progress"));
    // An empty range makes the bar a busy indicator, as the request gives no measure of progress.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    // The bar sits in a strip of the same fixed height that stays visible. Hiding the bar between
    // loads then leaves its 4 pixels in place, and the content below does not jump.
    auto* strip = new QWidget(frame);
    strip->setFixedHeight(4);
    auto* stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    _progress->setParent(strip);
    stripLayout->addWidget(_progress);
    column->addWidget(strip);
    _errorLabel = plainTextLabel(QString(), frame, 13);
    _errorLabel->setObjectName(QStringLiteral("stock-history-error"));
    _errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().error.name()));
    column->addWidget(_errorLabel);

    _reportBox = new QWidget(frame);
    _reportLayout = new QVBoxLayout(_reportBox);
    _reportLayout->setContentsMargins(0, 0, 0, 0);
    _reportLayout->setSpacing(10);
    _chips = new QWidget(_reportBox);
    _chips->setObjectName(QStringLiteral("stock-history-chips"));
    // The layout attaches itself to _chips. rebuildReport() gets it back with a static_cast to
    // QGridLayout, so the two must change together.
    new QGridLayout(_chips);
    _reportLayout->addWidget(_chips);
    _chart = new StockEvolutionChart(_reportBox);
    _reportLayout->addWidget(_chart);
    _reportLayout->addWidget(plainTextLabel(t("Journal des mouvements"), _reportBox, 16, QFont::Bold));
    _reportLayout->addWidget(plainTextLabel(
        t("Le filtre de type et les pages concernent le journal. La courbe et les totaux incluent tous les types "
          "de mouvements de la période et du produit choisis."),
        _reportBox, 12));
    _journal = new QWidget(_reportBox);
    new QVBoxLayout(_journal);
    _journal->layout()->setContentsMargins(0, 0, 0, 0);
    _reportLayout->addWidget(_journal);
    auto* pager = new QHBoxLayout();
    _previous = new QPushButton(t("Précédent"), _reportBox);
    _previous->setObjectName(QStringLiteral("stock-history-previous"));
    connect(_previous, &QPushButton::clicked, this, [this] { previousPage(); });
    _pageLabel = plainTextLabel(QString(), _reportBox, 13);
    _pageLabel->setObjectName(QStringLiteral("stock-history-page"));
    _pageLabel->setWordWrap(false);
    _next = new QPushButton(t("Suivant"), _reportBox);
    _next->setObjectName(QStringLiteral("stock-history-next"));
    connect(_next, &QPushButton::clicked, this, [this] { nextPage(); });
    pager->addWidget(_previous);
    pager->addWidget(_pageLabel);
    pager->addWidget(_next);
    pager->addStretch(1);
    _reportLayout->addLayout(pager);
    _reportLayout->addWidget(plainTextLabel(
        t("Le flux d’une caisse est un cumul d’activité, pas un stock physique séparé. Dates et heures "
          "d’enregistrement sur le serveur local, affichées selon ce PC. Une vente transmise plus tard apparaît à "
          "sa date de consolidation. L’historique inclut les produits devenus inactifs ou retirés du catalogue. "
          "Les factures manuelles sans stock ne créent aucun mouvement."),
        _reportBox, 12));
    column->addWidget(_reportBox);

    connect(&_controller, &StoreController::changed, this, [this] {
        // Product cells follow the catalogue as it syncs.
        _shownSerial = -1;
        refreshView();
    });
    refreshView();
    start();
}

StockHistoryPanel::~StockHistoryPanel() = default;

// A changed query goes back to page 1, whereas a new token alone reloads the page being read. The
// first branch also takes over the token; otherwise the next call with the same inputs would see a
// difference and load a second time. When neither has changed, nothing is requested.
void StockHistoryPanel::setInputs(ReportQuery query, std::int64_t reloadToken) {
    nlohmann::json canonical = nlohmann::json::array();
    for (const auto& [key, value] : query) {
        canonical.push_back({key, value});
    }
    std::string text = canonicalJson(canonical);
    if (text != _queryCanonical) {
        _query = std::move(query);
        _queryCanonical = std::move(text);
        _reloadToken = reloadToken;
        _page = 1;
        start();
    } else if (reloadToken != _reloadToken) {
        _reloadToken = reloadToken;
        start();
    }
}

void StockHistoryPanel::chooseKind(const QString& kind) {
    _kind = kind;
    // The page number belonged to the old filter and may not exist under the new one. It is reset
    // before start(), which builds the request from it. A filter may change during a load, since
    // the new load replaces the running one; chooseProduct() works the same way.
    _page = 1;
    start();
}

void StockHistoryPanel::chooseProduct(const QString& variantId) {
    _variantId = variantId;
    _page = 1;
    start();
}

void StockHistoryPanel::previousPage() {
    // Paging is refused during a load, unlike a filter change: each step counts from the current
    // page, so quick clicks would otherwise move past pages whose rows were never shown.
    if (_page < 2 || _loading) {
        return;
    }
    --_page;
    start();
}

// No upper limit is tested here. The last page is kept by refreshView(), which enables the button
// only when the report says has_more.
void StockHistoryPanel::nextPage() {
    if (_loading) {
        return;
    }
    ++_page;
    start();
}

ReportQuery StockHistoryPanel::requestQuery() const {
    // Works on a copy, so _query stays the caller's part alone and still matches _queryCanonical.
    // An empty _variantId is sent as an empty value, not left out: the added end reads, for
    // example, "stock_variant_id=&stock_kind=sale&stock_page=2".
    ReportQuery query = _query;
    query.emplace_back("stock_variant_id", _variantId.toStdString());
    query.emplace_back("stock_kind", _kind.toStdString());
    query.emplace_back("stock_page", std::to_string(_page));
    return query;
}

void StockHistoryPanel::start() {
    // The pointer is a parameter and not a capture: parameters are copied into the coroutine's
    // frame, while captures would die with this temporary lambda at the first suspension. The task
    // is not kept, so failures must end here, except the one that rethrowIfStopped() passes on.
    [](QPointer<StockHistoryPanel> self) -> QCoro::Task<> {
        try {
            if (self) {
                co_await unowned(self->load());
            }
        } catch (...) {
            rethrowIfStopped();
        }
    }(QPointer<StockHistoryPanel>(this));
}

QCoro::Task<> StockHistoryPanel::load() {
    // Comes before any test, so that an older request still running is out of date even when this
    // call returns early without sending one.
    _loads.advance();
    if (!capability(_controller, "stock_history")) {
        _error = QString::fromUtf8(kUpdate);
        // A load still running is no longer current and would never clear the flag.
        _loading = false;
        refreshView();
        co_return;
    }
    // Set and shown before the request: the bar appears, and the refresh and pager buttons are
    // disabled until the reply. The former report stays on screen meanwhile, as _report is not
    // cleared.
    _loading = true;
    _error.reset();
    refreshView();
    std::exception_ptr failure;
    const QPointer<StoreClient> client(_controller.client());
    if (!_controller.serverOk() || !client) {
        _error = QString::fromUtf8(kReconnect);
    } else {
        try {
            const QString path = historyPath(requestQuery());
            // The wait is tied to the panel's lifetime and to the current generation. Anything
            // after it that touches members relies on this call not resuming normally for a panel
            // that is gone or a load that has been overtaken.
            nlohmann::json reply = co_await _lifetime.wait(client->get(path), _loads);
            // Checked before the move, so a malformed reply leaves the former report and its
            // serial untouched and shows only the error. The serial goes up once the report is in
            // place, which tells rebuildReport() that there is something new to draw.
            checkReply(reply);
            _report = std::move(reply);
            ++_reportSerial;
        } catch (...) {
            // A stopped load leaves the function here, before the lines that set _error and
            // _loading. Were it to go on, it would clear the busy flag of the load that replaced
            // it.
            rethrowIfStopped();
            failure = std::current_exception();
        }
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    _loading = false;
    refreshView();
}

// True when the last report counts a register's activity and not physical stock. It changes the
// wording of the title, the first and last chips and the balance column, and is passed to the
// chart. Without a report, or with any other basis, the stock wording applies.
bool StockHistoryPanel::registerActivity() const {
    if (!_report) {
        return false;
    }
    const auto basis = _report->find("balance_basis");
    return basis != _report->end() && basis->is_string() && basis->get<std::string>() == "register_activity";
}

// Brings the widgets in line with the members and can be called at any time: on a controller
// change, and at the start and end of a load. Texts are set only when they differ, which spares
// needless layout passes.
void StockHistoryPanel::refreshView() {
    const QString title = registerActivity() ? t("Flux de stock de la caisse") : t("Évolution du stock");
    if (_title->text() != title) {
        _title->setText(title);
    }
    const QString scope = _variantId.isEmpty()
                              ? t("Toutes les références sont additionnées. Choisissez un produit pour suivre son "
                                  "stock précisément.")
                              : t("La courbe et les quantités concernent uniquement la référence choisie.");
    if (_scope->text() != scope) {
        _scope->setText(scope);
    }
    _refresh->setEnabled(!_loading);
    _progress->setVisible(_loading);
    const QString error = _error ? AppStrings::text(*_error) : QString();
    if (_errorLabel->text() != error) {
        _errorLabel->setText(error);
    }
    _errorLabel->setVisible(_error.has_value());
    const int kindIndex = _kindBox->findData(_kind);
    if (kindIndex >= 0 && kindIndex != _kindBox->currentIndex()) {
        _kindBox->setCurrentIndex(kindIndex);
    }
    _product->setVariantId(_variantId);
    _reportBox->setVisible(_report.has_value());
    if (_report) {
        rebuildReport();
        bool hasMore = false;
        if (const auto more = _report->find("has_more"); more != _report->end() && more->is_boolean()) {
            hasMore = more->get<bool>();
        }
        // Kept outside rebuildReport(), because _loading and _page change without a new report and
        // the buttons must follow at once.
        _previous->setEnabled(_page >= 2 && !_loading);
        _next->setEnabled(hasMore && !_loading);
        std::int64_t total = 0;
        if (const auto found = _report->find("total"); found != _report->end() && found->is_number_integer()) {
            total = found->get<std::int64_t>();
        }
        const QString pageText = AppStrings::format("Page {0} · {1} mouvement(s)", {_page, total});
        if (_pageLabel->text() != pageText) {
            _pageLabel->setText(pageText);
        }
    }
}

void StockHistoryPanel::rebuildReport() {
    // Loads refresh the view at least twice, and building the table is the costly part. Drawing
    // once per serial also keeps the table in place while the next page is being fetched.
    if (_shownSerial == _reportSerial) {
        return;
    }
    _shownSerial = _reportSerial;
    const nlohmann::json& report = *_report;
    const bool activity = registerActivity();
    const nlohmann::json summary = report.contains("summary") ? report.at("summary") : nlohmann::json::object();

    // Chips.
    auto* grid = static_cast<QGridLayout*>(_chips->layout());
    // Taking an item out of a layout does not delete its widget, so both are deleted. takeAt()
    // returns null once the grid is empty, which ends the loop.
    while (auto* item = grid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::pair<const char*, QString> chips[] = {
        {"opening_milli",
         activity
             ? AppStrings::format("Cumul avant la période : {0}", {stockUnits(integerOr(summary, "opening_milli"))})
             : AppStrings::format("Stock au début : {0}", {stockUnits(integerOr(summary, "opening_milli"))})},
        {"initial_milli",
         AppStrings::format("Stock initial ajouté : {0}", {stockUnits(integerOr(summary, "initial_milli"))})},
        {"receipts_milli", AppStrings::format("Réceptions : {0}", {stockUnits(integerOr(summary, "receipts_milli"))})},
        {"sold_milli", AppStrings::format("Sorties par ventes : {0}", {stockUnits(integerOr(summary, "sold_milli"))})},
        {"platform_delta_milli",
         AppStrings::format("Ajustements plateforme : {0}", {stockUnits(integerOr(summary, "platform_delta_milli"))})},
        {"closing_milli",
         activity
             ? AppStrings::format("Cumul après la période : {0}", {stockUnits(integerOr(summary, "closing_milli"))})
             : AppStrings::format("Stock à la fin : {0}", {stockUnits(integerOr(summary, "closing_milli"))})},
    };
    int index = 0;
    for (const auto& [key, text] : chips) {
        auto* chip = plainTextLabel(text, _chips, 13, QFont::DemiBold);
        chip->setObjectName(QStringLiteral("stock-history-chip-") + QString::fromLatin1(key));
        chip->setWordWrap(false);
        chip->setProperty("chip", true);
        // Three chips to a line, in the order of the array: index 4, the platform adjustments,
        // lands in row 1, column 1.
        grid->addWidget(chip, index / 3, index % 3);
        chip->show();
        ++index;
    }

    _chart->setSeries(report.contains("series") ? report.at("series") : nlohmann::json::array(), activity);

    // Journal.
    while (auto* item = _journal->layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto items = report.find("items");
    if (items == report.end() || items->empty()) {
        auto* empty = plainTextLabel(t("Aucun mouvement pour ces filtres."), _journal, 13);
        empty->setObjectName(QStringLiteral("stock-history-empty"));
        _journal->layout()->addWidget(empty);
        empty->show();
    } else {
        const QTimeZone zone = _controller.clock().localZone();
        // The register wording wins even when a product is chosen. Otherwise the title tells
        // whether the balance is that of one product or the sum of them all.
        const QString balance = activity                ? QStringLiteral("Cumul de la caisse")
                                : !_variantId.isEmpty() ? QStringLiteral("Stock après")
                                                        : QStringLiteral("Stock total après");
        const QStringList titles = {TLR_TR("Date et heure"), TLR_TR("Produit / référence"),
                                    TLR_TR("Mouvement"),     TLR_TR("Entrée"),
                                    TLR_TR("Sortie"),        balance,
                                    TLR_TR("Dépôt"),         TLR_TR("Détail")};
        // Marked for the catalogue: the balance titles above.
        (void)TLR_TR("Cumul de la caisse");
        (void)TLR_TR("Stock après");
        (void)TLR_TR("Stock total après");
        std::vector<std::vector<ReportCell>> rows;
        rows.reserve(items->size());
        for (const auto& row : *items) {
            const std::int64_t delta = row.at("delta_milli").get<std::int64_t>();
            const QString kind = textOf(row, "kind");
            QString detail;
            // A sale is described by its receipt number and customer, a receipt by its actor and
            // note, any other kind by its actor alone. Missing fields read as empty text.
            if (kind == QLatin1String("sale")) {
                detail = AppStrings::format("Facture {0} · {1}",
                                            {textOf(row, "receipt_number"), textOf(row, "customer_name")});
            } else if (kind == QLatin1String("receipt")) {
                detail = dotted({AppStrings::text(textOf(row, "actor")), textOf(row, "note")});
            } else {
                detail = AppStrings::text(textOf(row, "actor"));
            }
            std::vector<ReportCell> cells;
            cells.push_back({AppStrings::text(stockHistoryTime(textOf(row, "created_at"), zone)), {}, std::nullopt});
            const CatalogProduct* product =
                statistics_parts::productOfVariant(_controller, textOf(row, "variant_id").toStdString());
            // The row itself goes into the cell along with the product, if the catalogue has it. A
            // movement whose variant is not found there still gets its line, without product data.
            cells.push_back({QString(), row, product ? std::optional<nlohmann::json>(product->json()) : std::nullopt});
            cells.push_back({stockKindLabel(kind), {}, std::nullopt});
            // An exit of the most negative delta has no positive twin: its digits are written apart.
            cells.push_back({delta > 0 ? AppStrings::text(stockUnits(delta)) : QStringLiteral("—"), {}, std::nullopt});
            QString exit = QStringLiteral("—");
            if (delta < 0) {
                exit = stockUnits(delta);
                // Drops the leading minus sign, since the column already says it is an exit. This
                // relies on stockUnits() writing the sign as the first character.
                exit.remove(0, 1);
                exit = AppStrings::text(exit);
            }
            cells.push_back({exit, {}, std::nullopt});
            cells.push_back({stockUnits(row.at("balance_milli").get<std::int64_t>()), {}, std::nullopt});
            cells.push_back({AppStrings::text(textOf(row, "warehouse")), {}, std::nullopt});
            cells.push_back({detail, {}, std::nullopt});
            rows.push_back(std::move(cells));
        }
        auto* table = reportTable(titles, std::move(rows), _images, _journal);
        table->setObjectName(QStringLiteral("stock-history-journal"));
        _journal->layout()->addWidget(table);
        // Shown now: a layout pass without it would shorten the panel and move the page scrolled under it.
        table->show();
    }
}

} // namespace tlr
