/*
 * Drives one list of the seller's marketplace workspace, either products or media files: it loads
 * pages, builds the texts of the rows and starts the actions on them. User calls and timers pass a
 * gate, then spawn a coroutine. The central one is load, which takes a new generation so that an
 * answer overtaken by a later load is dropped. Commands become steps run by QvoOperations, which
 * gets a callback to reload the list. The page, the capabilities and the stack of cursors are
 * shared by all of this, and close() ends it.
 */
#include "tlr_workspace/qvo_catalog_state.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/shown_date.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_contracts/qvo_workspace_page.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(catalogLog, "tlr.workspace")

constexpr const char* kServerRequired = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");

// Only a JSON integer counts: 12 gives 12, while 12.0, "12" and null give the fallback.
std::int64_t integerOr(const nlohmann::json& value, std::int64_t fallback) {
    return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

// A string is shown without quotes and null as an empty text. Other types show their JSON form, so
// the number 12 reads "12" and a malformed value does not throw here.
QString textOf(const nlohmann::json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_null()) {
        return QString();
    }
    return QString::fromStdString(value.dump());
}

// The marketplace's "date_gmt" ("2026-11-02 08:30:00", in UTC without saying so) in the register's own zone.
QString gmtDate(const nlohmann::json& value) {
    const QString text = textOf(value).trimmed();
    // A bare stamp is 10 + 1 + 8 = 19 characters and gets a "Z", the ISO 8601 mark for UTC. A text
    // of another length, such as one that already ends in "Z" (20 characters), is passed on as it
    // is.
    return text.size() == 19 ? shownDate(text + QLatin1Char('Z')) : shownDate(text);
}

QvoConfirmation deleteConfirmation(bool media) {
    if (media) {
        return {QString::fromUtf8(TLR_TR("Supprimer ce fichier ?")), QString(),
                QString::fromUtf8(TLR_TR("Le fichier sera supprimé de la médiathèque du site. Un fichier utilisé par "
                                         "un produit doit d’abord être retiré de ce produit.")),
                QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Confirmer"))};
    }
    return {QString::fromUtf8(TLR_TR("Demander la suppression ?")), QString(),
            QString::fromUtf8(TLR_TR("La plateforme examinera la demande. Le produit reste présent tant que sa "
                                     "suppression n’est pas validée.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Confirmer"))};
}

QvoConfirmation publishConfirmation(const QString& title) {
    return {QString::fromUtf8(TLR_TR("Publier le produit en pause")), title + QStringLiteral("\n"),
            QString::fromUtf8(TLR_TR("Ce produit sera remis en ligne et utilisera une place de votre pack. Les droits "
                                     "et le quota seront vérifiés sur le site.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Publier"))};
}

// The request of a row operation: a fresh identity and the action's fields.
nlohmann::json rowRequest(const Clock& clock, const char* idKey, std::int64_t id, const char* extraKey,
                          const nlohmann::json& extra) {
    // idKey differs by kind ("id" for a media file, "product_id" for a product). The extra field
    // carries either a confirmation phrase or the revision the command expects to find.
    nlohmann::json request = qvoOperation(clock);
    request[idKey] = id;
    request[extraKey] = extra;
    return request;
}

const QStringList& mediaExtensions() {
    static const QStringList extensions{
        QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp"),
        QStringLiteral("mp4"),  QStringLiteral("mov"),  QStringLiteral("m4v"), QStringLiteral("webm"),
        QStringLiteral("pdf"),  QStringLiteral("txt"),  QStringLiteral("csv"), QStringLiteral("doc"),
        QStringLiteral("docx"), QStringLiteral("odt"),  QStringLiteral("rtf"), QStringLiteral("xls"),
        QStringLiteral("xlsx"), QStringLiteral("ods"),  QStringLiteral("ppt"), QStringLiteral("pptx"),
        QStringLiteral("apk"),  QStringLiteral("zip"),  QStringLiteral("rar"), QStringLiteral("7z")};
    return extensions;
}

std::string formPath(std::int64_t productId) {
    return std::string(qvo::kWorkspace) + "/product-form?product_id=" + std::to_string(productId);
}

} // namespace

QvoCatalogState::QvoCatalogState(StoreController& controller, bool media, bool picker,
                                 std::optional<std::string> filter, std::shared_ptr<QvoPrompts> prompts,
                                 QvoCatalogTimings timings, QObject* parent)
    : QObject(parent), _controller(controller), _media(media), _picker(picker), _prompts(std::move(prompts)),
      _timings(timings) {
    // The operations object is a child of this one, so its callbacks into this object cannot
    // outlive it.
    _operations = new QvoOperations(controller, _prompts, this);
    // The list is reloaded neither fresh nor silent, but with keepError set, which load hands on
    // to startLoad.
    _operations->setReload([this] { return load(false, false, true); });
    connect(_operations, &QvoOperations::changed, this, &QvoCatalogState::notify);
    // The given filter counts only in picker mode; otherwise the argument is ignored and a filter
    // comes from chooseFilter.
    if (_picker) {
        _filter = std::move(filter);
    }
    _searchTimer.setSingleShot(true);
    _searchTimer.setInterval(int(_timings.search.count()));
    connect(&_searchTimer, &QTimer::timeout, this, [this] { spawn(reset()); });
    _reloadTimer.setInterval(int(_timings.reload.count()));
    connect(&_reloadTimer, &QTimer::timeout, this, &QvoCatalogState::reloadTick);
    _expiryTimer.setSingleShot(true);
    _expiryTimer.setInterval(int(_timings.expiry.count()));
    connect(&_expiryTimer, &QTimer::timeout, this, &QvoCatalogState::expire);
    // The default way to put a written file in its place; downloadStep passes it to
    // writeFileAtomically on the worker thread.
    _replaceFile = replaceFile;
}

QvoCatalogState::~QvoCatalogState() {
    close();
}

// Listens to the controller from here on, not from construction, and takes over the thumbnail
// caches that the controller already has, so that the first request can send their known ids. If
// the server is not ready yet, load returns without setting _started and controllerChanged tries
// again later.
void QvoCatalogState::open() {
    connect(&_controller, &StoreController::changed, this, &QvoCatalogState::controllerChanged);
    _productThumbnails = _controller.productThumbnails();
    _mediaThumbnails = _controller.mediaThumbnails();
    if (allowed()) {
        spawn(load());
    }
}

// May be called more than once; the destructor calls it too. Raising the generation makes a
// running load see itself as outdated at its next check, and _closed silences notify and stops the
// coroutines that test it after a wait.
void QvoCatalogState::close() {
    if (_closed) {
        return;
    }
    _closed = true;
    ++_generation;
    _operations->close();
    _searchTimer.stop();
    _reloadTimer.stop();
    _expiryTimer.stop();
    QObject::disconnect(_invalidations);
    disconnect(&_controller, nullptr, this, nullptr);
}

void QvoCatalogState::notify() {
    if (!_closed) {
        Q_EMIT changed();
    }
}

// The end of the road for a spawned task: nobody awaits it, so a failure that reaches this point
// is logged and goes no further. Failures meant for the user have to be turned into an error text
// before that.
QCoro::Task<> QvoCatalogState::guarded(QCoro::Task<> task) {
    try {
        co_await unowned(std::move(task));
    } catch (const std::exception& failure) {
        qCWarning(catalogLog) << "catalog step failed:" << failure.what();
    } catch (...) {
        rethrowIfStopped();
        qCWarning(catalogLog) << "catalog step failed";
    }
}

// The task is started and not awaited. A QCoro task runs at once up to its first suspension, so a
// spawned load has already set _loading when spawn returns, and a second click in the same turn of
// the event loop meets a closed gate.
void QvoCatalogState::spawn(QCoro::Task<> task) {
    (void)guarded(std::move(task));
}

void QvoCatalogState::controllerChanged() {
    if (_closed) {
        return;
    }
    // Starts the first load once the rights, the capability and the server are all there. After
    // _started is set, controller changes only repaint; later loads come from the user, the timers
    // and the operations.
    if (!_started && allowed() && supported() && _controller.serverOk()) {
        spawn(load());
    }
    notify();
}

// ---- Gates and rules ----

bool QvoCatalogState::allowed() const {
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage"));
}

bool QvoCatalogState::supported() const {
    const auto& bootstrap = _controller.bootstrap();
    // Comparing with true accepts only the JSON boolean: a missing member, the number 1 or the
    // string "true" all mean no.
    return bootstrap && member(member(*bootstrap, "capabilities"), "platform_workspace") == true;
}

bool QvoCatalogState::scope(const char* name) const {
    return _capabilities && member(member(*_capabilities, "scopes"), name) == true;
}

bool QvoCatalogState::stale() const {
    return _page && member(*_page, "stale") == true;
}

bool QvoCatalogState::write() const {
    // Writing needs the right scope for this kind of list, a page that is not stale, no load under
    // way and an open operations object. Until a first page has been applied there are no
    // capabilities, so the answer is false.
    return scope(_media ? "media_write" : "catalog_write") && !stale() && !_loading && _operations->writesOpen();
}

bool QvoCatalogState::canAddProduct() const {
    // The pack restricts adding only when "has_module" is true; then "can_create_product" must be
    // true as well. With no page or no module the answer is yes, and editStep checks the pack
    // again on the fresh form.
    const nlohmann::json& subscription = _page ? member(*_page, "subscription") : member(nullptr, "");
    if (member(subscription, "has_module") != true) {
        return true;
    }
    return member(subscription, "can_create_product") == true;
}

std::vector<nlohmann::json> QvoCatalogState::items() const {
    std::vector<nlohmann::json> rows;
    if (!_page) {
        return rows;
    }
    // Media rows are hidden while the server is away or the page is stale, whereas product rows
    // stay visible in both cases.
    if (_media && (!_controller.serverOk() || stale())) {
        return rows;
    }
    const nlohmann::json& list = member(*_page, "items");
    if (!list.is_array()) {
        return rows;
    }
    rows.reserve(list.size());
    for (const auto& row : list) {
        rows.push_back(objectMap(row));
    }
    return rows;
}

std::int64_t QvoCatalogState::uploadLimit() const {
    const nlohmann::json& limit = _capabilities ? member(*_capabilities, "max_upload_bytes") : member(nullptr, "");
    return limit.is_number_integer() ? limit.get<std::int64_t>() : kDefaultUploadLimit;
}

bool QvoCatalogState::previousEnabled() const {
    // The last entry of _cursors belongs to the page on show and the first one is empty, for the
    // first page. Going back therefore needs at least two entries.
    return _cursors.size() >= 2 && !_loading && !_operations->busy();
}

bool QvoCatalogState::nextEnabled() const {
    return _page && member(*_page, "next_before").is_string() && !_loading && !_operations->busy();
}

// ---- Texts ----

QString QvoCatalogState::statusLabel(const nlohmann::json& status) {
    if (!status.is_string()) {
        return status.is_null() ? QString() : textOf(status);
    }
    const std::string value = status.get<std::string>();
    if (value == "publish") {
        return AppStrings::text("Publié");
    }
    if (value == "pending") {
        return AppStrings::text("En attente de vérification");
    }
    if (value == "draft") {
        return AppStrings::text("Brouillon");
    }
    if (value == "private") {
        return AppStrings::text("Privé");
    }
    if (value == "pause") {
        return AppStrings::text("En pause");
    }
    // Several spellings of a refusal share one label. A status that matches nothing here is shown
    // as received, so a new one stays readable instead of vanishing.
    for (const char* rejected :
         {"rejected", "reject", "refused", "refuse", "declined", "not_approved", "not-approved"}) {
        if (value == rejected) {
            return AppStrings::text("Rejeté");
        }
    }
    return QString::fromStdString(value);
}

QString QvoCatalogState::deletionLabel(const nlohmann::json& row) {
    const nlohmann::json& status = member(member(row, "delete_request"), "status");
    // The label starts with a line break because subtitle appends it straight to the stock text.
    // With no request, or an unknown status, it adds nothing.
    if (status == "pending") {
        return QStringLiteral("\n") + AppStrings::text("Demande de suppression en attente");
    }
    if (status == "approved") {
        return QStringLiteral("\n") + AppStrings::text("Suppression validée");
    }
    if (status == "rejected") {
        return QStringLiteral("\n") + AppStrings::text("Demande de suppression refusée");
    }
    return QString();
}

QString QvoCatalogState::sizeText(const nlohmann::json& size) {
    const std::int64_t bytes = integerOr(size, 0);
    // From 1,048,576 bytes on the size is in "Mo": 1,572,864 gives "1.5 Mo". Below that it is in
    // "Ko": 512 gives "0.5 Ko". A size that is not an integer counts as 0 and gives "0.0 Ko".
    if (bytes >= 1'048'576) {
        return QString::number(double(bytes) / 1'048'576.0, 'f', 1) + QStringLiteral(" Mo");
    }
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" Ko");
}

QString QvoCatalogState::title(const nlohmann::json& row) const {
    return textOf(member(row, _media ? "name" : "title"));
}

QString QvoCatalogState::subtitle(const nlohmann::json& row) const {
    if (_media) {
        return textOf(member(row, "mime")) + QStringLiteral(" · ") + sizeText(member(row, "size")) +
               QStringLiteral(" · ") + gmtDate(member(row, "date_gmt"));
    }
    const QString type =
        member(row, "type") == "variable" ? AppStrings::text("Produit variable") : AppStrings::text("Produit simple");
    QString stock;
    // Only a product that manages its stock shows a quantity, and a null quantity then reads as 0.
    if (member(row, "manage_stock") == true) {
        const nlohmann::json& quantity = member(row, "stock_quantity");
        stock = AppStrings::text("Stock") + labelColon() +
                (quantity.is_null() ? QStringLiteral("0") : textOf(quantity));
    } else {
        stock = AppStrings::text("Non quantifié");
    }
    return type + QStringLiteral(" · ") + statusLabel(member(row, "status")) + QStringLiteral(" · ") +
           textOf(member(row, "sku")) + QStringLiteral("\n") + stock + deletionLabel(row);
}

std::optional<QString> QvoCatalogState::statsLine() const {
    if (!_media || !_page) {
        return std::nullopt;
    }
    const nlohmann::json& stats = member(*_page, "stats");
    // Missing or empty statistics give no line at all, but a single missing count within them is
    // shown as 0.
    if (!stats.is_object() || stats.empty()) {
        return std::nullopt;
    }
    return AppStrings::format("Fichiers : {0} / {1} · Places disponibles : {2}",
                              {integerOr(member(stats, "count_all"), 0), integerOr(member(stats, "limit"), 0),
                               integerOr(member(stats, "remaining"), 0)});
}

QString QvoCatalogState::suggestedFileName(const nlohmann::json& row) {
    QString name;
    // Takes "filename" first, then "name", skipping a null or an empty string, and falls back to
    // "fichier".
    for (const char* key : {"filename", "name"}) {
        const nlohmann::json& value = member(row, key);
        if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
            name = textOf(value);
            break;
        }
    }
    if (name.isEmpty()) {
        name = QStringLiteral("fichier");
    }
    // Path separators and control characters become "_", so that the name cannot point into
    // another folder: "photos/a.png" is suggested as "photos_a.png".
    for (auto& ch : name) {
        if (ch == QLatin1Char('/') || ch == QLatin1Char('\\') || ch.unicode() < 32) {
            ch = QLatin1Char('_');
        }
    }
    return name;
}

// ---- User actions ----

void QvoCatalogState::setSearchText(const QString& text) {
    if (text == _search || _closed) {
        return;
    }
    _search = text;
    // Starting a running single-shot timer restarts it, so the search begins only after a pause in
    // typing. The text is read when the request path is built, not here.
    _searchTimer.start();
}

void QvoCatalogState::chooseFilter(std::optional<std::string> filter) {
    if (_operations->busy() || _closed) {
        return;
    }
    _filter = std::move(filter);
    spawn(reset());
}

void QvoCatalogState::refresh() {
    // Asks with refresh=1 for both the capabilities and the page.
    if (_loading || _operations->busy()) {
        return;
    }
    spawn(load(true));
}

void QvoCatalogState::retry() {
    spawn(load(true));
}

void QvoCatalogState::previous() {
    if (!previousEnabled()) {
        return;
    }
    // The cursors work as a stack. From [empty], next with "a" gives [empty, "a"] and next with
    // "b" gives [empty, "a", "b"]; going back drops "b" and loads the page of "a" again.
    _cursors.pop_back();
    spawn(load());
}

void QvoCatalogState::next() {
    if (!nextEnabled()) {
        return;
    }
    // The cursor is copied before load runs, because a load can reset the page it comes from. It
    // stays on the stack if that load fails, so retry asks for the same page.
    _cursors.push_back(member(*_page, "next_before").get<std::string>());
    spawn(load());
}

void QvoCatalogState::add() {
    if (_picker || !write() || _operations->busy() || _loading || (!_media && !canAddProduct())) {
        return;
    }
    if (_media) {
        spawn(upload(std::nullopt));
    } else {
        spawn(edit(std::nullopt));
    }
}

void QvoCatalogState::tap(const nlohmann::json& row) {
    // In picker mode a tap hands the row to the caller. Otherwise it opens the editor for a
    // product and does nothing for a media file.
    if (_picker) {
        choose(row);
        return;
    }
    if (!_media && write() && !_operations->busy()) {
        spawn(edit(integerOr(member(row, "id"), 0)));
    }
}

void QvoCatalogState::choose(const nlohmann::json& row) {
    if (!_picker || _closed) {
        return;
    }
    // The row is stored before the signal, so that a listener can read it straight away.
    _picked = row;
    Q_EMIT pickedRow();
}

void QvoCatalogState::removeRow(const nlohmann::json& row) {
    if (write() && !_operations->busy()) {
        spawn(remove(row));
    }
}

void QvoCatalogState::publishRow(const nlohmann::json& row) {
    if (write() && !_operations->busy() && member(member(row, "actions"), "can_publish") == true) {
        spawn(publishPaused(row));
    }
}

void QvoCatalogState::downloadRow(const nlohmann::json& row) {
    if (!_operations->busy() && member(row, "available") == true) {
        spawn(download(row));
    }
}

void QvoCatalogState::editRow(const nlohmann::json& row) {
    if (write() && !_operations->busy()) {
        spawn(edit(integerOr(member(row, "id"), 0)));
    }
}

void QvoCatalogState::resumePending(const nlohmann::json& operation, bool dismiss) {
    if (!_operations->busy()) {
        spawn(resume(operation, dismiss));
    }
}

void QvoCatalogState::setActive(bool active) {
    // Only the change from inactive to active asks for a reload. If the view is hidden at that
    // moment, the reload is held and setShown catches up on it.
    const bool resumed = active && !_active;
    _active = active;
    if (resumed && !_shown) {
        _reloadHeld = true;
        return;
    }
    if (resumed && !_loading && !_operations->busy() && !_closed) {
        spawn(load(false, true));
    }
}

void QvoCatalogState::setShown(bool shown) {
    if (shown == _shown) {
        return;
    }
    _shown = shown;
    if (!shown || _closed) {
        return;
    }
    // The mark is cleared whether or not the reload can run now, so several ticks missed while
    // hidden lead to one reload at most.
    const bool held = std::exchange(_reloadHeld, false);
    if (held && _active && !_loading && !_operations->busy()) {
        spawn(load(false, true));
    }
}

// ---- Loading ----

QString QvoCatalogState::listPath(const std::vector<std::int64_t>& knownIds, bool fresh) const {
    qvo::QueryParameters parameters;
    // "q" is sent even when it is empty; the other parameters appear only when they have a value.
    // The last cursor is read without a check, so _cursors must hold at least one entry, as reset
    // and previous ensure.
    parameters.emplace_back("q", _search.trimmed().toStdString());
    if (_cursors.back()) {
        parameters.emplace_back("before", *_cursors.back());
    }
    if (_filter) {
        parameters.emplace_back(_media ? "filter" : "status", *_filter);
    }
    if (fresh) {
        parameters.emplace_back("refresh", "1");
    }
    if (!knownIds.empty()) {
        // The ids the thumbnail cache knows are joined with commas, for example "4,9,12", before
        // the query is encoded.
        std::string joined;
        for (const auto id : knownIds) {
            if (!joined.empty()) {
                joined.push_back(',');
            }
            joined += std::to_string(id);
        }
        parameters.emplace_back("known_ids", joined);
    }
    return qvo::workspacePath(QString::fromLatin1(_media ? "media" : "products")) + QLatin1Char('?') +
           QString::fromStdString(qvo::encodeQuery(parameters));
}

void QvoCatalogState::invalidateKindCache() {
    if (_media && _mediaThumbnails) {
        _mediaThumbnails->invalidate();
    } else if (!_media && _productThumbnails) {
        _productThumbnails->invalidate();
    }
}

void QvoCatalogState::bindInvalidations(ThumbnailInvalidations* source) {
    // The old connection goes first, so that one source at most can report invalidated rows to
    // this list. A null source leaves it unbound.
    QObject::disconnect(_invalidations);
    _invalidations = {};
    if (source) {
        _invalidations = connect(source, &ThumbnailInvalidations::invalidated, this, &QvoCatalogState::invalidated);
    }
}

QCoro::Task<> QvoCatalogState::reset() {
    // Cursors belong to the query they came from. After a new search text or filter the stack
    // shrinks to the single empty cursor of the first page.
    _cursors.assign(1, std::nullopt);
    co_await _lifetime.wait(load());
}

QCoro::Task<> QvoCatalogState::load(bool fresh, bool silent, bool keepError) {
    // A silent reload gives way to a load already running. A normal one does not: it takes a newer
    // generation, and the older load stops at its next check.
    if (_closed || (silent && _loading)) {
        co_return;
    }
    if (!allowed() || !supported() || !_controller.serverOk() || _controller.client() == nullptr) {
        co_return;
    }
    _started = true;
    // The generation is compared after the waits below. A load that is no longer current returns
    // without touching _loading or the page, since these now belong to the load that replaced it.
    const std::uint64_t g = ++_generation;
    const bool readsPending = !silent && !_picker;
    _loading = true;
    _silentLoad = silent;
    // A visible load clears the media list at once, while product rows stay on screen until the
    // new page replaces them.
    if (!silent && _media) {
        _page.reset();
    }
    _operations->startLoad(keepError, readsPending);
    notify();

    // Works on a local copy that is stored together with the page further down, so a load that
    // fails midway leaves the former capabilities in place.
    std::optional<nlohmann::json> capabilities = _capabilities;
    if (!_capabilities || fresh) {
        std::exception_ptr failure;
        try {
            QPointer<StoreClient> client(_controller.client());
            if (!client) {
                throw DomainError("server_required", kServerRequired);
            }
            QString path = QString::fromLatin1(qvo::kCapabilitiesPath);
            if (fresh) {
                path += QStringLiteral("?refresh=1");
            }
            nlohmann::json answer = co_await _lifetime.wait(client->get(path));
            capabilities = objectMap(answer);
        } catch (...) {
            // Comes before the failure is kept: whatever rethrowIfStopped throws leaves the
            // coroutine instead of ending up as an error text on screen.
            rethrowIfStopped();
            failure = std::current_exception();
        }
        // A failure here is reported but does not end the load; the page is still requested, with
        // the capabilities known before, if there were any.
        if (failure && current(g)) {
            _operations->setError(friendlyError(failure));
        }
    }

    bool applied = false;
    if (current(g) && _controller.serverOk()) {
        std::exception_ptr failure;
        try {
            std::vector<std::int64_t> known;
            if (_media && _mediaThumbnails) {
                // The local copy keeps the cache alive over the wait, even if the member is
                // replaced meanwhile.
                const auto cache = _mediaThumbnails;
                known = co_await _lifetime.wait(cache->knownIds());
            } else if (!_media && _productThumbnails) {
                const auto cache = _productThumbnails;
                known = co_await _lifetime.wait(cache->knownIds());
            }
            if (!current(g)) {
                co_return;
            }
            QPointer<StoreClient> client(_controller.client());
            if (!client) {
                throw DomainError("server_required", kServerRequired);
            }
            const QString path = listPath(known, fresh);
            const nlohmann::json answer = co_await _lifetime.wait(client->get(path));
            if (!current(g)) {
                co_return;
            }
            nlohmann::json page = qvoWorkspacePage(answer, _media);
            if (!_media && member(page, "thumbnail_protocol") == 1) {
                // A running reload timer is left alone, so that its period is not pushed back by
                // each page that arrives.
                if (!_reloadTimer.isActive()) {
                    _reloadTimer.start();
                }
                auto cache = co_await _lifetime.wait(_controller.thumbnailsFor(page));
                if (!current(g)) {
                    co_return;
                }
                // The cache takes in the page before the page is shown, so the rows are painted
                // against a cache that already knows them.
                co_await _lifetime.wait(cache->accept(page));
                if (!current(g)) {
                    co_return;
                }
                // open() may have set this same cache without binding its signal, so comparing the
                // caches is not enough: a missing connection must lead to binding as well.
                if (cache != _productThumbnails || !_invalidations) {
                    _productThumbnails = cache;
                    bindInvalidations(cache->invalidations());
                }
            } else if (_media && member(page, "media_thumbnail_protocol") == 1) {
                // Each such media page restarts this single-shot timer. It therefore fires only
                // when no further one has arrived for the whole expiry time, and expire then
                // clears the list.
                _expiryTimer.start();
                if (!_reloadTimer.isActive()) {
                    _reloadTimer.start();
                }
                auto cache = co_await _lifetime.wait(_controller.mediaThumbnailsFor(page));
                if (!current(g)) {
                    co_return;
                }
                co_await _lifetime.wait(cache->accept(page));
                if (!current(g)) {
                    co_return;
                }
                if (cache != _mediaThumbnails || !_invalidations) {
                    _mediaThumbnails = cache;
                    bindInvalidations(cache->invalidations());
                }
            } else if (_media && _mediaThumbnails) {
                _mediaThumbnails->invalidate();
            }
            // Page and capabilities change together, with no wait between them, so write() does
            // not judge a new page by old rights. _loading drops here already, which shows the
            // rows before the pending operations have been read.
            _page = std::move(page);
            _capabilities = capabilities;
            _loading = false;
            _operations->setOperationsLoading(readsPending);
            applied = true;
            notify();
        } catch (...) {
            rethrowIfStopped();
            failure = std::current_exception();
        }
        if (failure && current(g)) {
            // The failure of any load, a silent one included, removes the page and voids the
            // thumbnails of this kind, so no rows remain beside the error.
            invalidateKindCache();
            _operations->setError(friendlyError(failure));
            _page.reset();
        }
    }

    if (applied && readsPending && current(g)) {
        // Kept as a named callable: a lambda with captures inside an awaited expression is destroyed twice
        // (GCC 12). The operations object is a child of this one, so it never calls the test after this is gone.
        std::function<bool()> stillCurrent = [this, g] {
            return current(g);
        };
        co_await _lifetime.wait(_operations->readPending(std::move(stillCurrent)));
    }

    // Also reached when the page request was skipped or failed, so the loading marks are cleared
    // on those roads too. An outdated load leaves them to its successor.
    if (current(g)) {
        _loading = false;
        _silentLoad = false;
        _operations->setOperationsLoading(false);
        notify();
    }
}

void QvoCatalogState::invalidated(qint64 id) {
    if (_closed || !_page) {
        return;
    }
    // Drops the row at once, ahead of any answer from the server. The silent reload that follows
    // fills the gap; during a load or an operation it is left out.
    nlohmann::json kept = nlohmann::json::array();
    for (auto& row : items()) {
        if (integerOr(member(row, "id"), 0) != id) {
            kept.push_back(std::move(row));
        }
    }
    nlohmann::json page = *_page;
    page["items"] = std::move(kept);
    _page = std::move(page);
    notify();
    if (!_loading && !_operations->busy()) {
        spawn(load(false, true));
    }
}

void QvoCatalogState::reloadTick() {
    // A tick that falls while the view is hidden is remembered for setShown instead of loading
    // unseen. The other obstacles just skip the tick, and the repeating timer tries again.
    if (!_closed && !_shown) {
        _reloadHeld = true;
        return;
    }
    if (_closed || !_active || _loading || _operations->busy() || (_onTop && !_onTop())) {
        return;
    }
    spawn(load(false, true));
}

void QvoCatalogState::expire() {
    if (_closed) {
        return;
    }
    // Reached when media pages have stopped coming: the list and its thumbnails are dropped
    // together rather than kept past their time.
    if (_mediaThumbnails) {
        _mediaThumbnails->invalidate();
    }
    _page.reset();
    notify();
}

// ---- Operations ----

QCoro::Task<nlohmann::json> QvoCatalogState::productForm(std::int64_t productId) {
    QPointer<StoreClient> client(_controller.client());
    if (!client) {
        throw DomainError("server_required", kServerRequired);
    }
    const QString path = QString::fromStdString(formPath(productId));
    nlohmann::json answer = co_await _lifetime.wait(client->get(path));
    co_return objectMap(answer);
}

QCoro::Task<> QvoCatalogState::remove(nlohmann::json row) {
    const auto prompts = _prompts;
    QvoConfirmation question = deleteConfirmation(_media);
    // Without prompts nobody can agree, so the answer is no and nothing is sent.
    const bool yes = prompts ? co_await _lifetime.wait(prompts->confirm(std::move(question))) : false;
    if (!yes || _closed) {
        co_return;
    }
    // The lambda is no coroutine itself: it calls a member coroutine that takes the row by value,
    // so the row lives in that coroutine's own frame over every wait. The other steps follow the
    // same pattern.
    QvoOperations::Step step = [this, row] {
        return removeStep(row);
    };
    co_await _lifetime.wait(_operations->run(std::move(step)));
}

QCoro::Task<> QvoCatalogState::removeStep(nlohmann::json row) {
    const std::int64_t id = integerOr(member(row, "id"), 0);
    // A media file is deleted directly, whereas for a product only a deletion request is sent.
    // Each action has its own confirmation phrase.
    nlohmann::json request =
        _media ? rowRequest(_controller.clock(), "id", id, "confirmation", "delete_my_media")
               : rowRequest(_controller.clock(), "product_id", id, "confirmation", "request_my_product_deletion");
    std::string action = _media ? "media.delete" : "product.delete_request";
    co_await _lifetime.wait(_operations->sendCommand(std::move(action), std::move(request)));
}

QCoro::Task<> QvoCatalogState::publishPaused(nlohmann::json row) {
    QvoOperations::Step step = [this, row] {
        return publishStep(row);
    };
    co_await _lifetime.wait(_operations->run(std::move(step)));
}

QCoro::Task<> QvoCatalogState::publishStep(nlohmann::json row) {
    const std::int64_t id = integerOr(member(row, "id"), 0);
    // The form is read again because the row on screen may be old. The question is asked inside
    // the step, after this check, and not before the step as in remove.
    const nlohmann::json form = co_await _lifetime.wait(productForm(id));
    if (_closed) {
        co_return;
    }
    const nlohmann::json product = qvoOptionalObject(member(form, "product"));
    if (member(form, "stale") == true || member(product, "status") != "pause") {
        throw DomainError("product_conflict", TLR_TR("Le produit a changé. Actualisez avant de le publier."));
    }
    const nlohmann::json& ownTitle = member(product, "title");
    const QString title = textOf(ownTitle.is_null() ? member(row, "title") : ownTitle);
    const auto prompts = _prompts;
    QvoConfirmation question = publishConfirmation(title);
    const bool yes = prompts ? co_await _lifetime.wait(prompts->confirm(std::move(question))) : false;
    if (!yes || _closed) {
        co_return;
    }
    // The revision comes from the form that was just checked, so the command names the exact state
    // the user agreed to publish.
    nlohmann::json request =
        rowRequest(_controller.clock(), "product_id", id, "expected_revision", member(form, "revision"));
    std::string action = "product.publish_paused";
    co_await _lifetime.wait(_operations->sendCommand(std::move(action), std::move(request)));
}

QCoro::Task<> QvoCatalogState::download(nlohmann::json row) {
    const auto prompts = _prompts;
    if (!prompts) {
        co_return;
    }
    QString suggested = suggestedFileName(row);
    // The target is chosen before the operation starts, so cancelling the dialog leaves the
    // operations untouched.
    const std::optional<QString> path = co_await _lifetime.wait(prompts->saveFile(std::move(suggested)));
    if (!path || _closed) {
        co_return;
    }
    const std::int64_t id = integerOr(member(row, "id"), 0);
    const QString target = *path;
    QvoOperations::Step step = [this, id, target] {
        return downloadStep(id, target);
    };
    co_await _lifetime.wait(_operations->run(std::move(step)));
}

namespace {

// A free function with its inputs by value: the worker thread does not touch the state object,
// which may go while the file is being written, and the shared pointer keeps the clock alive.
void writeSavedFile(QString path, QByteArray bytes, std::shared_ptr<const Clock> clock, FileReplacer replace) {
    writeFileAtomically(path, bytes, *clock, replace);
}

} // namespace

QCoro::Task<> QvoCatalogState::downloadStep(std::int64_t mediaId, QString path) {
    QPointer<StoreClient> client(_controller.client());
    if (!client) {
        throw DomainError("server_required", kServerRequired);
    }
    const QByteArray bytes = co_await _lifetime.wait(client->workspaceFile(mediaId));
    if (_closed) {
        co_return;
    }
    // Whole or not at all: a failed write leaves the file that was there. Up to 50 MiB: written on a
    // worker thread, so the screen stays live on a slow disk.
    auto written = QtConcurrent::run(writeSavedFile, path, bytes, _controller.sharedClock(), _replaceFile);
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(std::move(written));
    } catch (const QUnhandledException& wrapped) {
        failure = wrapped.exception() ? wrapped.exception() : std::current_exception();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // After a close the saved file stays where it is; only the message is left out.
    if (_closed) {
        co_return;
    }
    _operations->setInfo(AppStrings::text("Fichier enregistré."));
}

QCoro::Task<> QvoCatalogState::upload(std::optional<nlohmann::json> pending) {
    const auto prompts = _prompts;
    if (!prompts) {
        co_return;
    }
    QString group = QString::fromUtf8(TLR_TR("Médias"));
    QStringList extensions = mediaExtensions();
    const std::optional<QString> path =
        co_await _lifetime.wait(prompts->openFile(std::move(group), std::move(extensions)));
    if (!path || _closed) {
        co_return;
    }
    // The size is checked before anything is sent; a file of exactly the limit still passes. The
    // same length is handed to uploadStep for the request.
    const std::int64_t length = QFileInfo(*path).size();
    if (length > uploadLimit()) {
        _operations->setError(
            QString::fromUtf8(TLR_TR("Le fichier dépasse la limite de téléversement de la plateforme.")));
        notify();
        co_return;
    }
    nlohmann::json request;
    // A resumed upload sends its stored request again, so it keeps its original operation identity
    // instead of starting a second one. Only an upload without a pending operation gets a new
    // request.
    if (pending) {
        const nlohmann::json& own = member(*pending, "request");
        if (!own.is_object()) {
            _operations->setError(QString::fromUtf8(TLR_TR("Les données reçues sont dans un format incorrect.")));
            notify();
            co_return;
        }
        request = own;
    } else {
        request = qvoOperation(_controller.clock());
    }
    const QString file = *path;
    QvoOperations::Step step = [this, file, length, request] {
        return uploadStep(file, length, request);
    };
    co_await _lifetime.wait(_operations->run(std::move(step)));
}

QCoro::Task<> QvoCatalogState::uploadStep(QString path, std::int64_t length, nlohmann::json request) {
    QPointer<StoreClient> client(_controller.client());
    if (!client) {
        throw DomainError("server_required", kServerRequired);
    }
    // The file lives in the coroutine's frame and stays open over the wait. The client gets a
    // QPointer, which does not own it, so the close must come after the answer.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw DomainError("qvo_media_read", TLR_TR("Impossible de lire le fichier choisi. Vérifiez son emplacement."));
    }
    QString name = QFileInfo(path).fileName();
    const QPointer<QIODevice> stream(&file);
    const nlohmann::json answer =
        co_await _lifetime.wait(client->uploadWorkspaceFile(std::move(name), stream, length, request));
    file.close();
    _operations->applyReceipt(answer);
}

QCoro::Task<> QvoCatalogState::edit(std::optional<std::int64_t> productId) {
    if (_operations->busy()) {
        co_return;
    }
    // Id 0 stands for a product that does not exist yet; productForm then asks for the form with
    // product_id=0.
    const std::int64_t id = productId.value_or(0);
    QvoOperations::Step step = [this, id] {
        return editStep(id);
    };
    co_await _lifetime.wait(_operations->runUnchecked(std::move(step)));
}

QCoro::Task<> QvoCatalogState::editStep(std::int64_t productId) {
    const nlohmann::json form = co_await _lifetime.wait(productForm(productId));
    if (_closed) {
        co_return;
    }
    if (member(form, "stale") == true) {
        throw DomainError("qvo_stale", TLR_TR("Reconnectez Internet pour modifier les produits."));
    }
    // The pack limits new products only, so an existing product can still be edited when no place
    // is left. The server's own message is preferred when it is a text.
    if (productId == 0) {
        const nlohmann::json& subscription = member(form, "subscription");
        if (member(subscription, "has_module") == true && member(subscription, "can_create_product") != true) {
            const nlohmann::json& message = member(subscription, "error_message");
            throw DomainError("product_pack", message.is_string() ? message.get<std::string>()
                                                                  : TLR_TR("Votre pack ne permet pas cet ajout."));
        }
    }
    const nlohmann::json& product = qvoOptionalObject(member(form, "product"));
    // A new product has no data yet and skips the type test. An existing one must be "simple" or
    // "variable".
    if (!product.empty()) {
        const nlohmann::json& type = member(product, "type");
        if (type != "simple" && type != "variable") {
            throw DomainError("qvo_product_type",
                              TLR_TR("Ce type de produit se gère depuis votre compte vendeur sur le site."));
        }
    }
    if (_editorOpener) {
        // Copied into the frame, so the callable stays whole for as long as the editor is awaited,
        // even if the member is replaced meanwhile.
        const auto opener = _editorOpener;
        const nlohmann::json capabilities = _capabilities.value_or(nlohmann::json::object());
        co_await _lifetime.wait(opener(form, capabilities));
    }
}

QCoro::Task<> QvoCatalogState::resume(nlohmann::json operation, bool dismiss) {
    // A returned operation still needs its file: the user picks it again and upload reuses the
    // stored request. An empty result means that nothing is left to do here.
    const std::optional<nlohmann::json> needsFile = co_await _lifetime.wait(_operations->resume(operation, dismiss));
    if (needsFile && !_closed) {
        co_await _lifetime.wait(upload(needsFile));
    }
}

} // namespace tlr
