#include "tellaro_app/workspace/community/qvo_community_screen.h"

#include "tellaro_app/workspace/community/qvo_badge_dialog.h"

#include "tellaro_app/workspace/community/qvo_followers_area.h"
#include "tellaro_app/workspace/community/qvo_verification_editor.h"

#include "../turn_wait.h"
#include "community_parts.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/community/qvo_review_dialog.h"
#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_app/workspace/qvo_confirm.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/messaging_cache.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/qvo_review_binding.h"
#include "tlr_workspace/review_media_downloader.h"
#include "tlr_workspace/reviews_cache.h"
#include "tlr_workspace/workspace_url.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

using namespace community_parts;

namespace {

[[noreturn]] void noClient() {
    throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
}

[[noreturn]] void reviewsClosed() {
    throw DomainError("qvo_reviews_closed", TLR_TR("La session des commentaires est fermée."));
}

QString capabilitiesPath() {
    return _url("capabilities", {{"refresh", "1"}});
}

QString kindPath(const std::string& kind, QvoQuery query, bool refresh) {
    if (refresh) {
        query.emplace_back("refresh", "1");
    }
    return _url(kind, query);
}

QString contextPath() {
    return _url("reviews-context");
}

QString syncPath(const QvoQuery& query) {
    return _url("reviews-sync", query);
}

QString operationsPath() {
    return _url("operations");
}

QString commandPath() {
    return _url("command");
}

QString resumePath() {
    return _url("resume");
}

json commandBody(const std::string& action, json request) {
    const json operation = qvoOperation();
    request["operation_id"] = operation.at("operation_id");
    request["created_at"] = operation.at("created_at");
    return {{"action", action}, {"request", std::move(request)}};
}

json resumeBody(const json& operation, bool dismiss) {
    json body{{"operation_id", qvoMember(operation, "operation_id")}};
    if (dismiss) {
        body["dismiss_after_verification"] = true;
    }
    return body;
}

json filterObject(const Filters& filters) {
    json object = json::object();
    for (const auto& [key, value] : filters) {
        object[key] = value;
    }
    return object;
}

json reportRequest(const json& review) {
    return {{"comment_id", qvoMember(review, "id")}};
}

json seenRequest(const json& items) {
    return {{"review_ids", qvoSeenReviewIds(items)}};
}

json notificationsRequest(const json& items) {
    return {{"notification_ids", qvoUnreadNotificationIds(items)}};
}

// The review cache is made for one identity and context; the store of the register keeps its entries sealed.
struct CacheParts {
    std::string owner;
    std::string scope;
};

CacheParts cacheParts(const std::string& identity, const QvoReviewContext& context) {
    CacheParts parts;
    parts.owner = qvoReviewCacheOwner(identity);
    parts.scope = qvoReviewCacheScope(parts.owner, context);
    return parts;
}

QCoro::Task<std::shared_ptr<MessagingCache>> openMessagingCache(QPointer<StoreController> controller,
                                                                CacheParts parts) {
    std::shared_ptr<MessagingCache> cache;
    try {
        if (controller) {
            cache = co_await unowned(controller->messagingCache());
        }
    } catch (...) {
        cache.reset();
    }
    if (cache && cache->store()) {
        try {
            co_await unowned(cache->store()->purgeMessagingOwner(parts.owner, parts.scope));
        } catch (...) {
            // The purge is housekeeping: the load goes on without it.
        }
    }
    co_return cache;
}

QCoro::Task<> closeCache(QPointer<ReviewsCache> cache) {
    if (cache) {
        co_await unowned(cache->close());
    }
    if (cache) {
        cache->deleteLater();
    }
}

QCoro::Task<> invalidateCache(QPointer<ReviewsCache> cache, bool erase) {
    if (cache) {
        co_await unowned(cache->invalidate(erase));
    }
}

} // namespace

// ---- Dialogs ----

QCoro::Task<bool> QvoCommunityDialogs::confirm(QPointer<QWidget> parent, QString text) {
    return qvoConfirmBox(std::move(parent), QStringLiteral("qvo-community-confirm"), std::move(text));
}

QCoro::Task<bool> qvoCommunityConfirm(QvoCommunityDialogs& dialogs, QPointer<QWidget> parent, QString text) {
    return dialogs.confirm(std::move(parent), std::move(text));
}

// ---- Screen state ----

QvoCommunityScreen::QvoCommunityScreen(StoreController& controller, std::string feature, QWidget* parent,
                                       std::shared_ptr<QvoCommunityDialogs> dialogs,
                                       std::shared_ptr<TimerService> timers, AppLifecycle* lifecycle)
    : QWidget(parent), _controller(controller), _feature(std::move(feature)), _dialogs(std::move(dialogs)),
      _timers(std::move(timers)), _lifecycle(lifecycle) {
    if (!_dialogs) {
        _dialogs = std::make_shared<QvoCommunityDialogs>();
    }
    if (!_timers) {
        _timers = std::make_shared<ClockTimerService>(SystemClock::shared());
    }
    if (!_lifecycle) {
        _lifecycle = new AppLifecycle(true, this);
    }
    _foreground = _lifecycle->active();
    setObjectName(QStringLiteral("qvo-community-") + QString::fromStdString(_feature));
    // Pictures, files and audio from links go through this screen's own downloader, never a general client.
    _media = new QvoCommunityMedia(SystemClock::shared(), this);
    _images = new QvoReviewImages(_media, SystemClock::shared(), this);
    build();
    connect(_images, &QvoReviewImages::changed, _list->viewport(), qOverload<>(&QWidget::update));
    connect(&_controller, &StoreController::changed, this, &QvoCommunityScreen::storeChanged);
    connect(_lifecycle.data(), &AppLifecycle::stateChanged, this, &QvoCommunityScreen::lifecycleChanged);
    rebuild();
    startLoad(false, false);
}

QvoCommunityScreen::~QvoCommunityScreen() {
    _lifetime.end();
    _closed = true;
    // The area widgets call back into this screen: they go while its members are still whole.
    delete _verificationEditor;
    delete _followersArea;
    delete _campaignList;
    ++_generation;
    _reviewTimer.reset();
    _searchTimer.reset();
    _images->clear();
    _media->close();
    dropCache();
}

std::string QvoCommunityScreen::kind() const {
    return _feature == "reviews" ? _reviewKind : _feature;
}

bool QvoCommunityScreen::supported() const {
    const auto& bootstrap = _controller.bootstrap();
    return bootstrap && qvoMember(qvoMember(*bootstrap, "capabilities"), "platform_community") == true;
}

bool QvoCommunityScreen::allowed() const {
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage"));
}

bool QvoCommunityScreen::scopeFlag(const std::string& key) const {
    if (!_capabilities) {
        return false;
    }
    try {
        return qvoMember(qvoOptionalObject(qvoMember(*_capabilities, "scopes")), key.c_str()) == true;
    } catch (...) {
        return false;
    }
}

bool QvoCommunityScreen::write() const {
    return _controller.serverOk() && !_loading && !_busy && !_uncertain && !_error && !_pendingError &&
           _pending.empty() && scopeFlag(_feature + "_write");
}

std::vector<std::pair<std::string, std::string>> QvoCommunityScreen::query() const {
    Filters entries;
    const std::string k = kind();
    if (k == "followers" || k == "reviews") {
        entries.emplace_back("page", std::to_string(_page));
        const QString search = _search.trimmed();
        if (!search.isEmpty()) {
            entries.emplace_back("search", search.toStdString());
        }
    }
    if (k == "followers") {
        entries.emplace_back("sort", _sort);
        if (!_city.empty()) {
            entries.emplace_back("city", _city);
        }
    }
    if (k == "reviews") {
        entries.emplace_back("rating", _rating);
        entries.emplace_back("report_status", _reportStatus);
        entries.emplace_back("seen_status", _seenStatus);
    }
    return entries;
}

void QvoCommunityScreen::dropCache() {
    if (_downloader) {
        _downloader->close();
        _downloader->deleteLater();
    }
    _downloader.clear();
    if (_reviewsCache) {
        (void)closeCache(_reviewsCache);
    }
    _reviewsCache.clear();
    _reviewIdentity.reset();
    _cacheBinding.reset();
    _cacheVendor = 0;
    if (_images != nullptr) {
        _images->clear();
    }
}

void QvoCommunityScreen::resetReviews() {
    _reviewTimer.reset();
    ++_generation;
    dropCache();
    _data.reset();
    _started = false;
    _loading = false;
}

void QvoCommunityScreen::storeChanged() {
    if (_closed) {
        return;
    }
    if (_feature == "reviews") {
        const std::string identity =
            qvoLocalReviewIdentity(_controller.connection().value_or(json()), _controller.session().value_or(json()));
        const bool keep = _controller.serverOk() && allowed() && (!_reviewIdentity || *_reviewIdentity == identity);
        if (!keep) {
            resetReviews();
        }
    }
    if (!_started && _controller.serverOk() && allowed() && supported() && _foreground) {
        startLoad(false, false);
    }
    rebuild();
}

void QvoCommunityScreen::lifecycleChanged(Qt::ApplicationState state) {
    if (_closed || _feature != "reviews") {
        return;
    }
    const bool resumed = state == Qt::ApplicationActive;
    if (resumed == _foreground) {
        return;
    }
    _foreground = resumed;
    _reviewTimer.reset();
    if (!resumed) {
        ++_generation;
        if (_reviewsCache) {
            (void)invalidateCache(_reviewsCache, false);
        }
        _data.reset();
        _loading = false;
        rebuild();
        return;
    }
    startLoad(false, false);
}

void QvoCommunityScreen::startLoad(bool ask, bool refresh, bool silent) {
    (void)load(ask, refresh, silent);
}

void QvoCommunityScreen::scheduleReviews() {
    _reviewTimer.reset();
    if (_closed || _feature != "reviews" || kind() != "reviews" || !_reviewsCache || !_controller.serverOk() ||
        !_foreground) {
        return;
    }
    _reviewTimer = _timers->start(qvoReviewRefreshDelay(_reviewFailures), [this] { reviewTick(); });
}

void QvoCommunityScreen::reviewTick() {
    if (_closed) {
        return;
    }
    // Postponed, not dropped, while a command or a load runs, and while the page is out of sight: hidden behind
    // another page of the shell, or covered by a dialog or a page laid over the window.
    if (!_busy && !_loading && _controller.serverOk() && _foreground && isVisible() && !pageCovered(this)) {
        startLoad(false, false, true);
    } else {
        scheduleReviews();
    }
}

QCoro::Task<json> QvoCommunityScreen::get(QString path) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        noClient();
    }
    return client->get(path);
}

QCoro::Task<json> QvoCommunityScreen::send(QString path, json body) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        noClient();
    }
    return client->post(path, std::move(body));
}

QCoro::Task<> QvoCommunityScreen::readPending(bool reviewed) {
    QPointer<QvoCommunityScreen> self(this);
    const QString path = operationsPath();
    const json operations = co_await _lifetime.wait(get(path));
    if (!self || _closed) {
        co_return;
    }
    std::vector<json> pending;
    const std::string prefix = _feature + ".";
    for (const auto& row : _rows(qvoMember(operations, "items"))) {
        const json& action = qvoMember(row, "action");
        if (action.is_string() && action.get<std::string>().starts_with(prefix)) {
            pending.push_back(row);
        }
    }
    _pending = std::move(pending);
    _pendingError.reset();
    if (reviewed) {
        _uncertain = false;
    }
}

QCoro::Task<json> QvoCommunityScreen::cachedReviews(bool refresh, int generation, Filters filters) {
    QPointer<QvoCommunityScreen> self(this);
    const QString path = contextPath();
    const json answer = co_await _lifetime.wait(get(path));
    const QvoReviewContext context = qvoReviewContext(answer);
    if (!self || !current(generation) || !_controller.serverOk() || !_foreground) {
        reviewsClosed();
    }
    const std::string identity =
        qvoLocalReviewIdentity(_controller.connection().value_or(json()), _controller.session().value_or(json()));
    std::optional<QvoReviewBinding> open;
    if (_reviewsCache && _reviewIdentity && _cacheBinding) {
        open = QvoReviewBinding{*_reviewIdentity, *_cacheBinding, _cacheVendor};
    }
    if (qvoReviewCacheNeeded(open, identity, context)) {
        QPointer<ReviewsCache> old = _reviewsCache;
        dropCache();
        co_await _lifetime.wait(closeCache(old));
        const CacheParts parts = cacheParts(identity, context);
        QPointer<StoreController> controller(&_controller);
        std::shared_ptr<MessagingCache> store = co_await _lifetime.wait(openMessagingCache(controller, parts));
        if (!self || !current(generation)) {
            reviewsClosed();
        }
        auto* downloader = new ReviewMediaDownloader(this);
        ReviewsCache::Options options;
        options.binding = context.binding;
        options.cache = std::move(store);
        QPointer<ReviewMediaDownloader> fetcher(downloader);
        options.fetch = [fetcher](std::string link, std::int64_t maxBytes) -> QCoro::Task<QByteArray> {
            if (!fetcher) {
                throw ReviewMediaFailure("the downloader is closed");
            }
            return fetcher->call(std::move(link), maxBytes);
        };
        options.owner = parts.owner;
        options.scope = parts.scope;
        options.vendorId = context.vendorId;
        _downloader = downloader;
        _reviewsCache = new ReviewsCache(std::move(options), this);
        _reviewIdentity = identity;
        _cacheBinding = context.binding;
        _cacheVendor = context.vendorId;
    }
    QPointer<ReviewsCache> cache = _reviewsCache;
    const json filterJson = filterObject(filters);
    const json cached = co_await _lifetime.wait(cache->page(filterJson));
    if (!self || !cache) {
        reviewsClosed();
    }
    const std::vector<std::int64_t> listed = co_await _lifetime.wait(cache->knownIds());
    if (!self || !cache) {
        reviewsClosed();
    }
    const std::vector<std::int64_t> known = qvoReviewKnownIds(cached, listed);
    if (!current(generation)) {
        reviewsClosed();
    }
    const QvoQuery syncQuery = qvoReviewSyncQuery(filters, cached, known, refresh, QDateTime::currentDateTimeUtc());
    const QString sync = syncPath(syncQuery);
    const json reply = co_await _lifetime.wait(get(sync));
    if (!self || !current(generation) || !_controller.serverOk() || !cache || cache != _reviewsCache) {
        reviewsClosed();
    }
    json page = co_await _lifetime.wait(cache->accept(filterJson, reply, cached, known));
    co_return page;
}

QCoro::Task<> QvoCommunityScreen::load(bool ask, bool refresh, bool silent) {
    QPointer<QvoCommunityScreen> self(this);
    if (_closed || !allowed() || !supported() || !_controller.serverOk() || _controller.client() == nullptr) {
        co_return;
    }
    if (ask && _feature == "verification" && _form.dirty()) {
        const bool yes = co_await _lifetime.wait(qvoCommunityConfirm(
            *_dialogs, self.data(), QString::fromUtf8(TLR_TR("Abandonner les modifications non enregistrées ?"))));
        if (!yes) {
            co_return;
        }
    }
    if (!self || _closed) {
        co_return;
    }
    const int generation = ++_generation;
    const std::string k = kind();
    _started = true;
    _loading = true;
    _silent = silent;
    _error.reset();
    if (!silent) {
        _pendingError.reset();
    }
    rebuild();
    std::exception_ptr failure;
    bool stored = false;
    bool cachedPath = false;
    try {
        if (!_capabilities || refresh) {
            const QString path = capabilitiesPath();
            json capabilities = co_await _lifetime.wait(get(path));
            if (!self || !current(generation)) {
                co_return;
            }
            _capabilities = std::move(capabilities);
        }
        qvoRequireCommunityScope(*_capabilities, _feature);
        const json bootstrapCapabilities = qvoMember(_controller.bootstrap().value_or(json()), "capabilities");
        cachedPath = qvoUsesReviewsCache(_feature, k, bootstrapCapabilities, *_capabilities);
        json answer;
        if (cachedPath) {
            answer = co_await _lifetime.wait(cachedReviews(refresh, generation, query()));
            if (self && !_closed) {
                _reviewFailures = 0;
            }
        } else {
            const QString path = kindPath(k, query(), refresh);
            answer = co_await _lifetime.wait(get(path));
            qvoCommunityData(answer, k);
        }
        if (!self || !current(generation)) {
            co_return;
        }
        _data = std::move(answer);
        if (k == "verification") {
            // Each accepted answer replaces the form, unsaved edits included.
            _form.draft(*_data);
        }
        stored = true;
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || !current(generation)) {
        co_return;
    }
    if (failure) {
        if (_feature == "reviews" && k == "reviews") {
            ++_reviewFailures;
            if (_reviewsCache) {
                std::exception_ptr invalidation;
                try {
                    co_await _lifetime.wait(invalidateCache(_reviewsCache, qvoReviewFailureErases(failure)));
                } catch (...) {
                    rethrowIfStopped();
                    invalidation = std::current_exception();
                }
                if (!self || !current(generation)) {
                    co_return;
                }
                if (invalidation) {
                    _loading = false;
                    _silent = false;
                    scheduleReviews();
                    rebuild();
                    co_return;
                }
            }
            _data.reset();
        }
        _error = AppStrings::text(friendlyError(failure));
    }
    if (stored && qvoLoadReadsPending(_feature, silent)) {
        std::exception_ptr pendingFailure;
        try {
            co_await _lifetime.wait(readPending(true));
        } catch (...) {
            rethrowIfStopped();
            pendingFailure = std::current_exception();
        }
        if (!self || !current(generation)) {
            co_return;
        }
        if (pendingFailure) {
            _pendingError = AppStrings::text(friendlyError(pendingFailure));
        }
    }
    _loading = false;
    _silent = false;
    scheduleReviews();
    rebuild();
}

QCoro::Task<std::optional<json>> QvoCommunityScreen::post(std::string action, json request, bool reload) {
    QPointer<QvoCommunityScreen> self(this);
    if (!write()) {
        co_return std::nullopt;
    }
    _busy = true;
    _message.reset();
    rebuild();
    std::optional<json> receipt;
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        if (!self || _closed) {
            co_return std::nullopt;
        }
        const QString path = commandPath();
        receipt = co_await _lifetime.wait(send(path, commandBody(action, std::move(request))));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || _closed) {
        co_return std::nullopt;
    }
    if (receipt) {
        const json& state = qvoMember(*receipt, "state");
        _message = state == "applied" ? t("Opération enregistrée.") : textOf(*receipt, "message");
    } else {
        _message = AppStrings::text(friendlyError(failure));
        _uncertain = true;
    }
    std::exception_ptr pendingFailure;
    try {
        co_await _lifetime.wait(readPending(false));
    } catch (...) {
        rethrowIfStopped();
        pendingFailure = std::current_exception();
    }
    if (!self || _closed) {
        co_return std::nullopt;
    }
    if (pendingFailure) {
        _pendingError = AppStrings::text(friendlyError(pendingFailure));
    }
    _busy = false;
    rebuild();
    if (receipt && qvoMember(*receipt, "state") == "applied" && reload) {
        co_await _lifetime.wait(load(false, true));
    }
    co_return receipt;
}

QCoro::Task<> QvoCommunityScreen::resume(json operation, bool dismiss) {
    QPointer<QvoCommunityScreen> self(this);
    if (_busy || !_controller.serverOk()) {
        co_return;
    }
    if (dismiss) {
        const bool yes = co_await _lifetime.wait(qvoCommunityConfirm(
            *_dialogs, self.data(),
            QString::fromUtf8(TLR_TR("Vérifiez le résultat sur le site avant de fermer cette demande."))));
        if (!yes) {
            co_return;
        }
    }
    if (!self || _closed) {
        co_return;
    }
    _busy = true;
    rebuild();
    bool applied = false;
    json resumed;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        if (!self || _closed) {
            co_return;
        }
        const QString path = resumePath();
        const json answer = co_await _lifetime.wait(send(path, resumeBody(operation, dismiss)));
        if (!self || _closed) {
            co_return;
        }
        const json& state = qvoMember(answer, "state");
        _message = state == "applied"     ? t("Opération enregistrée.")
                   : state == "dismissed" ? t("Vérification effectuée.")
                                          : t("Résultat à vérifier dans les demandes en attente.");
        applied = state == "applied";
        resumed = qvoMember(answer, "data").is_object() ? qvoMember(answer, "data") : json::object();
        co_await _lifetime.wait(readPending(false));
    } catch (...) {
        rethrowIfStopped();
        if (self && !_closed) {
            _message = AppStrings::text(friendlyError(std::current_exception()));
        }
    }
    if (!self || _closed) {
        co_return;
    }
    _busy = false;
    rebuild();
    if (applied) {
        co_await _lifetime.wait(settleResumed(operation, resumed));
    }
}

QCoro::Task<> QvoCommunityScreen::markSeen() {
    const json request = seenRequest(itemsOf(_data));
    co_await _lifetime.wait(post("reviews.seen", request));
}

QCoro::Task<> QvoCommunityScreen::markNotificationsRead() {
    const json request = notificationsRequest(itemsOf(_data));
    co_await _lifetime.wait(post("reviews.notifications_read", request));
}

QCoro::Task<> QvoCommunityScreen::report(json review) {
    QPointer<QvoCommunityScreen> self(this);
    if (!write()) {
        co_return;
    }
    const bool yes = co_await _lifetime.wait(
        qvoCommunityConfirm(*_dialogs, self.data(), QString::fromUtf8(TLR_TR("Signaler cet avis à la plateforme ?"))));
    if (!yes || !self || _closed) {
        co_return;
    }
    co_await _lifetime.wait(post("reviews.report", reportRequest(review)));
}

void QvoCommunityScreen::filter() {
    _page = 1;
    _selected.clear();
    startLoad(false, false);
}

void QvoCommunityScreen::setReviewKind(const std::string& kind) {
    if (_busy || _feature != "reviews") {
        return;
    }
    _reviewKind = kind;
    _page = 1;
    _data.reset();
    rebuild();
    startLoad(false, false);
}

void QvoCommunityScreen::typeSearch(const QString& text) {
    if (_searchField != nullptr && _searchField->text() != text) {
        _searchField->setText(text);
        return;
    }
    _search = text;
    _searchTimer = _timers->start(std::chrono::milliseconds(450), [this] { filter(); });
}

void QvoCommunityScreen::setRating(const std::string& rating) {
    if (_loading || rating == _rating) {
        return;
    }
    _rating = rating;
    filter();
}

void QvoCommunityScreen::setReportStatus(const std::string& status) {
    if (_loading || status == _reportStatus) {
        return;
    }
    _reportStatus = status;
    filter();
}

void QvoCommunityScreen::setSeenStatus(const std::string& status) {
    if (_loading || status == _seenStatus) {
        return;
    }
    _seenStatus = status;
    filter();
}

void QvoCommunityScreen::nextPage() {
    if (!qvoNextPageEnabled(_page, _loading, _data.value_or(json()))) {
        return;
    }
    ++_page;
    startLoad(false, false);
}

void QvoCommunityScreen::previousPage() {
    if (!qvoPreviousPageEnabled(_page, _loading)) {
        return;
    }
    --_page;
    startLoad(false, false);
}

} // namespace tlr
