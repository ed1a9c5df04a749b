/*
 * Shows one finance section of a store (wallet, payment or social), picked by the feature string
 * given at construction. load fetches the capabilities, then the section's data and the operations
 * still waiting for a result; the answers are kept in members, and rebuild draws a new frame from
 * those members whenever they change. Writes go through command, or through resume for a waiting
 * operation, and both reload the section once the server reports the operation as applied. load
 * and loadPage each remember a generation number, so a late answer to an earlier request is
 * dropped. Waits run through _lifetime, which close_ ends.
 */
#include "tellaro_app/workspace/finance/qvo_finance_screen.h"

#include "finance_reading.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/finance/qvo_finance_editor.h"
#include "tellaro_app/workspace/finance/qvo_pin_dialog.h"
#include "tellaro_app/workspace/finance/qvo_wallet_details.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/qvo_finance_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace tlr {

namespace {

using namespace finance_reading;

// The display text of a money value: its "formatted" text, else nothing.
QString money(const nlohmann::json& value) {
    return text(at(qvoOptionalObject(value), "formatted"));
}

// Any feature other than payment and social gets the wallet title, the same fallback as in kind.
QString titleOf(const std::string& feature) {
    if (feature == "payment") {
        return t("Paramètres de paiement");
    }
    if (feature == "social") {
        return t("Profils sociaux");
    }
    return t("Portefeuille");
}

// A new task of a plain function call, so no lambda sits in a co_await expression.
QCoro::Task<bool> confirmWith(const std::shared_ptr<QvoFinanceDialogs>& dialogs, QWidget* parent, QString text) {
    return dialogs->confirm(QPointer<QWidget>(parent), std::move(text));
}

// A null name leaves the object name unset; the tab chips use this and set a name built from their
// key.
QPushButton* button(const QString& label, const char* name, QWidget* parent) {
    auto* b = new QPushButton(label, parent);
    if (name != nullptr) {
        b->setObjectName(QString::fromLatin1(name));
    }
    return b;
}

} // namespace

// ---- rows ------------------------------------------------------------------------------------------------

int QvoWalletRowsModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent means a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

// A withdrawal request has no label of its own, so its title is built from the id: 42 gives
// "Demande #42" in French. An id that is not an integer goes through text() instead. Deposits show
// their label.
QVariant QvoWalletRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const nlohmann::json& row = entry(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case titleRole: {
        if (_requests) {
            const auto& id = at(row, "id");
            return t("Demande") + QStringLiteral(" #") +
                   (id.is_number_integer() ? QString::number(id.get<std::int64_t>()) : text(id));
        }
        return text(at(row, "label"));
    }
    case subtitleRole:
        return dotted({text(at(at(row, "date"), "label")), t(text(at(at(row, "status"), "label")))});
    case amountRole:
        return money(at(row, "amount"));
    default:
        return {};
    }
}

// rebuild hands over the rows at every redraw, so equal rows return early and spare the attached
// views a model reset. The requests flag is compared too, because it changes how the same rows are
// titled.
void QvoWalletRowsModel::setRows(std::vector<nlohmann::json> rows, bool requests) {
    if (rows == _rows && requests == _requests) {
        return;
    }
    beginResetModel();
    _rows = std::move(rows);
    _requests = requests;
    endResetModel();
}

void QvoWalletRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const CorvelTheme& theme = currentTheme();
    painter->save();
    if (option.state & QStyle::State_MouseOver) {
        painter->fillRect(option.rect, theme.surfaceContainerHigh);
    }
    // A row of 56 pixels less 6 above and below leaves 44, so title and subtitle get 22 each.
    const QRect area = option.rect.adjusted(16, 6, -16, -6);
    const bool rtl = option.direction == Qt::RightToLeft;
    // AlignAbsolute stops Qt from mirroring left and right a second time; the swap for
    // right-to-left is already made here.
    const Qt::Alignment start = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    const Qt::Alignment end = Qt::AlignAbsolute | (rtl ? Qt::AlignLeft : Qt::AlignRight);
    QFont bold = option.font;
    bold.setWeight(QFont::DemiBold);
    // Amounts read left to right in every language (isolated so an Arabic line does not reorder them).
    const QString amount = QChar(0x2066) + index.data(QvoWalletRowsModel::amountRole).toString() + QChar(0x2069);
    // Measured with the bold font the amount is drawn in, plus 8 pixels of gap. The amount keeps
    // its full width, and title and subtitle are elided to what remains.
    const int amountWidth = QFontMetrics(bold).horizontalAdvance(amount) + 8;
    QRect texts = area;
    if (rtl) {
        texts.setLeft(area.left() + amountWidth);
    } else {
        texts.setRight(area.right() - amountWidth);
    }
    painter->setPen(theme.onSurface);
    painter->setFont(bold);
    painter->drawText(area, end | Qt::AlignVCenter, amount);
    painter->setFont(option.font);
    const QRect top(texts.left(), texts.top(), texts.width(), texts.height() / 2);
    const QRect bottom(texts.left(), texts.top() + texts.height() / 2, texts.width(), texts.height() / 2);
    painter->drawText(top, start | Qt::AlignVCenter,
                      QFontMetrics(option.font)
                          .elidedText(index.data(QvoWalletRowsModel::titleRole).toString(), Qt::ElideRight,
                                      top.width()));
    painter->setPen(theme.onSurfaceVariant);
    painter->drawText(bottom, start | Qt::AlignVCenter,
                      QFontMetrics(option.font)
                          .elidedText(index.data(QvoWalletRowsModel::subtitleRole).toString(), Qt::ElideRight,
                                      bottom.width()));
    painter->restore();
}

// rowsView computes the height of its lists from the same 56 pixels; change both together.
QSize QvoWalletRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), 56};
}

// ---- screen ----------------------------------------------------------------------------------------------

QvoFinanceScreen::QvoFinanceScreen(StoreController& controller, std::string feature, QWidget* parent,
                                   QvoFinanceScreenServices services)
    : QWidget(parent), _controller(controller), _feature(std::move(feature)), _services(std::move(services)) {
    setObjectName(QStringLiteral("qvo-finance-") + QString::fromStdString(_feature));
    // Services left empty by the caller get working defaults, so the rest of the class calls them
    // without a null check.
    if (!_services.dialogs) {
        _services.dialogs = std::make_shared<QvoFinanceDialogs>();
    }
    // open() returns at once instead of running a nested event loop, so nothing after the call may
    // count on the dialog being finished. With WA_DeleteOnClose the dialog destroys itself.
    if (!_services.showWithdraw) {
        _services.showWithdraw = [](QvoWithdrawDialog* dialog) {
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->open();
        };
    }
    if (!_services.showPin) {
        _services.showPin = [](QvoPinDialog* dialog) {
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->open();
        };
    }
    if (!_services.showDetails) {
        _services.showDetails = [this](const nlohmann::json& entry, bool request) {
            auto* dialog = new QvoWalletDetails(entry, request, this);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->open();
        };
    }
    _depositRows = new QvoWalletRowsModel(this);
    _requestRows = new QvoWalletRowsModel(this);
    _pageRows = new QvoWalletRowsModel(this);
    // The wallet has no editor: _editor stays null there, and the other methods test for that. The
    // editor is made once and moved from frame to frame by rebuild, which is why it starts as a
    // hidden child of the screen.
    if (_feature != "wallet") {
        _editor = new QvoFinanceEditor(_feature, this);
        _editor->hide();
        // _dirty is what makes load ask before it replaces the fields; it is cleared once a load
        // has filled the editor again.
        connect(_editor, &QvoFinanceEditor::edited, this, [this] { _dirty = true; });
        connect(_editor, &QvoFinanceEditor::saveRequested, this, [this] { (void)save(); });
        connect(_editor, &QvoFinanceEditor::pinRequested, this, &QvoFinanceScreen::pin);
    }
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    // A change in the store only redraws the frame with the new permissions and server state; it
    // fetches nothing.
    connect(&_controller, &StoreController::changed, this, [this] {
        if (!_closed) {
            rebuild();
        }
    });
    // The first rebuild puts a frame on screen before any answer. If access or the server is
    // missing, load only redraws and leaves _started false, so parametersChanged can try again.
    rebuild();
    (void)load();
}

// closeEvent may have run close_ already; the _closed flag makes the second call do nothing.
QvoFinanceScreen::~QvoFinanceScreen() {
    close_();
}

void QvoFinanceScreen::closeEvent(QCloseEvent* event) {
    close_();
    QWidget::closeEvent(event);
}

// Puts the screen in its final state; nothing sets _closed back to false. It also runs from the
// destructor body, where the child editor still exists and can be wiped.
void QvoFinanceScreen::close_() {
    if (_closed) {
        return;
    }
    _closed = true;
    // Nothing the screen still waits for comes back to it.
    _lifetime.end();
    // Raising both counters makes the generation tests in load and loadPage fail for requests that
    // are still running.
    ++_loadGeneration;
    ++_pageGeneration;
    _data.reset();
    _page.reset();
    _capabilities.reset();
    if (_editor != nullptr) {
        _editor->wipe();
    }
    _scrollValue = 0;
    _scrollPending = false;
}

// Both permissions are needed. Without them rebuild shows a single notice and load fetches
// nothing.
bool QvoFinanceScreen::allowed() const {
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage"));
}

// Stays false while there is no bootstrap, so the screen asks for an update of the server until
// one with platform_finance arrives.
bool QvoFinanceScreen::supported() const {
    const auto& boot = _controller.bootstrap();
    return boot && isTrue(at(qvoOptionalObject(at(*boot, "capabilities")), "platform_finance"));
}

bool QvoFinanceScreen::walletGuard() const {
    return isTrue(at(_capabilities, "wallet_guard"));
}

// The single gate for new writes. One waiting operation of this feature is enough to close it, and
// so is a failed read of the waiting list, because the state of earlier operations is then
// unknown. The scope is read by feature: payment needs scopes.payment_write to be true.
bool QvoFinanceScreen::canWrite() const {
    if (_closed || _loading || _saving || _reviewNeeded || _error || _pendingError || !_pending.empty() ||
        !_controller.serverOk() || !_capabilities) {
        return false;
    }
    return isTrue(at(qvoOptionalObject(at(*_capabilities, "scopes")), (_feature + "_write").c_str()));
}

// Turns the feature into the resource name on the server, social into social-profiles for example.
// load uses the result both as the path to fetch and as the kind that qvoFinanceData checks
// against.
std::string QvoFinanceScreen::kind() const {
    if (_feature == "social") {
        return "social-profiles";
    }
    if (_feature == "payment") {
        return "payment-settings";
    }
    return "wallet";
}

// Tells whether a load may still touch the screen after a wait. If load 3 starts while load 2
// waits, valid(2) is false and the answer to load 2 is thrown away.
bool QvoFinanceScreen::valid(std::int64_t generation) const {
    return !_closed && generation == _loadGeneration;
}

// Both parameters are taken by value because the coroutine may outlive the caller's variables. A
// missing client becomes an exception, so callers handle it in the same catch as a failed request.
QCoro::Task<nlohmann::json> QvoFinanceScreen::get(QString resource, QList<QPair<QString, QString>> query) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        throw DomainError("server_required", "Reconnectez le serveur local pour accéder à la caisse.");
    }
    co_return co_await _lifetime.wait(client->get(workspacePath(resource, query)));
}

// Starts the first load if it could not run at construction. Once load has passed its own checks
// it sets _started, and later calls do nothing.
void QvoFinanceScreen::parametersChanged() {
    if (!_started && !_closed && allowed() && supported() && _controller.serverOk()) {
        (void)load();
    }
}

// With ask, unsaved edits are dropped only after the user agrees. With refresh, the capabilities
// are fetched again and the data request carries refresh=1. A failure is kept in _error and shown
// by rebuild, not thrown to the caller.
QCoro::Task<> QvoFinanceScreen::load(bool ask, bool refresh) {
    // The redraw matters here: it shows the notice that tells why nothing is loaded.
    if (_closed || !allowed() || !supported() || !_controller.serverOk() || _controller.client() == nullptr) {
        rebuild();
        co_return;
    }
    // The question comes before the generation is raised, so answering no leaves the data, the
    // edits and any load already running as they were.
    if (ask && _dirty) {
        const QString question = QString::fromUtf8(TLR_TR("Abandonner les modifications non enregistrées ?"));
        const bool go = co_await _lifetime.wait(confirmWith(_services.dialogs, this, question));
        if (!go) {
            co_return;
        }
    }
    // From here on every earlier load is stale. The number is kept in a local and compared again
    // after each fetch.
    const std::int64_t generation = ++_loadGeneration;
    _started = true;
    _loading = true;
    _error.reset();
    _pendingError.reset();
    rebuild();
    std::exception_ptr failure;
    try {
        // The capabilities survive from one load to the next and are fetched only when missing or
        // when refresh is set.
        if (!_capabilities || refresh) {
            const QString resource = QStringLiteral("capabilities");
            // This request carries refresh=1 even if the caller did not ask for a refresh; only
            // the data query further down depends on the parameter.
            QList<QPair<QString, QString>> always{{QStringLiteral("refresh"), QStringLiteral("1")}};
            nlohmann::json capabilities = co_await _lifetime.wait(get(resource, std::move(always)));
            // Returning without clearing _loading is right here: the newer load has set it again
            // and clears it at its own end.
            if (!valid(generation)) {
                co_return;
            }
            _capabilities = std::move(capabilities);
        }
        // Two separate conditions, each with its own message: the read scope, such as
        // scopes.wallet_read, and then the service flag, such as wallet_service. Both throws land
        // in the outer catch and end up in _error.
        if (!isTrue(at(qvoOptionalObject(at(*_capabilities, "scopes")), (_feature + "_read").c_str()))) {
            throw DomainError("qvo_scope",
                              "Autorisez cette rubrique dans la connexion Desktop de votre compte vendeur, puis actualisez.");
        }
        if (!isTrue(at(*_capabilities, (_feature + "_service").c_str()))) {
            throw DomainError("qvo_service", "Mettez à jour le plugin de connexion et activez les codes fournis pour "
                                             "cette rubrique sur le site.");
        }
        QList<QPair<QString, QString>> query;
        if (refresh) {
            query.append({QStringLiteral("refresh"), QStringLiteral("1")});
        }
        const QString resource = QString::fromStdString(kind());
        nlohmann::json answer = co_await _lifetime.wait(get(resource, std::move(query)));
        if (!valid(generation)) {
            co_return;
        }
        // The answer is checked before anything is replaced. If the check throws, the editor
        // fields and _data keep their former content.
        nlohmann::json checked = _feature == "social" ? qvoSocialData(answer) : qvoFinanceData(answer, kind());
        if (_editor != nullptr) {
            _editor->replaceFields(checked);
        }
        // _dirty is cleared after replaceFields, so an edited signal caused by the refill would
        // not count as a change by the user.
        _data = std::move(checked);
        _dirty = false;
        // The inner try keeps a failed read of the waiting operations from discarding data that
        // loaded well. The section is still shown, but _pendingError keeps canWrite false.
        try {
            co_await _lifetime.wait(pendingRead(true));
        } catch (...) {
            // A closed screen is no error to display: this lets the Stopped exception through,
            // which catch (...) would otherwise turn into a message.
            rethrowIfStopped();
            if (valid(generation)) {
                _pendingError = friendlyError(std::current_exception());
            }
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // The failure of an outdated load is dropped just like its answer, so it cannot cover the
    // result of the newer one.
    if (!valid(generation)) {
        co_return;
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    _loading = false;
    rebuild();
}

// Replaces _pending with the waiting operations of this feature. Exceptions go to the caller, and
// the old list then stays, because it is swapped only after the whole answer has been read. Only
// load passes reviewed as true, so after a failed command a complete load is needed to lift
// _reviewNeeded.
QCoro::Task<> QvoFinanceScreen::pendingRead(bool reviewed) {
    const QString resource = QStringLiteral("operations");
    QList<QPair<QString, QString>> none;
    nlohmann::json answer = co_await _lifetime.wait(get(resource, std::move(none)));
    // The operations of all sections come in one list. With the prefix "wallet." the action
    // wallet.request is kept and payment.save is left out.
    const std::string prefix = _feature + ".";
    std::vector<nlohmann::json> pending;
    for (auto& row : rowsOf(at(answer, "items"))) {
        const auto& action = at(row, "action");
        if (action.is_string() && action.get<std::string>().rfind(prefix, 0) == 0) {
            // Only what a card shows is kept: never a request that could echo a code.
            nlohmann::json kept = nlohmann::json::object();
            for (const char* key : {"operation_id", "action", "state", "created_at", "result"}) {
                if (row.contains(key)) {
                    kept[key] = row[key];
                }
            }
            pending.push_back(std::move(kept));
        }
    }
    _pending = std::move(pending);
    _pendingError.reset();
    if (reviewed) {
        _reviewNeeded = false;
    }
}

// Sends one write and returns true only if the receipt says applied. Whatever the outcome, the
// waiting list is read again afterwards. Failures of the request end in _message, while the
// Stopped exception of a closed screen passes through to the caller.
QCoro::Task<bool> QvoFinanceScreen::command(QString action, nlohmann::json request) {
    if (!canWrite()) {
        co_return false;
    }
    // Set before the first wait, so a second click meanwhile finds canWrite false and sends
    // nothing.
    _saving = true;
    _message.reset();
    rebuild();
    bool applied = false;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        // The client is taken after the wait, since the connection may have changed during it.
        StoreClient* client = _controller.client();
        if (client == nullptr) {
            throw DomainError("server_required", "Reconnectez le serveur local pour accéder à la caisse.");
        }
        // Both fields are written before request is moved into the body, and they overwrite values
        // of the same name from the caller. Each command gets a new operation id.
        request["operation_id"] = newId();
        request["created_at"] = isoUtcText(SystemClock::shared()->nowUtcMicros());
        nlohmann::json body = {{"action", action.toStdString()}, {"request", std::move(request)}};
        const QString path = workspacePath(QStringLiteral("command"), {});
        nlohmann::json receipt = co_await _lifetime.wait(client->post(path, std::move(body)));
        // Any state other than applied counts as not applied, even without an exception. The
        // message of the receipt is then shown, or a hint to look at the waiting requests if it
        // has none.
        applied = at(receipt, "state") == "applied";
        const QString said = text(at(receipt, "message"));
        _message = applied          ? QString::fromUtf8(TLR_TR("Opération enregistrée."))
                   : !said.isEmpty() ? said
                                     : QString::fromUtf8(TLR_TR("Résultat à vérifier dans les demandes en attente."));
    } catch (...) {
        // An exception does not prove that the server did nothing, as the answer may have been
        // lost on the way. _reviewNeeded therefore blocks further writes until a load has read the
        // waiting list.
        rethrowIfStopped();
        _message = friendlyError(std::current_exception());
        _reviewNeeded = true;
    }
    // Also read after a failed send: if the server recorded the operation, it appears as a card
    // the user can check.
    try {
        co_await _lifetime.wait(pendingRead(false));
    } catch (...) {
        rethrowIfStopped();
        _pendingError = friendlyError(std::current_exception());
        _reviewNeeded = true;
    }
    _saving = false;
    rebuild();
    // The saved values are now on the server, so the reload does not ask about unsaved edits.
    if (applied) {
        co_await _lifetime.wait(load(false, true));
        // load covers only the overview of the wallet; the deposits and requests tabs have their
        // own paged list, which must be fetched separately.
        if (_feature == "wallet" && _tab != QStringLiteral("summary")) {
            co_await _lifetime.wait(loadPage());
        }
    }
    co_return applied;
}

// The withdrawal dialog's way into command. It gets a plain bool: false stands for a refused,
// failed or unconfirmed request as well as for a closed screen.
QCoro::Task<bool> QvoFinanceScreen::submitWithdrawal(nlohmann::json request) {
    try {
        const QString action = QStringLiteral("wallet.request");
        const bool applied = co_await _lifetime.wait(command(action, std::move(request)));
        co_return applied;
    } catch (const Stopped&) {
        // The screen closed meanwhile: the dialog only learns that nothing was applied.
    } catch (...) {
        // Reported here, never passed back through the dialog.
        _message = friendlyError(std::current_exception());
        _reviewNeeded = true;
        rebuild();
    }
    co_return false;
}

// Asks the server about a waiting operation, or closes it when dismiss is set. The row is taken by
// value because pendingRead replaces _pending, where it came from, while this coroutine is still
// running.
QCoro::Task<> QvoFinanceScreen::resume(nlohmann::json pending, bool dismiss) {
    if (dismiss) {
        const QString question =
            QString::fromUtf8(TLR_TR("Vérifiez le résultat sur le site avant de fermer cette demande."));
        const bool go = co_await _lifetime.wait(confirmWith(_services.dialogs, this, question));
        if (!go) {
            co_return;
        }
    }
    // Tested after the question, since the screen may have closed or started a save while the
    // dialog was open. canWrite would be the wrong test: it is false as long as an operation is
    // waiting, which is the very case handled here.
    if (_closed || _saving || !_controller.serverOk()) {
        co_return;
    }
    _saving = true;
    rebuild();
    bool applied = false;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        StoreClient* client = _controller.client();
        if (client == nullptr) {
            throw DomainError("server_required", "Reconnectez le serveur local pour accéder à la caisse.");
        }
        // Only the id goes back, not the original request; the dismiss flag is added only after
        // the user has confirmed.
        nlohmann::json body = {{"operation_id", at(pending, "operation_id")}};
        if (dismiss) {
            body["dismiss_after_verification"] = true;
        }
        const QString path = workspacePath(QStringLiteral("resume"), {});
        nlohmann::json answer = co_await _lifetime.wait(client->post(path, std::move(body)));
        // Three outcomes: applied leads to a reload, dismissed only to a message, and any other
        // state leaves the user with the hint that the result is still to be checked.
        const auto& state = at(answer, "state");
        applied = state == "applied";
        _message = applied               ? QString::fromUtf8(TLR_TR("Opération enregistrée."))
                   : state == "dismissed" ? QString::fromUtf8(TLR_TR("Vérification effectuée."))
                                          : QString::fromUtf8(TLR_TR("Résultat à vérifier dans les demandes en attente."));
        co_await _lifetime.wait(pendingRead(false));
    } catch (...) {
        rethrowIfStopped();
        applied = false;
        _message = friendlyError(std::current_exception());
    }
    _saving = false;
    rebuild();
    if (applied) {
        co_await _lifetime.wait(load(false, true));
    }
}

// Resets everything that belongs to the old tab before the new list is fetched. Choosing the
// current tab again does nothing.
QCoro::Task<> QvoFinanceScreen::selectTab(QString tab) {
    if (tab == _tab || _closed) {
        co_return;
    }
    // Raised here as well as in loadPage, because loadPage returns early for the summary tab.
    // Without this, an answer for the old tab could still be stored.
    ++_pageGeneration;
    _tab = std::move(tab);
    _pageNumber = 1;
    _page.reset();
    // The request just made stale will not clear this flag itself, and the summary tab starts no
    // new one that would.
    _pageLoading = false;
    _pageError.reset();
    rebuild();
    co_await _lifetime.wait(loadPage());
}

// Fetches page _pageNumber of the current tab. It is also the retry: after a failure the number is
// unchanged, so the same page is asked for again.
QCoro::Task<> QvoFinanceScreen::loadPage() {
    if (_closed || _tab == QStringLiteral("summary") || !_controller.serverOk() || _controller.client() == nullptr) {
        co_return;
    }
    const std::int64_t generation = ++_pageGeneration;
    // The summary is ruled out above, so anything but deposits means requests. The string serves
    // as resource name and as the kind to check the answer against.
    const std::string path = _tab == QStringLiteral("deposits") ? "wallet-deposits" : "wallet-requests";
    _pageLoading = true;
    _pageError.reset();
    rebuild();
    QList<QPair<QString, QString>> query{{QStringLiteral("page"), QString::number(_pageNumber)}};
    // Only the list of requests has a status filter.
    if (_tab == QStringLiteral("requests")) {
        query.append({QStringLiteral("status"), _status});
    }
    // The result stays in locals until the generation has been compared, so neither an old page
    // nor an old error reaches the members.
    std::optional<nlohmann::json> page;
    std::optional<QString> failure;
    try {
        const QString resource = QString::fromStdString(path);
        nlohmann::json answer = co_await _lifetime.wait(get(resource, std::move(query)));
        page = qvoFinanceData(answer, path);
    } catch (...) {
        rethrowIfStopped();
        failure = friendlyError(std::current_exception());
    }
    // _pageLoading is left alone here: a newer request, a tab change or close_ raised the counter.
    if (generation != _pageGeneration) {
        co_return;
    }
    if (page) {
        _page = std::move(page);
    } else {
        // _page may still hold the former page at this point; buildWallet does not show it while
        // _pageError is set.
        _pageError = failure;
    }
    _pageLoading = false;
    rebuild();
}

QCoro::Task<> QvoFinanceScreen::selectStatus(QString status) {
    // The page number counts within one filter, so another status starts again at page 1.
    _status = std::move(status);
    _pageNumber = 1;
    co_await _lifetime.wait(loadPage());
}

QCoro::Task<> QvoFinanceScreen::nextPage() {
    // The same conditions as for the button, tested again at the time of the call. Page 100 is the
    // last one even if has_more is true. After an error the next page is refused, since has_more
    // may belong to another page.
    if (_pageLoading || _pageError || _pageNumber >= 100 || !isTrue(at(_page, "has_more"))) {
        co_return;
    }
    ++_pageNumber;
    co_await _lifetime.wait(loadPage());
}

QCoro::Task<> QvoFinanceScreen::previousPage() {
    // An error does not block the way back, unlike in nextPage.
    if (_pageLoading || _pageNumber <= 1) {
        co_return;
    }
    --_pageNumber;
    co_await _lifetime.wait(loadPage());
}

// The question in load concerns only the features with an editor, since nothing sets _dirty for
// the wallet.
QCoro::Task<> QvoFinanceScreen::refresh() {
    co_await _lifetime.wait(load(true, true));
    if (_feature == "wallet" && _tab != QStringLiteral("summary")) {
        co_await _lifetime.wait(loadPage());
    }
}

void QvoFinanceScreen::withdraw() {
    if (!canWrite() || !_data) {
        return;
    }
    // The callback is handed to the dialog, so it holds a QPointer and not a bare this.
    QPointer<QvoFinanceScreen> self(this);
    auto* dialog = new QvoWithdrawDialog(
        *_data,
        [self](nlohmann::json request) -> QCoro::Task<bool> {
            // This lambda is not a coroutine itself; it returns a task made by another function.
            // Its captures are therefore not needed once it has returned, even if the dialog
            // destroys it while the task is waiting.
            if (!self) {
                return []() -> QCoro::Task<bool> { co_return false; }();
            }
            return self->submitWithdrawal(std::move(request));
        },
        _services.dialogs, this);
    _services.showWithdraw(dialog);
}

void QvoFinanceScreen::pin() {
    if (!canWrite() || !_data) {
        return;
    }
    // The dialog is told whether a withdrawal PIN already exists, as stated by the loaded data.
    const bool configured = isTrue(at(at(at(*_data, "security"), "withdraw_pin"), "configured"));
    auto* dialog = new QvoPinDialog(_controller, configured, this);
    QPointer<QvoFinanceScreen> self(this);
    // The PIN does not pass through the screen or through command: the dialog gets the controller,
    // and only its result comes back here. A cancelled dialog changes nothing.
    connect(dialog, &QDialog::finished, this, [self](int result) {
        if (!self || self->_closed || result != QDialog::Accepted) {
            return;
        }
        self->_message = QString::fromUtf8(TLR_TR("Code de retrait enregistré."));
        self->rebuild();
        (void)self->load(false, true);
    });
    _services.showPin(dialog);
}

QCoro::Task<bool> QvoFinanceScreen::save() {
    // canWrite is tested before the user is asked anything, and command tests it once more after
    // the answer.
    if (_closed || _editor == nullptr || !_data || !canWrite()) {
        co_return false;
    }
    try {
        // Only the payment details need a confirmation; social profiles are sent at once.
        if (_feature == "payment") {
            const QString question =
                QString::fromUtf8(TLR_TR("Enregistrer ces coordonnées pour les paiements de votre boutique ?"));
            const bool go = co_await _lifetime.wait(confirmWith(_services.dialogs, this, question));
            if (!go) {
                co_return false;
            }
        }
        // Read after the question: what the user typed meanwhile is sent.
        nlohmann::json request = _editor->request();
        // Gives payment.save or social.save, which starts with the prefix pendingRead looks for,
        // so an unfinished save shows up in the right section.
        const QString action = QString::fromStdString(_feature + ".save");
        const bool applied = co_await _lifetime.wait(command(action, std::move(request)));
        co_return applied;
    } catch (...) {
        rethrowIfStopped();
        // _reviewNeeded is not set here, because command handles a failed send itself. What
        // arrives here is, for example, an exception from the question or from reading the editor.
        _message = friendlyError(std::current_exception());
        rebuild();
    }
    co_return false;
}

// ---- frame -----------------------------------------------------------------------------------------------

QListView* QvoFinanceScreen::rowsView(QvoWalletRowsModel* model, QWidget* parent) {
    auto* view = new QListView(parent);
    view->setModel(model);
    // setItemDelegate does not take ownership, so the view is made the parent and the delegate
    // goes away with it at the next rebuild.
    view->setItemDelegate(new QvoWalletRowDelegate(view));
    view->setUniformItemSizes(true);
    // Pointer moves must reach the view without a pressed button for the hover fill in the
    // delegate's paint.
    view->setMouseTracking(true);
    view->setFrameShape(QFrame::NoFrame);
    // The height fits 1 to 12 rows of 56 pixels plus 4: no rows give 60, five give 284, twenty are
    // cut to twelve and give 676. Longer lists scroll inside the view.
    const int rows = std::min(model->rowCount(), 12);
    view->setMinimumHeight(std::max(rows, 1) * 56 + 4);
    // The model is a child of the screen and outlives the view, so the lambda may hold it
    // directly.
    connect(view, &QListView::clicked, this, [this, model](const QModelIndex& index) {
        if (index.isValid()) {
            _services.showDetails(model->entry(index.row()), model->requests());
        }
    });
    return view;
}

// Needs _data to be set, which rebuild checks before the call. The balances, the withdrawal button
// and the tabs are drawn for every tab; what follows depends on _tab.
void QvoFinanceScreen::buildWallet(QVBoxLayout* column, QWidget* parent) {
    const nlohmann::json& wallet = at(*_data, "wallet");
    const nlohmann::json& rules = at(*_data, "rules");
    // Two cards a line, so the four fit a narrow detail pane without a sideways scroll.
    auto* cards = new QGridLayout();
    int card_ = 0;
    const std::pair<const char*, const char*> balances[] = {
        {"available_balance", TLR_TR("Solde disponible")},
        {"gross_balance", TLR_TR("Solde du portefeuille")},
        {"pending_withdraw", TLR_TR("Retraits en attente")},
        {"pending_order_balance", TLR_TR("Versements en attente")},
    };
    for (const auto& [key, label] : balances) {
        auto* card = new QFrame(parent);
        card->setFrameShape(QFrame::StyledPanel);
        card->setObjectName(QStringLiteral("qvo-wallet-balance-") + QString::fromLatin1(key));
        auto* inner = new QVBoxLayout(card);
        inner->addWidget(plainTextLabel(t(QString::fromUtf8(label)), card, 13));
        auto* amount = plainTextLabel(money(at(wallet, key)), card, 22, QFont::DemiBold);
        amount->setTextInteractionFlags(Qt::TextSelectableByMouse);
        inner->addWidget(amount);
        card->setFixedWidth(250);
        cards->addWidget(card, card_ / 2, card_ % 2);
        ++card_;
    }
    // Column 2 holds nothing and takes the spare width, which keeps the fixed-width cards together
    // at the start edge.
    cards->setColumnStretch(2, 1);
    column->addLayout(cards);
    if (!text(at(rules, "blocked_reason")).isEmpty()) {
        column->addWidget(new QvoNotice(text(at(rules, "blocked_reason")), parent));
    }
    if (!walletGuard()) {
        column->addWidget(qvoNotice(QString::fromUtf8(TLR_TR("La protection financière est indisponible. Aucun retrait créé.")),
                                    parent));
    }
    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    auto* request = button(t("Demander un retrait"), "qvo-wallet-request", parent);
    // Three separate conditions: the general write gate, the rules sent with the wallet data, and
    // the wallet_guard capability. A missing guard also shows the notice above.
    request->setEnabled(canWrite() && isTrue(at(rules, "can_request")) && walletGuard());
    connect(request, &QPushButton::clicked, this, &QvoFinanceScreen::withdraw);
    actions->addWidget(request);
    column->addLayout(actions);

    auto* chips = new QHBoxLayout();
    const std::pair<const char*, const char*> tabs[] = {
        {"summary", TLR_TR("Vue d’ensemble")},
        {"deposits", TLR_TR("Versements")},
        {"requests", TLR_TR("Demandes de retrait")},
    };
    for (const auto& [key, label] : tabs) {
        auto* chip = button(t(QString::fromUtf8(label)), nullptr, parent);
        chip->setObjectName(QStringLiteral("qvo-wallet-tab-") + QString::fromLatin1(key));
        chip->setCheckable(true);
        chip->setChecked(_tab == QString::fromLatin1(key));
        const QString tab = QString::fromLatin1(key);
        connect(chip, &QPushButton::clicked, this, [this, tab] { (void)selectTab(tab); });
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    column->addLayout(chips);

    // The summary is drawn from _data alone and needs no page request, so it returns before the
    // filter and the pager.
    if (_tab == QStringLiteral("summary")) {
        QString line = t("Minimum de retrait") + labelColon() + money(at(wallet, "withdraw_limit"));
        const QString approved = text(at(wallet, "last_approved_text"));
        if (!approved.isEmpty()) {
            line += QLatin1Char('\n') + approved;
        }
        // The line is put together from parts that are already translated or formatted, hence the
        // translated marker.
        column->addWidget(new QvoNotice(line, parent, QvoNotice::Text::translated));
        if (!text(at(wallet, "pending_order_message")).isEmpty()) {
            column->addWidget(new QvoNotice(text(at(wallet, "pending_order_message")), parent));
        }
        column->addWidget(plainTextLabel(t("Derniers versements"), parent, 16, QFont::DemiBold));
        column->addWidget(rowsView(_depositRows, parent));
        column->addWidget(plainTextLabel(t("Dernières demandes"), parent, 16, QFont::DemiBold));
        column->addWidget(rowsView(_requestRows, parent));
        return;
    }
    if (_tab == QStringLiteral("requests")) {
        auto* statusChoice = new QComboBox(parent);
        statusChoice->setObjectName(QStringLiteral("qvo-wallet-status"));
        statusChoice->setFixedWidth(280);
        const std::pair<const char*, const char*> statuses[] = {
            {"all", TLR_TR("Tous")},
            {"pending", TLR_TR("En attente")},
            {"approved", TLR_TR("Approuvé")},
            {"cancelled", TLR_TR("Annulé")},
        };
        for (const auto& [key, label] : statuses) {
            statusChoice->addItem(t(QString::fromUtf8(label)), QString::fromLatin1(key));
        }
        // findData gives -1 for a status that is not in the list; max turns that into 0, the entry
        // for all.
        statusChoice->setCurrentIndex(std::max(0, statusChoice->findData(_status)));
        statusChoice->setEnabled(!_pageLoading);
        // activated is sent only for a choice by the user, so setting the index while drawing
        // cannot start a request.
        connect(statusChoice, &QComboBox::activated, this, [this, statusChoice](int index) {
            (void)selectStatus(statusChoice->itemData(index).toString());
        });
        column->addWidget(plainTextLabel(t("Statut"), parent, 13));
        column->addWidget(statusChoice);
    }
    if (_pageLoading) {
        auto* bar = new QProgressBar(parent);
        // An empty range makes the bar show activity without a percentage.
        bar->setRange(0, 0);
        column->addWidget(bar);
    }
    if (_pageError) {
        column->addWidget(new QvoNotice(*_pageError, parent));
        auto* retry = button(t("Réessayer"), "qvo-wallet-page-retry", parent);
        retry->setEnabled(!_pageLoading);
        connect(retry, &QPushButton::clicked, this, [this] { (void)loadPage(); });
        column->addWidget(retry);
    }
    // rebuild has filled _pageRows from _page before calling this method, so a row count of 0
    // means an empty page and not one still to come.
    if (!_pageLoading && !_pageError && _page) {
        if (_pageRows->rowCount() == 0) {
            column->addWidget(qvoNotice(QString::fromUtf8(TLR_TR("Aucune opération pour ce filtre.")), parent));
        } else {
            column->addWidget(rowsView(_pageRows, parent));
        }
    }
    auto* pager = new QHBoxLayout();
    pager->addStretch(1);
    auto* number = plainTextLabel(t("Page") + QLatin1Char(' ') + QString::number(_pageNumber), parent, 14);
    number->setObjectName(QStringLiteral("qvo-wallet-page-number"));
    pager->addWidget(number);
    auto* previous = button(t("Précédent"), "qvo-wallet-previous", parent);
    previous->setEnabled(!_pageLoading && _pageNumber > 1);
    connect(previous, &QPushButton::clicked, this, [this] { (void)previousPage(); });
    pager->addWidget(previous);
    auto* next = button(t("Suivant"), "qvo-wallet-next", parent);
    // Matches the test in nextPage, so the button is enabled only when a click would do something.
    next->setEnabled(!_pageLoading && !_pageError && _pageNumber < 100 && isTrue(at(_page, "has_more")));
    connect(next, &QPushButton::clicked, this, [this] { (void)nextPage(); });
    pager->addWidget(next);
    column->addLayout(pager);
}

// Throws the old frame away and draws a new one from the members, so callers change the members
// first and then call this. The order inside counts: save the scroll position, take the editor
// out, drop the old body, then build the new one.
void QvoFinanceScreen::rebuild() {
    if (_closed) {
        return;
    }
    // The rows live in their models; only the small frame around them is drawn again.
    if (_data && _feature == "wallet") {
        _depositRows->setRows(rowsOf(at(at(*_data, "deposits"), "items")), false);
        _requestRows->setRows(rowsOf(at(at(*_data, "requests"), "items")), true);
    }
    if (_page) {
        _pageRows->setRows(rowsOf(at(*_page, "items")), _tab == QStringLiteral("requests"));
    } else {
        // Empties the model, so the rows of the former tab do not remain while no page is loaded.
        _pageRows->setRows({}, _tab == QStringLiteral("requests"));
    }
    // Read first: hiding the old frame moves the focus, and its scroll area follows the focus.
    if (_scroll && !_scrollPending) {
        // Skipped while a restore is pending: the bar then still stands short of the wanted place,
        // and reading it would lose the position.
        _scrollValue = _scroll->verticalScrollBar()->value();
    }
    // With _scroll empty, signals from the old scroll bar fail the test in the two handlers below
    // and can no longer change _scrollValue.
    _scroll.clear();
    // The editor leaves the old frame whole: its texts, cursor and focus come back in the new one.
    QPointer<QWidget> focused;
    if (_editor != nullptr) {
        QWidget* current = QApplication::focusWidget();
        if (current != nullptr && _editor->isAncestorOf(current)) {
            focused = current;
        }
        _editor->hide();
        // The editor must have another parent before the old body is deleted, or it would be
        // destroyed with it.
        _editor->setParent(this);
    }
    if (_body != nullptr) {
        _column->removeWidget(_body);
        _body->hide();
        // Deleted later and not at once, because rebuild often runs inside the click of a button
        // that belongs to this very body.
        _body->deleteLater();
    }
    _body = new QWidget(this);
    _body->setObjectName(QStringLiteral("qvo-finance-body"));
    auto* outer = new QVBoxLayout(_body);
    outer->setContentsMargins(16, 16, 16, 16);
    _column->addWidget(_body);
    // The two early returns below leave the editor hidden under the screen and draw no scroll
    // area.
    if (!allowed()) {
        outer->addWidget(qvoNotice(QString::fromUtf8(TLR_TR("Autorisation de gestion de la boutique requise.")), _body));
        outer->addStretch(1);
        return;
    }
    if (!supported()) {
        outer->addWidget(qvoNotice(
            QString::fromUtf8(TLR_TR("Mettez à jour le serveur local et le logiciel pour accéder à ces rubriques.")),
            _body));
        outer->addStretch(1);
        return;
    }
    auto* header = new QHBoxLayout();
    header->addWidget(plainTextLabel(titleOf(_feature), _body, 20, QFont::DemiBold));
    header->addStretch(1);
    auto* refreshButton = button(t("Actualiser"), "qvo-finance-refresh", _body);
    refreshButton->setToolTip(t("Actualiser"));
    refreshButton->setEnabled(!_loading && !_saving && _controller.serverOk());
    connect(refreshButton, &QPushButton::clicked, this, [this] { (void)refresh(); });
    header->addWidget(refreshButton);
    outer->addLayout(header);
    if (!_controller.serverOk()) {
        outer->addWidget(
            qvoNotice(QString::fromUtf8(TLR_TR("Serveur local inaccessible. Reconnectez-vous pour continuer.")), _body));
    }
    // Only the first load gets an empty frame with a bar. On a reload the existing content stays,
    // with a bar above it.
    if (_loading && !_data) {
        auto* bar = new QProgressBar(_body);
        bar->setRange(0, 0);
        outer->addWidget(bar, 1, Qt::AlignCenter);
        return;
    }
    auto* scroll = new QScrollArea(_body);
    _scroll = scroll;
    // The new content grows as it is laid out; the old position is taken back once it fits again, unless the
    // user scrolls first.
    _scrollPending = _scrollValue > 0;
    QScrollBar* scrollBar = scroll->verticalScrollBar();
    connect(scrollBar, &QScrollBar::rangeChanged, this, [this, scrollBar](int, int max) {
        if (_scrollPending && _scroll && _scroll->verticalScrollBar() == scrollBar) {
            // Marks the change as the screen's own, so the valueChanged handler does not take it
            // for scrolling by the user.
            _scrollSetting = true;
            // With a saved position of 400 and a first maximum of 250, the bar goes to 250 and the
            // restore stays pending. When the maximum reaches 600, it goes to 400 and the restore
            // ends.
            scrollBar->setValue(std::min(_scrollValue, max));
            _scrollSetting = false;
            _scrollPending = max < _scrollValue;
        }
    });
    // A change not made by the screen becomes the new position to keep and ends a pending restore,
    // so the view does not jump back under the user.
    connect(scrollBar, &QScrollBar::valueChanged, this, [this, scrollBar](int value) {
        if (!_scrollSetting && _scroll && _scroll->verticalScrollBar() == scrollBar) {
            _scrollValue = value;
            _scrollPending = false;
        }
    });
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    if (_loading) {
        auto* bar = new QProgressBar(content);
        bar->setRange(0, 0);
        column->addWidget(bar);
    }
    if (_error) {
        column->addWidget(new QvoNotice(*_error, content));
        auto* retry = button(t("Réessayer"), "qvo-finance-retry", content);
        retry->setEnabled(!_loading && _controller.serverOk());
        connect(retry, &QPushButton::clicked, this, [this] { (void)load(false, true); });
        column->addWidget(retry);
    }
    if (_message) {
        auto* notice = new QvoNotice(*_message, content);
        notice->setObjectName(QStringLiteral("qvo-finance-message"));
        column->addWidget(notice);
    }
    if (_pendingError) {
        column->addWidget(new QvoNotice(*_pendingError, content));
    }
    // One card for each waiting operation. They are drawn outside the section's own content, so
    // they can be checked even when loading the data failed.
    for (const auto& item : _pending) {
        auto* card = new QFrame(content);
        card->setFrameShape(QFrame::StyledPanel);
        card->setObjectName(QStringLiteral("qvo-finance-pending"));
        auto* inner = new QVBoxLayout(card);
        inner->addWidget(plainTextLabel(t("Demande à vérifier"), card, 15, QFont::DemiBold));
        inner->addWidget(plainTextLabel(text(at(item, "created_at")) + QLatin1Char('\n') +
                                            t(text(at(qvoOptionalObject(at(item, "result")), "message"))),
                                        card, 13));
        auto* buttons = new QHBoxLayout();
        auto* check = button(t("Vérifier le résultat"), "qvo-finance-resume", card);
        check->setEnabled(!_saving && _controller.serverOk());
        // The lambda holds a copy of the row, since _pending may be replaced while the card is
        // still on screen.
        connect(check, &QPushButton::clicked, this, [this, item] { (void)resume(item); });
        buttons->addWidget(check);
        // Closing without a result is offered only for the uncertain state; the other cards can
        // only be checked.
        if (at(item, "state") == "uncertain") {
            auto* dismiss = button(t("Fermer après vérification"), "qvo-finance-dismiss", card);
            dismiss->setEnabled(!_saving && _controller.serverOk());
            connect(dismiss, &QPushButton::clicked, this, [this, item] { (void)resume(item, true); });
            buttons->addWidget(dismiss);
        }
        buttons->addStretch(1);
        inner->addLayout(buttons);
        column->addWidget(card);
    }
    if (_data && !_error && _feature == "wallet") {
        buildWallet(column, content);
    }
    // After an error _data may still hold older values, so neither the editor nor the wallet is
    // shown until a load succeeds.
    const bool editing = _editor != nullptr && _data && !_error;
    if (editing) {
        _editor->setState(canWrite(), _saving);
        column->addWidget(_editor);
        _editor->show();
    }
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    if (editing && focused && isVisible()) {
        // Shown at once, so that the field really takes the focus now. A hidden field would get it
        // only when it appears, after the position has been corrected below.
        _body->show();
        // Focusing a field scrolls it into view: the position the user had is put back after.
        _scrollSetting = true;
        focused->setFocus(Qt::OtherFocusReason);
        scrollBar->setValue(std::min(_scrollValue, scrollBar->maximum()));
        _scrollSetting = false;
        // The same rule as in the rangeChanged handler: if the content is still too short for the
        // saved position, the restore goes on as it grows.
        _scrollPending = scrollBar->maximum() < _scrollValue;
    }
}

} // namespace tlr
