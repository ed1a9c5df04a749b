/*
 * Shows and changes the IPv4 setup of a network card, and tests the shop's server or opens it to
 * the other tills. The action buttons enter run, which lets one action in at a time and turns its
 * failure into the error line; the actions update the inspection, the card and the mode, and
 * refresh redraws the widgets from that state. A request that changes Windows settings goes to the
 * follower, whose ticks call poll until it ends, after which the cards are inspected again. The
 * first show starts an inspection that also picks up an unfinished request.
 */
#include "tellaro_app/base/network/network_tools.h"

#include "network_operation_follower.h"
#include "network_widgets.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/network/network_draft.h"
#include "tellaro_controller/network/network_messages.h"
#include "tellaro_controller/sibling_tool.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <algorithm>

namespace tlr {

namespace {

// The messages and the addresses built below spell 8765 out as text, so a change here must be
// carried into them.
constexpr std::uint16_t kServerPort = 8765;
constexpr const char* kPendingLine =
    TLR_TR("Confirmez les réglages pour les conserver. Windows reviendra aux anciens réglages dans {0} s.");

QString modeLabel(const QString& mode) {
    if (mode == QStringLiteral("direct")) {
        return t("Ethernet par câble ou switch");
    }
    if (mode == QStringLiteral("static")) {
        return t("Adresse fixe sur le réseau actuel");
    }
    if (mode == QStringLiteral("private")) {
        return t("Définir la connexion Ethernet comme privée");
    }
    return t("Automatique (DHCP et DNS)");
}

// True when the raw JSON holds an explicit false. A missing key or a value of another type gives
// false, so a card whose state is unknown is not reported as disconnected.
bool rawFlagFalse(const NetworkAdapter& adapter, const char* key) {
    const auto value = adapter.raw().find(key);
    return value != adapter.raw().end() && value->is_boolean() && !value->get<bool>();
}

std::optional<QString> rawText(const NetworkAdapter& adapter, const char* key) {
    const auto value = adapter.raw().find(key);
    if (value != adapter.raw().end() && value->is_string()) {
        return toQString(value->get<std::string>());
    }
    return std::nullopt;
}

std::string requestText(const NetworkOperation& operation, const char* key) {
    const auto value = operation.request().find(key);
    return value != operation.request().end() && value->is_string() ? value->get<std::string>() : std::string();
}

// Turns an exception of networkPrivateHost into false, so that one bad address is skipped by the
// loops that call this instead of ending them.
bool privateHost(const std::string& address, std::int64_t prefix) {
    try {
        return networkPrivateHost(address, prefix);
    } catch (...) {
        return false;
    }
}

DomainError serverAddressRefused() {
    return DomainError("network_invalid_ipv4", TLR_TR("Indiquez une adresse locale comme https://192.168.50.1:8765."));
}

// The server field's address: https, the port 8765 written out, an IPv4 host, nothing else.
QString checkedServerHost(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString path = url.path();
    // port() gives -1 when no port is written, so an address without :8765 is refused. A lone
    // trailing slash passes; a longer path, a query, a fragment or user info does not.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.port() != kServerPort ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() || !(path.isEmpty() || path == "/")) {
        throw serverAddressRefused();
    }
    const QString host = url.host();
    // Called for its exception alone, the result being discarded: a host name that is not an IPv4
    // address ends in the same refusal as a malformed URL.
    try {
        (void)networkIpv4(toUtf8(host));
    } catch (const DomainError&) {
        throw serverAddressRefused();
    }
    return host;
}

} // namespace

// The seams must arrive with their entries filled: the backend factory is called right here, and
// the clock, probe and timers are later used without a null test. The follower is a child of this
// panel and its callbacks reach back into it.
NetworkTools::NetworkTools(std::optional<QString> serverAddress, std::function<void()> onClose, QWidget* parent,
                           NetworkScreenSeams seams)
    : QWidget(parent), _seams(std::move(seams)), _backend(_seams.backend()), _serverAddress(std::move(serverAddress)),
      _onClose(std::move(onClose)), _follower(new NetworkOperationFollower(
                                        _seams.timers, [this] { refresh(); },
                                        [this] {
                                            // The poll bypasses run, so it goes on while another
                                            // action is busy. The _polling flag drops a tick that
                                            // comes before the last poll is done.
                                            if (!_closed) {
                                                (void)poll();
                                            }
                                        },
                                        this)) {
    setObjectName(QStringLiteral("network-tools"));
    build();
    refresh();
}

const std::shared_ptr<NetworkOperation>& NetworkTools::operation() const {
    return _follower->operation();
}

NetworkTools::~NetworkTools() {
    // The steps awaited through _lifetime use the panel's state, so it is ended before that state
    // goes away.
    _lifetime.end();
    // Set before the release, so a refresh, an action or a tick arriving meanwhile returns at
    // once. The release cannot be left to the follower's own destructor: Qt deletes children after
    // the members of this class are gone.
    _closed = true;
    _follower->release();
}

// Creates the widgets from top to bottom and connects them at the end. Blocks that depend on the
// state are built here too and later shown or hidden by refresh, which can thus use its widget
// pointers without null tests.
void NetworkTools::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    auto* header = new QHBoxLayout();
    _title = plainTextLabel(QString(), content, 20, QFont::Bold);
    _title->setObjectName(QStringLiteral("network-tools-title"));
    header->addWidget(_title, 1);
    _close = new QToolButton(content);
    _close->setObjectName(QStringLiteral("network-tools-close"));
    _close->setText(QStringLiteral("✕"));
    _close->setToolTip(t("Fermer"));
    _close->setAccessibleName(t("Fermer"));
    _close->setVisible(static_cast<bool>(_onClose));
    header->addWidget(_close);
    column->addLayout(header);

    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("network-tools-progress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    _noAdapter = network_ui::line(content, t("Aucune carte réseau physique disponible."),
                                  QStringLiteral("network-tools-no-adapter"));
    column->addWidget(_noAdapter);
    _adapters = new QComboBox(content);
    _adapters->setObjectName(QStringLiteral("network-tools-adapter"));
    _adapters->setAccessibleName(t("Carte réseau"));
    column->addWidget(_adapters);
    _disconnected = network_ui::line(content, t("Cette carte est déconnectée. Branchez le câble puis actualisez."),
                                     QStringLiteral("network-tools-disconnected"));
    column->addWidget(_disconnected);
    _currentSetting = network_ui::line(content, {}, QStringLiteral("network-tools-current"));
    column->addWidget(_currentSetting);
    _profile = network_ui::line(content, {}, QStringLiteral("network-tools-profile"));
    column->addWidget(_profile);
    _modes = new QComboBox(content);
    _modes->setObjectName(QStringLiteral("network-tools-mode"));
    _modes->setAccessibleName(t("Réglage"));
    column->addWidget(_modes);
    _noMode = network_ui::line(content, {}, QStringLiteral("network-tools-no-mode"));
    column->addWidget(_noMode);
    _ipBlock = new QWidget(content);
    auto* ipColumn = new QVBoxLayout(_ipBlock);
    ipColumn->setContentsMargins(0, 0, 0, 0);
    QLabel* ipLabel = plainTextLabel(t("Adresse IPv4 de ce poste"), _ipBlock, 13, QFont::DemiBold);
    ipColumn->addWidget(ipLabel);
    _ip = new QLineEdit(_ipBlock);
    _ip->setObjectName(QStringLiteral("network-tools-ip"));
    _ip->setLayoutDirection(Qt::LeftToRight);
    _ip->setPlaceholderText(QString::fromLatin1(kNetworkAddressExample));
    ipLabel->setBuddy(_ip);
    ipColumn->addWidget(_ip);
    column->addWidget(_ipBlock);
    _directNote =
        network_ui::line(content,
                         t("Choisissez une adresse distincte pour chaque caisse. La carte Ethernet utilise un "
                           "masque 255.255.255.0 sans passerelle. Le Wi-Fi peut rester en automatique pour "
                           "Internet."),
                         QStringLiteral("network-tools-direct-note"));
    column->addWidget(_directNote);
    _reserved = new QCheckBox(t("Cette adresse est réservée ou située hors de la plage DHCP du routeur."), content);
    _reserved->setObjectName(QStringLiteral("network-tools-reserved"));
    column->addWidget(_reserved);

    auto* actions = new QHBoxLayout();
    _apply = network_ui::button(content, t("Appliquer les réglages"), QStringLiteral("network-tools-apply"), true);
    _apply->setIcon(QIcon::fromTheme(QStringLiteral("network-wired")));
    _refresh = network_ui::button(content, t("Actualiser"), QStringLiteral("network-tools-refresh"));
    actions->addWidget(_apply);
    actions->addWidget(_refresh);
    actions->addStretch(1);
    column->addLayout(actions);

    _request = new QWidget(content);
    _request->setObjectName(QStringLiteral("network-tools-request"));
    auto* request = new QVBoxLayout(_request);
    request->setContentsMargins(0, 0, 0, 0);
    _status = network_ui::line(_request, {}, QStringLiteral("network-tools-status"));
    request->addWidget(_status);
    _operationError = network_ui::line(_request, {}, QStringLiteral("network-tools-operation-error"));
    request->addWidget(_operationError);
    _stale = network_ui::errorLine(_request, QStringLiteral("network-tools-stale"));
    _stale->setText(t("La demande Windows ne répond plus. Restaurez les anciens réglages avec Windows."));
    request->addWidget(_stale);
    auto* decisions = new QHBoxLayout();
    _confirm =
        network_ui::button(_request, t("Conserver cette configuration"), QStringLiteral("network-tools-confirm"), true);
    _rollback =
        network_ui::button(_request, t("Restaurer les anciens réglages"), QStringLiteral("network-tools-rollback"));
    decisions->addWidget(_confirm);
    decisions->addWidget(_rollback);
    decisions->addStretch(1);
    request->addLayout(decisions);
    _retry = network_ui::button(_request, t("Réessayer la restauration"), QStringLiteral("network-tools-retry"));
    request->addWidget(_retry, 0, Qt::AlignLeading);
    _dhcpWithoutAddress = network_ui::line(
        _request, t("Le mode automatique est actif. Aucune adresse du réseau de la boutique n’a encore été attribuée."),
        QStringLiteral("network-tools-dhcp-without-address"));
    request->addWidget(_dhcpWithoutAddress);
    column->addWidget(_request);

    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    _shownUrl = new QWidget(content);
    auto* shown = new QHBoxLayout(_shownUrl);
    shown->setContentsMargins(0, 0, 0, 0);
    auto* shownTexts = new QVBoxLayout();
    _shownUrlText = plainTextLabel(QString(), _shownUrl, 16, QFont::DemiBold);
    _shownUrlText->setObjectName(QStringLiteral("network-tools-server-url"));
    _shownUrlText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    shownTexts->addWidget(_shownUrlText);
    shownTexts->addWidget(plainTextLabel(t("Adresse à utiliser sur les autres caisses"), _shownUrl, 12));
    shown->addLayout(shownTexts, 1);
    auto* copy = new QToolButton(_shownUrl);
    copy->setObjectName(QStringLiteral("network-tools-copy"));
    copy->setText(QStringLiteral("⧉"));
    copy->setToolTip(t("Copier cette adresse"));
    copy->setAccessibleName(t("Copier cette adresse"));
    shown->addWidget(copy);
    column->addWidget(_shownUrl);

    _enableLan = network_ui::button(content, t("Autoriser les caisses sur ce serveur"),
                                    QStringLiteral("network-tools-enable-lan"), true);
    _enableLan->setIcon(QIcon::fromTheme(QStringLiteral("network-server")));
    column->addWidget(_enableLan, 0, Qt::AlignLeading);
    _serverBlock = new QWidget(content);
    auto* serverColumn = new QVBoxLayout(_serverBlock);
    serverColumn->setContentsMargins(0, 0, 0, 0);
    QLabel* serverLabel = plainTextLabel(t("Adresse du serveur de la boutique"), _serverBlock, 13, QFont::DemiBold);
    serverColumn->addWidget(serverLabel);
    _server = new QLineEdit(_serverBlock);
    _server->setObjectName(QStringLiteral("network-tools-server"));
    _server->setLayoutDirection(Qt::LeftToRight);
    // Parsed in Qt's tolerant mode just to see whether a host can be read. The field keeps the
    // caller's trimmed text, and the strict check waits until the server is tested; with no
    // address or no host, the example address is filled in.
    const QUrl given(_serverAddress.value_or(QString()).trimmed());
    _server->setText(_serverAddress && !given.host().isEmpty() ? _serverAddress->trimmed()
                                                               : QStringLiteral("https://192.168.50.1:8765"));
    serverLabel->setBuddy(_server);
    serverColumn->addWidget(_server);
    _testServer =
        network_ui::button(_serverBlock, t("Tester le serveur local"), QStringLiteral("network-tools-test"), true);
    _testServer->setIcon(QIcon::fromTheme(QStringLiteral("network-transmit-receive")));
    serverColumn->addWidget(_testServer, 0, Qt::AlignLeading);
    column->addWidget(_serverBlock);

    _noticeLine = network_ui::line(content, {}, QStringLiteral("network-tools-notice"));
    _noticeLine->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(_noticeLine);
    _errorLine = network_ui::errorLine(content, QStringLiteral("network-tools-error"));
    column->addWidget(_errorLine);
    column->addStretch(1);

    connect(_close, &QToolButton::clicked, this, [this] {
        if (_onClose && !_busy) {
            _onClose();
        }
    });
    // activated fires for a choice by the user and not for setCurrentIndex, so refresh can move
    // the selection without entering this handler. The card is looked up by its GUID, and select
    // gets nullopt if the inspection no longer has it.
    connect(_adapters, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (!_inspection) {
            return;
        }
        const QString guid = _adapters->itemData(index).toString();
        _notice.reset();
        _error.reset();
        std::optional<NetworkAdapter> chosen;
        for (const NetworkAdapter& adapter : _inspection->adapters()) {
            if (toQString(adapter.guid()) == guid) {
                chosen = adapter;
                break;
            }
        }
        select(chosen);
        refresh();
    });
    // The suggested address depends on the mode, so it is refilled before the refresh; this
    // replaces whatever was typed and clears the reservation box.
    connect(_modes, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        _mode = _modes->itemData(index).toString();
        fillAddress();
        refresh();
    });
    connect(_apply, &QPushButton::clicked, this, [this] { (void)run(Action::apply); });
    connect(_refresh, &QPushButton::clicked, this, [this] { (void)run(Action::inspect); });
    connect(_confirm, &QPushButton::clicked, this, [this] { (void)run(Action::confirm); });
    connect(_rollback, &QPushButton::clicked, this, [this] { (void)run(Action::rollback); });
    connect(_retry, &QPushButton::clicked, this, [this] { (void)run(Action::retryRestore); });
    connect(_testServer, &QPushButton::clicked, this, [this] { (void)run(Action::testServer); });
    connect(_enableLan, &QPushButton::clicked, this, [this] { (void)run(Action::enableLan); });
    connect(copy, &QToolButton::clicked, this, [this] {
        if (const std::optional<QString> url = shownServerUrl()) {
            QGuiApplication::clipboard()->setText(*url);
        }
    });
    connect(_reserved, &QCheckBox::toggled, this, [this] { refresh(); });
}

// --- Derived values ----------------------------------------------------------------------------------------

QStringList NetworkTools::modes() const {
    // The order matters: select falls back to the first entry, so DHCP comes before static, direct
    // and private. No card, or one that supports none of them, gives an empty list, which hides
    // the mode box and disables the apply button in refresh.
    QStringList result;
    if (!_adapter) {
        return result;
    }
    if (_adapter->supportsAutomatic()) {
        result << QStringLiteral("dhcp");
    }
    if (_adapter->supportsStatic()) {
        result << QStringLiteral("static");
    }
    if (_adapter->supportsDirect()) {
        result << QStringLiteral("direct");
    }
    if (_adapter->supportsPrivate()) {
        result << QStringLiteral("private");
    }
    return result;
}

bool NetworkTools::active() const {
    return _follower->operation() && !_follower->operation()->terminal();
}

// While a change awaits confirmation, its card is shown with the new settings: the operation's
// current values are laid over the inspected JSON. A key present in both takes the operation's
// value, one missing there keeps the inspected one. _adapter itself stays as inspected, and is
// returned as it is if the merge does not parse.
std::optional<NetworkAdapter> NetworkTools::displayedAdapter() const {
    if (!_adapter) {
        return std::nullopt;
    }
    if (_follower->operation() && _follower->operation()->pending() && _follower->operation()->current().is_object() &&
        requestText(*_follower->operation(), "interface_guid") == _adapter->guid()) {
        nlohmann::json merged = _adapter->raw();
        for (auto it = _follower->operation()->current().begin(); it != _follower->operation()->current().end(); ++it) {
            merged[it.key()] = it.value();
        }
        try {
            return NetworkAdapter::fromJson(merged);
        } catch (...) {
            return _adapter;
        }
    }
    return _adapter;
}

// The address other tills can use for this server: the first address of the selected card that is
// preferred, private and has a prefix from 8 to 30. A /31 or /32 is passed over, as it leaves no
// ordinary host range to share.
std::optional<QString> NetworkTools::selectedServerUrl() const {
    if (!_inspection || !_inspection->serverInstalled() || !_adapter) {
        return std::nullopt;
    }
    for (const NetworkAddress& address : _adapter->addresses()) {
        if (address.state() == "Preferred" && address.prefix() >= 8 && address.prefix() <= 30 &&
            privateHost(address.address(), address.prefix())) {
            return QStringLiteral("https://") + toQString(address.address()) + QStringLiteral(":8765");
        }
    }
    return std::nullopt;
}

// During the confirmation wait the address comes from the operation on the selected card, since
// the inspection may predate the change. If the operation gives none, none is shown: there is no
// fallback to the inspected address.
std::optional<QString> NetworkTools::shownServerUrl() const {
    if (_inspection && _inspection->serverInstalled() && _follower->operation() && _adapter &&
        requestText(*_follower->operation(), "interface_guid") == _adapter->guid() && _follower->operation()->status() == "pending") {
        return network_ui::serverUrlOf(*_follower->operation());
    }
    return selectedServerUrl();
}

// Whole seconds until the deadline, rounded down: 42.9 s left gives 42. The clamp yields 0 once
// the deadline has passed and 120 at most, which also keeps the narrowing to int in range.
int NetworkTools::secondsLeft() const {
    if (!_follower->operation() || !_follower->operation()->deadline()) {
        return 0;
    }
    const std::int64_t micros = toUtcMicros(*_follower->operation()->deadline()) - _seams.clock->nowUtcMicros();
    return int(std::clamp<std::int64_t>(micros / 1'000'000, 0, 120));
}

// --- Display -----------------------------------------------------------------------------------------------

void NetworkTools::refresh() {
    // Derives the display from the members without altering them, so it can be repeated after each
    // change of state. Once the panel is closed it leaves the widgets alone.
    if (_closed) {
        return;
    }
    const bool primary = _inspection && _inspection->serverInstalled();
    network_ui::setTextIfChanged(_title, primary ? t("Adresse fixe du serveur") : t("Configuration Ethernet"));
    _close->setEnabled(!_busy);
    _progress->setVisible(_busy);
    // Both flags are false until the first inspection has come in, so the panel does not claim
    // that there is no card before it has looked.
    const bool none = _inspection && _inspection->adapters().empty();
    const bool listed = _inspection && !_inspection->adapters().empty();
    _noAdapter->setVisible(none);
    _adapters->setVisible(listed);
    const std::optional<NetworkAdapter> shown = displayedAdapter();
    const QStringList offered = modes();
    if (listed) {
        QStringList entries;
        QStringList values;
        for (const NetworkAdapter& adapter : _inspection->adapters()) {
            const NetworkAdapter& addresses = (shown && adapter.guid() == shown->guid()) ? *shown : adapter;
            QStringList texts;
            for (const NetworkAddress& address : addresses.addresses()) {
                texts << toQString(address.address());
            }
            entries << toQString(adapter.name()) + QStringLiteral(" · ") + texts.join(QStringLiteral(", "));
            values << toQString(adapter.guid());
        }
        QStringList present;
        QStringList presentValues;
        for (int i = 0; i < _adapters->count(); ++i) {
            present << _adapters->itemText(i);
            presentValues << _adapters->itemData(i).toString();
        }
        // Refilled just when a text or a GUID differs: during a request the panel is redrawn at
        // every poll, and clearing the list each time would disturb a user who has it open.
        if (present != entries || presentValues != values) {
            const QSignalBlocker block(_adapters);
            _adapters->clear();
            for (int i = 0; i < entries.size(); ++i) {
                _adapters->addItem(entries[i], values[i]);
            }
        }
        const int current = _adapter ? _adapters->findData(toQString(_adapter->guid())) : -1;
        if (_adapters->currentIndex() != current) {
            const QSignalBlocker block(_adapters);
            _adapters->setCurrentIndex(current);
        }
    }
    _adapters->setEnabled(!locked());
    _disconnected->setVisible(listed && shown && rawFlagFalse(*shown, "up"));
    _currentSetting->setVisible(listed && shown && !offered.isEmpty());
    if (shown) {
        network_ui::setTextIfChanged(_currentSetting, shown->dhcp() ? t("Configuration actuelle automatique (DHCP)")
                                                                    : t("Configuration actuelle manuelle"));
    }
    const std::optional<QString> profile = shown ? rawText(*shown, "profile_category") : std::nullopt;
    _profile->setVisible(listed && profile.has_value());
    if (profile) {
        network_ui::setTextIfChanged(_profile, AppStrings::format("Profil Windows {0}", {*profile}));
    }
    _modes->setVisible(listed && !offered.isEmpty());
    QStringList presentModes;
    for (int i = 0; i < _modes->count(); ++i) {
        presentModes << _modes->itemData(i).toString();
    }
    if (presentModes != offered) {
        const QSignalBlocker block(_modes);
        _modes->clear();
        for (const QString& mode : offered) {
            _modes->addItem(modeLabel(mode), mode);
        }
    }
    if (_modes->currentIndex() != _modes->findData(_mode)) {
        const QSignalBlocker block(_modes);
        _modes->setCurrentIndex(_modes->findData(_mode));
    }
    _modes->setEnabled(!locked());
    _noMode->setVisible(listed && _adapter && offered.isEmpty());
    if (_adapter && offered.isEmpty()) {
        network_ui::setTextIfChanged(
            _noMode,
            AppStrings::text(toQString(networkMessage(_adapter->reason().value_or("network_advanced_configuration")))));
    }
    const bool typed = listed && (_mode == QStringLiteral("static") || _mode == QStringLiteral("direct"));
    _ipBlock->setVisible(typed);
    _ip->setEnabled(!locked());
    _directNote->setVisible(listed && _mode == QStringLiteral("direct"));
    _reserved->setVisible(listed && _mode == QStringLiteral("static"));
    _reserved->setEnabled(!locked());
    _apply->setEnabled(!locked() && !offered.isEmpty());
    _refresh->setEnabled(!locked());

    _request->setVisible(_follower->operation() != nullptr);
    if (_follower->operation()) {
        const NetworkOperation& op = *_follower->operation();
        const std::string& status = op.status();
        QString line;
        if (status == "preparing") {
            line = t("Autorisation administrateur en attente.");
        } else if (status == "prepared" || status == "applying") {
            line = t("Application des réglages.");
        } else if (status == "pending") {
            // Composed first, then translated as a whole.
            line = AppStrings::text(fillPlaceholders(kPendingLine, {QString::number(secondsLeft())}));
        } else if (status == "committed") {
            line = t("Réglages appliqués.");
        } else if (status == "unchanged") {
            line = t("Le réglage demandé est déjà actif.");
        } else if (status == "restored") {
            line = t("Réglages précédents restaurés.");
        } else {
            line = AppStrings::text(toQString(networkMessage(op.errorCode().value_or("network_configuration_failed"))));
        }
        network_ui::setTextIfChanged(_status, line);
        // While the request runs, the status line speaks of its progress, so an error code gets a
        // line of its own; the same goes for a restore, whose status line tells of success. After
        // a failed end the status line already carries the code, which would otherwise appear
        // twice.
        const bool codeShown = op.errorCode() && (!op.terminal() || status == "restored");
        network_ui::showText(_operationError,
                             codeShown ? AppStrings::text(toQString(networkMessage(*op.errorCode()))) : QString());
        const bool stale = op.stale();
        _stale->setVisible(stale);
        _confirm->setVisible(op.pending());
        _rollback->setVisible(op.pending());
        _confirm->setEnabled(!_busy && !stale);
        _rollback->setEnabled(!_busy && !stale);
        _retry->setVisible(status == "restore_failed" || stale);
        _retry->setEnabled(!_busy);
        // DHCP can be in force before an address has been handed out, so the note is limited to
        // the states in which the new setting is active.
        _dhcpWithoutAddress->setVisible(requestText(op, "mode") == "dhcp" && !network_ui::serverUrlOf(op) &&
                                        (status == "pending" || status == "committed" || status == "unchanged"));
    }
    const std::optional<QString> url = shownServerUrl();
    _shownUrl->setVisible(url.has_value());
    if (url) {
        network_ui::setTextIfChanged(_shownUrlText, AppStrings::ltr(*url));
    }
    _enableLan->setVisible(primary);
    _enableLan->setEnabled(!locked() && url.has_value());
    _serverBlock->setVisible(!primary);
    _server->setEnabled(!locked());
    _testServer->setEnabled(!locked() && _adapter.has_value());
    network_ui::showText(_noticeLine, _notice ? AppStrings::text(*_notice) : QString());
    network_ui::showText(_errorLine, _error ? AppStrings::text(*_error) : QString());
}

// --- Lifecycle ---------------------------------------------------------------------------------------------

void NetworkTools::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can receive this event again after being hidden; the flag keeps the initial
    // inspection to the first time.
    if (!_opened) {
        _opened = true;
        (void)run(Action::inspectResume);
    }
}

// Hands the operation to the follower, which disposes of it from then on. If the panel has closed
// in the meantime no follower will, so it is disposed of here.
void NetworkTools::attach(std::shared_ptr<NetworkOperation> operation) {
    if (_closed) {
        operation->dispose();
        return;
    }
    _follower->follow(std::move(operation));
    refresh();
}

// Makes the card current and keeps the chosen mode if the card offers it. For example static stays
// static on a card with dhcp and static, but becomes dhcp, the first entry, on one with dhcp and
// private. With no mode on offer it is dhcp. The address field is refilled in either case.
void NetworkTools::select(std::optional<NetworkAdapter> adapter) {
    _adapter = std::move(adapter);
    const QStringList offered = modes();
    if (!offered.contains(_mode)) {
        _mode = offered.isEmpty() ? QStringLiteral("dhcp") : offered.front();
    }
    fillAddress();
}

void NetworkTools::fillAddress() {
    // The confirmation given for one address must not carry over to another. If the box was
    // checked, this emits toggled and refresh runs at once, so callers set _adapter and _mode
    // first.
    _reserved->setChecked(false);
    const NetworkAddress* usable = nullptr;
    if (_adapter) {
        for (const NetworkAddress& address : _adapter->addresses()) {
            // Addresses starting with 169.254 are link-local ones that a system gives itself when
            // no DHCP server answers, so they are no use as a fixed address. rfind with position 0
            // is a prefix test.
            if (address.address().rfind("169.254.", 0) != 0) {
                usable = &address;
                break;
            }
        }
    }
    if (_mode == QStringLiteral("direct")) {
        // Starts as true, so that without a card, or with gateways that cannot be read, the
        // present address is not taken as fit for direct cabling.
        bool gateways = true;
        if (_adapter) {
            try {
                gateways = !_adapter->gateways().empty();
            } catch (...) {
            }
        }
        // The present address is kept if it is already manual, has prefix 24 and no gateway, which
        // is the setup the direct note describes. Otherwise one is suggested, ending in .1 on the
        // post with the server and in .2 elsewhere, so the two ends differ. A card on DHCP thus
        // gets the suggestion even with prefix 24; a further till needs another number, typed by
        // hand.
        const bool fixedForDirect = _adapter && !_adapter->dhcp() && usable && usable->prefix() == 24 && !gateways;
        if (fixedForDirect) {
            _ip->setText(toQString(usable->address()));
        } else {
            const bool primary = _inspection && _inspection->serverInstalled();
            _ip->setText(primary ? QStringLiteral("192.168.50.1") : QStringLiteral("192.168.50.2"));
        }
        return;
    }
    _ip->setText(usable ? toQString(usable->address()) : QString());
}

// --- Actions -----------------------------------------------------------------------------------------------

QCoro::Task<> NetworkTools::run(Action action) {
    // One action at a time: a click that comes while another is under way is dropped, not queued.
    // _busy is set before the first co_await, so no second call gets in between.
    if (_busy || _closed) {
        co_return;
    }
    _busy = true;
    _error.reset();
    _notice.reset();
    refresh();
    std::exception_ptr failure;
    try {
        switch (action) {
        case Action::inspect:
            co_await _lifetime.wait(inspect(false));
            break;
        case Action::inspectResume:
            co_await _lifetime.wait(inspect(true));
            break;
        case Action::apply:
            co_await _lifetime.wait(apply());
            break;
        case Action::confirm:
        case Action::rollback: {
            const std::shared_ptr<NetworkOperation> operation = _follower->operation();
            if (operation) {
                co_await _lifetime.wait(operation->decide(action == Action::confirm ? "confirm" : "rollback"));
                // Fetches the outcome of the decision at once instead of waiting up to a second
                // for the next tick.
                co_await _lifetime.wait(poll());
            }
            break;
        }
        case Action::retryRestore: {
            const std::shared_ptr<NetworkOperation> operation = _follower->operation();
            const std::shared_ptr<WindowsNetworkBackend> backend = _backend;
            if (operation) {
                co_await _lifetime.wait(backend->retryRestore(operation));
                // An operation taken over after it had ended has no poll timer, so this poll is
                // what brings in the result of the retry.
                co_await _lifetime.wait(poll());
            }
            break;
        }
        case Action::testServer:
            co_await _lifetime.wait(testServer());
            break;
        case Action::enableLan:
            co_await _lifetime.wait(enableLan());
            break;
        }
    } catch (...) {
        // Comes first, so that the stop of a closing panel passes on instead of being shown as an
        // error. Other failures are kept, and the ending below then runs as it does after a
        // success.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = network_ui::failureText(failure);
    }
    _busy = false;
    refresh();
}

// Reads the cards afresh and keeps the selected one by GUID; failing that it takes the first that
// supports direct cabling, else the first listed, else none. With resume it also asks for the last
// operation, so that a request left open by an earlier window can be decided here.
QCoro::Task<> NetworkTools::inspect(bool resume) {
    // This local share keeps the backend alive through the awaits, even if the panel goes away
    // meanwhile.
    const std::shared_ptr<WindowsNetworkBackend> backend = _backend;
    const NetworkInspection inspection = co_await _lifetime.wait(backend->inspect());
    const std::optional<std::string> remembered =
        _adapter ? std::optional<std::string>(_adapter->guid()) : std::nullopt;
    _inspection = inspection;
    std::optional<NetworkAdapter> chosen;
    for (const NetworkAdapter& adapter : inspection.adapters()) {
        if (remembered && adapter.guid() == *remembered) {
            chosen = adapter;
            break;
        }
    }
    if (!chosen) {
        for (const NetworkAdapter& adapter : inspection.adapters()) {
            if (adapter.supportsDirect()) {
                chosen = adapter;
                break;
            }
        }
    }
    if (!chosen && !inspection.adapters().empty()) {
        chosen = inspection.adapters().front();
    }
    select(chosen);
    refresh();
    if (!resume) {
        co_return;
    }
    // An operation found after the panel closed is dropped unheard: nothing listens to it yet.
    std::shared_ptr<WindowsNetworkOperation> last = co_await _lifetime.wait(backend->lastOperation());
    if (!last) {
        co_return;
    }
    // An ended operation has nothing left to decide, except a failed restore, which must stay on
    // screen so that it can be tried again. One that is not attached is disposed of here, as no
    // follower will do it.
    if (!last->terminal() || last->status() == "restore_failed") {
        attach(last);
    } else {
        last->dispose();
    }
}

QCoro::Task<> NetworkTools::apply() {
    if (!_inspection || !_adapter) {
        throw networkError("network_adapter_disconnected");
    }
    const std::shared_ptr<WindowsNetworkBackend> backend = _backend;
    // The mode and the fields are read before the await, so a later change in the panel does not
    // alter the request.
    const NetworkDraft draft(*_inspection, *_adapter, toUtf8(_mode), toUtf8(_ip->text().trimmed()),
                             _reserved->isChecked(), false, kServerPort);
    // An operation begun after the panel closed is dropped unheard: nothing listens to it yet.
    std::shared_ptr<NetworkOperation> operation = co_await _lifetime.wait(backend->begin(draft));
    attach(operation);
    // The follower starts no timer for an operation that comes back already ended, so no poll
    // would bring in the new settings; the cards are read again here instead.
    if (operation->terminal()) {
        co_await _lifetime.wait(inspect(false));
    }
}

// Fetches the operation's state once, on the follower's tick and after a decision or a retry. When
// it has ended, the cards are inspected again so that the panel shows the settings now in force.
// _polling covers the whole span, that inspection included.
QCoro::Task<> NetworkTools::poll() {
    if (!_follower->operation() || _polling) {
        co_return;
    }
    const std::shared_ptr<NetworkOperation> operation = _follower->operation();
    _polling = true;
    std::exception_ptr failure;
    // Stays false if the poll throws, so a failed poll shows its error and leaves the polling in
    // place for another try.
    bool ended = false;
    try {
        co_await _lifetime.wait(operation->poll());
        ended = operation->terminal();
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Another operation may have been attached during the await; this result then belongs to the
    // former one and must not stop the new one's timer.
    if (ended && operation == _follower->operation()) {
        _follower->stopPolling();
        try {
            co_await _lifetime.wait(inspect(false));
        } catch (...) {
            rethrowIfStopped();
            failure = std::current_exception();
        }
    }
    if (failure) {
        _error = network_ui::failureText(failure);
    }
    _polling = false;
    refresh();
}

// Checks the typed address, inspects the cards again and asks whether the selected one can reach
// the server, first by subnet and then by a TCP probe. Exceptions carry the reason to run, which
// shows it; success leaves a notice. This tests reachability, not the server's identity, as the
// notice tells the user.
QCoro::Task<> NetworkTools::testServer() {
    const QString host = checkedServerHost(_server->text());
    if (!_adapter) {
        throw networkError("network_adapter_disconnected");
    }
    const std::shared_ptr<WindowsNetworkBackend> backend = _backend;
    const std::shared_ptr<TcpProbe> probe = _seams.probe;
    const std::string guid = _adapter->guid();
    const NetworkInspection fresh = co_await _lifetime.wait(backend->inspect());
    std::optional<NetworkAdapter> adapter;
    for (const NetworkAdapter& candidate : fresh.adapters()) {
        if (candidate.guid() == guid) {
            adapter = candidate;
            break;
        }
    }
    if (!adapter || rawFlagFalse(*adapter, "up")) {
        throw networkError("network_adapter_disconnected");
    }
    // Set directly and not through select, which would refill the address field and uncheck the
    // reservation box during a mere test.
    _inspection = fresh;
    _adapter = adapter;
    refresh();
    const std::string server = toUtf8(host);
    const std::uint32_t target = networkIpv4(server);
    std::optional<std::string> local;
    for (const NetworkAddress& address : adapter->addresses()) {
        if (address.state() != "Preferred" || address.prefix() < 8 || address.prefix() > 30) {
            continue;
        }
        if (!privateHost(address.address(), address.prefix()) || !privateHost(server, address.prefix())) {
            continue;
        }
        const std::uint32_t mask = networkMask(address.prefix());
        if ((networkIpv4(address.address()) & mask) == (target & mask)) {
            local = address.address();
            break;
        }
    }
    const QString name = toQString(adapter->name());
    if (!local) {
        // A card without an address needs its setup applied first, while one with addresses sits
        // in another subnet. This test also makes the front() below valid.
        if (adapter->addresses().empty()) {
            throw DomainError("network_subnet_missing",
                              toUtf8(fillPlaceholders(TLR_TR("La carte {0} n’a pas encore d’adresse IPv4. Appliquez et "
                                                             "confirmez le réglage Ethernet."),
                                                      {name})));
        }
        throw DomainError("network_subnet_missing",
                          toUtf8(fillPlaceholders(TLR_TR("{0} ne permet pas de joindre {1} depuis {2}. Configurez "
                                                         "cette carte dans le même sous-réseau que le serveur."),
                                                  {toQString(adapter->addresses().front().address()), host, name})));
    }
    // Reaching the card's own address would say nothing of the link to another post, so it is
    // refused before the probe.
    if (*local == server) {
        throw DomainError("network_target_self", TLR_TR("Saisissez l’adresse Ethernet du poste principal. Cette "
                                                        "adresse appartient à cette caisse."));
    }
    const QString source = toQString(*local);
    // The source address is passed along so that the result speaks for the selected card, which
    // matters on a post that also has Wi-Fi.
    const bool reached = co_await _lifetime.wait(probe->reach(source, host, kServerPort, std::chrono::seconds(4)));
    if (!reached) {
        throw DomainError("server_unreachable",
                          toUtf8(fillPlaceholders(TLR_TR("{0}:8765 ne répond pas depuis {1} ({2}). Sur le poste "
                                                         "principal, vérifiez son IPv4 Ethernet puis utilisez « "
                                                         "Autoriser les caisses sur ce serveur » avec cette carte "
                                                         "sélectionnée."),
                                                  {host, name, source})));
    }
    _notice = fillPlaceholders(TLR_TR("{0}:8765 répond depuis {1} ({2}). Vérifiez l’identité du serveur dans « "
                                      "Connexion au serveur local »."),
                               {host, name, source});
}

// Runs the sibling repair tool to open the server to the other tills on the selected card. The
// tool gets the interface index and the bare IPv4 address, and its exit code decides between a
// notice and an error.
QCoro::Task<> NetworkTools::enableLan() {
    if (!_inspection || !_inspection->serverInstalled()) {
        throw networkError("network_not_primary");
    }
    // Remembered because inspect falls back to another card when this one has vanished; the
    // comparison below then refuses, rather than open the server on a card the user did not
    // choose.
    const std::optional<std::string> guid = _adapter ? std::optional<std::string>(_adapter->guid()) : std::nullopt;
    co_await _lifetime.wait(inspect(false));
    if (!_adapter || !guid || _adapter->guid() != *guid) {
        throw networkError("network_adapter_disconnected");
    }
    // Computed after the new inspection, so the tool is given an address the card holds now.
    const std::optional<QString> url = selectedServerUrl();
    if (!url) {
        throw networkError("network_private_lan_required");
    }
    const QString host = QUrl(*url).host();
    SiblingTool tool(QString::fromLatin1(SiblingTool::serverRepair), _seams.tools);
    if (!tool.available()) {
        throw networkError("network_not_primary");
    }
    const QStringList arguments{QStringLiteral("--enable-lan"), QString::number(_adapter->interfaceIndex()), host};
    const ProcessResult result = co_await _lifetime.wait(tool.run(arguments, std::chrono::minutes(10)));
    // A crash is mapped to -1 instead of reading the exit code, so it cannot be mistaken for the 0
    // of success.
    switch (result.crashed ? -1 : result.exitCode) {
    case 0:
        _notice = fillPlaceholders(TLR_TR("Le serveur répond sur https://{0}:8765 depuis ce poste. Testez cette "
                                          "adresse depuis une autre caisse."),
                                   {host});
        break;
    case 3:
        throw networkError("network_profile_unavailable");
    case kElevationCancelledExitCode:
        throw networkError("network_elevation_cancelled");
    default:
        throw networkError("network_configuration_failed");
    }
}

// --- The separate window and the dialog --------------------------------------------------------------------

NetworkToolsApp::NetworkToolsApp(QWidget* parent, NetworkScreenSeams seams) : QWidget(parent) {
    setObjectName(QStringLiteral("network-tools-app"));
    registerCorvelFonts();
    // Read before the seams are moved into the panel below; an empty test function counts as
    // light.
    const bool dark = seams.systemDark && seams.systemDark();
    setWindowTitle(t("Tellaro – Configuration réseau"));
    applyCorvelTheme(this, corvelTheme(dark ? Brightness::dark : Brightness::light));
    setProperty("tlrDark", dark);
    setLayoutDirection(Qt::LeftToRight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    _panel = new NetworkTools(std::nullopt, nullptr, this, std::move(seams));
    column->addWidget(_panel);
}

// Builds the dialog without opening it, which is left to the caller. It deletes itself when
// closed, so a pointer kept beyond that must be a guarded one, like the one the panel's close
// callback holds.
QDialog* networkToolsDialog(QWidget* context, const QString& serverAddress) {
    auto* dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("network-tools-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(t("Configuration Ethernet et Wi-Fi"));
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(0, 0, 0, 0);
    QPointer<QDialog> guard(dialog);
    auto* panel = new NetworkTools(
        serverAddress,
        [guard] {
            if (guard) {
                guard->done(QDialog::Rejected);
            }
        },
        dialog);
    panel->setMinimumSize(720, 650);
    column->addWidget(panel);
    network_ui::closeOnOutsideClick(dialog, context);
    return dialog;
}

} // namespace tlr
