// The marketplace link screen: the status of the link between the shop's local server and the seller's
// account, the connect form, the actions on the import, and the read-only imported products and online orders.
#include "tellaro_app/workspace/link/qvo_screen.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/shop_identity.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/product_attributes.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#ifndef TLR_SOLBURY_SITE_URL
// Runs the link screen as a set of coroutines around one shared state: the status, the page shown,
// the error and the _loading and _acting flags. A load fetches status and rows, then hands the
// rows to the model; actions post to the server and keep the status it answers. Loads are refused
// while a load or an action runs, and one overtaken by a change of view or page drops its result
// and starts again. A timer keeps polling while the screen is active. Waits go through _lifetime,
// which the destructor ends first.
#define TLR_SOLBURY_SITE_URL "https://www.solbury.com"
#endif

namespace tlr {

namespace {

// Base step of the polling: tick loads at each step while an import runs, and at every third one
// otherwise, so 5 or 15 seconds apart.
constexpr auto kTick = std::chrono::milliseconds(5000);
// How long typing must pause before the search is sent, so that a word does not cost one request
// per letter.
constexpr auto kSearchPause = std::chrono::milliseconds(350);
constexpr const char* kKeyMissing = TLR_TR("Copiez la clé créée dans votre compte vendeur.");
constexpr const char* kServerRequired = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");

QString linkPath(const char* step) {
    return QStringLiteral("/integrations/solbury/") + QString::fromLatin1(step);
}

nlohmann::json connectBody(const QString& site, const QString& key, bool followPrices) {
    return nlohmann::json{
        {"site_url", site.toStdString()}, {"key", key.toStdString()}, {"follow_prices", followPrices}};
}

nlohmann::json emptyBody() {
    return nlohmann::json::object();
}

// Unlike sync and disconnect, which send an empty object, a reset names in its body what is to be
// cleared.
nlohmann::json resetBody() {
    return nlohmann::json{{"confirmation", "clear_imported_data"}};
}

// The values are positional: the label that keeps things as they are comes before the one that
// goes ahead. Swapping them would reverse the meaning of the buttons.
QvoConfirmation disconnectQuestion() {
    return {QString::fromUtf8(TLR_TR("Déconnecter la boutique en ligne ?")), QString(),
            QString::fromUtf8(TLR_TR("La synchronisation s’arrêtera. Le catalogue importé et les ventes du magasin "
                                     "seront conservés. Vous pourrez aussi révoquer la clé depuis votre compte sur le "
                                     "site.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Déconnecter"))};
}

QvoConfirmation resetQuestion() {
    return {QString::fromUtf8(TLR_TR("Effacer et resynchroniser ?")), QString(),
            QString::fromUtf8(TLR_TR(
                "Les copies importées des produits, commandes en ligne et couvertures seront effacées, puis "
                "téléchargées à nouveau depuis votre boutique.\n\nVos produits créés localement, ventes, "
                "encaissements, stocks saisis, coûts d’achat, quotas et associations de caisses seront conservés. Vos "
                "prix suivent l’option de suivi automatique déjà choisie. Les autres caisses actualiseront leur copie "
                "à leur prochaine connexion au serveur local.\n\nAucune donnée ne sera modifiée sur le site.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Effacer et resynchroniser"))};
}

QString keyMissing() {
    return QString::fromUtf8(kKeyMissing);
}

} // namespace

// ---- Screen ----

QvoScreen::QvoScreen(StoreController& controller, std::string view, bool showViewChoice,
                     std::optional<std::int64_t> orderId, QWidget* parent, std::shared_ptr<QvoPrompts> prompts,
                     std::shared_ptr<TimerService> timers, QString platformAddress)
    : QWidget(parent), _controller(controller), _prompts(qvoPromptsOr(std::move(prompts), this)),
      _timers(timers ? std::move(timers) : std::make_shared<ClockTimerService>(controller.services().clock)),
      _showViewChoice(showViewChoice), _view(view == "orders" ? "orders" : "products") {
    setObjectName(QStringLiteral("qvo-screen"));
    // An order number only makes sense as a search in the orders view; with the products view it
    // is ignored.
    if (_view == "orders" && orderId) {
        _filters.search = QString::number(*orderId);
    }
    // Has to come before the lines below, which write into the fields it creates.
    build();
    _address->setText(platformAddress.isEmpty() ? QString::fromUtf8(TLR_SOLBURY_SITE_URL) : platformAddress);
    _search->setText(_filters.search);
    connect(&_controller, &StoreController::changed, this, &QvoScreen::refreshView);
    refreshView();
    // Without the pairing right neither the first load nor the polling is started.
    if (allowed()) {
        start(&QvoScreen::loadAgain);
        startTimer();
    }
}

QvoScreen::~QvoScreen() {
    // Ended before anything else, because the timer callbacks test it and the coroutines wait
    // through it; none of them should go on with a screen being taken apart.
    _lifetime.end();
    if (_delegate) {
        // The delegate asks cardOf while measuring and painting, which must no longer lead back to
        // this screen's cards.
        _delegate->cardOf = nullptr;
    }
    _reload.reset();
    _searchTimer.reset();
    // The key typed is not kept once the screen is gone.
    _key->clear();
    _search->clear();
    _address->clear();
}

// Brings the card widgets in line with the unfolded orders. Cards still valid move from
// _orderCards to kept, new ones are created, and what remains in _orderCards belongs to folded or
// vanished rows and is removed at the end.
void QvoScreen::syncOrderCards() {
    std::map<QString, QPointer<OnlineOrderCard>> kept;
    // The cards' texts are made in one language: another language makes them again.
    const bool retranslate = _cardLanguage != AppStrings::language();
    _cardLanguage = AppStrings::language();
    if (_model->view() == "orders") {
        for (int row = 0; row < _model->rowCount(); ++row) {
            if (!_model->expanded(row)) {
                continue;
            }
            const QString key = _model->expansionKey(row);
            const QModelIndex index = _model->index(row);
            auto found = _orderCards.find(key);
            QPointer<OnlineOrderCard> card = found == _orderCards.end() ? nullptr : found->second;
            // Taken out of the old map so that the clean-up loop below does not remove a card that
            // is still in use.
            if (found != _orderCards.end()) {
                _orderCards.erase(found);
            }
            // The old card goes back into the map for the clean-up loop, and the null pointer
            // makes the next test create its replacement.
            if (card && retranslate) {
                _orderCards.emplace(key, card);
                card = nullptr;
            }
            if (!card || _list->indexWidget(index) != card) {
                // New, retranslated, or dropped by the list when its rows were replaced.
                card = new OnlineOrderCard(_controller, _model->rows()[std::size_t(row)]);
                // The key is captured and not the row: a reload can move the order, so its present
                // position is looked up at the time of the click.
                connect(card, &OnlineOrderCard::collapseRequested, this, [this, key] {
                    for (int at = 0; at < _model->rowCount(); ++at) {
                        if (_model->expansionKey(at) == key && _model->expanded(at)) {
                            _model->toggle(at);
                            return;
                        }
                    }
                });
                // A card that grows or shrinks must have its row measured again, otherwise it
                // would be cut off or leave a gap.
                connect(card, &OnlineOrderCard::heightChanged, this, [this, key] {
                    for (int at = 0; at < _model->rowCount(); ++at) {
                        if (_model->expansionKey(at) == key) {
                            Q_EMIT _delegate->sizeHintChanged(_model->index(at));
                            return;
                        }
                    }
                });
                // The list takes ownership of the card and deletes any widget it replaces at this
                // index.
                _list->setIndexWidget(index, card);
                Q_EMIT _delegate->sizeHintChanged(index);
            }
            kept.emplace(key, card);
        }
    }
    // The pointers are QPointer because the list may already have deleted a card, for instance
    // after a model reset.
    for (auto& [key, card] : _orderCards) {
        if (!card) {
            continue;
        }
        // The card may be handling the click that folded it: it goes on the next turn of the event loop.
        for (int row = 0; row < _model->rowCount(); ++row) {
            // The card is detached only where the list still shows it; after a replacement the
            // index holds the new card, which must stay.
            if (_list->indexWidget(_model->index(row)) == card) {
                _list->setIndexWidget(_model->index(row), nullptr);
                Q_EMIT _delegate->sizeHintChanged(_model->index(row));
                break;
            }
        }
        if (card) {
            card->hide();
            card->deleteLater();
        }
    }
    _orderCards = std::move(kept);
}

bool QvoScreen::allowed() const {
    return _controller.can(QStringLiteral("devices.pair"));
}

// False until a first status has arrived, which leaves the polling at its slower pace.
bool QvoScreen::running() const {
    return _status && qvoMember(*_status, "running") == true;
}

void QvoScreen::setActive(bool active) {
    _active = active;
}

bool QvoScreen::active() const {
    // A dialog opened above the page, or a page laid over the window (the messaging), covers it.
    return _active && isVisible() && !pageCovered(this);
}

void QvoScreen::startTimer() {
    // The callback may fire after the screen is gone, so it holds a QPointer and not a bare this.
    QPointer<QvoScreen> self(this);
    _reload = _timers->start(kTick, [self] {
        if (self && !self->_lifetime.ended()) {
            self->tick();
        }
    });
}

void QvoScreen::tick() {
    // Set again before the activity test: the timer fires once per start, and returning first
    // would end the polling the first time the screen is hidden.
    startTimer();
    if (!active()) {
        return;
    }
    // Counts active ticks only, so time spent hidden does not bring the next slow reload closer.
    ++_tickCount;
    // The pointer is passed as a parameter, not captured: a coroutine copies its parameters into
    // its frame, while captures would die with the temporary lambda at the end of the statement.
    // Nobody waits for this task, so its exceptions stop here.
    if (running() || _tickCount % 3 == 0) {
        (void)[](QPointer<QvoScreen> self)->QCoro::Task<> {
            try {
                if (self) {
                    co_await unowned(self->_load(true));
                }
            } catch (...) {
            }
        }
        (QPointer<QvoScreen>(this));
    }
}

// Starts a step without waiting for it. Failures are not lost, because run turns them into the
// error on show.
void QvoScreen::start(QCoro::Task<> (QvoScreen::*step)()) {
    (void)run(step);
}

// What rethrowIfStopped does not throw again becomes a message for the user, followed by a refresh
// to show it.
QCoro::Task<> QvoScreen::run(QCoro::Task<> (QvoScreen::*step)()) {
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait((this->*step)());
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
        refreshView();
    }
}

// Gives _load the parameterless form that start and run take.
QCoro::Task<> QvoScreen::loadAgain() {
    return _load(false);
}

// Fetches status and rows and shows them together. A quiet load, used by the polling, skips the
// refresh at the start, but its result and its failure are shown like those of any other.
QCoro::Task<> QvoScreen::_load(bool quiet) {
    // Only one load runs at a time. A caller turned away here loses nothing by changing view or
    // page: the running load notices the change when it ends and loads again.
    if (_loading || _acting || _controller.client() == nullptr || !_controller.serverOk()) {
        co_return;
    }
    _loading = true;
    _quiet = quiet;
    // The request is remembered as it was sent, since the user can change these members during the
    // waits below.
    const std::string view = _view;
    const int page = _page;
    const std::string filters = _filters.key();
    const QString path = qvoLinkPagePath(view, page, _filters);
    if (!quiet) {
        refreshView();
    }

    std::optional<nlohmann::json> status;
    std::optional<nlohmann::json> answer;
    std::vector<nlohmann::json> items;
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        status = qvoCheckedLinkStatus(co_await _lifetime.wait(client->get(linkPath("status"))));
        // Fetched again because the controller may have dropped or replaced its client during the
        // wait.
        client = _controller.client();
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        answer = co_await _lifetime.wait(client->get(path));
        items = qvoLinkItems(*answer);
        // Covers are cached before the rows reach the model, whose pictures are created in
        // setRows. A failure here fails the whole load and leaves the old rows in place.
        co_await _lifetime.wait(_controller.cacheProductImages(qvoCoverProducts(view, items)));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Say products page 1 was asked for and the user has since chosen orders: the views differ, so
    // the rows are dropped and a new load follows. The filters count for orders only.
    const bool changed = view != _view || page != _page || (view == "orders" && filters != _filters.key());
    if (failure) {
        _error = friendlyError(failure);
    } else if (!changed) {
        // Status, rows and paging are replaced together and only on success, so a failed load
        // leaves the last good page under the error.
        _status = std::move(status);
        _model->setRows(view, std::move(items));
        _hasMore = qvoMember(*answer, "has_more") == true;
        const auto& total = qvoMember(*answer, "total");
        // A total that is not a whole number is treated as unknown rather than as 0.
        _total = total.is_number_integer() ? std::optional<std::int64_t>(total.get<std::int64_t>()) : std::nullopt;
        // The reload that follows a failed action leaves that failure on show: the user must see why.
        if (!_keepError) {
            _error.reset();
        }
    }
    // The flag protects the error for one load only; the next successful one clears it.
    _keepError = false;
    _loading = false;
    _quiet = false;
    refreshView();
    if (changed) {
        // Runs after _loading is cleared, as the guard at the top would otherwise turn this call
        // away.
        co_await _lifetime.wait(_load(false));
    }
}

QCoro::Task<> QvoScreen::_connect() {
    if (_acting) {
        co_return;
    }
    const QString key = _key->text().trimmed();
    // A key made of spaces is empty after trimming, and is answered here without a request.
    if (key.isEmpty()) {
        _error = keyMissing();
        refreshView();
        co_return;
    }
    _acting = true;
    _error.reset();
    refreshView();
    // Built before the wait, so later edits to the form do not alter what is sent.
    const nlohmann::json body = connectBody(_address->text().trimmed(), key, _followPrices->isChecked());
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        nlohmann::json answer = qvoCheckedLinkStatus(co_await _lifetime.wait(client->post(linkPath("connect"), body)));
        // Cleared only once the answer has passed the check; after a failure the key stays in the
        // field for another try.
        _key->clear();
        _status = std::move(answer);
        _page = 1;
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
        // Without this, a successful load just below would wipe the message at once.
        _keepError = true;
    }
    // Must precede the load, which refuses to run during an action.
    _acting = false;
    refreshView();
    co_await _lifetime.wait(_load(false));
}

// Asks for an import and keeps the status returned. No load follows: if that status says an import
// is running, the next active tick fetches the rows.
QCoro::Task<> QvoScreen::_sync() {
    if (_acting) {
        co_return;
    }
    _acting = true;
    refreshView();
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        nlohmann::json answer =
            qvoCheckedLinkStatus(co_await _lifetime.wait(client->post(linkPath("sync"), emptyBody())));
        _status = std::move(answer);
        _error.reset();
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    _acting = false;
    refreshView();
}

QCoro::Task<> QvoScreen::_disconnect() {
    if (_acting) {
        co_return;
    }
    // A copy of the shared pointer keeps the prompts alive for as long as the question is open.
    const auto prompts = _prompts;
    QvoConfirmation question = disconnectQuestion();
    const bool yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
    // _acting is not yet set while the question is open, so another action may have begun
    // meanwhile and is tested for again.
    if (!yes || _acting) {
        co_return;
    }
    _acting = true;
    refreshView();
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        nlohmann::json answer =
            qvoCheckedLinkStatus(co_await _lifetime.wait(client->post(linkPath("disconnect"), emptyBody())));
        _status = std::move(answer);
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    _acting = false;
    refreshView();
}

QCoro::Task<> QvoScreen::_resetImport() {
    if (_acting) {
        co_return;
    }
    // Set before the question, unlike in _disconnect, so polling and other actions hold still
    // until the user has answered.
    _acting = true;
    refreshView();
    const auto prompts = _prompts;
    QvoConfirmation question = resetQuestion();
    bool yes = false;
    std::exception_ptr asked;
    try {
        yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
    } catch (...) {
        rethrowIfStopped();
        asked = std::current_exception();
    }
    // Covers both a refusal and a question that failed. _acting is released first, since leaving
    // it set would block later loads and actions; a failure then goes on to the caller.
    if (!yes) {
        _acting = false;
        refreshView();
        if (asked) {
            std::rethrow_exception(asked);
        }
        co_return;
    }
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        nlohmann::json answer =
            qvoCheckedLinkStatus(co_await _lifetime.wait(client->post(linkPath("reset"), resetBody())));
        // The rows are emptied only after the server has accepted the reset, so a refused one
        // leaves the list as it was.
        _model->setRows(_view, {});
        _page = 1;
        _status = std::move(answer);
        _error.reset();
        refreshView();
        // The controller's own data is refreshed as well. If that fails, the error is shown
        // instead of the notice, although the reset has been accepted.
        co_await _lifetime.wait(_controller.refresh(true));
        _notice = t("Copies importées effacées. Réimportation demandée.");
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
        _keepError = true;
    }
    _acting = false;
    refreshView();
    co_await _lifetime.wait(_load(false));
}

void QvoScreen::chooseView(std::string view) {
    // Any name other than "orders" means products, so _view holds one of two values.
    _view = view == "orders" ? "orders" : "products";
    _page = 1;
    _total.reset();
    // Emptied at once so that the rows of one view are not shown under the other while the load
    // runs.
    _model->setRows(_view, {});
    refreshView();
    start(&QvoScreen::loadAgain);
}

void QvoScreen::_filterChanged() {
    // Drops a pause still waiting, as the search it would have started is sent now.
    _searchTimer.reset();
    _filters.search = _search->text();
    // A new search starts at the first page, because the old page number may lie beyond its
    // results.
    _page = 1;
    refreshView();
    start(&QvoScreen::loadAgain);
}

void QvoScreen::searchEdited() {
    _filters.search = _search->text();
    QPointer<QvoScreen> self(this);
    // Each edit stores a new timer over the last one, so the pause is counted from the latest
    // keystroke.
    _searchTimer = _timers->start(kSearchPause, [self] {
        if (self && !self->_lifetime.ended()) {
            self->_filterChanged();
        }
    });
}

void QvoScreen::setPage(int page) {
    // Page changes during a load are ignored, so repeated clicks do not run ahead of the rows on
    // show.
    if (_loading) {
        return;
    }
    // Pages start at 1: a request for 0 or below gives the first one.
    _page = std::max(1, page);
    refreshView();
    start(&QvoScreen::loadAgain);
}

QCoro::Task<> QvoScreen::openCover(int row) {
    if (row < 0 || row >= _model->rowCount()) {
        co_return;
    }
    // A copy, not a reference: a reload during the wait can replace the rows and would leave a
    // reference dangling.
    const nlohmann::json product = _model->rows()[std::size_t(row)];
    co_await _lifetime.wait(
        showProductCover(QPointer<QWidget>(this), QPointer<StoreController>(&_controller), product));
}

} // namespace tlr
