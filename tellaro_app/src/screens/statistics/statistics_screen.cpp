// The statistics page: its filters, how a report request is built and sent, when it reloads by itself, and
// the report's six tabs. Requests may overlap; only the latest one changes the screen (the generation).
#include "tellaro_app/screens/statistics/statistics_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/date_range_dialog.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/statistics/report_widgets.h"
#include "tellaro_app/screens/statistics/statistics_chart.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/local_store.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <charconv>
#include <unordered_map>

namespace tlr {

namespace {

// Name under which the local store keeps the threshold text. The first load of a new page reads
// it, and each load started by the user writes it.
constexpr const char* kThresholdKey = "statistics.low_stock_units";
constexpr const char* kThresholdError = TLR_TR("Saisissez un seuil entier positif ou nul.");
constexpr const char* kUpdateStatistics =
    TLR_TR("Mettez à jour le serveur local en 0.8.0 puis actualisez cette caisse.");
constexpr const char* kUpdateCustomers = TLR_TR("Mettez à jour le serveur local en 0.9.0 pour filtrer les clients.");
constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");

struct Choice {
    const char* key;
    const char* label;
};
// The order matters: build makes one chip for each entry in this order, and refreshView matches
// chip i with entry i. The key goes into _period, where range tells the periods apart.
constexpr Choice kPeriods[] = {{"today", TLR_TR("Aujourd’hui")}, {"7days", TLR_TR("7 jours")},
                               {"30days", TLR_TR("30 jours")},   {"month", TLR_TR("Ce mois")},
                               {"year", TLR_TR("Cette année")},  {"custom", TLR_TR("Personnalisée")}};
// The keys travel as item data of the grouping box and are sent to the server as the bucket
// parameter.
constexpr Choice kBuckets[] = {{"day", TLR_TR("Jour")}, {"week", TLR_TR("Semaine")}, {"month", TLR_TR("Mois")}};
// Matched with the tab chips by position, like the periods. The last key is the one that
// refreshView and buildTab handle in their final else, so a new key needs its own branch in both.
constexpr const char* kTabKeys[] = {"overview", "products", "stock", "customers", "summary", "inactive"};

// Reads a whole decimal number, with spaces around it and one leading plus allowed: " +12 " gives
// 12. Empty text, "12.5", "12a" and numbers beyond 64 bits give no value. Negative numbers are
// read as such, so a caller with a lower bound must check it.
std::optional<std::int64_t> decimalInteger(const QString& text) {
    const std::string digits = text.trimmed().toStdString();
    std::string_view view(digits);
    if (!view.empty() && view.front() == '+') {
        view.remove_prefix(1);
        // The plus is removed by hand because from_chars does not accept one. Without this test
        // "+-5" would then be read as -5.
        if (!view.empty() && view.front() == '-') {
            return std::nullopt;
        }
    }
    if (view.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // Both tests are needed: from_chars stops without an error at the first character it cannot
    // use, so "12.5" would otherwise pass as 12, while an overflow is reported only through the
    // error code.
    if (error != std::errc() || end != view.data() + view.size()) {
        return std::nullopt;
    }
    return value;
}

// Lenient reader for drawing: a missing, null or non-integer value counts as the fallback instead
// of throwing. StatisticsReport::read has already refused wrong types for the quantities that
// matter, so at this point 0 mostly stands for an absent value.
std::int64_t integerOr(const nlohmann::json& object, const char* key, std::int64_t absent = 0) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        return absent;
    }
    return found->get<std::int64_t>();
}

// Keeps an unknown amount apart from an amount of 0, so the formatting step can tell them apart.
// Any value that is not an integer counts as unknown.
std::optional<std::int64_t> amountOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

// A value that is not a string is written as its JSON text, so a numeric name such as 7 shows as
// "7" and does not get lost.
QString textOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return QString();
    }
    if (found->is_string()) {
        return QString::fromStdString(found->get<std::string>());
    }
    return QString::fromStdString(found->dump());
}

// Differs from textOf only for a missing or null value, which reads "0" here so that a sentence
// such as "0 vente(s)" stays complete.
QString countText(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return QStringLiteral("0");
    }
    return found->is_string() ? QString::fromStdString(found->get<std::string>())
                              : QString::fromStdString(found->dump());
}

// A missing or unknown state is shown as active, so a server that sends no product_state still
// gives a filled column.
QString stateLabel(const nlohmann::json& row) {
    const QString state = textOf(row, "product_state");
    if (state == QLatin1String("inactive")) {
        return t("Inactif");
    }
    if (state == QLatin1String("deleted")) {
        return t("Supprimé");
    }
    return t("Actif");
}

// Only the exact text "local" is treated as local; a missing origin falls on the other side.
QString originLabel(const nlohmann::json& row) {
    return textOf(row, "origin") == QLatin1String("local") ? t("Local") : t("Solbury");
}

// The chips form no exclusive group. Which one is checked comes from refreshView, which sets each
// chip from _period or _tab.
QPushButton* chip(const QString& label, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(label, parent);
    button->setObjectName(name);
    button->setCheckable(true);
    button->setProperty("chip", true);
    return button;
}

bool isCustom(const QString& period) {
    return period == QLatin1String("custom");
}

// Called from the load coroutine, whose body stays free of QStringLiteral for the reason given at
// permitted.
QString statisticsPath(const ReportQuery& query) {
    return QStringLiteral("/reports/statistics?") + encodeReportQuery(query);
}

// Returns a reference into the query, so the query must outlive its use. The static empty string
// gives the not-found case something that lives as long; a local one would dangle. If a key occurs
// twice, the first value is returned.
const std::string& stringOrEmpty(const ReportQuery& query, const char* key) {
    static const std::string empty;
    for (const auto& [k, v] : query) {
        if (k == key) {
            return v;
        }
    }
    return empty;
}

// What the page was showing when the frame went (a language or theme change rebuilds it): the new page opens
// as the old one was left, typed texts included. Only for the same controller, while it lives, and session.
struct KeptView {
    // A QPointer turns null when the controller is destroyed, so a new controller that happens to
    // get the same address is not taken for the old one.
    QPointer<const StoreController> controller;
    // Compared with the controller's session number, so texts typed in one session do not reappear
    // in the next.
    std::int64_t session = -1;
    QString threshold;
    QString search;
    bool withUnpaid = false;
    int customerPage = 1;
    QString period;
    QString bucket;
    QString tab;
    QString selectedRegister;
    // Empty until dates have been picked, which is also what range uses to fall back to the
    // current day for the custom period.
    std::optional<std::pair<QDate, QDate>> customDates;
};

// A single record for the whole process, since it has to outlive the page that writes it. The
// destructor fills it and the next page's restoreView empties it.
KeptView& keptView() {
    static KeptView kept;
    return kept;
}

} // namespace

QCoro::Task<std::optional<std::pair<QDate, QDate>>>
StatisticsPrompts::chooseDates(QPointer<QWidget> context, QDate first, QDate last, QDate start, QDate end) {
    // Passes the dialog's answer through unchanged. No value means the user cancelled, and choose
    // then leaves the period as it was.
    return askDateRange(std::move(context), first, last, start, end);
}

// The order of the steps matters. The widgets must exist before restoreView writes into them, and
// restoreView must run before initialize, which looks at _restored to decide whether the stored
// threshold may replace the text. Without prompts of its own, the page gets the standard ones.
StatisticsScreen::StatisticsScreen(StoreController& controller, bool active, QWidget* parent,
                                   std::shared_ptr<StatisticsPrompts> prompts)
    : QWidget(parent), _controller(controller),
      _prompts(prompts ? std::move(prompts) : std::make_shared<StatisticsPrompts>()), _active(active) {
    setObjectName(QStringLiteral("statistics-screen"));
    _images = new ReportImages(controller, this);
    build();
    restoreView();
    connect(&_controller, &StoreController::changed, this, &StatisticsScreen::controllerChanged);
    // There is no report yet, so this starts no request; at most it notes the current revision.
    // The first request comes from initialize below.
    refreshChangedData();
    refreshView();
    // The lambda captures nothing and takes the page as a parameter because parameters are copied
    // into the coroutine's frame. Captures would belong to the lambda object, which is gone after
    // this statement while the coroutine may still be waiting.
    [](QPointer<StatisticsScreen> self) -> QCoro::Task<> {
        try {
            if (self) {
                co_await unowned(self->initialize());
            }
        } catch (...) {
            // Whatever is not rethrown here ends quietly: no caller waits for this coroutine, and
            // load puts its own failures into _error.
            rethrowIfStopped();
        }
    }(QPointer<StatisticsScreen>(this));
}

// Saves the page for a possible successor. The input fields can still be read because child
// widgets are deleted by the QWidget destructor, which runs after this body. The controller must
// still be alive at this point too.
StatisticsScreen::~StatisticsScreen() {
    KeptView& kept = keptView();
    kept.controller = &_controller;
    kept.session = _controller.sessionGeneration();
    kept.threshold = _threshold->text();
    kept.search = _customerSearch->text();
    kept.withUnpaid = _withUnpaid;
    kept.customerPage = _customerPage;
    kept.period = _period;
    kept.bucket = _bucket;
    kept.tab = _tab;
    kept.selectedRegister = _selectedRegister;
    kept.customDates = _customDates;
}

// Takes over the kept view only if controller and session both match. Otherwise the page keeps its
// defaults, and the record stays until another page's destructor overwrites it.
void StatisticsScreen::restoreView() {
    KeptView& kept = keptView();
    if (kept.controller != &_controller || kept.session != _controller.sessionGeneration()) {
        return;
    }
    // Tells initialize not to replace the typed threshold with the stored one.
    _restored = true;
    _threshold->setText(kept.threshold);
    _customerSearch->setText(kept.search);
    _withUnpaid = kept.withUnpaid;
    {
        // The toggled handler would set the customer page back to 1 and start a load in the middle
        // of the restore, so the box is set with its signals blocked.
        const QSignalBlocker block(_withDue);
        _withDue->setChecked(kept.withUnpaid);
    }
    _customerPage = kept.customerPage;
    _period = kept.period;
    _bucket = kept.bucket;
    _tab = kept.tab;
    _selectedRegister = kept.selectedRegister;
    _customDates = kept.customDates;
    // Cleared after use, so one kept view is restored at most once.
    kept = KeptView();
}

// Answers whether the server announced a feature in its bootstrap data. Anything but a boolean
// true, including missing bootstrap data or a missing entry, counts as no, so an older server is
// treated as lacking the feature.
bool StatisticsScreen::capability(const char* name) const {
    const auto& bootstrap = _controller.bootstrap();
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

QString StatisticsScreen::thresholdText() const {
    return _threshold->text();
}

// Builds the widgets that live as long as the page. Texts, visibility and enabled states that
// depend on data are left to refreshView, and the report's own content is created and replaced by
// rebuildReport.
void StatisticsScreen::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The refusal panel and the scroll area share one layout, and refreshView shows exactly one of
    // them depending on the permission.
    _denied = new EmptyState(AppIcon::padlock, TLR_TR("Accès réservé"),
                             TLR_TR("Les statistiques nécessitent une autorisation."), this);
    (void)TLR_TR("Accès réservé");
    (void)TLR_TR("Les statistiques nécessitent une autorisation.");
    _denied->setObjectName(QStringLiteral("stats-denied"));
    outer->addWidget(_denied);

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("statistics-scroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(_scroll);
    auto* content = new QWidget(_scroll);
    content->setObjectName(QStringLiteral("statistics-content"));
    _scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(12);

    auto* title = plainTextLabel(t("Statistiques"), content, 26, QFont::Bold);
    column->addWidget(title);
    _subtitle = plainTextLabel(QString(), content, 14);
    _subtitle->setObjectName(QStringLiteral("stats-subtitle"));
    column->addWidget(_subtitle);

    // Shown only once an answer has brought a list of registers; until then refreshView keeps the
    // row hidden.
    _registerRow = new QWidget(content);
    auto* registerColumn = new QVBoxLayout(_registerRow);
    registerColumn->setContentsMargins(0, 0, 0, 0);
    registerColumn->addWidget(plainTextLabel(t("Caisse"), _registerRow, 12));
    _register = new QComboBox(_registerRow);
    _register->setFixedWidth(360);
    _register->setAccessibleName(t("Caisse"));
    // The activated signal comes only from the user's choice, not from setCurrentIndex, so
    // refreshView can set the selection without starting a load.
    connect(_register, &QComboBox::activated, this, [this](int index) {
        // The entry for all registers carries an empty id, which newQuery then leaves out of the
        // request.
        _selectedRegister = _register->itemData(index).toString();
        // Another register has another customer list, where the old page number may not exist.
        _customerPage = 1;
        startLoad();
    });
    registerColumn->addWidget(_register);
    _registerNote = plainTextLabel(t("Les stocks affichés concernent les produits créés par cette caisse. Les ventes "
                                     "concernent tous les produits vendus par cette caisse."),
                                   _registerRow, 12);
    registerColumn->addWidget(_registerNote);
    column->addWidget(_registerRow);

    auto* periods = new QHBoxLayout();
    periods->setSpacing(8);
    for (const auto& period : kPeriods) {
        auto* button =
            chip(t(period.label), QStringLiteral("stats-period-") + QString::fromLatin1(period.key), content);
        const QString key = QString::fromLatin1(period.key);
        // The key is captured by value since the loop variable is gone by the time of the click.
        connect(button, &QPushButton::clicked, this, [this, key] { startChoose(key); });
        periods->addWidget(button);
        // Must stay in step with kPeriods: refreshView pairs the two by index.
        _periodChips.push_back(button);
    }
    periods->addStretch(1);
    column->addLayout(periods);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(12);
    auto* bucketColumn = new QVBoxLayout();
    bucketColumn->addWidget(plainTextLabel(t("Regrouper par"), content, 12));
    _bucketBox = new QComboBox(content);
    _bucketBox->setFixedWidth(190);
    _bucketBox->setAccessibleName(t("Regrouper par"));
    for (const auto& bucket : kBuckets) {
        _bucketBox->addItem(t(bucket.label), QString::fromLatin1(bucket.key));
    }
    // Changes only the grouping of the series; the customer page is kept, unlike with the filters
    // that change the customer list.
    connect(_bucketBox, &QComboBox::activated, this, [this](int index) {
        _bucket = _bucketBox->itemData(index).toString();
        startLoad();
    });
    bucketColumn->addWidget(_bucketBox);
    controls->addLayout(bucketColumn);
    auto* thresholdColumn = new QVBoxLayout();
    thresholdColumn->addWidget(plainTextLabel(t("Seuil de stock faible (unités)"), content, 12));
    // The starting value for a page with nothing kept and nothing stored. The field is the only
    // holder of the threshold: range parses its text again for each new query.
    _threshold = new QLineEdit(QStringLiteral("5"), content);
    _threshold->setObjectName(QStringLiteral("stats-low-stock"));
    _threshold->setFixedWidth(250);
    // Keeps the digits and a sign in reading order when the interface language is written from
    // right to left.
    _threshold->setLayoutDirection(Qt::LeftToRight);
    _threshold->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    _threshold->setAccessibleName(t("Seuil de stock faible (unités)"));
    // Typing alone sends nothing. A changed threshold takes effect on Enter or with the next load
    // that builds a new query.
    connect(_threshold, &QLineEdit::returnPressed, this, [this] { startLoad(); });
    thresholdColumn->addWidget(_threshold);
    controls->addLayout(thresholdColumn);
    _refresh = new QPushButton(content);
    _refresh->setObjectName(QStringLiteral("stats-refresh"));
    _refresh->setIcon(appIcon(AppIcon::restore, currentTheme().primaryStrong));
    connect(_refresh, &QPushButton::clicked, this, [this] { startLoad(); });
    controls->addWidget(_refresh, 0, Qt::AlignBottom);
    controls->addStretch(1);
    column->addLayout(controls);

    _customLine = plainTextLabel(QString(), content, 13);
    _customLine->setObjectName(QStringLiteral("stats-custom-dates"));
    column->addWidget(_customLine);

    _tabRow = new QWidget(content);
    auto* tabs = new QHBoxLayout(_tabRow);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(8);
    for (const char* key : kTabKeys) {
        auto* button = chip(QString(), QStringLiteral("stats-tab-") + QString::fromLatin1(key), _tabRow);
        const QString tabKey = QString::fromLatin1(key);
        // Goes to setTab and starts no load, because one report already holds the data of all
        // tabs.
        connect(button, &QPushButton::clicked, this, [this, tabKey] { setTab(tabKey); });
        tabs->addWidget(button);
        _tabChips.push_back(button);
    }
    tabs->addStretch(1);
    column->addWidget(_tabRow);

    _customerControls = new QWidget(content);
    auto* customerColumn = new QVBoxLayout(_customerControls);
    customerColumn->setContentsMargins(0, 0, 0, 0);
    auto* customerRow = new QHBoxLayout();
    _customerSearch = new QLineEdit(_customerControls);
    _customerSearch->setObjectName(QStringLiteral("stats-customer-search"));
    _customerSearch->setPlaceholderText(t("Nom ou téléphone du client"));
    _customerSearch->setAccessibleName(t("Nom ou téléphone du client"));
    _customerSearch->setMaxLength(120);
    _customerSearch->setFixedWidth(340);
    // Does the same as the search button below: a new search starts at page 1, since its result
    // may have fewer pages.
    connect(_customerSearch, &QLineEdit::returnPressed, this, [this] {
        _customerPage = 1;
        startLoad();
    });
    customerRow->addWidget(_customerSearch);
    _customerApply = new QPushButton(t("Rechercher"), _customerControls);
    _customerApply->setObjectName(QStringLiteral("stats-customer-apply"));
    connect(_customerApply, &QPushButton::clicked, this, [this] {
        _customerPage = 1;
        startLoad();
    });
    customerRow->addWidget(_customerApply);
    _withDue = new QCheckBox(t("Clients avec impayés"), _customerControls);
    _withDue->setObjectName(QStringLiteral("stats-customers-with-due"));
    _withDue->setFixedWidth(360);
    // Unlike activated on the combo boxes, toggled is also sent when the program changes the box,
    // so code that sets it must block its signals.
    connect(_withDue, &QCheckBox::toggled, this, [this](bool checked) {
        _withUnpaid = checked;
        _customerPage = 1;
        startLoad();
    });
    customerRow->addWidget(_withDue);
    customerRow->addStretch(1);
    customerColumn->addLayout(customerRow);
    customerColumn->addWidget(plainTextLabel(
        t("Ces filtres concernent la liste des clients. Les impayés sont les soldes actuels, toutes dates."),
        _customerControls, 12));
    column->addWidget(_customerControls);

    // The bar sits in a holder of fixed height, so the report below does not move by 4 pixels each
    // time a load starts or ends.
    auto* strip = new QWidget(content);
    strip->setFixedHeight(4);
    auto* stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    _progress = new QProgressBar(strip);
    _progress->setObjectName(QStringLiteral("stats-progress"));
    // Equal minimum and maximum put the bar in its busy state, as the progress of a request is not
    // known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    stripLayout->addWidget(_progress);
    column->addWidget(strip);

    _errorLabel = plainTextLabel(QString(), content, 14);
    _errorLabel->setObjectName(QStringLiteral("stats-error"));
    _errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().error.name()));
    column->addWidget(_errorLabel);

    _reportArea = new QWidget(content);
    _reportArea->setObjectName(QStringLiteral("stats-report"));
    _reportLayout = new QVBoxLayout(_reportArea);
    _reportLayout->setContentsMargins(0, 0, 0, 0);
    _reportLayout->setSpacing(12);
    // Takes slot 0 of the report layout. rebuildReport counts on that when it inserts the stock
    // panel at slot 1; the tab content is added after them.
    _periodLine = plainTextLabel(QString(), _reportArea, 12);
    _periodLine->setObjectName(QStringLiteral("stats-period-line"));
    _reportLayout->addWidget(_periodLine);
    column->addWidget(_reportArea);
    column->addStretch(1);
}

// ---- State ----

QCoro::Task<> StatisticsScreen::initialize() {
    // A page rebuilt with the frame keeps the threshold as it was typed.
    if (const auto store = _restored ? nullptr : _controller.localStore()) {
        // The store is asked only when one is open and nothing was restored. In the other cases
        // the threshold stays as build or restoreView left it.
        std::optional<std::string> saved;
        try {
            saved = co_await _lifetime.wait(store->meta(kThresholdKey));
        } catch (...) {
            // A store that cannot be read does not stop the page: it goes on with the default
            // threshold.
            rethrowIfStopped();
        }
        // Only checks that the text is an integer. The allowed range is tested by range when the
        // query is built, so a stored text outside it leads to the threshold message.
        if (saved && decimalInteger(QString::fromStdString(*saved))) {
            _threshold->setText(QString::fromStdString(*saved));
        }
    }
    _initialized = true;
    // Runs after the threshold is settled because the query is built from the field. This is a
    // load in the foreground, so it also writes the threshold back to the store.
    co_await _lifetime.wait(load());
}

// While inactive the page ignores changes of the data. Becoming active compares the revisions
// again, which catches up on anything that changed in between.
void StatisticsScreen::setActive(bool active) {
    if (_active == active) {
        return;
    }
    _active = active;
    if (_active) {
        refreshChangedData();
    }
}

// The data comes first: if a reload starts, the view is then drawn with the loading state. The
// view is refreshed in any case, as the permission or the capabilities may have changed without a
// new revision.
void StatisticsScreen::controllerChanged() {
    refreshChangedData();
    refreshView();
}

// Reloads the report when the local data has a new revision. Three cases follow: a running load is
// not disturbed but marked for a repeat, a shown report is reloaded in the background, and without
// a report only the revision is noted.
void StatisticsScreen::refreshChangedData() {
    if (!_active) {
        return;
    }
    const std::int64_t revision = _controller.localRevision();
    // The pending flag is tested too, so a repeat that was put off while the page was inactive
    // still happens although the revision is already recorded.
    if (revision == _lastRevision && !_refreshPending) {
        return;
    }
    _lastRevision = revision;
    if (_loading) {
        // For example, the revision goes from 7 to 8 during a load whose answer may still show 7.
        // The flag makes load start another one when it ends.
        _refreshPending = true;
    } else if (_report) {
        _refreshPending = false;
        // In the background the last answered query is repeated, so a half-typed search or
        // threshold is not applied by a change of data.
        startLoad(true);
    }
}

// Turns threshold, period and grouping into the range to be requested. Both ends are local
// midnights sent as UTC times, and the end is the midnight after the last day, not part of the
// range. Throws a DomainError for an unusable threshold, so callers need a handler.
StatisticsRange StatisticsScreen::range() const {
    const auto threshold = decimalInteger(_threshold->text());
    // The bounds also keep the multiplication by 1000 below far from overflow: the largest value
    // becomes 9,000,000,000.
    if (!threshold || *threshold < 0 || *threshold > 9'000'000) {
        throw DomainError("invalid_statistics_range", kThresholdError);
    }
    const Clock& clock = _controller.clock();
    const QTimeZone zone = clock.localZone();
    const std::int64_t nowMicros = clock.nowUtcMicros();
    const QDateTime now = fromUtcMicros(nowMicros).toTimeZone(zone);
    const QDate today = now.date();
    // Gives the UTC time at which a local day begins. One hour east of UTC, 1 February begins at
    // 23:00 UTC on 31 January.
    auto midnight = [&zone](QDate day) {
        return toUtcMicros(QDateTime(day, QTime(0, 0), zone));
    };
    constexpr std::int64_t day = 86'400'000'000;
    const std::int64_t todayMidnight = midnight(today);
    // The start of the current month is the default and serves the "month" period, which has no
    // branch below. The end defaults to tomorrow's midnight, so today is included in full.
    std::int64_t from = midnight(QDate(today.year(), today.month(), 1));
    std::int64_t to = midnight(today.addDays(1));
    if (_period == QLatin1String("today")) {
        from = todayMidnight;
    } else if (_period == QLatin1String("7days")) {
        // Six days back, plus today, makes seven.
        from = todayMidnight - 6 * day;
    } else if (_period == QLatin1String("30days")) {
        // Counted the same way: 29 days back plus today makes thirty.
        from = todayMidnight - 29 * day;
    } else if (_period == QLatin1String("year")) {
        from = midnight(QDate(today.year(), 1, 1));
    } else if (_period == QLatin1String("custom")) {
        // Both picked days are included: for 3 to 5 March the range runs from midnight on the 3rd
        // to midnight on the 6th.
        if (_customDates) {
            from = midnight(_customDates->first);
            to = midnight(_customDates->second.addDays(1));
        } else {
            // The custom period without picked dates covers only today.
            from = todayMidnight;
        }
    }
    // Whole minutes east of UTC, truncated toward zero.
    const int offset = zone.offsetFromUtc(now) / 60;
    // All values travel as text. The threshold is typed in whole units but sent in thousandths, so
    // 5 becomes "5000".
    const StatisticsRange::Query query = {{"from", isoUtcText(from)},
                                          {"to", isoUtcText(to)},
                                          {"bucket", _bucket.toStdString()},
                                          {"offset_minutes", std::to_string(offset)},
                                          {"low_stock_milli", std::to_string(*threshold * 1000)}};
    // The values are read, written as a query and read again, so the range handed out is one that
    // its own query text reproduces. Values that fromQuery refuses fail here, before anything is
    // sent.
    return StatisticsRange::fromQuery(StatisticsRange::fromQuery(query).toQuery());
}

// Takes the filters as they are at this moment, typed text included. The customer filters are
// always present, even when unused, and load relies on that when it compares them with their
// defaults. A missing register_id stands for all registers.
ReportQuery StatisticsScreen::newQuery() const {
    ReportQuery query = range().toQuery();
    query.emplace_back("customer_search", _customerSearch->text().trimmed().toStdString());
    query.emplace_back("customers_with_due_only", _withUnpaid ? "true" : "false");
    query.emplace_back("customer_page", std::to_string(_customerPage));
    if (!_selectedRegister.isEmpty()) {
        query.emplace_back("register_id", _selectedRegister.toStdString());
    }
    return query;
}

// For signal handlers, which cannot wait for a coroutine. The page and the flag are passed as
// parameters so that they live in the coroutine's frame, and the page is held by a QPointer
// because it may be destroyed first.
void StatisticsScreen::startLoad(bool background) {
    [](QPointer<StatisticsScreen> self, bool inBackground) -> QCoro::Task<> {
        try {
            if (self) {
                co_await unowned(self->load(inBackground));
            }
        } catch (...) {
            rethrowIfStopped();
        }
    }(QPointer<StatisticsScreen>(this), background);
}

// Same pattern as startLoad. The period is copied into the frame because the caller's reference
// may not last until the dates have been chosen.
void StatisticsScreen::startChoose(const QString& period) {
    [](QPointer<StatisticsScreen> self, QString key) -> QCoro::Task<> {
        try {
            if (self) {
                co_await unowned(self->choose(std::move(key)));
            }
        } catch (...) {
            rethrowIfStopped();
        }
    }(QPointer<StatisticsScreen>(this), period);
}

// Kept out of the coroutines: GCC 12 mishandles QStringLiteral inside a coroutine body.
bool StatisticsScreen::permitted() const {
    return _controller.can(QStringLiteral("reports.read"));
}

// Picks a grouping that suits the length: months for a year, days for the short periods. A custom
// range can have any length, so the current grouping stays.
void StatisticsScreen::applyPeriod(const QString& period) {
    _period = period;
    _customerPage = 1;
    if (period == QLatin1String("year")) {
        _bucket = QStringLiteral("month");
    } else if (period != QLatin1String("custom")) {
        _bucket = QStringLiteral("day");
    }
}

// A click on a period ends here. Nothing is changed before the dates are picked, so cancelling
// keeps period, dates and report as they were.
QCoro::Task<> StatisticsScreen::choose(QString period) {
    if (isCustom(period)) {
        const QDate today =
            fromUtcMicros(_controller.clock().nowUtcMicros()).toTimeZone(_controller.clock().localZone()).date();
        const QDate first(2000, 1, 1);
        // The picker runs from the year 2000 to the end of next year: in 2024 the last day offered
        // is 31 December 2025.
        const QDate last(today.year() + 1, 12, 31);
        // Opens with the dates picked last time, or with the current month up to today if there
        // are none.
        const QDate start = _customDates ? _customDates->first : QDate(today.year(), today.month(), 1);
        const QDate end = _customDates ? _customDates->second : today;
        // The page may be destroyed while the dialog is open, so the dialog gets a guarded pointer
        // and the wait goes through _lifetime.
        const auto picked =
            co_await _lifetime.wait(_prompts->chooseDates(QPointer<QWidget>(this), first, last, start, end));
        if (!picked) {
            co_return;
        }
        _customDates = picked;
    }
    applyPeriod(period);
    // Shows the new period at once. This matters when load returns early, for example without a
    // reachable server, as it may then not refresh the view itself.
    refreshView();
    co_await _lifetime.wait(load());
}

// Stores an answer together with the query it belongs to. A register_filter of the wrong type
// throws before any member is changed, so the previous report stays usable. A report with broken
// content is stored nonetheless and recorded in _formatError.
void StatisticsScreen::applyAnswer(const ReportQuery& query, nlohmann::json answer) {
    nlohmann::json filter = nlohmann::json::object();
    // An answer that is not an object passes this point with an empty filter;
    // StatisticsReport::read refuses it further down.
    if (answer.is_object()) {
        if (const auto found = answer.find("register_filter"); found != answer.end()) {
            if (!found->is_object()) {
                throw DomainError("invalid_json", kInvalidJson);
            }
            filter = *found;
        }
    }
    _report = std::move(answer);
    _registerFilter = filter;
    // When the server says the user cannot choose, its register replaces the local selection, and
    // a missing id clears it. If can_choose is missing or true, the selection stays as it was.
    if (const auto choose = filter.find("can_choose");
        choose != filter.end() && choose->is_boolean() && !choose->get<bool>()) {
        const auto id = filter.find("register_id");
        _selectedRegister =
            id != filter.end() && id->is_string() ? QString::fromStdString(id->get<std::string>()) : QString();
    }
    // The kept query must name the register the report is really about. If the request had no
    // register_id and the server answered for register "r2", "r2" is added, so background loads
    // and the stock history ask for the same one.
    ReportQuery last = query;
    // Without a selected register the query is kept exactly as it was sent.
    if (!_selectedRegister.isEmpty()) {
        bool replaced = false;
        for (auto& [key, value] : last) {
            if (key == "register_id") {
                value = _selectedRegister.toStdString();
                replaced = true;
            }
        }
        if (!replaced) {
            last.emplace_back("register_id", _selectedRegister.toStdString());
        }
    }
    _lastQuery = std::move(last);
    // Read once into the typed report; a broken one shows the format message in place of the views.
    _typed.reset();
    _formatError.reset();
    try {
        _typed = StatisticsReport::read(*_report);
    } catch (const DomainError& error) {
        // The message is kept for rebuildReport instead of thrown, so load treats the answer as
        // received and does not set _error.
        _formatError = QString::fromStdString(error.message());
    }
    // A new number makes rebuildReport replace the content even if tab and language are the same.
    // The stock panel receives it too, along with its query.
    ++_reportGeneration;
}

// Fetches a report and shows it. A load in the background repeats the last answered query and
// leaves the stored threshold alone; one in the foreground uses the filters on screen. On failure
// the previous report stays visible under the error, except when access was refused.
QCoro::Task<> StatisticsScreen::load(bool background) {
    if (!permitted()) {
        co_return;
    }
    // Without a client or a working server the load ends in silence: the report on screen stays,
    // and so does any earlier error.
    if (_controller.client() == nullptr || !_controller.serverOk()) {
        co_return;
    }
    // Checked before the request so that the user is told to update the server instead of getting
    // an error for an unknown path.
    if (!capability("statistics")) {
        _error = QString::fromUtf8(kUpdateStatistics);
        refreshView();
        co_return;
    }
    // A newer load stops this one at its next wait.
    _loads.advance();
    // Set before the first wait and shown right away. From here on, refreshChangedData marks
    // changes as pending and the pager ignores clicks.
    _loading = true;
    _error.reset();
    refreshView();

    std::exception_ptr failure;
    try {
        // Until a first answer has been stored there is no last query, so a background load then
        // uses the filters on screen. newQuery is inside the try because an invalid threshold
        // throws and has to appear as the page's error.
        const ReportQuery query = background && _lastQuery ? *_lastQuery : newQuery();
        // Any difference from the defaults counts, page 2 included: a server without the customer
        // filters can still answer an unfiltered first page.
        const bool customerFilter = !stringOrEmpty(query, "customer_search").empty() ||
                                    stringOrEmpty(query, "customers_with_due_only") == "true" ||
                                    stringOrEmpty(query, "customer_page") != "1";
        if (customerFilter && !capability("statistics_customer_filters")) {
            throw DomainError("server_update_required", kUpdateCustomers);
        }
        // Follows newQuery, so a threshold that range refused never gets here and is not stored.
        if (!background) {
            if (const auto store = _controller.localStore()) {
                // Waiting on _loads lets a newer load stop this one here, before its request is
                // sent. A failed write ends the load like a failed request.
                co_await _lifetime.wait(store->setMeta(kThresholdKey, _threshold->text().trimmed().toStdString()),
                                        _loads);
            }
        }
        // The client is fetched again because the write above may have taken a while and the
        // connection can have gone in the meantime, despite the check at the start.
        const QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw StoreConnectionFailure("server_required",
                                         TLR_TR("Reconnectez le serveur local pour accéder à la caisse."), true);
        }
        const QString path = statisticsPath(query);
        // If a newer load has started by the time the answer comes, this wait ends the older one,
        // so an outdated answer does not reach applyAnswer.
        nlohmann::json answer = co_await _lifetime.wait(client->get(path), _loads);
        applyAnswer(query, std::move(answer));
    } catch (...) {
        // A stopped load has to leave here. Going on would clear _loading and write _error while
        // the newer load is still running.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
        try {
            // Thrown again only to find out its type, as an exception_ptr cannot be inspected
            // directly.
            std::rethrow_exception(failure);
        } catch (const DomainError& error) {
            // The user may no longer see these figures, so the report and the register list are
            // removed. For other errors the old report is more useful than an empty page.
            if (error.code() == "forbidden") {
                _report.reset();
                _typed.reset();
                _formatError.reset();
                _registerFilter = nlohmann::json::object();
            }
        } catch (...) {
            rethrowIfStopped();
        }
    }
    // Cleared before the view is refreshed, as the buttons read this flag to become usable again.
    _loading = false;
    refreshView();
    // Makes up for a change that arrived during this load. On an inactive page the flag stays set,
    // and setActive brings it back through refreshChangedData.
    if (_refreshPending && _active) {
        _refreshPending = false;
        startLoad(true);
    }
}

// Only the view changes: the new tab is drawn from the report already loaded.
void StatisticsScreen::setTab(const QString& tab) {
    if (_tab == tab) {
        return;
    }
    _tab = tab;
    refreshView();
}

// Builds the stock history's query from the last answered one, not from the fields on screen, so
// that the history covers the same range and register as the report above it. The customer filters
// are left out, and before the first answer the result is empty.
ReportQuery StatisticsScreen::stockQuery() const {
    ReportQuery query;
    if (!_lastQuery) {
        return query;
    }
    for (const char* key : {"from", "to", "bucket", "offset_minutes", "low_stock_milli", "register_id"}) {
        for (const auto& [k, v] : *_lastQuery) {
            if (k == key) {
                query.emplace_back(k, v);
                break;
            }
        }
    }
    return query;
}

// ---- View ----

void StatisticsScreen::refreshView() {
    // The view is derived from the members each time, and most setters run only when a value
    // differs, since this is called for every change of the controller and several times per load.
    // Without the permission nothing behind the refusal panel is updated.
    const bool allowed = _controller.can(QStringLiteral("reports.read"));
    _denied->setVisible(!allowed);
    _scroll->setVisible(allowed);
    if (!allowed) {
        return;
    }
    const QString subtitle = _selectedRegister.isEmpty()
                                 ? t("Toutes les caisses de la boutique · données consolidées par le serveur local")
                                 : t("Activité de la caisse sélectionnée · données consolidées par le serveur local");
    if (_subtitle->text() != subtitle) {
        _subtitle->setText(subtitle);
    }

    // Register chooser.
    const auto options = _registerFilter.find("options");
    // An answer without an options list hides the whole row, so the page looks as it does without
    // registers.
    const bool hasOptions = options != _registerFilter.end() && options->is_array();
    _registerRow->setVisible(hasOptions);
    const auto canChooseValue = _registerFilter.find("can_choose");
    const bool canChoose =
        canChooseValue != _registerFilter.end() && canChooseValue->is_boolean() && canChooseValue->get<bool>();
    if (hasOptions) {
        std::vector<std::pair<QString, QString>> entries;
        // A user bound to one register gets no entry for all of them. A missing can_choose counts
        // as bound.
        if (canChoose) {
            entries.emplace_back(QString(), t("Toutes les caisses"));
        }
        for (const auto& option : *options) {
            if (option.is_object()) {
                entries.emplace_back(textOf(option, "register_id"), textOf(option, "name"));
            }
        }
        // The entries are compared first, so an unchanged list is not cleared and filled again.
        // Doing that on each refresh would disturb a list the user has just opened.
        bool same = _register->count() == int(entries.size());
        for (int i = 0; same && i < _register->count(); ++i) {
            same = _register->itemData(i).toString() == entries[std::size_t(i)].first &&
                   _register->itemText(i) == entries[std::size_t(i)].second;
        }
        if (!same) {
            const QSignalBlocker block(_register);
            _register->clear();
            for (const auto& [id, name] : entries) {
                _register->addItem(name, id);
            }
        }
        // findData gives -1 for a register that is not in the list, and the box then shows no
        // choice instead of a wrong one.
        const int index = _register->findData(_selectedRegister);
        if (index != _register->currentIndex()) {
            const QSignalBlocker block(_register);
            _register->setCurrentIndex(index);
        }
        _register->setEnabled(!_loading && canChoose);
        // The object name contains the selected id and so changes with the selection; code that
        // looks for this box cannot use one fixed name.
        _register->setObjectName(QStringLiteral("stats-register-") + _selectedRegister);
        _registerNote->setVisible(!_selectedRegister.isEmpty());
    }

    // Relies on the chips and kPeriods having the same order and length.
    for (std::size_t i = 0; i < _periodChips.size(); ++i) {
        _periodChips[i]->setChecked(_period == QLatin1String(kPeriods[i].key));
    }
    const int bucketIndex = _bucketBox->findData(_bucket);
    if (bucketIndex != _bucketBox->currentIndex()) {
        const QSignalBlocker block(_bucketBox);
        _bucketBox->setCurrentIndex(bucketIndex);
    }
    // As with the register box, the name follows the current grouping.
    _bucketBox->setObjectName(QStringLiteral("stats-bucket-") + _bucket);
    const QString refreshText = _loading ? t("Chargement…") : t("Actualiser");
    if (_refresh->text() != refreshText) {
        _refresh->setText(refreshText);
    }
    _refresh->setEnabled(!_loading);
    // The dates are remembered when another period is chosen, so having dates is not enough to
    // show the line.
    const bool showCustom = _customDates && _period == QLatin1String("custom");
    _customLine->setVisible(showCustom);
    if (showCustom) {
        _customLine->setText(
            AppStrings::format("Du {0} au {1}", {_customDates->first.toString(QStringLiteral("dd/MM/yyyy")),
                                                 _customDates->second.toString(QStringLiteral("dd/MM/yyyy"))}));
    }

    // Tabs.
    const std::int64_t alerts = _typed ? _typed->alertCount() : 0;
    // The labels are set here and not in build because the stock tab's label contains the number
    // of alerts, which changes with each report.
    for (std::size_t i = 0; i < _tabChips.size(); ++i) {
        const QString key = QString::fromLatin1(kTabKeys[i]);
        QString label;
        if (key == QLatin1String("overview")) {
            label = t("Vue d’ensemble");
        } else if (key == QLatin1String("products")) {
            label = t("Produits");
        } else if (key == QLatin1String("stock")) {
            // With no alerts, or with no readable report, the plain label is used.
            label = alerts >= 1 ? AppStrings::format("Stocks · {0} alertes", {alerts}) : t("Stocks");
        } else if (key == QLatin1String("customers")) {
            label = t("Clients");
        } else if (key == QLatin1String("summary")) {
            label = t("Synthèse");
        } else {
            label = t("Produits inactifs");
        }
        if (_tabChips[i]->text() != label) {
            _tabChips[i]->setText(label);
        }
        _tabChips[i]->setChecked(_tab == key);
        // A server without product_lifecycle gets no tab for inactive products. A restored view
        // may already be on that tab, though, and the selected tab must not disappear.
        _tabChips[i]->setVisible(key != QLatin1String("inactive") || capability("product_lifecycle") || _tab == key);
    }
    _customerControls->setVisible(_tab == QLatin1String("customers"));
    _customerApply->setEnabled(!_loading);
    _progress->setVisible(_loading);
    // The error is kept as source text and looked up when shown, so it appears in the current
    // language.
    const QString error = _error ? AppStrings::text(*_error) : QString();
    if (_errorLabel->text() != error) {
        _errorLabel->setText(error);
    }
    _errorLabel->setVisible(_error.has_value());
    rebuildReport();
    // The customer pager follows the loading flag without a rebuild.
    if (auto* previous = _reportArea->findChild<QPushButton*>(QStringLiteral("stats-customers-previous"))) {
        previous->setEnabled(_customerPage >= 2 && !_loading);
    }
    if (auto* next = _reportArea->findChild<QPushButton*>(QStringLiteral("stats-customers-next"))) {
        // Only a boolean true in has_more counts as another page; without a typed report there is
        // none.
        bool more = false;
        if (_typed) {
            const auto found = _typed->customerFilters.find("has_more");
            more = found != _typed->customerFilters.end() && found->is_boolean() && found->get<bool>();
        }
        next->setEnabled(more && !_loading);
    }
}

// Replaces the content of the current tab, but only if something it depends on has changed. The
// loading flag is left out of that comparison on purpose, so starting a load does not redraw the
// report.
void StatisticsScreen::rebuildReport() {
    // A key might read "3|stock|12|0|r". The local revision is part of it because product cells
    // come from the local catalogue, which can change without a new report; the last part tells a
    // removed report from a present one.
    const std::string key = std::to_string(_reportGeneration) + '|' + _tab.toStdString() + '|' +
                            std::to_string(_controller.localRevision()) + '|' +
                            std::to_string(int(AppStrings::language())) + '|' + (_report ? "r" : "-");
    if (key == _shownKey) {
        return;
    }
    _shownKey = key;
    // The content is replaced: the list stays where the user left it.
    const int scrolled = _scroll->verticalScrollBar()->value();
    if (_tabContent) {
        // Hidden at once and deleted later from the event loop, because the buttons inside start
        // loads from their own click handlers and must not be destroyed while one of those is
        // running.
        _tabContent->hide();
        _tabContent->deleteLater();
        _tabContent = nullptr;
        // The chart is a child of the old content, so this pointer would dangle once it is
        // deleted.
        _trend = nullptr;
    }
    _reportArea->setVisible(_report.has_value());
    if (!_report) {
        // The stock panel is not part of the tab content. It survives rebuilds and is only hidden,
        // also when there is no report.
        if (_stockPanel) {
            _stockPanel->hide();
        }
        return;
    }
    _tabContent = new QWidget(_reportArea);
    _tabContent->setObjectName(QStringLiteral("stats-tab-content"));
    auto* column = new QVBoxLayout(_tabContent);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // The answer came but could not be read, so its message takes the place of the figures. The
    // period line is hidden because its dates come from the same unreadable report.
    if (_formatError || !_typed) {
        auto* message =
            plainTextLabel(AppStrings::text(_formatError.value_or(QString::fromUtf8(kInvalidJson))), _tabContent, 14);
        message->setObjectName(QStringLiteral("stats-format-error"));
        message->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().error.name()));
        column->addWidget(message);
        _periodLine->hide();
        if (_stockPanel) {
            _stockPanel->hide();
        }
    } else {
        const QTimeZone zone = _controller.clock().localZone();
        const QString from = reportDate(_typed->from, zone);
        QString last;
        if (const auto to = parseIsoTime(_typed->to.toStdString(), zone)) {
            // The report's end is the midnight after the last day, so one day, in microseconds, is
            // taken off: an end at midnight on 6 March is shown as 05/03.
            last =
                fromUtcMicros(to->utcMicros - 86'400'000'000).toTimeZone(zone).toString(QStringLiteral("dd/MM/yyyy"));
        }
        _periodLine->setText(AppStrings::format("Période : {0} au {1} · jours selon ce PC", {from, last}));
        _periodLine->show();
        if (_tab == QLatin1String("stock")) {
            // Created on the first visit to the stock tab, so its history is not needed by users
            // who never open it. Slot 1 lies between the period line and the tab content.
            if (!_stockPanel) {
                _stockPanel = new StockHistoryPanel(_controller, stockQuery(), _reportGeneration, _reportArea);
                _reportLayout->insertWidget(1, _stockPanel);
            } else {
                // On later rebuilds the same panel receives the new query and the report's number.
                _stockPanel->setInputs(stockQuery(), _reportGeneration);
            }
            _stockPanel->show();
        } else if (_stockPanel) {
            _stockPanel->hide();
        }
        // Only reached with a typed report, which buildTab uses without testing.
        buildTab(column);
        const QString footnote =
            _tab == QLatin1String("customers")
                ? t("Documents non encore consolidés exclus. Les impayés des clients sont leurs soldes actuels, "
                    "toutes dates.")
                : t("Documents non encore consolidés exclus. Les soldes impayés sont les soldes actuels des documents "
                    "de la période. Hors retours et charges, non encore gérés par ce module.");
        auto* note = plainTextLabel(footnote, _tabContent, 12);
        note->setObjectName(QStringLiteral("stats-footnote"));
        column->addWidget(note);
    }
    _reportLayout->addWidget(_tabContent);
    // Shown now, not on the next turn: a layout pass in between would see no content and scroll to the top.
    _tabContent->show();
    restoreScroll(scrolled);
}

// Puts the scroll position back after the content was replaced. It is set twice: now, to avoid a
// visible jump, and once more from the event loop.
void StatisticsScreen::restoreScroll(int value) {
    if (auto* content = _scroll->widget(); content != nullptr && content->layout() != nullptr) {
        // The scroll bar cuts a value down to its current maximum, which still belongs to the old
        // or empty content until the layout has run.
        content->layout()->activate();
    }
    _scroll->verticalScrollBar()->setValue(value);
    // The new content may take its full height only once its layouts run.
    QTimer::singleShot(0, this, [self = QPointer<StatisticsScreen>(this), value] {
        // The page can be gone before the timer fires; the timer's context object and the QPointer
        // both guard against that.
        if (self && self->_scroll->verticalScrollBar()->value() != value) {
            self->_scroll->verticalScrollBar()->setValue(value);
        }
    });
}

// Shared by the overview and the products tab: a bar for each of the first ten products, then a
// table with all the rows received. The order is the server's; nothing is sorted here.
QWidget* StatisticsScreen::productRanking(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    std::vector<ReportBar> bars;
    // Stops at the end of a shorter list, so with four products there are four bars.
    for (std::size_t i = 0; i < _typed->topProducts.size() && i < 10; ++i) {
        const auto& row = _typed->topProducts[i];
        bars.push_back(
            {dotted({textOf(row, "name"), textOf(row, "sku")}), integerOr(row, "quantity_milli")});
    }
    column->addWidget(reportBars(bars, false, true, box));
    std::unordered_map<std::string, const CatalogProduct*> products;
    // Builds an index once instead of searching the catalogue for each row. If a variant id occurs
    // twice, the later product wins. The pointers lead into the controller's catalogue and are
    // used only until this method returns.
    for (const auto& product : _controller.catalog()) {
        if (product.hasVariantId()) {
            products[std::string(product.variantId())] = &product;
        }
    }
    // A product that was sold but is not in the local catalogue, or a row without a variant id,
    // gives no value; the table row is still made from the report's own data.
    auto productOf = [&products](const nlohmann::json& row) -> std::optional<nlohmann::json> {
        const auto id = row.find("variant_id");
        if (id == row.end() || !id->is_string()) {
            return std::nullopt;
        }
        const auto found = products.find(id->get<std::string>());
        return found == products.end() ? std::nullopt : std::optional<nlohmann::json>(found->second->json());
    };
    std::vector<std::vector<ReportCell>> rows;
    for (const auto& row : _typed->topProducts) {
        const auto margin = row.find("margin_xof");
        // An unknown margin is null and asks for the cost to be entered. It must not look like a
        // margin of 0, which is a real result.
        const QString marginText =
            margin == row.end() || margin->is_null() ? t("Coût à renseigner") : fcfa(amountOf(row, "margin_xof"));
        rows.push_back({{QString(), row, productOf(row)},
                        {stateLabel(row), {}, {}},
                        {statsQuantity(integerOr(row, "quantity_milli")), {}, {}},
                        {countText(row, "sale_count"), {}, {}},
                        {fcfa(amountOf(row, "sales_xof")), {}, {}},
                        {marginText, {}, {}}});
    }
    auto* table = reportTable({TLR_TR("Produit / référence"), TLR_TR("État actuel"), TLR_TR("Quantité"),
                               TLR_TR("Ventes"), TLR_TR("Montant"), TLR_TR("Bénéfice brut")},
                              std::move(rows), _images, box);
    table->setObjectName(QStringLiteral("stats-top-products"));
    column->addWidget(table);
    return reportSection(TLR_TR("Produits les plus vendus"), box,
                         TLR_TR("Classement par quantité vendue, regroupé par produit ou variante exacte. "
                                "Jusqu’à 20 références."),
                         parent);
}

// Fills the given layout for the selected tab and expects _typed to be set. The widgets get
// _tabContent as parent, directly or through a box, so they disappear with it at the next rebuild.
// Totals come from the typed fields, the remaining values straight from the report's JSON.
void StatisticsScreen::buildTab(QVBoxLayout* column) {
    const StatisticsReport& r = *_typed;
    QWidget* parent = _tabContent;
    const CorvelTheme& theme = currentTheme();
    // Orange, dark enough to read on a light card.
    const QColor orange = theme.dark() ? QColor(0xFF, 0xB7, 0x4D) : QColor(0xA6, 0x57, 0x00);
    std::unordered_map<std::string, const CatalogProduct*> products;
    // The same index as in productRanking, used here for the recent, alert and inactive product
    // tables.
    for (const auto& product : _controller.catalog()) {
        if (product.hasVariantId()) {
            products[std::string(product.variantId())] = &product;
        }
    }
    // The cell always carries the report row and adds the catalogue product when the variant id is
    // known locally, so a product missing from the catalogue still has its row.
    auto productCellOf = [&products](const nlohmann::json& row) {
        ReportCell cell{QString(), row, std::nullopt};
        const auto id = row.find("variant_id");
        if (id != row.end() && id->is_string()) {
            if (const auto found = products.find(id->get<std::string>()); found != products.end()) {
                cell.product = found->second->json();
            }
        }
        return cell;
    };
    // Looks the text up in the current language, so callers may pass either source text or text
    // that is already formatted.
    auto text = [](const QString& value) {
        return ReportCell{AppStrings::text(value), {}, {}};
    };

    if (_tab == QLatin1String("overview")) {
        const auto& s = r.summary;
        const std::int64_t alerts = r.alertCount();
        // The alert figure is coloured only from one alert on, so a shop without alerts shows no
        // warning colour.
        column->addWidget(reportMetricRow(
            {reportMetric(TLR_TR("Ventes de stock"), fcfa(amountOf(s, "sales_xof")),
                          AppStrings::format("{0} vente(s)", {countText(s, "sale_count")}), std::nullopt, parent),
             reportMetric(TLR_TR("Encaissements reçus"), fcfa(amountOf(s, "collected_xof")),
                          TLR_TR("Paiements reçus pendant la période"), std::nullopt, parent),
             reportMetric(TLR_TR("Clients acheteurs"), countText(s, "customer_count"),
                          TLR_TR("Ventes et factures manuelles"), std::nullopt, parent),
             reportMetric(TLR_TR("Alertes de stock"), QString::number(alerts),
                          AppStrings::format("{0} rupture(s) · {1} faible(s)", {r.outOfStock, r.lowStock}),
                          alerts >= 1 ? std::optional<QColor>(theme.error) : std::nullopt, parent)},
            parent));
        _trend = new StatisticsTrendChart(parent);
        // The series goes in as plain JSON. StatisticsReport::read has checked that it is a list
        // of objects with integer or absent amounts.
        _trend->setSeries(r.series);
        column->addWidget(reportSection(TLR_TR("Évolution de l’activité"), _trend,
                                        TLR_TR("Les encaissements peuvent inclure le règlement de factures plus "
                                               "anciennes. Les factures manuelles sont présentées séparément."),
                                        parent));
        column->addWidget(productRanking(parent));
    } else if (_tab == QLatin1String("products")) {
        column->addWidget(productRanking(parent));
        const auto added = r.additions.find("added_count");
        // The list holds only the latest products, so the server's own count is preferred. Without
        // it the number of rows received is the best figure available.
        const QString count = added != r.additions.end() && !added->is_null()
                                  ? countText(r.additions, "added_count")
                                  : QString::number(r.recentProducts.size());
        std::vector<std::vector<ReportCell>> rows;
        // The date of adding is converted to the local day; a row whose date is empty or does not
        // parse gets an empty cell.
        for (const auto& row : r.recentProducts) {
            rows.push_back({productCellOf(row), text(originLabel(row)),
                            text(reportDate(textOf(row, "added_at"), _controller.clock().localZone())),
                            text(statsQuantity(integerOr(row, "available_milli"))), text(stateLabel(row))});
        }
        auto* table = reportTable({TLR_TR("Produit / référence"), TLR_TR("Origine"), TLR_TR("Ajout dans Desktop"),
                                   TLR_TR("Disponible"), TLR_TR("État actuel")},
                                  std::move(rows), _images, parent);
        table->setObjectName(QStringLiteral("stats-recent-products"));
        column->addWidget(
            reportSection(TLR_TR("Produits ajoutés sur la période"), table,
                          AppStrings::format(
                              "{0} référence(s) ajoutée(s). 20 références les plus récentes. La caisse créatrice vient "
                              "du journal d’activité. Les références anciennes sans attribution restent dans le "
                              "total de la boutique.",
                              {count}),
                          parent));
    } else if (_tab == QLatin1String("stock")) {
        const auto& st = r.stock;
        column->addWidget(plainTextLabel(t("État actuel du stock · toutes les réserves et tous les dépôts. Les filtres "
                                           "de date s’appliquent aux mouvements, pas à cet instantané."),
                                         parent, 13));
        column->addWidget(reportMetricRow(
            {reportMetric(TLR_TR("Références actives"), countText(st, "product_count"), std::nullopt, std::nullopt,
                          parent),
             reportMetric(TLR_TR("En rupture"), QString::number(r.outOfStock), std::nullopt, theme.error, parent),
             reportMetric(TLR_TR("Stock faible"), QString::number(r.lowStock), std::nullopt, orange, parent),
             reportMetric(TLR_TR("Valeur au coût connu"), fcfa(amountOf(st, "known_cost_value_xof")),
                          AppStrings::format("{0} coût(s) non renseigné(s)", {countText(st, "unknown_cost_count")}),
                          std::nullopt, parent)},
            parent));
        // The first two bars use the typed totals, the third reads healthy_count from the JSON. An
        // absent count gives a bar of 0.
        column->addWidget(reportSection(TLR_TR("Répartition du stock actuel"),
                                        reportBars({{t("En rupture"), r.outOfStock},
                                                    {t("Stock faible"), r.lowStock},
                                                    {t("Stock suffisant"), integerOr(st, "healthy_count")}},
                                                   false, false, parent),
                                        std::nullopt, parent));
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.stockAlerts) {
            const std::int64_t available = integerOr(row, "available_milli");
            // The two alert words go in as source text because text() does the translation. A row
            // with exactly 0 available is marked as out of stock, any other row as low.
            rows.push_back({productCellOf(row), text(statsQuantity(integerOr(row, "physical_milli"))),
                            text(statsQuantity(integerOr(row, "reserved_milli"))), text(statsQuantity(available)),
                            text(available == 0 ? QStringLiteral("Rupture") : QStringLiteral("Faible"))});
        }
        (void)TLR_TR("Rupture");
        (void)TLR_TR("Faible");
        auto* table = reportTable({TLR_TR("Produit / référence"), TLR_TR("Physique"), TLR_TR("Réservé"),
                                   TLR_TR("Disponible"), TLR_TR("Alerte")},
                                  std::move(rows), _images, parent);
        table->setObjectName(QStringLiteral("stats-stock-alerts"));
        column->addWidget(reportSection(
            TLR_TR("Produits à réapprovisionner"), table,
            AppStrings::format("Les 50 premières alertes sont affichées. Seuil : {0} unité(s).", {_threshold->text()}),
            parent));
        column->addWidget(reportSection(
            TLR_TR("Mouvements enregistrés sur la période"),
            reportMetricRow(
                {reportMetric(TLR_TR("Entrées"), statsQuantity(r.incomingMilli), std::nullopt, std::nullopt, parent),
                 reportMetric(TLR_TR("Sorties"), statsQuantity(r.outgoingMilli), std::nullopt, std::nullopt, parent),
                 reportMetric(TLR_TR("Mouvements"), countText(r.movements, "movement_count"), std::nullopt,
                              std::nullopt, parent)},
                parent),
            std::nullopt, parent));
    } else if (_tab == QLatin1String("customers")) {
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.customers) {
            // The presence of the key decides, not its value: a null all_dates_due_xof stays an
            // unknown amount and does not fall back to due_xof.
            const auto due =
                row.contains("all_dates_due_xof") ? amountOf(row, "all_dates_due_xof") : amountOf(row, "due_xof");
            // The phone number is wrapped to read from left to right, so its digits keep their
            // order in a language written the other way. Missing names and numbers show a dash.
            rows.push_back(
                {text(reportCellText(row, "name")), ReportCell{AppStrings::ltr(reportCellText(row, "phone")), {}, {}},
                 text(reportCellText(row, "purchase_count")), text(fcfa(amountOf(row, "total_xof"))), text(fcfa(due))});
        }
        auto* box = new QWidget(parent);
        auto* boxColumn = new QVBoxLayout(box);
        boxColumn->setContentsMargins(0, 0, 0, 0);
        auto* table = reportTable({TLR_TR("Client"), TLR_TR("Téléphone"), TLR_TR("Achats (période)"),
                                   TLR_TR("Montant (période)"), TLR_TR("Impayés actuels")},
                                  std::move(rows), _images, box);
        table->setObjectName(QStringLiteral("stats-customers"));
        boxColumn->addWidget(table);
        // The description depends on the unpaid filter because the list then has another meaning:
        // it includes customers who bought nothing in the period.
        column->addWidget(reportSection(
            TLR_TR("Clients et impayés"), box,
            _withUnpaid ? TLR_TR("Clients ayant encore un impayé, toutes dates, même sans achat dans la période. "
                                 "Les montants d’achats suivent la période choisie.")
                        : TLR_TR("Clients acheteurs de la période. Les impayés sont les soldes actuels de "
                                 "toutes leurs factures, toutes dates."),
            parent));
        auto* pager = new QWidget(parent);
        auto* row = new QHBoxLayout(pager);
        row->setContentsMargins(0, 0, 0, 0);
        const auto total = r.customerFilters.find("total");
        // The rows are one page of the result, so their number is used only when the server sends
        // no total.
        const QString totalText = total != r.customerFilters.end() && !total->is_null()
                                      ? countText(r.customerFilters, "total")
                                      : QString::number(r.customers.size());
        auto* summary = plainTextLabel(AppStrings::format("{0} client(s) · impayés : {1}",
                                                          {totalText, fcfa(amountOf(r.customerFilters, "due_xof"))}),
                                       pager, 13);
        summary->setObjectName(QStringLiteral("stats-customers-total"));
        summary->setWordWrap(false);
        row->addWidget(summary);
        auto* previous = new QPushButton(t("Clients précédents"), pager);
        previous->setObjectName(QStringLiteral("stats-customers-previous"));
        // Tests the page and the loading flag again at the moment of the click, so the page number
        // cannot fall below 1.
        connect(previous, &QPushButton::clicked, this, [this] {
            if (_customerPage >= 2 && !_loading) {
                --_customerPage;
                startLoad();
            }
        });
        row->addWidget(previous);
        auto* page = plainTextLabel(AppStrings::format("Page {0}", {_customerPage}), pager, 13);
        page->setWordWrap(false);
        row->addWidget(page);
        auto* next = new QPushButton(t("Clients suivants"), pager);
        next->setObjectName(QStringLiteral("stats-customers-next"));
        // Clicks during a load are dropped, so the page number does not run ahead of the request
        // under way.
        connect(next, &QPushButton::clicked, this, [this] {
            if (!_loading) {
                ++_customerPage;
                startLoad();
            }
        });
        row->addWidget(next);
        row->addStretch(1);
        column->addWidget(pager);
    } else if (_tab == QLatin1String("summary")) {
        const auto& s = r.summary;
        // Each amount is read separately and may be unknown; no sum is calculated here, so the
        // figures are the server's own.
        column->addWidget(reportSection(
            TLR_TR("Synthèse financière de la période"),
            reportMetricRow(
                {reportMetric(TLR_TR("Ventes de stock"), fcfa(amountOf(s, "sales_xof")), std::nullopt, std::nullopt,
                              parent),
                 reportMetric(TLR_TR("Factures manuelles"), fcfa(amountOf(s, "invoices_xof")),
                              AppStrings::format("{0} facture(s) · sans stock", {countText(s, "invoice_count")}),
                              std::nullopt, parent),
                 reportMetric(TLR_TR("Encaissements reçus"), fcfa(amountOf(s, "collected_xof")), std::nullopt,
                              std::nullopt, parent),
                 reportMetric(TLR_TR("Reste dû des ventes"), fcfa(amountOf(s, "sale_due_xof")),
                              TLR_TR("Solde actuel des ventes de la période"), std::nullopt, parent),
                 reportMetric(TLR_TR("Reste dû des factures"), fcfa(amountOf(s, "invoice_due_xof")),
                              TLR_TR("Solde actuel des factures de la période"), std::nullopt, parent),
                 reportMetric(TLR_TR("Paiements à vérifier"), fcfa(amountOf(s, "pending_verification_xof")),
                              std::nullopt, std::nullopt, parent),
                 reportMetric(TLR_TR("Bénéfice brut"), fcfa(amountOf(s, "known_margin_xof")),
                              TLR_TR("Hors charges · lignes à coût connu"), std::nullopt, parent),
                 reportMetric(TLR_TR("Quantités vendues"), statsQuantity(r.unitsMilli), std::nullopt, std::nullopt,
                              parent)},
                parent),
            std::nullopt, parent));
        // Lines without a purchase cost are missing from the profit above, and the note appears
        // only if there are any.
        if (r.unknownCostLines > 0) {
            column->addWidget(
                plainTextLabel(AppStrings::format("{0} ligne(s) sans coût d’achat : le bénéfice affiché est partiel.",
                                                  {r.unknownCostLines}),
                               parent, 13));
        }
        std::vector<ReportBar> methods;
        // The known method codes get a translated name. Any other code is shown as it was sent, so
        // a new payment method appears without a change here.
        for (const auto& row : r.paymentMethods) {
            const QString method = textOf(row, "method");
            QString name = method;
            if (method == QLatin1String("cash")) {
                name = t("Espèces");
            } else if (method == QLatin1String("card")) {
                name = t("Carte");
            } else if (method == QLatin1String("mobile_money")) {
                name = t("Mobile money");
            }
            methods.push_back({name, integerOr(row, "amount_xof")});
        }
        column->addWidget(reportSection(TLR_TR("Répartition des encaissements"),
                                        reportBars(methods, true, false, parent), std::nullopt, parent));
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.registers) {
            QString name = textOf(row, "name");
            // Only a boolean true adds the mark of the main register; a missing flag leaves the
            // plain name.
            if (const auto primary = row.find("is_primary");
                primary != row.end() && primary->is_boolean() && primary->get<bool>()) {
                name += QStringLiteral(" · ") + t("Caisse principale");
            }
            // The name cell is built without text() because it holds a register's own name, whose
            // mark has already been translated.
            rows.push_back({{name, {}, {}},
                            text(countText(row, "sale_count")),
                            text(fcfa(amountOf(row, "sales_xof"))),
                            text(countText(row, "invoice_count")),
                            text(fcfa(amountOf(row, "invoices_xof"))),
                            text(fcfa(amountOf(row, "collected_xof"))),
                            text(fcfa(amountOf(row, "due_xof")))});
        }
        auto* table =
            reportTable({TLR_TR("Caisse"), TLR_TR("Ventes"), TLR_TR("Montant des ventes"), TLR_TR("Factures manuelles"),
                         TLR_TR("Montant facturé"), TLR_TR("Encaissements"), TLR_TR("Reste à payer")},
                        std::move(rows), _images, parent);
        table->setObjectName(QStringLiteral("stats-registers"));
        column->addWidget(reportSection(TLR_TR("Activité par caisse"), table,
                                        TLR_TR("Les encaissements sont attribués à la caisse qui reçoit le "
                                               "paiement."),
                                        parent));
        // These counters describe the imported copies as they are now. They are kept out of the
        // sums above and do not follow the period.
        auto* platform = plainTextLabel(
            AppStrings::format("{0} produit(s) · {1} commande(s) vendeur\nLe chiffre d’affaires en ligne n’est pas "
                               "additionné aux ventes de caisse.",
                               {countText(r.platform, "products_count"), countText(r.platform, "orders_count")}),
            parent, 13);
        column->addWidget(reportSection(TLR_TR("Données Solbury chargées"), platform,
                                        TLR_TR("Compteurs actuels des copies importées, indépendants de la "
                                               "période."),
                                        parent));
    } else {
        // The branch for inactive products, reached by any key not named above. It mixes two time
        // frames: the states are current, the sales belong to the chosen period.
        const auto& ps = r.productStates;
        column->addWidget(plainTextLabel(
            t("État actuel des références, indépendant de la période. Les ventes ci-dessous concernent les produits "
              "actuellement inactifs sur la période choisie."),
            parent, 13));
        // The stock and the sold quantity use the typed totals in thousandths of a unit; the
        // counts and amounts are read from the JSON.
        column->addWidget(reportMetricRow(
            {reportMetric(TLR_TR("Produits inactifs"), countText(ps, "inactive_count"), std::nullopt, std::nullopt,
                          parent),
             reportMetric(TLR_TR("Stock immobilisé"), statsQuantity(r.inactivePhysicalMilli), std::nullopt,
                          std::nullopt, parent),
             reportMetric(
                 TLR_TR("Valeur au coût connu"), fcfa(amountOf(ps, "inactive_known_cost_xof")),
                 AppStrings::format("{0} coût(s) à renseigner", {countText(ps, "inactive_unknown_cost_count")}),
                 std::nullopt, parent),
             reportMetric(TLR_TR("Ventes de ces produits"), fcfa(amountOf(ps, "inactive_sales_xof")),
                          AppStrings::format("{0} unité(s) sur la période", {statsQuantity(r.inactiveSoldMilli)}),
                          std::nullopt, parent)},
            parent));
        // integerOr cannot hide a wrong type in these three counts, as StatisticsReport::read has
        // already refused them; a 0 means none or not sent.
        column->addWidget(reportSection(TLR_TR("Répartition des références"),
                                        reportBars({{t("Actifs"), integerOr(ps, "active_count")},
                                                    {t("Inactifs"), integerOr(ps, "inactive_count")},
                                                    {t("Supprimés de Desktop"), integerOr(ps, "deleted_count")}},
                                                   false, false, parent),
                                        std::nullopt, parent));
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.inactiveProducts) {
            const auto active = row.find("source_active");
            // Only an explicit false blames the site. A missing or true source_active means the
            // product was switched off in the desktop application.
            const bool sourceInactive = active != row.end() && active->is_boolean() && !active->get<bool>();
            rows.push_back({productCellOf(row), text(originLabel(row)),
                            text(sourceInactive ? t("Inactif sur le site") : t("Désactivé dans Desktop")),
                            text(statsQuantity(integerOr(row, "physical_milli"))),
                            text(statsQuantity(integerOr(row, "reserved_milli")))});
        }
        auto* table = reportTable(
            {TLR_TR("Produit / référence"), TLR_TR("Origine"), TLR_TR("Motif"), TLR_TR("Physique"), TLR_TR("Réservé")},
            std::move(rows), _images, parent);
        table->setObjectName(QStringLiteral("stats-inactive-products"));
        column->addWidget(reportSection(
            TLR_TR("Stock des produits inactifs"), table,
            TLR_TR("50 premières références. Utilisez le menu Produits inactifs pour les rechercher, les "
                   "réactiver ou les supprimer. Les ventes et factures historiques restent comptées après "
                   "suppression."),
            parent));
    }
}

} // namespace tlr
