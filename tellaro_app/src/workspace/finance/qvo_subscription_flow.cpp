/*
 * Leads a subscription from the plan's details through an unpaid order to its payment or
 * cancellation, in one dialog whose content follows _stage. Buttons start a Step through run(),
 * which lets one step work at a time, turns exceptions into _message and redraws with rebuild().
 * Steps read and write through the callbacks in _opener or the store client, and check current()
 * after each wait because the dialog or its binding may have ended meanwhile. The answers in
 * _packAnswer, _checkout, _orderAnswer and _payment are the shared state that rebuild() draws
 * from. finish() closes the dialog once, with a payment result or none.
 */
#include "tellaro_app/workspace/finance/qvo_subscription_flow.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_subscription_data.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

constexpr char kOtherOrder[] = "La confirmation ne correspond pas à cette facture.";

// A value that is not a string reads as empty, so a number sent where a text is expected is
// treated as absent rather than throwing.
QString text(const nlohmann::json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

const nlohmann::json& at(const nlohmann::json& object, const char* key) {
    return qvoMember(object, key);
}

// True for a text that parses to zero: "0.00" is free, "12.50" is not. An empty text, a comma as
// in "0,00" or a JSON number does not parse here and counts as not free, so a missing price is not
// taken for a free plan.
bool zeroAmount(const nlohmann::json& value) {
    bool ok = false;
    const double amount = text(value).toDouble(&ok);
    return ok && amount == 0.0;
}

// Only an explicit false rules a method out; a missing or non-boolean "available" leaves it
// selectable.
bool methodSelectable(const nlohmann::json& method) {
    const auto& available = at(method, "available");
    return !(available.is_boolean() && !available.get<bool>());
}

QString firstSelectable(const nlohmann::json& methods) {
    if (methods.is_array()) {
        for (const auto& method : methods) {
            if (methodSelectable(method)) {
                return text(at(method, "id"));
            }
        }
    }
    return {};
}

QList<QPair<QString, QString>> idQuery(const char* key, std::int64_t id) {
    return {{QString::fromLatin1(key), QString::number(id)}};
}

// quote is taken by value and extended. Without a checkout the token goes as null, and for a free
// plan payment_method may be an empty text, since rebuild() allows creation without a chosen
// method there.
nlohmann::json createRequest(nlohmann::json quote, const std::optional<nlohmann::json>& checkout,
                             const QString& method) {
    quote["token"] = checkout ? at(*checkout, "token") : nlohmann::json();
    quote["payment_method"] = method.toStdString();
    return quote;
}

// Sends back the revision and expiry of the order answer the user was looking at. A cancellation
// carries confirm_unpaid and a payment carries payment_method, not both.
nlohmann::json orderRequest(std::int64_t id, const nlohmann::json& orderAnswer, bool cancel, const QString& method,
                            bool confirmUnpaid) {
    nlohmann::json request = {
        {"order_id", id}, {"revision", at(orderAnswer, "revision")}, {"expires_at", at(orderAnswer, "expires_at")}};
    if (cancel) {
        request["confirm_unpaid"] = confirmUnpaid;
    } else {
        request["payment_method"] = method.toStdString();
    }
    return request;
}

// An order id must be an integer of at least 1; a text such as "57", a zero or a missing value
// throws. createStep() calls this before it changes the stage, so the prepare form stays and shows
// the message.
std::int64_t createdOrderId(const nlohmann::json& receipt) {
    const auto& id = at(qvoOptionalObject(at(receipt, "data")), "order_id");
    if (!id.is_number_integer() || id.get<std::int64_t>() < 1) {
        throw DomainError("qvo_payment_order", kOtherOrder);
    }
    return id.get<std::int64_t>();
}

// Has the shape of an order answer with nothing but the id, for example {"order": {"id": 57}}.
// That is enough for invoiceId(), so a refresh can ask for the order even when the first read of
// it failed.
nlohmann::json placeholderOrder(std::int64_t id) {
    return {{"order", {{"id", id}}}};
}

std::string siteAddress(const StoreController& controller) {
    const auto shop = controller.platformShop();
    if (!shop) {
        return {};
    }
    const auto& site = at(*shop, "site_url");
    return site.is_string() ? site.get<std::string>() : std::string();
}

bool receiptPaid(const nlohmann::json& receipt) {
    const auto& paid = at(qvoOptionalObject(at(receipt, "data")), "is_paid");
    return paid.is_boolean() && paid.get<bool>();
}

QPushButton* button(QWidget* parent, const QString& label, const char* name, bool enabled) {
    auto* b = new QPushButton(label, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setEnabled(enabled);
    return b;
}

QLabel* line(QWidget* parent, const QString& value, const char* name = nullptr) {
    QLabel* label = plainTextLabel(value, parent);
    label->setWordWrap(true);
    if (name != nullptr) {
        label->setObjectName(QString::fromLatin1(name));
    }
    return label;
}

} // namespace

QvoSubscriptionFlow::QvoSubscriptionFlow(StoreController& controller, std::int64_t packId,
                                         std::optional<std::int64_t> orderId, bool renew, QvoSubscriptionOpener opener,
                                         QWidget* parent)
    : QDialog(parent), _controller(controller), _packId(packId), _orderId(orderId), _renew(renew),
      _opener(std::move(opener)) {
    setObjectName(QStringLiteral("subscription-flow-dialog"));
    setModal(true);
    setMaximumSize(1000, 780);
    if (_opener.pictures) {
        // A payment method's icon arrived: the rows draw it.
        connect(_opener.pictures.data(), &QvoPictureNotifier::arrived, this, [this] { rebuild(); });
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // All of the flow's own content sits in this one widget, so rebuild() can hide it in a single
    // call when the payment window takes its place in the outer layout.
    _frame = new QWidget(this);
    auto* column = new QVBoxLayout(_frame);
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(_frame);
    icon->setPixmap(appIcon(AppIcon::wallet, currentTheme().primary, 22).pixmap(22, 22));
    header->addWidget(icon);
    _title = plainTextLabel(QString(), _frame, 18, QFont::Bold);
    _title->setObjectName(QStringLiteral("flow-title"));
    header->addWidget(_title, 1);
    auto* closeIcon = new QToolButton(_frame);
    closeIcon->setObjectName(QStringLiteral("flow-close-icon"));
    closeIcon->setIcon(appIcon(AppIcon::close, currentTheme().onSurface));
    closeIcon->setToolTip(t("Fermer"));
    connect(closeIcon, &QToolButton::clicked, this, [this] {
        if (!_busy) {
            finish(std::nullopt);
        }
    });
    header->addWidget(closeIcon);
    column->addLayout(header);
    _progress = new QProgressBar(_frame);
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(3);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    auto* scroll = new QScrollArea(_frame);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    _body = new QWidget(scroll);
    // rebuild() casts this layout to QVBoxLayout and the one of _buttons to QHBoxLayout without a
    // check, so the types given here and there must stay in step.
    new QVBoxLayout(_body);
    scroll->setWidget(_body);
    column->addWidget(scroll, 1);
    auto* divider = new QFrame(_frame);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    _buttons = new QWidget(_frame);
    new QHBoxLayout(_buttons);
    column->addWidget(_buttons);
    outer->addWidget(_frame);
    resize(700, 620);

    // The flow listens before the payment window does: a binding that ends closes it without a result.
    connect(&_controller, &StoreController::changed, this, [this] {
        if (!_gone && !_finished && _opener.valid && !_opener.valid()) {
            finish(std::nullopt);
        }
    });
    rebuild();
    (void)run(Step::initial);
}

QvoSubscriptionFlow::~QvoSubscriptionFlow() {
    _gone = true;
    _checkout.reset();
    _payment.reset();
}

// A missing valid callback counts as valid. Steps ask this after each wait and drop the answer
// when it is false, so a late reply does not change a dialog that has finished or lost its
// binding.
bool QvoSubscriptionFlow::current() const {
    return !_gone && !_finished && (!_opener.valid || _opener.valid());
}

// Decides whether buttons that change something are enabled. prepareStep() and command() ask
// canWrite again, because the right can be lost between drawing a button and sending the request.
bool QvoSubscriptionFlow::writable() const {
    return !_busy && (!_opener.canWrite || _opener.canWrite());
}

// The first call wins. _finished is set before the signal and before done(), so a handler that
// leads back here returns at once instead of closing twice. Whatever result is given means
// Accepted; nullopt means Rejected.
void QvoSubscriptionFlow::finish(std::optional<QvoPaymentResult> result) {
    if (_gone || _finished) {
        return;
    }
    _finished = true;
    _result = result;
    _checkout.reset();
    _payment.reset();
    Q_EMIT finishedWith(result);
    done(result ? QDialog::Accepted : QDialog::Rejected);
}

void QvoSubscriptionFlow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

// QDialog::closeEvent() calls this too, so the title bar follows the same rule as Escape: when the
// call returns early the dialog is still visible and Qt ignores the close.
void QvoSubscriptionFlow::reject() {
    // Ignored while a step runs and while the payment window handles its own closing.
    if (_busy || _stage == QStringLiteral("payment")) {
        return;
    }
    finish(std::nullopt);
}

// Gives an empty object until the plan has been read, as when the flow was opened for an existing
// order. Callers can therefore look up members without first testing _packAnswer.
nlohmann::json QvoSubscriptionFlow::plan() const {
    return _packAnswer ? qvoOptionalObject(at(*_packAnswer, "pack")) : nlohmann::json::object();
}

nlohmann::json QvoSubscriptionFlow::invoice() const {
    return _orderAnswer ? qvoOptionalObject(at(*_orderAnswer, "order")) : nlohmann::json::object();
}

// Takes the id, revision and expiry from the plan as it was read, so the request refers to the
// version on screen. Both the checkout and the creation of the order start from this.
nlohmann::json QvoSubscriptionFlow::quote() const {
    const nlohmann::json answer = _packAnswer.value_or(nlohmann::json::object());
    return {{"pack_id", at(plan(), "id")},
            {"revision", at(answer, "revision")},
            {"expires_at", at(answer, "expires_at")},
            {"purpose", _renew ? "renew" : "subscribe"}};
}

std::int64_t QvoSubscriptionFlow::invoiceId() const {
    // Kept in a local because id refers into it; a reference into the temporary returned by
    // invoice() would dangle on the next line.
    const nlohmann::json order = invoice();
    const auto& id = at(order, "id");
    return id.is_number_integer() ? id.get<std::int64_t>() : 0;
}

bool QvoSubscriptionFlow::planFree() const {
    return zeroAmount(at(plan(), "price"));
}

bool QvoSubscriptionFlow::orderFree() const {
    return zeroAmount(at(invoice(), "total"));
}

// The id must be listed and not marked unavailable. An empty id gives false even if a method in
// the list has no id, so a button cannot be enabled by a method without a name.
bool QvoSubscriptionFlow::selectable(const nlohmann::json& methods, const QString& id) const {
    if (id.isEmpty() || !methods.is_array()) {
        return false;
    }
    for (const auto& method : methods) {
        if (text(at(method, "id")) == id && methodSelectable(method)) {
            return true;
        }
    }
    return false;
}

// A second call while a step runs returns without effect, so a double click sends one request.
// _busy is set before the first rebuild(), which disables the buttons from it, and released before
// the last one, which enables them again.
QCoro::Task<> QvoSubscriptionFlow::run(Step step) {
    if (_busy || !current()) {
        co_return;
    }
    _busy = true;
    _message.reset();
    rebuild();
    std::exception_ptr failure;
    try {
        switch (step) {
        case Step::initial:
            co_await _lifetime.wait(initial());
            break;
        case Step::prepare:
            co_await _lifetime.wait(prepareStep());
            break;
        case Step::create:
            co_await _lifetime.wait(createStep());
            break;
        case Step::act:
            co_await _lifetime.wait(actStep(false));
            break;
        case Step::cancel:
            co_await _lifetime.wait(actStep(true));
            break;
        case Step::fetch:
            co_await _lifetime.wait(fetchOrder(invoiceId()));
            break;
        case Step::open:
            if (_opener.open) {
                _opener.open(text(at(plan(), "platform_url")));
            }
            break;
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // The step may have outlived the dialog's use: after finish() or a lost binding there is
    // nothing left to draw.
    if (!current()) {
        co_return;
    }
    // Without an exception _message is left as the step set it: command() puts its own text there
    // for a receipt that was not applied.
    if (failure) {
        _message = friendlyError(failure);
    }
    _busy = false;
    rebuild();
}

// Reads again whatever the stage is waiting for. From "order-loading" this fetches the order
// already created; from "loading" it repeats initial(), which itself chooses between the order and
// the plan.
QCoro::Task<> QvoSubscriptionFlow::refresh() {
    if (_stage == QStringLiteral("order-loading") || _stage == QStringLiteral("order")) {
        co_await _lifetime.wait(run(Step::fetch));
    } else {
        co_await _lifetime.wait(run(Step::initial));
    }
}

QCoro::Task<> QvoSubscriptionFlow::checkOrder() {
    co_await _lifetime.wait(run(Step::fetch));
}

QCoro::Task<> QvoSubscriptionFlow::prepare() {
    co_await _lifetime.wait(run(Step::prepare));
}

QCoro::Task<> QvoSubscriptionFlow::create() {
    co_await _lifetime.wait(run(Step::create));
}

QCoro::Task<> QvoSubscriptionFlow::act(bool cancel) {
    co_await _lifetime.wait(run(cancel ? Step::cancel : Step::act));
}

// With an order id the plan is not read at all: the flow starts at the order, and fetchOrder()
// sets the stage.
QCoro::Task<> QvoSubscriptionFlow::initial() {
    if (_orderId) {
        co_await _lifetime.wait(fetchOrder(*_orderId));
        co_return;
    }
    auto pending = _opener.read(QString::fromLatin1("pack"), idQuery("pack_id", _packId));
    nlohmann::json answer = co_await _lifetime.wait(std::move(pending));
    if (!current()) {
        co_return;
    }
    _packAnswer = std::move(answer);
    _stage = QString::fromLatin1("pack");
}

QCoro::Task<> QvoSubscriptionFlow::prepareStep() {
    if (_opener.canWrite && !_opener.canWrite()) {
        co_return;
    }
    co_await _lifetime.wait(_controller.requireLocalServer());
    if (!current()) {
        co_return;
    }
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        throw DomainError("server_required", "Reconnectez le serveur local pour accéder à la caisse.");
    }
    // The quote is built here, after the wait for the server, from the plan still held in
    // _packAnswer.
    auto pending = client->post(QString::fromLatin1("/integrations/solbury/workspace/subscription-checkout"), quote());
    nlohmann::json answer = co_await _lifetime.wait(std::move(pending));
    if (!current()) {
        co_return;
    }
    // The answer goes through qvoSubscriptionCheckout() before a member is changed. If that
    // throws, _stage is still "pack" and the plan stays on screen with the error.
    nlohmann::json checked = qvoSubscriptionCheckout(answer);
    // Preselects the first available method so that the form opens ready to go on; with none, the
    // choice is empty and a plan that costs something cannot be ordered. Read before checked is
    // moved away below.
    _paymentMethod = firstSelectable(at(checked, "payment_methods"));
    _checkout = std::move(checked);
    _stage = QString::fromLatin1("prepare");
}

// Returns the receipt only for the state "applied". With nullopt the caller must stop and leave
// the stage alone: either nothing was sent, the flow ended meanwhile, or the outcome is uncertain
// and _message asks the user to verify it before a new request.
QCoro::Task<std::optional<nlohmann::json>> QvoSubscriptionFlow::command(QString action, nlohmann::json request) {
    if ((_opener.canWrite && !_opener.canWrite()) || !current()) {
        co_return std::nullopt;
    }
    co_await _lifetime.wait(_controller.requireLocalServer());
    if (!current()) {
        co_return std::nullopt;
    }
    auto pending = _opener.send(action, std::move(request));
    nlohmann::json receipt = co_await _lifetime.wait(std::move(pending));
    if (!current()) {
        co_return std::nullopt;
    }
    if (at(receipt, "state") == "applied") {
        std::optional<nlohmann::json> applied = std::move(receipt);
        co_return applied;
    }
    const QString said = text(at(receipt, "message"));
    _message = said.isEmpty()
                   ? QString::fromUtf8(TLR_TR("Résultat à vérifier sur le site avant toute nouvelle demande."))
                   : said;
    co_return std::nullopt;
}

QCoro::Task<> QvoSubscriptionFlow::createStep() {
    nlohmann::json request = createRequest(quote(), _checkout, _paymentMethod);
    std::optional<nlohmann::json> receipt =
        co_await _lifetime.wait(command(QString::fromLatin1("subscription.create"), std::move(request)));
    if (!receipt || !current()) {
        co_return;
    }
    // The order exists from here on, so its id is stored before the read that follows. If that
    // read fails, the stage stays "order-loading" with the placeholder, and the refresh button
    // fetches order 57, say, instead of creating a second one. The checkout is dropped because its
    // order has been made.
    const std::int64_t id = createdOrderId(*receipt);
    _orderAnswer = placeholderOrder(id);
    _stage = QString::fromLatin1("order-loading");
    _checkout.reset();
    co_await _lifetime.wait(fetchOrder(id));
}

QCoro::Task<> QvoSubscriptionFlow::fetchOrder(std::int64_t id) {
    auto pending = _opener.read(QString::fromLatin1("order"), idQuery("order_id", id));
    nlohmann::json answer = co_await _lifetime.wait(std::move(pending));
    if (!current()) {
        co_return;
    }
    const auto& orderId = at(at(answer, "order"), "id");
    // An answer for another order is refused before it replaces anything: asked for 57 and given
    // 58, the previous order and stage remain and the message is shown.
    if (!orderId.is_number_integer() || orderId.get<std::int64_t>() != id) {
        throw DomainError("qvo_payment_order", kOtherOrder);
    }
    _orderAnswer = std::move(answer);
    _stage = QString::fromLatin1("order");
    // A tick given earlier applied to the order as it stood then; after a new read the user has to
    // confirm again.
    _confirmUnpaid = false;
    const nlohmann::json order = invoice();
    const QString locked = text(at(order, "payment_method"));
    // A method named by the order replaces the user's choice. Otherwise the choice is kept while
    // the order still offers it, and falls back to the first available one: with "a" chosen but
    // now unavailable and "b" open, "b" is selected.
    if (!locked.isEmpty()) {
        _paymentMethod = locked;
    } else if (!selectable(at(order, "payment_methods"), _paymentMethod)) {
        _paymentMethod = firstSelectable(at(order, "payment_methods"));
    }
}

// Pays or cancels the order on screen. A payment ends in one of two ways: a descriptor leads to
// the "payment" stage, and no descriptor, as may happen when nothing remains to be paid, leads to
// a notice and a fresh read of the order.
QCoro::Task<> QvoSubscriptionFlow::actStep(bool cancel) {
    const std::int64_t id = invoiceId();
    nlohmann::json request =
        orderRequest(id, _orderAnswer.value_or(nlohmann::json::object()), cancel, _paymentMethod, _confirmUnpaid);
    const QString action = QString::fromLatin1(cancel ? "subscription.cancel" : "subscription.start");
    std::optional<nlohmann::json> receipt = co_await _lifetime.wait(command(action, std::move(request)));
    if (!receipt || !current()) {
        co_return;
    }
    if (cancel) {
        _notice = QString::fromUtf8(TLR_TR("Opération enregistrée."));
        co_await _lifetime.wait(fetchOrder(id));
        co_return;
    }
    nlohmann::json descriptor = qvoSubscriptionPayment(at(*receipt, "payment"), siteAddress(_controller));
    if (!descriptor.is_null()) {
        // Runs with the invoice id before _payment and _stage change, so an exception here leaves
        // the order on screen and opens no payment window.
        qvoSubscriptionPaymentOrder(descriptor, id);
        _payment = std::move(descriptor);
        _stage = QString::fromLatin1("payment");
        co_return;
    }
    // Unlike _message, the notice is not cleared when a step starts, so it is still there after
    // the order has been read again.
    _notice =
        receiptPaid(*receipt)
            ? QString::fromUtf8(TLR_TR("Paiement confirmé par la plateforme."))
            : QString::fromUtf8(TLR_TR(
                  "La demande de paiement a été transmise. Vérifiez son état après confirmation du prestataire."));
    co_await _lifetime.wait(fetchOrder(id));
}

// Dropping the checkout discards its token and methods; choosing the plan again asks for new ones.
// The plan itself is still in _packAnswer, so no read is needed.
void QvoSubscriptionFlow::backToPlan() {
    if (_busy || _stage != QStringLiteral("prepare")) {
        return;
    }
    _message.reset();
    _checkout.reset();
    _stage = QStringLiteral("pack");
    rebuild();
}

// Only changes the view: nothing is sent until the confirm button calls act(true). The
// confirmation starts unticked each time.
void QvoSubscriptionFlow::askCancel() {
    if (!writable() || _stage != QStringLiteral("order")) {
        return;
    }
    _message.reset();
    _confirmUnpaid = false;
    _stage = QStringLiteral("cancel");
    rebuild();
}

void QvoSubscriptionFlow::selectMethod(const QString& id) {
    if (_busy) {
        return;
    }
    _paymentMethod = id;
    rebuild();
}

// The redraw is what enables or disables the confirm button, whose state is worked out from
// _confirmUnpaid.
void QvoSubscriptionFlow::setConfirmUnpaid(bool on) {
    _confirmUnpaid = on;
    rebuild();
}

// locked is the method an order is already bound to, or empty when the choice is free. With "b"
// locked, the other rows are still listed but disabled.
void QvoSubscriptionFlow::addChoices(QVBoxLayout* column, const nlohmann::json& methods, const QString& locked) {
    column->addWidget(plainTextLabel(t("Moyen de paiement"), _body, 14, QFont::Bold));
    if (!methods.is_array()) {
        return;
    }
    for (const auto& method : methods) {
        const QString id = text(at(method, "id"));
        // One method is chosen among them: round choices that exclude each other, not check boxes.
        auto* row = new QRadioButton(text(at(method, "title")), _body);
        row->setObjectName(QStringLiteral("flow-method-") + id);
        // The method's own icon through the page's downloader (48 × 32); the wallet while it comes, for good
        // when it cannot be loaded, and for a method without one.
        const QString link = text(at(method, "icon"));
        std::optional<QImage> icon;
        if (!link.isEmpty() && _opener.picture) {
            icon = _opener.picture(link);
        }
        if (icon && !icon->isNull()) {
            // The picture is fitted inside 48 × 32 without distortion: one of 200 × 50 becomes 48
            // × 12, a square one 32 × 32.
            QPixmap scaled = QPixmap::fromImage(icon->scaled(48, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            row->setIcon(QIcon(scaled));
            row->setIconSize(QSize(48, 32));
            row->setProperty("iconLoaded", true);
        } else {
            row->setIcon(appIcon(AppIcon::wallet, currentTheme().onSurface));
            row->setProperty("iconLoaded", false);
        }
        row->setChecked(id == _paymentMethod);
        row->setEnabled(!_busy && methodSelectable(method) && (locked.isEmpty() || id == locked));
        // clicked comes from the user alone, whereas toggled would also fire for the setChecked()
        // above and lead back into rebuild().
        connect(row, &QRadioButton::clicked, this, [this, id] { selectMethod(id); });
        column->addWidget(row);
    }
}

void QvoSubscriptionFlow::rebuild() {
    if (_gone) {
        return;
    }
    if (_stage == QStringLiteral("payment")) {
        // The window is created once. Later calls in this stage, for instance when a method's icon
        // arrives, find it in place and return without touching the hidden widgets.
        if (!_paymentWindow && _payment) {
            QPointer<QvoSubscriptionFlow> self(this);
            _paymentWindow = new QvoPaymentDialog(
                _controller, invoiceId(), *_payment, _opener.valid,
                [self](QvoPaymentResult result) {
                    if (self) {
                        // On the next turn: the window is inside its own handling.
                        QMetaObject::invokeMethod(
                            self,
                            [self, result] {
                                // Tested a second time because the call is queued: the flow can be
                                // destroyed between the result and the next turn of the event
                                // loop.
                                if (self) {
                                    self->finish(result);
                                }
                            },
                            Qt::QueuedConnection);
                    }
                },
                _opener.payment, this);
            _frame->hide();
            layout()->addWidget(_paymentWindow);
            resize(1000, 740);
        }
        return;
    }
    const nlohmann::json order = invoice();
    QString title = t("Mon abonnement");
    if (_stage == QStringLiteral("pack")) {
        title = text(at(plan(), "title")).trimmed();
        if (title.isEmpty()) {
            title = t("Détails de la formule");
        }
    } else if (_stage == QStringLiteral("prepare")) {
        title = t("Préparer ma souscription");
    } else if (_stage == QStringLiteral("cancel")) {
        title = t("Annuler cette commande impayée ?");
    } else if (_stage == QStringLiteral("order")) {
        title = AppStrings::format("Commande d’abonnement {0}", {text(at(order, "number"))});
    }
    _title->setText(title);
    // The window's own title too: the window list and the title bar name what is open.
    setWindowTitle(title);
    _progress->setVisible(_busy);

    // The body and the buttons are small and rebuilt whole; nothing in them is typed.
    qDeleteAll(_body->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    qDeleteAll(_buttons->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    auto* column = static_cast<QVBoxLayout*>(_body->layout());
    auto* actions = static_cast<QHBoxLayout*>(_buttons->layout());
    // Deleting the widgets already removed their layout items; what remains are the stretches.
    // Left in place, they would add up by one per redraw and push the content about.
    while (column->count() > 0) {
        delete column->takeAt(0);
    }
    while (actions->count() > 0) {
        delete actions->takeAt(0);
    }
    if (_message) {
        QLabel* message = line(_body, t(*_message), "flow-message");
        QPalette palette = message->palette();
        palette.setColor(QPalette::WindowText, currentTheme().error);
        message->setPalette(palette);
        column->addWidget(message);
    }
    if (_notice) {
        column->addWidget(line(_body, t(*_notice), "flow-notice"));
    }
    actions->addStretch(1);
    QPushButton* close = button(_buttons, t("Fermer"), "flow-close", !_busy);
    connect(close, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    actions->addWidget(close);

    const nlohmann::json p = plan();
    if (_stage == QStringLiteral("loading") || _stage == QStringLiteral("order-loading")) {
        auto* placeholder = new QLabel(_body);
        placeholder->setFixedHeight(120);
        placeholder->setAlignment(Qt::AlignCenter);
        placeholder->setPixmap(appIcon(AppIcon::wallet, currentTheme().onSurfaceVariant, 40).pixmap(40, 40));
        column->addWidget(placeholder);
        // The refresh button appears once the step has ended and the stage is still a loading one,
        // which means that the read brought no answer. While it runs, the progress bar is the only
        // sign.
        if (!_busy) {
            QPushButton* again = button(_buttons, t("Actualiser"), "flow-refresh", true);
            connect(again, &QPushButton::clicked, this, [this] { (void)refresh(); });
            actions->addWidget(again);
        }
    } else if (_stage == QStringLiteral("pack")) {
        if (_opener.packInfo) {
            column->addWidget(_opener.packInfo(p, _body));
        }
        column->addWidget(line(_body, t("Le montant final, taxes comprises, sera affiché avant le paiement.")));
        // Only a boolean true makes a plan recurring. Such a plan cannot be ordered from here: it
        // gets a link to the platform if it has an address, and no button to choose it.
        const bool recurring = at(p, "is_recurring").is_boolean() && at(p, "is_recurring").get<bool>();
        if (recurring) {
            column->addWidget(line(_body, t("Cette formule récurrente se choisit sur la plateforme.")));
            if (!text(at(p, "platform_url")).isEmpty()) {
                QPushButton* open = button(_buttons, t("Ouvrir sur la plateforme"), "flow-open-platform", !_busy);
                connect(open, &QPushButton::clicked, this, [this] { (void)run(Step::open); });
                actions->addWidget(open);
            }
        } else {
            QPushButton* choose = button(_buttons, _renew ? t("Prolonger mon abonnement") : t("Choisir cette formule"),
                                         "flow-choose", writable());
            connect(choose, &QPushButton::clicked, this, [this] { (void)prepare(); });
            actions->addWidget(choose);
        }
    } else if (_stage == QStringLiteral("prepare")) {
        const nlohmann::json checkout = _checkout.value_or(nlohmann::json::object());
        const nlohmann::json billing = at(checkout, "billing");
        column->addWidget(plainTextLabel(text(at(p, "title")), _body, 16, QFont::Bold));
        column->addWidget(plainTextLabel(t("Coordonnées de facturation de la boutique"), _body, 14, QFont::Bold));
        QStringList lines;
        const QString cityLabel = text(at(checkout, "billing_city_label"));
        // Empty parts are left out, so the block has no blank lines. A city label, when present,
        // stands in for the raw city value; the comparison through string_view is by content, not
        // by pointer.
        for (const char* key : {"company", "address_1", "address_2", "city", "country", "phone", "email"}) {
            const QString value =
                std::string_view(key) == "city" && !cityLabel.isEmpty() ? cityLabel : text(at(billing, key));
            if (!value.isEmpty()) {
                lines << value;
            }
        }
        QLabel* block = line(_body, lines.join(QLatin1Char('\n')), "flow-billing");
        block->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(block);
        const nlohmann::json methods = at(checkout, "payment_methods");
        addChoices(column, methods, QString());
        if (!methods.is_array() || methods.empty()) {
            column->addWidget(line(_body, t("Aucun moyen de paiement disponible.")));
        }
        column->addWidget(line(_body, t("Cette étape crée une commande impayée. Aucun paiement ne sera lancé avant "
                                        "votre confirmation du montant final.")));
        QPushButton* back = button(_buttons, t("Détails de la formule"), "flow-back", !_busy);
        connect(back, &QPushButton::clicked, this, [this] { backToPlan(); });
        actions->addWidget(back);
        // A free plan needs no method. Otherwise the chosen one must still be in the list and
        // available, so an empty list keeps the button disabled.
        QPushButton* create = button(_buttons, t("Créer la commande"), "flow-create",
                                     writable() && (planFree() || selectable(methods, _paymentMethod)));
        connect(create, &QPushButton::clicked, this, [this] { (void)this->create(); });
        actions->addWidget(create);
    } else {
        // Serves the "order" and "cancel" stages, which show the same summary. A missing or
        // non-text value becomes a dash, so the row keeps its place.
        const auto row = [&](const QString& label, const nlohmann::json& value, const char* name) {
            auto* line = new QWidget(_body);
            auto* cells = new QHBoxLayout(line);
            cells->setContentsMargins(0, 0, 0, 0);
            cells->addWidget(plainTextLabel(label, line));
            const QString shown = text(value);
            QLabel* cell = plainTextLabel(shown.isEmpty() ? QStringLiteral("—") : shown, line);
            cell->setObjectName(QString::fromLatin1(name));
            cell->setTextInteractionFlags(Qt::TextSelectableByMouse);
            cells->addWidget(cell, 1);
            column->addWidget(line);
        };
        row(t("Formule"), at(at(order, "pack"), "title"), "flow-row-pack");
        row(t("Statut"), at(at(order, "status"), "label"), "flow-row-status");
        row(t("Date"), at(at(order, "date"), "display"), "flow-row-date");
        row(t("Date de fin"), at(at(order, "validity"), "display"), "flow-row-validity");
        const QString total = text(at(order, "total"));
        // Null without a total, so that the row shows the dash rather than a currency with no
        // amount.
        row(t("Montant final"),
            total.isEmpty() ? nlohmann::json()
                            : nlohmann::json(amountAsReceived(total, text(at(order, "currency"))).toStdString()),
            "flow-row-total");
        const QString paymentNotice = text(at(order, "payment_notice"));
        if (!paymentNotice.isEmpty()) {
            column->addWidget(line(_body, t(paymentNotice)));
        }
        // These flags count only as a boolean true; when one is missing, its button or text is not
        // offered.
        const bool canPay = at(order, "can_pay").is_boolean() && at(order, "can_pay").get<bool>();
        const bool canCancel = at(order, "can_cancel").is_boolean() && at(order, "can_cancel").get<bool>();
        const bool paid = at(order, "is_paid").is_boolean() && at(order, "is_paid").get<bool>();
        const bool blocked = at(order, "payment_blocked").is_boolean() && at(order, "payment_blocked").get<bool>();
        if (_stage == QStringLiteral("cancel")) {
            const QString said = text(at(order, "cancel_message"));
            column->addWidget(line(_body, said.isEmpty()
                                              ? t("Cette action annule uniquement la commande impayée. Votre "
                                                  "abonnement actif reste en place.")
                                              : t(said)));
            const bool needsConfirmation = at(order, "cancel_requires_confirmation").is_boolean() &&
                                           at(order, "cancel_requires_confirmation").get<bool>();
            if (needsConfirmation) {
                auto* box = new QCheckBox(t(text(at(order, "cancel_confirmation_label"))), _body);
                box->setObjectName(QStringLiteral("flow-confirm-unpaid"));
                box->setChecked(_confirmUnpaid);
                box->setEnabled(!_busy);
                // Connected after setChecked(), which emits toggled when the box becomes ticked.
                // Connected earlier, each redraw with a ticked box would call setConfirmUnpaid()
                // and so rebuild() again, without end.
                connect(box, &QCheckBox::toggled, this, [this](bool on) { setConfirmUnpaid(on); });
                column->addWidget(box);
            }
            QPushButton* back = button(_buttons, t("Annuler"), "flow-cancel-back", !_busy);
            // Goes back to the order as last read, without a request; the tick is cleared when the
            // cancellation is next opened.
            connect(back, &QPushButton::clicked, this, [this] {
                _message.reset();
                _stage = QStringLiteral("order");
                rebuild();
            });
            actions->addWidget(back);
            QPushButton* confirm =
                button(_buttons, t("Confirmer"), "flow-confirm", writable() && !(needsConfirmation && !_confirmUnpaid));
            connect(confirm, &QPushButton::clicked, this, [this] { (void)act(true); });
            actions->addWidget(confirm);
        } else {
            const nlohmann::json methods = at(order, "payment_methods");
            // A free order is validated without a method, so no choice is shown for it.
            if (canPay && !orderFree()) {
                addChoices(column, methods, text(at(order, "payment_method")));
            }
            if (paid) {
                column->addWidget(line(_body, t("Paiement confirmé par la plateforme.")));
            } else if (blocked) {
                column->addWidget(
                    line(_body,
                         t("Un paiement est déjà en cours de vérification. Consultez son état avant de recommencer.")));
            } else {
                column->addWidget(
                    line(_body, t("L’abonnement sera activé après confirmation du paiement par la plateforme.")));
            }
            if (canPay) {
                column->addWidget(
                    line(_body, t("Le moyen de paiement choisi s’ouvrira dans une fenêtre de l’application.")));
            }
            // Enabled whenever no step runs, even without the right to write, because it only
            // reads the order again.
            QPushButton* check = button(_buttons, t("Vérifier le paiement"), "flow-check", !_busy);
            connect(check, &QPushButton::clicked, this, [this] { (void)checkOrder(); });
            actions->addWidget(check);
            if (canCancel) {
                QPushButton* cancel =
                    button(_buttons, t("Annuler cette commande impayée"), "flow-cancel-order", writable());
                connect(cancel, &QPushButton::clicked, this, [this] { askCancel(); });
                actions->addWidget(cancel);
            }
            if (canPay) {
                // The method is tested against the order's current list: a locked method that has
                // become unavailable keeps payment disabled, while a free order passes without
                // one.
                QPushButton* pay =
                    button(_buttons, orderFree() ? t("Valider l’abonnement gratuit") : t("Payer maintenant"),
                           "flow-pay", writable() && (orderFree() || selectable(methods, _paymentMethod)));
                connect(pay, &QPushButton::clicked, this, [this] { (void)act(false); });
                actions->addWidget(pay);
            }
        }
    }
    // Takes up the spare height, so the rows stay together at the top when the content is shorter
    // than the window.
    column->addStretch(1);
}

} // namespace tlr
