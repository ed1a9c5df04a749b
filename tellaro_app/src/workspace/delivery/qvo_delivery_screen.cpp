/*
 * Shows one section, delivery times, partners or shipping zones, according to the feature given at
 * construction. Loading fetches the capabilities, then the section's form or page, then the
 * operations still pending, and stores each in members; rebuild derives the widgets from those
 * members and runs again after each change. Edits go through the embedded time form or a dialog
 * opened from a row, and a forced reload follows a save or a resumed operation. Waits are tied to
 * the screen's lifetime, and those of a load also to its generation, so an overtaken answer does
 * not overwrite a newer one.
 */
#include "tellaro_app/workspace/delivery/qvo_delivery_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/delivery/delivery_time_form.h"
#include "tellaro_app/workspace/delivery/remote_delivery_dialog.h"
#include "tellaro_app/workspace/qvo_pending_card.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_delivery_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/workspace_url.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

constexpr const char* kAbandon = TLR_TR("Abandonner les modifications non enregistrées ?");
constexpr const char* kStale =
    TLR_TR("Données en cache : reconnectez la plateforme et actualisez avant toute modification.");
constexpr const char* kUnconfirmed = TLR_TR("Résultat à vérifier dans les demandes en attente.");

// Only the JSON value true counts; the number 1 or the string "true" gives false.
bool isTrue(const nlohmann::json& object, const char* key) {
    return qvoMember(object, key) == true;
}

QString textOf(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// The refresh parameter is always sent here, even when the load itself is not forced.
QString capabilitiesPath() {
    return _url("capabilities", {{"refresh", "1"}});
}

QString operationsPath() {
    return _url("operations");
}

QString resumePath() {
    return _url("resume");
}

nlohmann::json resumeBody(const nlohmann::json& operation, bool dismiss) {
    nlohmann::json body{{"operation_id", qvoMember(operation, "operation_id")}};
    // The key is added only for a dismissal; a plain check sends the operation id alone and no
    // false value.
    if (dismiss) {
        body["dismiss_after_verification"] = true;
    }
    return body;
}

[[noreturn]] void noClient() {
    throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
}

QString operationIdText(const nlohmann::json& operation) {
    const nlohmann::json& id = qvoMember(operation, "operation_id");
    // An id that is not a string is shown as its JSON text, so the number 42 reads 42.
    return id.is_string() ? QString::fromStdString(id.get<std::string>()) : QString::fromStdString(id.dump());
}

// The section's resource: "q" only for partners (the trimmed search, when not empty), "before" below the first
// page, "refresh" on a forced reload.
QString pagePath(const std::string& kind, const QString& search, const std::optional<std::string>& before,
                 bool refresh) {
    QvoQuery query;
    // A search of "  Lyon " is sent as q=Lyon, and one made of spaces sends no q at all.
    if (kind == "partners" && !search.trimmed().isEmpty()) {
        query.emplace_back("q", search.trimmed().toStdString());
    }
    if (before) {
        query.emplace_back("before", *before);
    }
    if (refresh) {
        query.emplace_back("refresh", "1");
    }
    return _url(kind, query);
}

// The screen's reload after an applied save, when the screen is still there.
QCoro::Task<> reloadAfterSave(QPointer<QvoDeliveryScreen> self) {
    if (self) {
        co_await unowned(self->load(false, true));
    }
}

} // namespace

// Null dialogs or timers are replaced with the standard ones. The widgets are built before the
// first rebuild, which uses them unchecked, and the load comes last because it calls rebuild
// itself.
QvoDeliveryScreen::QvoDeliveryScreen(StoreController& controller, std::string feature, QWidget* parent,
                                     std::shared_ptr<QvoDeliveryDialogs> dialogs, std::shared_ptr<TimerService> timers)
    : QWidget(parent), _controller(controller), _feature(std::move(feature)), _dialogs(std::move(dialogs)),
      _timers(std::move(timers)) {
    // _kind names the resource to fetch, and _scope starts the names of the capability flags. A
    // feature that is neither of the two tested is treated as shipping.
    if (_feature == "delivery_time") {
        _kind = "delivery-time";
        _scope = "delivery";
    } else if (_feature == "delivery_partner") {
        _kind = "partners";
        _scope = "partners";
    } else {
        _kind = "shipping";
        _scope = "shipping";
    }
    // Start of the action names that belong to this section, used to filter the pending
    // operations. The partners scope loses its s here: the prefix is "partner.", while the others
    // give "delivery." and "shipping.".
    _prefix = _scope == "partners" ? "partner." : _scope + ".";
    if (!_dialogs) {
        _dialogs = std::make_shared<QvoDeliveryDialogs>();
    }
    if (!_timers) {
        _timers = std::make_shared<ClockTimerService>(SystemClock::shared());
    }
    setObjectName(QStringLiteral("qvo-delivery-") + QString::fromStdString(_feature));
    build();
    connect(&_controller, &StoreController::changed, this, &QvoDeliveryScreen::storeChanged);
    rebuild();
    // Returns early when the store is not ready yet; storeChanged then tries again.
    startLoad(false, false);
}

// The lifetime ends first, so that rebuild and storeChanged return at once while the rest is torn
// down. Dropping the timer keeps a delayed search from reaching a destroyed screen.
QvoDeliveryScreen::~QvoDeliveryScreen() {
    _lifetime.end();
    _searchTimer.reset();
}

// Before the bootstrap has arrived the section counts as unsupported.
bool QvoDeliveryScreen::supported() const {
    const auto& bootstrap = _controller.bootstrap();
    return bootstrap && isTrue(qvoMember(*bootstrap, "capabilities"), "platform_workspace");
}

// Both permissions are needed; one alone shows the gate.
bool QvoDeliveryScreen::allowed() const {
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage"));
}

bool QvoDeliveryScreen::stale() const {
    return _data && isTrue(*_data, "stale");
}

// Reads a flag of this section, such as partners_read or shipping_write. Capabilities that are
// absent or malformed give no right at all.
bool QvoDeliveryScreen::scopeFlag(const std::string& key) const {
    if (!_capabilities) {
        return false;
    }
    try {
        return qvoMember(qvoOptionalObject(qvoMember(*_capabilities, "scopes")), (_scope + key).c_str()) == true;
    } catch (...) {
        return false;
    }
}

// Editing needs a settled screen: no error, no load or resume under way, no operation still
// pending, a connected server, fresh data and the write flag. A single unsettled operation blocks
// it for the whole section.
bool QvoDeliveryScreen::write() const {
    return !_error && !_pendingError && !_loading && !_pendingLoading && !_resuming && _pending.empty() &&
           _controller.serverOk() && !stale() && scopeFlag("_write");
}

void QvoDeliveryScreen::storeChanged() {
    if (_lifetime.ended()) {
        return;
    }
    // _started is set once a load gets past its preconditions, so this makes the first load when
    // the store becomes ready and does not reload on later changes.
    if (!_started && _controller.serverOk() && allowed() && supported()) {
        startLoad(false, false);
    }
    rebuild();
}

// Runs load without waiting for it. A QCoro task starts at once and continues after its handle is
// dropped; failures end up in members that rebuild shows.
void QvoDeliveryScreen::startLoad(bool ask, bool refresh) {
    (void)load(ask, refresh);
}

// Not a coroutine itself: a missing client throws at the call, which is why load and resume make
// the call inside their try blocks.
QCoro::Task<nlohmann::json> QvoDeliveryScreen::get(QString path) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        noClient();
    }
    return client->get(path);
}

QCoro::Task<nlohmann::json> QvoDeliveryScreen::post(QString path, nlohmann::json body) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        noClient();
    }
    return client->post(path, std::move(body));
}

// Loads the section in up to three requests, one after the other. With ask set, unsaved changes in
// the time form must be given up first; refresh forces the capabilities and the page to be fetched
// anew.
QCoro::Task<> QvoDeliveryScreen::load(bool ask, bool refresh) {
    // Returns without touching the state, so _started stays as it was and a later store change can
    // still make the first load.
    if (!allowed() || !supported() || !_controller.serverOk() || _controller.client() == nullptr) {
        co_return;
    }
    if (ask && _kind == "delivery-time" && _timeForm != nullptr && _timeForm->dirty()) {
        // Asked before the generation advances: a refusal leaves a load already running
        // undisturbed. Loads made by the screen itself pass ask as false and do not interrupt the
        // user.
        const bool yes = co_await _lifetime.wait(_confirm(*_dialogs, this, QString::fromUtf8(kAbandon)));
        if (!yes) {
            co_return;
        }
    }
    // A newer load makes every wait of this one end.
    _loadGeneration.advance();
    _started = true;
    _loading = true;
    // Only the errors are cleared. The data of the last load stays on screen until the new answer
    // replaces it.
    _error.reset();
    _pendingError.reset();
    rebuild();
    std::optional<QString> failure;
    bool stored = false;
    try {
        // Capabilities are kept between loads, so turning a page or searching costs two requests
        // and not three.
        if (!_capabilities || refresh) {
            const QString path = capabilitiesPath();
            // The answer goes to a local first and reaches the member after the wait has returned,
            // so a wait that ends early changes nothing.
            nlohmann::json capabilities = co_await _lifetime.wait(get(path), _loadGeneration);
            _capabilities = std::move(capabilities);
            rebuild();
        }
        // Checked before the page is requested, so the user reads which authorisation is missing
        // and not a general refusal by the server.
        if (!scopeFlag("_read")) {
            throw DomainError("qvo_scope", TLR_TR("Autorisez cette rubrique dans la connexion Desktop de votre compte "
                                                  "vendeur, puis actualisez."));
        }
        // The key is built from the scope, for example shipping_service; anything but true counts
        // as not available.
        if (qvoMember(*_capabilities, (_scope + "_service").c_str()) != true) {
            throw DomainError("qvo_service", TLR_TR("Mettez à jour le plugin de connexion et activez les codes "
                                                    "fournis pour cette rubrique sur le site."));
        }
        // The last cursor is the page shown, and an empty one means the first page. The list must
        // hold at least one entry, which previousPage respects by keeping the first.
        const QString path = pagePath(_kind, _search, _cursors.back(), refresh);
        nlohmann::json answer = co_await _lifetime.wait(get(path), _loadGeneration);
        if (_kind == "delivery-time") {
            // The results are not used. The calls stand before the assignment to _data, so an
            // exception from them leaves the previous data in place.
            qvoDeliveryForm(answer, _kind);
        } else {
            qvoDeliveryPage(answer, _kind);
        }
        _data = std::move(answer);
        // Marks the data as new. rebuild passes this number to the time form along with the data.
        ++_version;
        _loading = false;
        // The page is shown now, before the pending operations are known. This flag holds write()
        // at false until they are, so no edit can start beside an unsettled one.
        _pendingLoading = true;
        stored = true;
        rebuild();
    } catch (const std::exception& e) {
        failure = AppStrings::text(friendlyError(e));
    } catch (...) {
        // When this rethrows, the coroutine ends here and none of the lines below touches the
        // members, which may belong to a newer load or to a screen being destroyed.
        rethrowIfStopped();
        failure = AppStrings::text(friendlyError(std::current_exception()));
    }
    if (failure) {
        _error = failure;
    }
    // Pending operations are fetched only after a successful page; after a failure the list
    // already held stays.
    if (stored) {
        std::optional<QString> pendingFailure;
        std::vector<nlohmann::json> pending;
        try {
            const QString path = operationsPath();
            const nlohmann::json operations = co_await _lifetime.wait(get(path), _loadGeneration);
            const std::string& prefix = _prefix;
            for (const auto& row : _rows(qvoMember(operations, "items"))) {
                const nlohmann::json& action = qvoMember(row, "action");
                // Keeps the operations of this section only: with the prefix "partner.", an action
                // starting with "shipping." is left to its own screen.
                if (action.is_string() && action.get<std::string>().starts_with(prefix)) {
                    pending.push_back(row);
                }
            }
        } catch (const std::exception& e) {
            pendingFailure = AppStrings::text(friendlyError(e));
        } catch (...) {
            rethrowIfStopped();
            pendingFailure = AppStrings::text(friendlyError(std::current_exception()));
        }
        if (pendingFailure) {
            // The list is unknown now, not empty: the former one is kept, and the error alone is
            // enough to keep write() false.
            _pendingError = pendingFailure;
        } else {
            _pending = std::move(pending);
        }
    }
    _loading = false;
    _pendingLoading = false;
    rebuild();
}

// Asks the server about an unsettled operation, or closes it when dismiss is set, after the user
// has confirmed having checked the result.
QCoro::Task<> QvoDeliveryScreen::resume(nlohmann::json operation, bool dismiss) {
    if (dismiss) {
        const bool yes = co_await _lifetime.wait(
            _confirm(*_dialogs, this, t("Vérifiez le résultat sur le site avant de fermer cette demande.")));
        if (!yes) {
            co_return;
        }
    }
    // Tested after the question, since another resume may have started while it was open.
    if (_resuming) {
        co_return;
    }
    _resuming = true;
    rebuild();
    std::optional<QString> message;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        const QString path = resumePath();
        const nlohmann::json answer = co_await _lifetime.wait(post(path, resumeBody(operation, dismiss)));
        const nlohmann::json& state = qvoMember(answer, "state");
        // A state other than these two, including none at all, is reported as still to be checked.
        message = state == "applied"     ? t("Opération enregistrée.")
                  : state == "dismissed" ? t("Vérification effectuée.")
                                         : AppStrings::text(QString::fromUtf8(kUnconfirmed));
    } catch (const std::exception& e) {
        message = AppStrings::text(friendlyError(e));
    } catch (...) {
        rethrowIfStopped();
        message = AppStrings::text(friendlyError(std::current_exception()));
    }
    // load clears the two error texts but not this one, so the outcome stays readable through the
    // reload that follows.
    _resumeMessage = message;
    _resuming = false;
    rebuild();
    // Reloads after a failure as well, because the request may have reached the server and changed
    // the pending list.
    co_await _lifetime.wait(load(false, true));
}

// Opens the form of a row and reloads when it reports a change. The row is taken by value, so it
// survives the model being refilled while the dialog is open.
QCoro::Task<> QvoDeliveryScreen::open(nlohmann::json row) {
    // Clicks are ignored while the data may be about to change or comes from the cache.
    if (_resuming || _loading || stale()) {
        co_return;
    }
    QPointer<_DeliveryDialog> dialog = remoteDialog(row);
    const bool changed = co_await _lifetime.wait(_dialogs->run(dialog));
    if (changed) {
        co_await _lifetime.wait(load(false, true));
    }
}

// Makes the dialog for a row, found by its city code for partners and by its zone id for shipping.
// The caller passes it to run, which deletes it after the answer.
_DeliveryDialog* QvoDeliveryScreen::remoteDialog(const nlohmann::json& row) {
    QvoQuery query;
    std::string kind;
    if (_kind == "partners") {
        kind = "partner-form";
        query.emplace_back("city_code", textOf(row, "city_code").toStdString());
    } else {
        kind = "shipping-form";
        const nlohmann::json& zone = qvoMember(row, "zone_id");
        // A zone id of 7 is sent as "7"; a missing or non-integer one becomes "0".
        query.emplace_back("zone_id", zone.is_number_integer() ? std::to_string(zone.get<std::int64_t>()) : "0");
    }
    // The right to edit is read once, when the dialog is made; a later change on the screen does
    // not reach it through this argument.
    return new _RemoteDeliveryDialog(_controller, _dialogs, _timers, kind, query, write(), window());
}

void QvoDeliveryScreen::typeSearch(const QString& text) {
    // When the text does not come from the field, it is put there first. That emits textChanged,
    // whose handler calls back here with the field in agreement, so the rest runs once.
    if (_searchField != nullptr && _searchField->text() != text) {
        _searchField->setText(text);
        return;
    }
    _search = text;
    // The request waits 350 ms, so typing does not send one for each letter. The handle is kept in
    // a member so that the destructor can drop it.
    _searchTimer = _timers->start(std::chrono::milliseconds(350), [this] {
        // The cursors belong to the former search, so the new one starts again at the first page.
        _cursors = {std::nullopt};
        startLoad(false, false);
    });
}

// Cursors form a stack with one entry per page down to the current one. With entries none, a and b
// the third page is shown; going back drops b and loads the second page with a.
void QvoDeliveryScreen::nextPage() {
    if (_loading || !_data || !qvoMember(*_data, "next_before").is_string()) {
        return;
    }
    _cursors.push_back(qvoMember(*_data, "next_before").get<std::string>());
    startLoad(false, false);
}

void QvoDeliveryScreen::previousPage() {
    // The first entry is never removed, since load reads the last one without a check.
    if (_loading || _cursors.size() < 2) {
        return;
    }
    _cursors.pop_back();
    startLoad(false, false);
}

// ---- View ----

QvoDeliveryCard QvoDeliveryScreen::cardOf(const nlohmann::json& row) const {
    QvoDeliveryCard card;
    if (_kind == "partners") {
        card.title = textOf(row, "city_name");
        // An invalid company hides both its name and the enabled state, as the user has to choose
        // another one first.
        if (isTrue(row, "company_invalid")) {
            card.subtitle = t("Partenaire indisponible : choisissez une autre entreprise.");
        } else {
            const QString company = textOf(row, "company_name");
            card.subtitle = (company.isEmpty() ? t("Aucun partenaire sélectionné") : company) + QStringLiteral(" · ") +
                            (isTrue(row, "enabled") ? t("Activé") : t("Désactivé"));
        }
    } else {
        card.title = textOf(row, "name");
        card.subtitle = textOf(row, "location");
    }
    return card;
}

// Creates the widgets once. Those that belong to another kind of section are not created, which is
// why rebuild tests the title, search field, form and model pointers. Texts are left to rebuild.
void QvoDeliveryScreen::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    _gate = _notice(QString(), this, QStringLiteral("qvo-delivery-gate"));
    column->addWidget(_gate);
    // Holds everything except the gate notice, so a single call hides the section when access is
    // closed.
    _content = new QWidget(this);
    column->addWidget(_content, 1);
    auto* layout = new QVBoxLayout(_content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout();
    if (_kind == "partners") {
        _searchField = new QLineEdit(_content);
        _searchField->setObjectName(QStringLiteral("qvo-partner-search"));
        _searchField->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant), QLineEdit::LeadingPosition);
        connect(_searchField, &QLineEdit::textEdited, this, &QvoDeliveryScreen::typeSearch);
        connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
            // Text taken in through textEdited already equals _search and is not searched twice.
            // This covers text set by code, for which Qt emits no textEdited.
            if (text != _search) {
                typeSearch(text);
            }
        });
        header->addWidget(_searchField, 1);
    } else {
        _title = new QLabel(_content);
        _title->setObjectName(QStringLiteral("qvo-delivery-title"));
        QFont font = _title->font();
        font.setPixelSize(18);
        font.setWeight(QFont::DemiBold);
        _title->setFont(font);
        header->addWidget(_title, 1);
    }
    _refresh = new QToolButton(_content);
    _refresh->setObjectName(QStringLiteral("qvo-delivery-refresh"));
    _refresh->setIcon(appIcon(AppIcon::update, currentTheme().primary));
    // Both reload buttons ask before dropping unsaved changes and force fresh data.
    connect(_refresh, &QToolButton::clicked, this, [this] { startLoad(true, true); });
    header->addWidget(_refresh);
    layout->addLayout(header);
    _progress = new QProgressBar(_content);
    _progress->setObjectName(QStringLiteral("qvo-delivery-loading"));
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    _spinner = new QLabel(_content);
    _spinner->setObjectName(QStringLiteral("qvo-delivery-spinner"));
    _spinner->setAlignment(Qt::AlignCenter);
    layout->addWidget(_spinner);
    _errorNotice = _notice(QString(), _content, QStringLiteral("qvo-delivery-error"));
    layout->addWidget(_errorNotice);
    _retry = new QPushButton(_content);
    _retry->setObjectName(QStringLiteral("qvo-delivery-retry"));
    connect(_retry, &QPushButton::clicked, this, [this] { startLoad(true, true); });
    layout->addWidget(_retry, 0, Qt::AlignLeft);
    _messageNotice = _notice(QString(), _content, QStringLiteral("qvo-delivery-resume-message"));
    layout->addWidget(_messageNotice);
    _staleNotice = _notice(QString(), _content, QStringLiteral("qvo-delivery-stale"));
    layout->addWidget(_staleNotice);
    _pendingErrorNotice = _notice(QString(), _content, QStringLiteral("qvo-delivery-pending-error"));
    layout->addWidget(_pendingErrorNotice);
    _pendingCard = new QvoPendingCard(
        {.card = QStringLiteral("qvo-delivery-pending"),
         .detail = QStringLiteral("qvo-delivery-pending-id-%1"),
         .check = QStringLiteral("qvo-delivery-verify-%1"),
         .verified = QStringLiteral("qvo-delivery-dismiss-%1")},
        {.headline = [](const nlohmann::json&) { return AppStrings::text(QString::fromUtf8(kUnconfirmed)); },
         .detail = operationIdText},
        [this](const nlohmann::json& operation, bool dismiss) { (void)resume(operation, dismiss); }, _content);
    layout->addWidget(_pendingCard);
    _readOnlyNotice = _notice(QString(), _content, QStringLiteral("qvo-delivery-read-only"));
    layout->addWidget(_readOnlyNotice);
    _sectionNotice = _notice(QString(), _content, QStringLiteral("qvo-delivery-section-notice"));
    layout->addWidget(_sectionNotice);
    if (_kind == "delivery-time") {
        _formArea = new QScrollArea(_content);
        _formArea->setObjectName(QStringLiteral("qvo-delivery-form-area"));
        _formArea->setWidgetResizable(true);
        _formArea->setFrameShape(QFrame::NoFrame);
        // Made without a parent; the scroll area takes ownership in setWidget below.
        _timeForm = new _DeliveryTimeForm(_controller, _dialogs);
        // The callback holds a guarded pointer, as a save may finish after the screen is gone; the
        // reload is skipped then.
        _timeForm->setOnSaved([self = QPointer<QvoDeliveryScreen>(this)] { return reloadAfterSave(self); });
        // The form's busy state decides whether the refresh button is enabled, so a change in the
        // form has to pass through rebuild.
        _timeForm->setOnChanged([this] { rebuild(); });
        _formArea->setWidget(_timeForm);
        layout->addWidget(_formArea, 1);
    } else {
        // The texts of a card are made when it is painted, not when the rows are stored, so they
        // follow the current language.
        _model = new QvoDeliveryRowsModel([this](const nlohmann::json& row) { return cardOf(row); }, this);
        _delegate = new QvoDeliveryCardDelegate(this);
        _list = deliveryListView(_model, _delegate, QStringLiteral("qvo-delivery-list"), _content);
        connect(_delegate, &QvoDeliveryCardDelegate::activated, this, [this](int row) {
            // The number comes from a click, so it is checked against the rows held now before one
            // is read.
            if (row >= 0 && row < static_cast<int>(_model->rows().size())) {
                (void)open(_model->rows()[static_cast<std::size_t>(row)]);
            }
        });
        layout->addWidget(_list, 1);
        _emptyNotice = _notice(QString(), _content, QStringLiteral("qvo-delivery-empty"));
        layout->addWidget(_emptyNotice);
        _pager = new QWidget(_content);
        auto* pager = new QHBoxLayout(_pager);
        pager->setContentsMargins(0, 0, 0, 0);
        pager->addStretch(1);
        _previous = new QPushButton(_pager);
        _previous->setObjectName(QStringLiteral("qvo-delivery-previous"));
        connect(_previous, &QPushButton::clicked, this, &QvoDeliveryScreen::previousPage);
        _pageNumber = new QLabel(_pager);
        _pageNumber->setObjectName(QStringLiteral("qvo-delivery-page"));
        _next = new QPushButton(_pager);
        _next->setObjectName(QStringLiteral("qvo-delivery-next"));
        connect(_next, &QPushButton::clicked, this, &QvoDeliveryScreen::nextPage);
        pager->addWidget(_previous);
        pager->addWidget(_pageNumber);
        pager->addWidget(_next);
        layout->addWidget(_pager);
    }
}

void QvoDeliveryScreen::rebuildPending() {
    _pendingCard->setVisible(!_pending.empty());
    _pendingCard->setOperations(
        _pending, !_resuming,
        {.title = t("Demandes en attente"), .check = t("Vérifier"), .verified = t("Résultat vérifié")});
}

// Derives the widgets from the members and may run at any time, as often as needed. After the
// lifetime has ended it does nothing, since the widgets are on their way out.
void QvoDeliveryScreen::rebuild() {
    if (_lifetime.ended()) {
        return;
    }
    // The first reason that applies is the one shown: permission, then server support, then
    // connection.
    std::optional<QString> gate;
    if (!allowed()) {
        gate = t("Cette rubrique est réservée au responsable de la boutique.");
    } else if (!supported()) {
        gate = t("Mettez à jour le serveur local pour accéder à cette rubrique.");
    } else if (!_controller.serverOk()) {
        gate = t("Reconnectez le serveur local pour accéder à cette rubrique.");
    }
    setNoticeText(_gate, gate);
    _content->setVisible(!gate);
    if (_title != nullptr) {
        _title->setText(_kind == "delivery-time" ? t("Délais de la boutique") : t("Zones et tarifs d’expédition"));
    }
    if (_searchField != nullptr) {
        _searchField->setPlaceholderText(t("Rechercher une ville"));
    }
    const bool formBusy = _timeForm != nullptr && _timeForm->busy();
    _refresh->setToolTip(t("Actualiser"));
    _refresh->setEnabled(!_loading && !_resuming && !formBusy);
    _progress->setVisible(_loading || _pendingLoading || _resuming);
    _spinner->setText(t("Chargement…"));
    // Shown only while there is nothing to display yet. After a failed first load it disappears,
    // since _started is set and _loading is not, and the error with its retry button takes over.
    _spinner->setVisible(!_data && (_loading || !_started));
    setNoticeText(_errorNotice, _error);
    _retry->setText(t("Réessayer"));
    _retry->setVisible(_error.has_value());
    _retry->setEnabled(!_loading);
    setNoticeText(_messageNotice, _resumeMessage);
    setNoticeText(_staleNotice,
                  stale() ? std::optional<QString>(AppStrings::text(QString::fromUtf8(kStale))) : std::nullopt);
    setNoticeText(_pendingErrorNotice, _pendingError);
    rebuildPending();
    // Tests the write flag alone and not write(), so a passing block such as a load or a pending
    // operation does not announce the section as read-only.
    setNoticeText(_readOnlyNotice,
                  _data && !scopeFlag("_write")
                      ? std::optional<QString>(t("Consultation uniquement. Autorisez la modification de cette "
                                                 "rubrique dans votre compte vendeur."))
                      : std::nullopt);
    std::optional<QString> sectionNotice;
    // Partners always get a notice once data is there, either the missing city or its name;
    // shipping gets one only when editing is switched off.
    if (_data && _kind == "partners") {
        sectionNotice = isTrue(*_data, "city_missing")
                            ? t("Renseignez la ville de la boutique depuis l’application mobile pour choisir un "
                                "partenaire.")
                            : t("Ville de la boutique") + labelColon() + textOf(*_data, "vendor_city_name");
    } else if (_data && _kind == "shipping" && !isTrue(*_data, "can_edit")) {
        sectionNotice = t("Le service d’expédition est désactivé par la plateforme.");
    }
    setNoticeText(_sectionNotice, sectionNotice);
    if (_timeForm != nullptr) {
        _formArea->setVisible(_data.has_value());
        if (_data) {
            // rebuild hands over the same data many times, and _version changes only when load has
            // stored a new answer, so the number tells the two cases apart.
            _timeForm->setInputs(*_data, _version, write());
        }
    }
    if (_model != nullptr) {
        std::vector<nlohmann::json> rows;
        if (_data) {
            // A malformed list ends as no rows, so that no exception leaves rebuild, which also
            // runs inside Qt's show and change events.
            try {
                rows = _rows(qvoMember(*_data, "items"));
            } catch (...) {
            }
        }
        // Noted before the rows are moved into the model, after which their content can no longer
        // be relied on.
        const bool empty = rows.empty();
        _model->setRows(std::move(rows));
        _list->setVisible(_data.has_value() && !empty);
        setNoticeText(_emptyNotice, _data && empty ? std::optional<QString>(t("Aucun résultat.")) : std::nullopt);
        _pager->setVisible(_data.has_value());
        _previous->setText(t("Précédent"));
        _next->setText(t("Suivant"));
        _previous->setEnabled(!_loading && _cursors.size() >= 2);
        // Same condition as in nextPage: a next page exists only when the answer carries a text
        // cursor for it.
        _next->setEnabled(!_loading && _data && qvoMember(*_data, "next_before").is_string());
        // The depth of the cursor stack is the page number, starting at 1.
        _pageNumber->setText(QString::number(_cursors.size()));
    }
}

void QvoDeliveryScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    rebuild();
}

void QvoDeliveryScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Texts are set in rebuild and cards are built while painting, so a new language needs no new
    // widgets and no new request.
    if (event->type() == QEvent::LanguageChange) {
        if (_model != nullptr) {
            _model->repaint();
        }
        rebuild();
    }
}

} // namespace tlr
