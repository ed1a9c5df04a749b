// The marketplace management pane (the store settings or the coupons): its gates and load, the pending requests,
// the coupons' search and pages and their deletion. The store settings form is in qvo_store_editor.cpp, the
// coupons' list model and delegate in qvo_coupon_list.cpp.

#include "tellaro_app/workspace/management/qvo_management_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/catalog/qvo_product_editor.h"
#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"
#include "tellaro_app/workspace/management/qvo_coupon_editor.h"
#include "tellaro_app/workspace/qvo_pending_card.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/shown_date.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/review_media_downloader.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include "management_parts.h"

namespace tlr {

namespace management_parts {

Q_LOGGING_CATEGORY(managementLog, "tlr.ui")

QCoro::Task<> guarded(QCoro::Task<> task) {
    // For tasks nobody awaits: a failure has no caller to reach, so it ends here as a warning in
    // the log.
    try {
        co_await unowned(std::move(task));
    } catch (const std::exception& failure) {
        qCWarning(managementLog) << "management:" << failure.what();
    } catch (...) {
        // What isn't a std::exception goes through rethrowIfStopped first; it is logged as an
        // unknown failure only if that call returns.
        rethrowIfStopped();
        qCWarning(managementLog) << "management: unknown failure";
    }
}

QLabel* notice(const QString& text, QWidget* parent, bool error, const QString& name) {
    auto* label = plainTextLabel(text, parent, 13);
    label->setObjectName(name);
    label->setWordWrap(true);
    // The text can be selected so that the user can copy an error message.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFrameShape(QFrame::StyledPanel);
    label->setMargin(16);
    if (error) {
        // The label's own palette is copied and only the text colour replaced, so the other theme
        // colours stay.
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, currentTheme().error);
        label->setPalette(palette);
    }
    return label;
}

} // namespace management_parts

using nlohmann::json;
using namespace management_parts;

void QvoManagementScreen::setSearchText(const QString& text) {
    // Unchanged text must not restart the timer, or it would cause a needless reload from the
    // first page.
    if (text == _searchText) {
        return;
    }
    _searchText = text;
    // Starting a running timer begins its 400 ms again, so a request goes out only after a pause
    // in the typing.
    _searchTimer.start();
}

void QvoManagementScreen::next() {
    // While a load runs, _data still holds the page before it, and its cursor would be pushed a
    // second time by a quick double click.
    if (_loading || !_data || !qvoMember(*_data, "next_before").is_string()) {
        return;
    }
    // _cursors holds one entry for each page from the first to the current one, so its size is the
    // page number. From {nullopt}, a next_before of "120" gives {nullopt, "120"}, which is page 2.
    _cursors.push_back(qvoMember(*_data, "next_before").get<std::string>());
    spawn(_load());
}

void QvoManagementScreen::previous() {
    // The first entry stands for the first page and is never popped; _load reads back() and needs
    // at least one entry.
    if (_loading || _cursors.size() < 2) {
        return;
    }
    // Dropping the last cursor leaves the previous page's on top. That page is requested again,
    // not taken from memory.
    _cursors.pop_back();
    spawn(_load());
}

// ---- Screen ----

QvoManagementScreen::QvoManagementScreen(StoreController& controller, bool store, QWidget* parent,
                                         std::shared_ptr<QvoPrompts> prompts, std::shared_ptr<QvoEditorDialogs> dialogs)
    : QWidget(parent), _controller(controller), _store(store), _prompts(qvoPromptsOr(std::move(prompts), this)),
      _dialogs(std::move(dialogs)) {
    // The pane has two faces: the gate text with its retry button, and the content. refreshView
    // shows one or the other, so everything is built here once and only switched later.
    setObjectName(store ? QStringLiteral("qvo-manage-store") : QStringLiteral("qvo-manage-coupons"));
    auto* outer = new QVBoxLayout(this);
    _gate = plainTextLabel(QString(), this, 16);
    _gate->setObjectName(QStringLiteral("qvo-manage-gate"));
    _gate->setAlignment(Qt::AlignCenter);
    _gate->setWordWrap(true);
    outer->addWidget(_gate);
    _retry = new QPushButton(t("Réessayer"), this);
    _retry->setObjectName(QStringLiteral("qvo-manage-retry"));
    // Retrying asks for fresh data, which also requests the capabilities again: a right granted on
    // the site since the last load is then seen.
    connect(_retry, &QPushButton::clicked, this, [this] { spawn(_load(true)); });
    outer->addWidget(_retry, 0, Qt::AlignCenter);
    _content = new QWidget(this);
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* tools = new QHBoxLayout();
    _hint = plainTextLabel(QString(), _content, 13);
    _hint->setWordWrap(true);
    tools->addWidget(_hint, 1);
    _hint->setVisible(_store);
    // These widgets exist only in coupon mode, so other code may touch them only after testing
    // _store.
    if (!_store) {
        _search = new QLineEdit(_content);
        _search->setObjectName(QStringLiteral("qvo-coupon-search"));
        _search->setFixedWidth(300);
        _search->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant, 18), QLineEdit::LeadingPosition);
        // textEdited fires for the user's typing and not for text set by code.
        connect(_search, &QLineEdit::textEdited, this, &QvoManagementScreen::setSearchText);
        tools->insertWidget(0, _search);
        _refresh = new QPushButton(_content);
        _refresh->setObjectName(QStringLiteral("qvo-coupon-refresh"));
        connect(_refresh, &QPushButton::clicked, this, [this] { spawn(_load(true)); });
        _create = new QPushButton(_content);
        _create->setObjectName(QStringLiteral("qvo-coupon-create"));
        connect(_create, &QPushButton::clicked, this, [this] { spawn(_editCoupon()); });
        tools->addWidget(_create);
        tools->addWidget(_refresh);
    }
    _searchTimer.setSingleShot(true);
    _searchTimer.setInterval(400);
    connect(&_searchTimer, &QTimer::timeout, this, [this] {
        // Cursors belong to the search they came from, so a new search starts again at the first
        // page.
        _cursors = {std::nullopt};
        spawn(_load());
    });
    _coupons = new QvoCouponModel(this);

    _readOnly = plainTextLabel(t("Consultation seule"), _content, 12);
    _readOnly->setObjectName(QStringLiteral("qvo-manage-read-only"));
    _readOnly->setFrameShape(QFrame::StyledPanel);
    tools->addWidget(_readOnly);
    column->addLayout(tools);
    _progress = new QProgressBar(_content);
    _progress->setObjectName(QStringLiteral("qvo-manage-progress"));
    // A range of 0 to 0 makes Qt show a moving bar with no percentage, as the duration isn't
    // known.
    _progress->setRange(0, 0);
    _progress->setFixedHeight(3);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    auto* scroll = new QScrollArea(_content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    _list = new QVBoxLayout(inner);
    _notices = new QWidget(inner);
    new QVBoxLayout(_notices);
    _notices->layout()->setContentsMargins(0, 0, 0, 0);
    _list->addWidget(_notices);
    if (!_store) {
        _couponBox = new QWidget(inner);
        auto* box = new QVBoxLayout(_couponBox);
        box->setContentsMargins(0, 0, 0, 0);
        _couponNotice = plainTextLabel(QString(), _couponBox, 14);
        _couponNotice->setObjectName(QStringLiteral("qvo-coupon-notice"));
        _couponNotice->setAlignment(Qt::AlignCenter);
        _couponNotice->setWordWrap(true);
        box->addWidget(_couponNotice);
        _couponList = new QListView(_couponBox);
        _couponList->setObjectName(QStringLiteral("qvo-coupon-list"));
        _couponList->setModel(_coupons);
        // The delegate keeps these callbacks, so they hold a guarded pointer and do nothing once
        // the screen is gone.
        QPointer<QvoManagementScreen> self(this);
        _couponList->setItemDelegate(
            new QvoCouponDelegate([self] { return self && self->_write(); },
                                  [self](int row) {
                                      if (self && row < self->_coupons->rowCount()) {
                                          // The coupon goes into the coroutine by value: the model
                                          // may be reset while the confirmation is open, and the
                                          // deletion has to stay with the coupon the user clicked.
                                          self->spawn(self->_deleteCoupon(self->_coupons->row(row)));
                                      }
                                  },
                                  [self](int row) {
                                      if (self && row < self->_coupons->rowCount()) {
                                          self->spawn(self->_editCoupon(self->_coupons->row(row)));
                                      }
                                  },
                                  _couponList));
        _couponList->setMinimumHeight(420);
        _couponList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        box->addWidget(_couponList, 1);
        auto* pager = new QHBoxLayout();
        pager->addStretch();
        _previous = new QPushButton(_couponBox);
        _previous->setObjectName(QStringLiteral("qvo-coupon-previous"));
        connect(_previous, &QPushButton::clicked, this, &QvoManagementScreen::previous);
        pager->addWidget(_previous);
        _page = plainTextLabel(QString(), _couponBox, 13);
        _page->setObjectName(QStringLiteral("qvo-coupon-page"));
        pager->addWidget(_page);
        _next = new QPushButton(_couponBox);
        _next->setObjectName(QStringLiteral("qvo-coupon-next"));
        connect(_next, &QPushButton::clicked, this, &QvoManagementScreen::next);
        pager->addWidget(_next);
        pager->addStretch();
        box->addLayout(pager);
        _list->addWidget(_couponBox, 1);
    }
    _list->addStretch();

    scroll->setWidget(inner);
    column->addWidget(scroll, 1);
    outer->addWidget(_content, 1);
    // If the gates are still closed now, the first load below returns at once and this signal
    // starts it later.
    connect(&_controller, &StoreController::changed, this, &QvoManagementScreen::controllerChanged);
    refreshView();
    spawn(_load());
}

QvoManagementScreen::~QvoManagementScreen() = default;

// The task isn't awaited: QCoro tasks start when they are called, so it runs up to its first wait
// before control returns here. Anything it throws ends in guarded.
void QvoManagementScreen::spawn(QCoro::Task<> task) {
    guarded(std::move(task));
}

namespace {

bool platformWorkspace(const StoreController& controller) {
    const auto& bootstrap = controller.bootstrap();
    // The comparison is with JSON true, so a missing member or another type counts as no support.
    // Before the bootstrap has arrived the answer is no as well.
    return bootstrap && qvoMember(qvoMember(*bootstrap, "capabilities"), "platform_workspace") == true;
}

} // namespace

bool QvoManagementScreen::gatesPass() const {
    // Everything a load needs before it may ask the server: both rights, a server that offers the
    // workspace, and a live connection. refreshView tests the rights, the workspace and the
    // connection in this order to pick its message.
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage")) &&
           platformWorkspace(_controller) && _controller.serverOk() && _controller.client() != nullptr;
}

bool QvoManagementScreen::scope(const std::string& name) const {
    // Until the capabilities are loaded every scope counts as refused, so nothing can be edited
    // during the first load.
    return _capabilities && qvoMember(qvoMember(*_capabilities, "scopes"), name.c_str()) == true;
}

bool QvoManagementScreen::_write() const {
    const std::string area = _store ? "store" : "coupons";
    // Writing needs a settled state as well as the right: no error, no running load or write, no
    // stale data, and a known, empty list of pending requests. One unresolved request therefore
    // closes all writing in this pane, since sending a change again could apply it twice.
    return !_error && scope(area + "_write") && _controller.serverOk() && !_loading && !_busy && !_pendingLoading &&
           !_pendingError && !(_data && qvoMember(*_data, "stale") == true) && _pending.empty();
}

void QvoManagementScreen::controllerChanged() {
    // The signal can come often; _started limits this to the first load, after which only the view
    // is refreshed.
    if (!_started && gatesPass()) {
        spawn(_load());
    }
    refreshView();
}

QString QvoManagementScreen::_actionLabel(const std::string& action) {
    if (action == "coupon.save") {
        return t("Enregistrer un coupon");
    }
    if (action == "coupon.delete") {
        return t("Supprimer un coupon");
    }
    if (action == "store.save") {
        return t("Modifier le magasin");
    }
    // An action unknown here still gets a neutral label, so its pending card has a headline.
    return t("Demande à vérifier");
}

void QvoManagementScreen::_confirmResult(const json& receipt) {
    // Only "applied" is a success. Every other state, or none at all, becomes an exception, so the
    // caller's catch shows it in place of the success message. A missing code or message gets a
    // general one.
    if (qvoMember(receipt, "state") == "applied") {
        return;
    }
    const json& code = qvoMember(receipt, "code");
    const json& message = qvoMember(receipt, "message");
    throw DomainError(code.is_string() ? code.get<std::string>() : "qvo_unconfirmed",
                      message.is_string() ? message.get<std::string>()
                                          : TLR_TR("Résultat à vérifier dans les demandes en attente."));
}

std::vector<json> QvoManagementScreen::_rows(const json& value) {
    std::vector<json> rows;
    // Null means no rows, while any other value that isn't an array is a malformed answer and
    // throws.
    if (value.is_null()) {
        return rows;
    }
    if (!value.is_array()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    for (const json& element : value) {
        rows.push_back(objectMap(element));
    }
    return rows;
}

QCoro::Task<> QvoManagementScreen::_load(bool fresh) {
    // Runs in two stages, each with its own error: first the capabilities and the page or
    // settings, then the pending requests. If the gates are closed it does nothing, and
    // refreshView explains why.
    if (!gatesPass()) {
        co_return;
    }
    // Set only once the gates have passed; set earlier, it would keep controllerChanged from
    // starting the first load.
    _started = true;
    // A newer load makes every wait of this one end.
    _loadGeneration.advance();
    // The flags change before the first wait, so the buttons are off by the time the request goes
    // out. _data is left alone, and the old page stays readable meanwhile.
    _loading = true;
    _error.reset();
    _pendingError.reset();
    refreshView();
    std::optional<QString> failure;
    try {
        // The controller can drop its client while a request is under way; the guarded pointer
        // then turns null instead of dangling, which is why it is tested again after the wait
        // below.
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        // The capabilities are kept from one load to the next, so turning a page costs no extra
        // request. A fresh load replaces them.
        if (!_capabilities || fresh) {
            const json capabilities = co_await _lifetime.wait(
                client->get(qvo::workspacePath(QStringLiteral("capabilities?refresh=1"))), _loadGeneration);
            _capabilities = capabilities;
        }
        const std::string area = _store ? "store" : "coupons";
        // The scope is checked before the request, so the user reads how to grant it and not a
        // plain refusal.
        if (!scope(area + "_read")) {
            throw DomainError("qvo_scope", TLR_TR("Autorisez cette rubrique dans la connexion Desktop de votre compte "
                                                  "vendeur, puis actualisez."));
        }
        // The scope is the account's permission, this is the site's ability to serve the section;
        // both have to hold, and a missing member counts as no.
        if (qvoMember(*_capabilities, _store ? "store_service" : "coupon_service") != true) {
            throw DomainError("qvo_service", TLR_TR("Mettez à jour le plugin de connexion et activez les codes fournis "
                                                    "pour cette rubrique sur le site."));
        }
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        QString path;
        if (_store) {
            path = qvo::workspacePath(fresh ? QStringLiteral("store-settings?refresh=1")
                                            : QStringLiteral("store-settings"));
        } else {
            qvo::QueryParameters query{{"q", toUtf8(_searchText.trimmed())}};
            // The first page has no cursor and sends no "before". Page 2 with the cursor "120"
            // sends q and before=120, plus refresh=1 when fresh.
            if (_cursors.back()) {
                query.emplace_back("before", *_cursors.back());
            }
            if (fresh) {
                query.emplace_back("refresh", "1");
            }
            path = qvo::workspacePath(QStringLiteral("coupons?")) + QString::fromStdString(qvo::encodeQuery(query));
        }
        const json answer = co_await _lifetime.wait(client->get(path), _loadGeneration);
        // Both branches check the answer before assigning it: if the check throws, the last good
        // data stay in place.
        if (_store) {
            _data = qvoStoreSettingsForm(answer);
        } else {
            checkCouponPage(answer);
            _data = answer;
        }
        // A new number tells refreshView to build the store form again from these data.
        ++_dataGeneration;
    } catch (const std::exception& e) {
        failure = friendlyError(e);
    }
    _loading = false;
    // The pending requests aren't asked for after a failed first stage. _pending keeps its former
    // content, and _error alone already blocks writing.
    if (failure) {
        _error = failure;
        refreshView();
        co_return;
    }
    // Raised before the refresh, so the new data can be read at once while writing stays closed
    // until the pending list is known.
    _pendingLoading = true;
    refreshView();
    std::optional<QString> pendingFailure;
    std::vector<json> pending;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        const json answer =
            co_await _lifetime.wait(client->get(QString::fromLatin1(qvo::kOperationsPath)), _loadGeneration);
        for (const json& row : _rows(qvoMember(answer, "items"))) {
            const json& action = qvoMember(row, "action");
            // rfind from position 0 is a prefix test: the coupon pane keeps "coupon.delete" and
            // leaves "store.save" to the store pane.
            if (action.is_string() && action.get<std::string>().rfind(_store ? "store." : "coupon.", 0) == 0) {
                pending.push_back(row);
            }
        }
    } catch (const std::exception& e) {
        pendingFailure = friendlyError(e);
    }
    // If the list can't be read the old one is kept, and _pendingError blocks writing, since an
    // unknown list isn't an empty one.
    if (pendingFailure) {
        _pendingError = pendingFailure;
    } else {
        _pending = std::move(pending);
    }
    _pendingLoading = false;
    refreshView();
}

QPointer<StoreClient> QvoManagementScreen::_reachedClient(StoreController& controller) {
    QPointer<StoreClient> client(controller.client());
    if (!client) {
        throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
    }
    return client;
}

QCoro::Task<QPointer<StoreClient>> QvoManagementScreen::_startWrite() {
    // _busy goes up before the wait, so a second click finds it set. This function never lowers
    // it: callers have to do so after both success and failure.
    _busy = true;
    _message.reset();
    refreshView();
    co_await _lifetime.wait(_controller.requireLocalServer());
    // The client is read after the wait, so it is the controller's current one and not one from
    // before.
    co_return _reachedClient(_controller);
}

QCoro::Task<> QvoManagementScreen::_resume(json operation, bool acknowledge) {
    // Tests _busy and not _write(), which is false as long as a request is pending and would block
    // the very step that settles it.
    if (_busy) {
        co_return;
    }
    if (acknowledge) {
        // A local copy keeps the prompts alive while the question is open. Only closing a request
        // by hand asks for confirmation; a plain check of its result goes straight on.
        const auto prompts = _prompts;
        QvoConfirmation question{
            QString::fromUtf8(TLR_TR("Confirmer la vérification sur le site")), QString(),
            QString::fromUtf8(TLR_TR("Vérifiez le résultat de cette demande sur Solbury avant de la clôturer. Une "
                                     "nouvelle demande pourrait sinon répéter la modification.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Résultat vérifié"))};
        const bool yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
        if (!yes) {
            co_return;
        }
    }
    try {
        // Inside the try, so that a server that can't be reached ends in a message too and _busy
        // is still lowered below.
        const QPointer<StoreClient> client = co_await _lifetime.wait(_startWrite());
        json body = qvoResumeRequest(qvoText(operation, "operation_id"), acknowledge);
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kResumePath), std::move(body)));
        const json& message = qvoMember(answer, "message");
        _message = message.is_string() ? toQString(message.get<std::string>()) : t("Vérification effectuée.");
    } catch (const std::exception& e) {
        _message = friendlyError(e);
    }
    // Lowered before the reload, whose own flags take over. _load leaves _message alone, so the
    // outcome stays visible above the fresh data.
    _busy = false;
    refreshView();
    co_await _lifetime.wait(_load(true));
}

QCoro::Task<> QvoManagementScreen::_deleteCoupon(json coupon) {
    // Checked before the question is asked, so the user never confirms a deletion that is already
    // known to be impossible.
    if (_busy || !_write()) {
        co_return;
    }
    const auto prompts = _prompts;
    QvoConfirmation question{t("Supprimer le coupon") + QLatin1Char(' ') + toQString(qvoText(coupon, "title")) +
                                 QStringLiteral(" ?"),
                             QString(),
                             QString::fromUtf8(TLR_TR("Ce coupon sera placé dans la corbeille du site et ne pourra "
                                                      "plus être utilisé.")),
                             QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Supprimer"))};
    const bool yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
    if (!yes) {
        co_return;
    }
    try {
        const QPointer<StoreClient> client = co_await _lifetime.wait(_startWrite());
        json request = qvoOperation(_controller.clock());
        // The id and revision come from the coupon as it was listed when the user clicked, not
        // from the model's present rows.
        request["coupon_id"] = qvoMember(coupon, "id");
        request["revision"] = qvoMember(coupon, "revision");
        request["confirm"] = true;
        json body = qvoCommandBody("coupon.delete", std::move(request));
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kCommandPath), std::move(body)));
        // A returned answer isn't enough: a receipt that isn't "applied" throws here, and the
        // success message below is skipped.
        _confirmResult(answer);
        _message = t("Coupon supprimé.");
    } catch (const std::exception& e) {
        _message = friendlyError(e);
    }
    _busy = false;
    refreshView();
    // Reloads after a failure as well: the request may now be pending, and the fresh list shows
    // it. The cursors are unchanged, so the same page comes back.
    co_await _lifetime.wait(_load(true));
}

void QvoManagementScreen::setImageFetch(_StoreEditor::ImageFetch fetch) {
    _imageFetch = std::move(fetch);
    // Works before and after the form exists: the fetch is stored for forms built later and given
    // at once to the present one. Set before the first form, it also keeps refreshView from
    // creating its own downloader.
    if (_editor) {
        _editor->setImageFetch(_imageFetch,
                               QString::fromUtf8(TLR_SOLBURY_MEDIA_HOSTS).split(QLatin1Char(','), Qt::SkipEmptyParts));
    }
}

void QvoManagementScreen::setCouponDialogs(std::shared_ptr<QvoCouponDialogs> dialogs) {
    _couponDialogs = std::move(dialogs);
}

bool QvoManagementScreen::canCreate() const {
    // A new coupon needs the right to write and a subscription that says so explicitly; a missing
    // can_create means no.
    return _write() && _data && qvoMember(qvoOptionalObject(qvoMember(*_data, "subscription")), "can_create") == true;
}

QCoro::Task<> QvoManagementScreen::_editCoupon(std::optional<json> coupon) {
    // Without a coupon this is a creation and has to pass canCreate() too. Editing an existing one
    // needs only the right to write, even if the subscription allows no new coupons.
    if (_busy || !_write() || (!coupon && !canCreate())) {
        co_return;
    }
    std::int64_t id = 0;
    if (coupon) {
        try {
            id = qvoIntegerPart(qvoMember(*coupon, "id"));
        } catch (const std::exception&) {
            id = 0;
        }
    }
    if (!_couponDialogs) {
        _couponDialogs = std::make_shared<QvoCouponDialogs>();
    }
    // The local copy keeps the dialogs alive if setCouponDialogs replaces them while one is open.
    const auto dialogs = _couponDialogs;
    const bool changed = co_await _lifetime.wait(dialogs->editCoupon(this, &_controller, id));
    if (changed) {
        co_await _lifetime.wait(_load(true));
    }
}

QCoro::Task<> QvoManagementScreen::saved(json answer) {
    // The answer is checked before it is stored; if it is malformed, the exception goes to the
    // form that awaits this call and the present data stay.
    const json checked = qvoStoreSettingsForm(answer);
    _data = checked;
    // Makes the refresh below replace the form with one built from the saved settings.
    ++_dataGeneration;
    _pending.clear();
    _message = t("Paramètres enregistrés.");
    // Not awaited: the register's own data follow in the background.
    guarded(_controller.refresh(true));
    refreshView();
    co_return;
}

void QvoManagementScreen::refreshView() {
    // Draws the whole pane from the current fields and sends no request of its own, so it can be
    // called after any change of state. Texts are set here and not only in the constructor, so
    // that they follow a change of language.
    _hint->setText(t("Rechargez depuis le formulaire pour conserver ou abandonner vos modifications."));
    _readOnly->setText(t("Consultation seule"));
    _retry->setText(t("Réessayer"));
    const int language = int(AppStrings::language());
    // -1 means no language has been recorded yet, so the first pass isn't taken for a change.
    const bool retranslate = _language != -1 && _language != language;
    _language = language;
    QString gate;
    // The first obstacle wins, from the one the user can do least about to the mere lack of data.
    // An empty gate means that none is left.
    if (!(_controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage")))) {
        gate = t("Cette rubrique est réservée au responsable de la boutique.");
    } else if (!platformWorkspace(_controller)) {
        gate = t("Mettez à jour le serveur local pour accéder à cette rubrique.");
    } else if (!_controller.serverOk()) {
        gate = t("Reconnectez le serveur local pour accéder à cette rubrique.");
    } else if (!_data) {
        // The condition covers both "loading" and "not started". After a failed first load the
        // error itself is the gate text; once there are data, an error appears as a notice above
        // them instead.
        gate = _loading || !_started ? t("Chargement…") : _error.value_or(t("Aucune donnée disponible."));
    }
    _gate->setVisible(!gate.isEmpty());
    _gate->setText(gate);
    // Retrying helps only when the gates are open and a load has ended without data; for a missing
    // right or connection the button stays hidden.
    _retry->setVisible(gate.isEmpty() ? false : (!_data && _started && !_loading && gatesPass()));
    _content->setVisible(gate.isEmpty());
    // Beyond this point _data has a value, which the code below relies on when it dereferences it.
    if (!gate.isEmpty()) {
        return;
    }
    const std::string area = _store ? "store" : "coupons";
    // Follows the scope alone: a load or a pending request closes writing for a while, but doesn't
    // make the pane read-only.
    _readOnly->setVisible(!scope(area + "_write"));
    _progress->setVisible(_loading || _pendingLoading || _busy);

    auto* layout = _notices->layout();
    // The notices are rebuilt at each refresh. Old ones are hidden at once and deleted later,
    // because this can run from a click in a pending card, which must outlive its own handler. The
    // layout item belongs to the caller after takeAt and is deleted directly.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (_error) {
        layout->addWidget(notice(*_error, _notices, true, QStringLiteral("qvo-manage-error")));
    }
    if (qvoMember(*_data, "stale") == true) {
        layout->addWidget(notice(t("Données en cache : reconnectez Solbury avant de modifier."), _notices, false,
                                 QStringLiteral("qvo-manage-stale")));
    }
    if (_pendingError) {
        layout->addWidget(notice(t("Demandes à vérifier") + labelColon() + *_pendingError, _notices, true,
                                 QStringLiteral("qvo-manage-pending-error")));
    }
    if (_message) {
        layout->addWidget(notice(*_message, _notices, false, QStringLiteral("qvo-manage-message")));
    }
    if (!_pending.empty()) {
        auto* cards = new QvoPendingCard(
            {.row = QStringLiteral("qvo-manage-pending"),
             .check = QStringLiteral("qvo-manage-check"),
             .verified = QStringLiteral("qvo-manage-verified")},
            {.headline = [](const json& operation) { return _actionLabel(qvoText(operation, "action")); },
             .detail =
                 [](const json& operation) {
                     return toQString(qvoText(operation, "created_at")) + QLatin1Char('\n') +
                            toQString(qvoText(operation, "operation_id"));
                 }},
            [this](const json& operation, bool acknowledge) { spawn(_resume(operation, acknowledge)); }, _notices);
        // While a write runs the cards stay visible but their actions are off.
        cards->setOperations(_pending, !_busy,
                             {.check = t("Vérifier le résultat"), .verified = t("Résultat vérifié sur le site")});
        layout->addWidget(cards);
    }
    if (!_store) {
        _search->setPlaceholderText(t("Rechercher un coupon"));
        _refresh->setText(t("Actualiser"));
        _refresh->setEnabled(!_loading && !_busy);
        _create->setText(t("Créer un coupon"));
        _create->setEnabled(canCreate());
        _previous->setText(t("Précédent"));
        _next->setText(t("Suivant"));
        const json& subscription = qvoOptionalObject(qvoMember(*_data, "subscription"));
        // Only an explicit false blocks the list; a page that says nothing of can_view is shown.
        // can_create works the other way round and has to be true.
        const bool blocked = qvoMember(subscription, "can_view") == false;
        std::vector<json> rows;
        if (!blocked && qvoMember(*_data, "items").is_array()) {
            rows = _data->at("items").get<std::vector<json>>();
        }
        _coupons->setRows(std::move(rows));
        const json& message = qvoMember(subscription, "blocked_message");
        // The notice serves two cases, a blocked subscription and an empty result. The list itself
        // is hidden only when blocked.
        _couponNotice->setVisible(blocked || _coupons->rowCount() == 0);
        _couponNotice->setText(blocked ? (message.is_string() ? toQString(message.get<std::string>())
                                                              : t("Un abonnement vendeur actif est nécessaire."))
                                       : t("Aucun coupon pour cette recherche."));
        _couponList->setVisible(!blocked);
        _page->setText(t("Page") + QLatin1Char(' ') + QString::number(_cursors.size()));
        _previous->setEnabled(!_loading && _cursors.size() >= 2);
        _next->setEnabled(!_loading && qvoMember(*_data, "next_before").is_string());
    }
    if (_store) {
        // The form is rebuilt only for new data. Other refreshes, such as a controller change,
        // keep it, so what the user has typed isn't lost.
        if (!_editor || _editorGeneration != _dataGeneration) {

            if (_editor) {
                _editor->hide();
                // Deleted later, because a save or reload started by the form can lead here while
                // its own code is still running.
                _editor->deleteLater();
            }
            QPointer<QvoManagementScreen> self(this);
            _StoreEditor::Saved onSaved = [self](json answer) -> QCoro::Task<> {
                // The form awaits a task in either case, so if the screen is gone it gets an empty
                // one that ends at once.
                return self ? self->saved(std::move(answer)) : []() -> QCoro::Task<> {
                    co_return;
                }();
            };
            _StoreEditor::Reload onReload = [self]() -> QCoro::Task<> {
                return self ? self->_load(true) : []() -> QCoro::Task<> {
                    co_return;
                }();
            };
            _editor = new _StoreEditor(_controller, *_data, _write(), scope("media_read"), std::move(onSaved),
                                       std::move(onReload), _prompts, _dialogs, _list->parentWidget());
            // Position 1 is right below the notices, which hold position 0.
            _list->insertWidget(1, _editor);
            // Created once and kept in _imageFetch, so forms built later share the same
            // downloader.
            if (!_imageFetch) {
                // The screen's own downloader: https to the site's hosts, images of at most 16 MiB.
                auto* downloader = new ReviewMediaDownloader(this);
                // The function is copied into the forms, and a copy may outlive the downloader;
                // the guarded pointer turns that into an exception.
                QPointer<ReviewMediaDownloader> owned(downloader);
                _imageFetch = [owned](std::string url, std::int64_t maxBytes) -> QCoro::Task<QByteArray> {
                    if (!owned) {
                        throw std::runtime_error("the screen's downloader is gone");
                    }
                    return owned->call(std::move(url), maxBytes);
                };
            }
            _editor->setImageFetch(
                _imageFetch, QString::fromUtf8(TLR_SOLBURY_MEDIA_HOSTS).split(QLatin1Char(','), Qt::SkipEmptyParts));
            _editorGeneration = _dataGeneration;
        } else {
            // A new form is already built in the current language, so only a kept one needs
            // translating.
            if (retranslate) {
                _editor->retranslate();
            }
            // Writing opens and closes with each load and pending request, so a kept form is told
            // at every refresh.
            _editor->setWrite(_write());
        }
    }
}

} // namespace tlr
