// The statistics page: its filters, how a report request is built and sent, when it reloads by itself, and
// the report's six tabs. Requests may overlap; only the latest one changes the screen (the generation).

#include "tellaro_app/screens/statistics/statistics_screen.h"

#include "statistics_parts.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/date_range_dialog.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/statistics/report_widgets.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"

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
#include <QVBoxLayout>

#include <charconv>

namespace tlr {

using namespace statistics_parts;

namespace {

constexpr const char* kThresholdKey = "statistics.low_stock_units";

constexpr const char* kThresholdError = TLR_TR("Saisissez un seuil entier positif ou nul.");

constexpr const char* kUpdateStatistics =
    TLR_TR("Mettez à jour le serveur local en 0.8.0 puis actualisez cette caisse.");

constexpr const char* kUpdateCustomers = TLR_TR("Mettez à jour le serveur local en 0.9.0 pour filtrer les clients.");

constexpr Choice kBuckets[] = {{"day", TLR_TR("Jour")}, {"week", TLR_TR("Semaine")}, {"month", TLR_TR("Mois")}};

std::optional<std::int64_t> decimalInteger(const QString& text) {
    const std::string digits = text.trimmed().toStdString();
    std::string_view view(digits);
    if (!view.empty() && view.front() == '+') {
        view.remove_prefix(1);
        if (!view.empty() && view.front() == '-') {
            return std::nullopt;
        }
    }
    if (view.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) {
        return std::nullopt;
    }
    return value;
}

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

QString statisticsPath(const ReportQuery& query) {
    return QStringLiteral("/reports/statistics?") + encodeReportQuery(query);
}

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
    QPointer<const StoreController> controller;
    std::int64_t session = -1;
    QString threshold;
    QString search;
    bool withUnpaid = false;
    int customerPage = 1;
    QString period;
    QString bucket;
    QString tab;
    QString selectedRegister;
    std::optional<std::pair<QDate, QDate>> customDates;
};

KeptView& keptView() {
    static KeptView kept;
    return kept;
}

} // namespace

QCoro::Task<std::optional<std::pair<QDate, QDate>>>
StatisticsPrompts::chooseDates(QPointer<QWidget> context, QDate first, QDate last, QDate start, QDate end) {
    return askDateRange(std::move(context), first, last, start, end);
}

StatisticsScreen::StatisticsScreen(StoreController& controller, bool active, QWidget* parent,
                                   std::shared_ptr<StatisticsPrompts> prompts)
    : QWidget(parent), _controller(controller),
      _prompts(prompts ? std::move(prompts) : std::make_shared<StatisticsPrompts>()), _active(active) {
    setObjectName(QStringLiteral("statistics-screen"));
    _images = new ReportImages(controller, this);
    build();
    restoreView();
    connect(&_controller, &StoreController::changed, this, &StatisticsScreen::controllerChanged);
    refreshChangedData();
    refreshView();
    [](QPointer<StatisticsScreen> self) -> QCoro::Task<> {
        try {
            if (self) {
                co_await unowned(self->initialize());
            }
        } catch (...) {
            rethrowIfStopped();
        }
    }(QPointer<StatisticsScreen>(this));
}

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

void StatisticsScreen::restoreView() {
    KeptView& kept = keptView();
    if (kept.controller != &_controller || kept.session != _controller.sessionGeneration()) {
        return;
    }
    _restored = true;
    _threshold->setText(kept.threshold);
    _customerSearch->setText(kept.search);
    _withUnpaid = kept.withUnpaid;
    {
        const QSignalBlocker block(_withDue);
        _withDue->setChecked(kept.withUnpaid);
    }
    _customerPage = kept.customerPage;
    _period = kept.period;
    _bucket = kept.bucket;
    _tab = kept.tab;
    _selectedRegister = kept.selectedRegister;
    _customDates = kept.customDates;
    kept = KeptView();
}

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

void StatisticsScreen::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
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

    _registerRow = new QWidget(content);
    auto* registerColumn = new QVBoxLayout(_registerRow);
    registerColumn->setContentsMargins(0, 0, 0, 0);
    registerColumn->addWidget(plainTextLabel(t("Caisse"), _registerRow, 12));
    _register = new QComboBox(_registerRow);
    _register->setFixedWidth(360);
    _register->setAccessibleName(t("Caisse"));
    connect(_register, &QComboBox::activated, this, [this](int index) {
        _selectedRegister = _register->itemData(index).toString();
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
        connect(button, &QPushButton::clicked, this, [this, key] { startChoose(key); });
        periods->addWidget(button);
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
    connect(_bucketBox, &QComboBox::activated, this, [this](int index) {
        _bucket = _bucketBox->itemData(index).toString();
        startLoad();
    });
    bucketColumn->addWidget(_bucketBox);
    controls->addLayout(bucketColumn);
    auto* thresholdColumn = new QVBoxLayout();
    thresholdColumn->addWidget(plainTextLabel(t("Seuil de stock faible (unités)"), content, 12));
    _threshold = new QLineEdit(QStringLiteral("5"), content);
    _threshold->setObjectName(QStringLiteral("stats-low-stock"));
    _threshold->setFixedWidth(250);
    _threshold->setLayoutDirection(Qt::LeftToRight);
    _threshold->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    _threshold->setAccessibleName(t("Seuil de stock faible (unités)"));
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

    auto* strip = new QWidget(content);
    strip->setFixedHeight(4);
    auto* stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    _progress = new QProgressBar(strip);
    _progress->setObjectName(QStringLiteral("stats-progress"));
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
        std::optional<std::string> saved;
        try {
            saved = co_await _lifetime.wait(store->meta(kThresholdKey));
        } catch (...) {
            rethrowIfStopped();
        }
        if (saved && decimalInteger(QString::fromStdString(*saved))) {
            _threshold->setText(QString::fromStdString(*saved));
        }
    }
    _initialized = true;
    co_await _lifetime.wait(load());
}

void StatisticsScreen::setActive(bool active) {
    if (_active == active) {
        return;
    }
    _active = active;
    if (_active) {
        refreshChangedData();
    }
}

void StatisticsScreen::controllerChanged() {
    refreshChangedData();
    refreshView();
}

void StatisticsScreen::refreshChangedData() {
    if (!_active) {
        return;
    }
    const std::int64_t revision = _controller.localRevision();
    if (revision == _lastRevision && !_refreshPending) {
        return;
    }
    _lastRevision = revision;
    if (_loading) {
        _refreshPending = true;
    } else if (_report) {
        _refreshPending = false;
        startLoad(true);
    }
}

StatisticsRange StatisticsScreen::range() const {
    const auto threshold = decimalInteger(_threshold->text());
    if (!threshold || *threshold < 0 || *threshold > 9'000'000) {
        throw DomainError("invalid_statistics_range", kThresholdError);
    }
    const Clock& clock = _controller.clock();
    const QTimeZone zone = clock.localZone();
    const std::int64_t nowMicros = clock.nowUtcMicros();
    const QDateTime now = fromUtcMicros(nowMicros).toTimeZone(zone);
    const QDate today = now.date();
    auto midnight = [&zone](QDate day) {
        return toUtcMicros(QDateTime(day, QTime(0, 0), zone));
    };
    constexpr std::int64_t day = 86'400'000'000;
    const std::int64_t todayMidnight = midnight(today);
    std::int64_t from = midnight(QDate(today.year(), today.month(), 1));
    std::int64_t to = midnight(today.addDays(1));
    if (_period == QLatin1String("today")) {
        from = todayMidnight;
    } else if (_period == QLatin1String("7days")) {
        from = todayMidnight - 6 * day;
    } else if (_period == QLatin1String("30days")) {
        from = todayMidnight - 29 * day;
    } else if (_period == QLatin1String("year")) {
        from = midnight(QDate(today.year(), 1, 1));
    } else if (_period == QLatin1String("custom")) {
        if (_customDates) {
            from = midnight(_customDates->first);
            to = midnight(_customDates->second.addDays(1));
        } else {
            from = todayMidnight;
        }
    }
    // Whole minutes east of UTC, truncated toward zero.
    const int offset = zone.offsetFromUtc(now) / 60;
    const StatisticsRange::Query query = {{"from", isoUtcText(from)},
                                          {"to", isoUtcText(to)},
                                          {"bucket", _bucket.toStdString()},
                                          {"offset_minutes", std::to_string(offset)},
                                          {"low_stock_milli", std::to_string(*threshold * 1000)}};
    return StatisticsRange::fromQuery(StatisticsRange::fromQuery(query).toQuery());
}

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

void StatisticsScreen::applyPeriod(const QString& period) {
    _period = period;
    _customerPage = 1;
    if (period == QLatin1String("year")) {
        _bucket = QStringLiteral("month");
    } else if (period != QLatin1String("custom")) {
        _bucket = QStringLiteral("day");
    }
}

QCoro::Task<> StatisticsScreen::choose(QString period) {
    if (isCustom(period)) {
        const QDate today =
            fromUtcMicros(_controller.clock().nowUtcMicros()).toTimeZone(_controller.clock().localZone()).date();
        const QDate first(2000, 1, 1);
        const QDate last(today.year() + 1, 12, 31);
        const QDate start = _customDates ? _customDates->first : QDate(today.year(), today.month(), 1);
        const QDate end = _customDates ? _customDates->second : today;
        const auto picked =
            co_await _lifetime.wait(_prompts->chooseDates(QPointer<QWidget>(this), first, last, start, end));
        if (!picked) {
            co_return;
        }
        _customDates = picked;
    }
    applyPeriod(period);
    refreshView();
    co_await _lifetime.wait(load());
}

void StatisticsScreen::applyAnswer(const ReportQuery& query, nlohmann::json answer) {
    nlohmann::json filter = nlohmann::json::object();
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
    if (const auto choose = filter.find("can_choose");
        choose != filter.end() && choose->is_boolean() && !choose->get<bool>()) {
        const auto id = filter.find("register_id");
        _selectedRegister =
            id != filter.end() && id->is_string() ? QString::fromStdString(id->get<std::string>()) : QString();
    }
    ReportQuery last = query;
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
        _formatError = QString::fromStdString(error.message());
    }
    ++_reportGeneration;
}

QCoro::Task<> StatisticsScreen::load(bool background) {
    if (!permitted()) {
        co_return;
    }
    if (_controller.client() == nullptr || !_controller.serverOk()) {
        co_return;
    }
    if (!capability("statistics")) {
        _error = QString::fromUtf8(kUpdateStatistics);
        refreshView();
        co_return;
    }
    // A newer load stops this one at its next wait.
    _loads.advance();
    _loading = true;
    _error.reset();
    refreshView();

    std::exception_ptr failure;
    try {
        const ReportQuery query = background && _lastQuery ? *_lastQuery : newQuery();
        const bool customerFilter = !stringOrEmpty(query, "customer_search").empty() ||
                                    stringOrEmpty(query, "customers_with_due_only") == "true" ||
                                    stringOrEmpty(query, "customer_page") != "1";
        if (customerFilter && !capability("statistics_customer_filters")) {
            throw DomainError("server_update_required", kUpdateCustomers);
        }
        if (!background) {
            if (const auto store = _controller.localStore()) {
                co_await _lifetime.wait(store->setMeta(kThresholdKey, _threshold->text().trimmed().toStdString()),
                                        _loads);
            }
        }
        const QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw StoreConnectionFailure("server_required",
                                         TLR_TR("Reconnectez le serveur local pour accéder à la caisse."), true);
        }
        const QString path = statisticsPath(query);
        nlohmann::json answer = co_await _lifetime.wait(client->get(path), _loads);
        applyAnswer(query, std::move(answer));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const DomainError& error) {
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
    _loading = false;
    refreshView();
    if (_refreshPending && _active) {
        _refreshPending = false;
        startLoad(true);
    }
}

void StatisticsScreen::setTab(const QString& tab) {
    if (_tab == tab) {
        return;
    }
    _tab = tab;
    refreshView();
}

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

} // namespace tlr
