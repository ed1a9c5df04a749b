/*
 * Fetches one delivery form and shows it in a child widget: a partner form when the kind is
 * "partner-form", a shipping zone otherwise. load() makes two requests in turn, the form and then
 * the list of operations, and calls rebuild() whenever the state changes. rebuild() turns the
 * loading, pending and error state into visible widgets and into the edit right handed to the
 * child. The children report back: the partner form closes the dialog, while the zone asks for a
 * reload through zoneChanged().
 */
#include "tellaro_app/workspace/delivery/remote_delivery_dialog.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/delivery/partner_form.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_app/workspace/delivery/shipping_zone.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_delivery_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_delivery_mutation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// The query is taken by value, so the added refresh=1 stays out of the dialog's own _query and
// does not pile up over retries.
QString formPath(const std::string& kind, QvoQuery query) {
    query.emplace_back("refresh", "1");
    return _url(kind, query);
}

// The revision the partner form is keyed by.
std::string partnerRevision(const nlohmann::json& form) {
    // A revision that is not a string reads as empty, so two such answers compare equal and
    // rebuild() keeps the partner form it has.
    const nlohmann::json& revision = qvoMember(qvoMember(form, "setting"), "revision");
    return revision.is_string() ? revision.get<std::string>() : std::string();
}

// The guarded pointer is a parameter and so lives in the coroutine's own frame: a dialog already
// destroyed reads as null and nothing is loaded.
QCoro::Task<> reloadZone(QPointer<_RemoteDeliveryDialog> dialog) {
    if (dialog) {
        co_await unowned(dialog->load());
    }
}

} // namespace

// Creates the fixed frame once, without texts: rebuild() sets them, and _body stays empty until
// the first answer arrives.
_RemoteDeliveryDialog::_RemoteDeliveryDialog(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                                             std::shared_ptr<TimerService> timers, std::string kind, QvoQuery query,
                                             bool write, QWidget* parent)
    : _DeliveryDialog(parent), _controller(controller), _dialogs(std::move(dialogs)), _timers(std::move(timers)),
      _kind(std::move(kind)), _query(std::move(query)), _write(write) {
    setObjectName(QStringLiteral("qvo-remote-dialog"));
    setFixedSize(950, 740);
    auto* column = new QVBoxLayout(this);
    _header = new QWidget(this);
    auto* header = new QHBoxLayout(_header);
    header->setContentsMargins(0, 0, 0, 0);
    _title = new QLabel(_header);
    _title->setObjectName(QStringLiteral("qvo-remote-title"));
    _title->setTextFormat(Qt::PlainText);
    QFont font = _title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    _title->setFont(font);
    header->addWidget(_title, 1);
    _close = new QToolButton(_header);
    _close->setObjectName(QStringLiteral("qvo-remote-close"));
    _close->setIcon(appIcon(AppIcon::close, currentTheme().onSurface));
    // _changed is read at the click, so the result is true once zoneChanged() has run, even if the
    // reload after it failed.
    connect(_close, &QToolButton::clicked, this, [this] { closeWith(_changed); });
    header->addWidget(_close);
    column->addWidget(_header);
    _progress = new QProgressBar(this);
    // A range of 0 to 0 makes Qt draw a busy indicator instead of a percentage.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    _pendingNotice = _notice(QString(), this, QStringLiteral("qvo-remote-pending"));
    column->addWidget(_pendingNotice);
    _errorNotice = _notice(QString(), this, QStringLiteral("qvo-remote-error"));
    column->addWidget(_errorNotice);
    _retry = new QPushButton(this);
    _retry->setObjectName(QStringLiteral("qvo-remote-retry"));
    connect(_retry, &QPushButton::clicked, this, [this] { (void)load(); });
    column->addWidget(_retry, 0, Qt::AlignLeft);
    _spinner = new QLabel(this);
    _spinner->setAlignment(Qt::AlignCenter);
    column->addWidget(_spinner, 1);
    _body = new QVBoxLayout();
    column->addLayout(_body, 1);
    rebuild();
    (void)load();
}

_RemoteDeliveryDialog::~_RemoteDeliveryDialog() = default;

// The four conditions must all hold. _pending counts as true from the arrival of the form until
// the operations are read, so editing opens only after that check.
bool _RemoteDeliveryDialog::editAllowed() const {
    return _write && !_pending && !_loading && !_error;
}

// Only the partner form can hold the dialog open, through unsaved input, a load or a running
// mutation. The zone keeps no unsaved input of its own, as its edits happen in separate dialogs.
bool _RemoteDeliveryDialog::dismissible() const {
    if (_partner != nullptr) {
        return !_partner->dirty() && !_partner->loading() && !_partner->mutation().busy();
    }
    return true;
}

QCoro::Task<> _RemoteDeliveryDialog::load() {
    // A call made during a load returns at once and queues nothing. The flag is set before the
    // first co_await, so two loads cannot interleave.
    if (_loading) {
        co_return;
    }
    _loading = true;
    _error.reset();
    rebuild();
    std::optional<QString> failure;
    try {
        const QString path = formPath(_kind, _query);
        nlohmann::json answer = co_await _lifetime.wait(_deliveryGet(_controller, path));
        // The form check and the stale check both come before _data is replaced: if either throws,
        // the previous form stays on screen.
        qvoDeliveryForm(answer, _kind);
        if (qvoMember(answer, "stale") == true) {
            throw DomainError("qvo_stale", TLR_TR("Données en cache : reconnectez la plateforme et actualisez avant "
                                                  "toute modification."));
        }
        _data = std::move(answer);
        // Assumes a pending operation until the list proves otherwise. If the second request
        // fails, the new form is shown with the error and stays read-only.
        _pending = true;
        rebuild();
        const QString operations = _url("operations");
        const nlohmann::json list = co_await _lifetime.wait(_deliveryGet(_controller, operations));
        // The match is on the action's prefix alone: for a zone, any action starting with
        // "shipping." counts, whichever zone it concerns.
        const std::string prefix = _kind == "partner-form" ? "partner." : "shipping.";
        bool pending = false;
        for (const auto& row : _rows(qvoMember(list, "items"))) {
            const nlohmann::json& action = qvoMember(row, "action");
            pending = pending || (action.is_string() && action.get<std::string>().starts_with(prefix));
        }
        _pending = pending;
    } catch (const std::exception& e) {
        failure = AppStrings::text(friendlyError(e));
    } catch (...) {
        // Runs before the error text is made, so that when it rethrows, nothing below touches the
        // dialog's members.
        rethrowIfStopped();
        failure = AppStrings::text(friendlyError(std::current_exception()));
    }
    _error = failure;
    // Must drop before rebuild(), or editAllowed() would still answer false and the fresh form
    // would be drawn read-only.
    _loading = false;
    rebuild();
}

// Not a coroutine itself: _changed is set at once, and the returned task holds a guarded pointer
// rather than this.
QCoro::Task<> _RemoteDeliveryDialog::zoneChanged() {
    _changed = true;
    return reloadZone(QPointer<_RemoteDeliveryDialog>(this));
}

void _RemoteDeliveryDialog::rebuild() {
    if (_lifetime.ended()) {
        return;
    }
    // The partner form brings its own heading and close request, so the dialog's header hides, but
    // only once there is data: until then it offers the way out.
    const bool partner = _kind == "partner-form" && _data.has_value();
    _header->setVisible(!partner);
    _title->setText(_data ? _deliveryText(*_data, "zone_name") : t("Chargement…"));
    _close->setToolTip(t("Fermer"));
    _progress->setVisible(_loading);
    // Held back during a load and after an error, when _pending may be just the cautious value set
    // by load().
    setNoticeText(_pendingNotice, _pending && !_loading && !_error
                                      ? std::optional<QString>(t("Résultat à vérifier dans les demandes en attente."))
                                      : std::nullopt);
    setNoticeText(_errorNotice, _error);
    _retry->setText(t("Réessayer"));
    _retry->setVisible(_error.has_value());
    _spinner->setText(t("Chargement…"));
    _spinner->setVisible(!_data && _loading);
    if (!_data) {
        setWindowTitle(_title->text());
        return;
    }
    if (_kind == "partner-form") {
        const std::string revision = partnerRevision(*_data);
        // The same revision keeps the widget, and with it what the user typed; only its write
        // right changes. A new revision replaces the widget.
        if (_partner == nullptr || revision != _partnerRevision) {
            if (_partner != nullptr) {
                // Hidden at once, since deleteLater() leaves it in the layout until the event loop
                // runs.
                _partner->hide();
                _partner->deleteLater();
            }
            _partnerRevision = revision;
            _partner = new _PartnerForm(_controller, _dialogs, _timers, *_data, editAllowed(), this);
            connect(_partner, &_PartnerForm::saved, this, [this] { closeWith(true); });
            connect(_partner, &_PartnerForm::closeRequested, this, [this](bool result) { closeWith(result); });
            _body->addWidget(_partner, 1);
        } else {
            _partner->setWrite(editAllowed());
        }
    } else if (_zone == nullptr) {
        // The zone awaits this callback inside its own coroutine, and the reload comes back to
        // rebuild(). It is therefore created once and then updated in place by setForm().
        _zone = new _ShippingZone(
            _controller, _dialogs, *_data, editAllowed(), [this]() -> QCoro::Task<> { return zoneChanged(); }, this);
        _body->addWidget(_zone, 1);
    } else {
        _zone->setForm(*_data, editAllowed());
    }
    // The window's own title names what is open, as the heading does.
    setWindowTitle(_partner != nullptr ? _partner->heading() : _title->text());
}

} // namespace tlr
