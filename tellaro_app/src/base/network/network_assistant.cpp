/*
 * Shows the dialog that changes the IPv4 setting of the main PC's network adapter and then follows
 * the Windows request until it is settled. The user goes from read() through the choice of adapter
 * and mode to prepare() and apply(); apply() hands the begun operation to the follower, whose
 * ticks call poll(). As long as the follower holds an operation, the result card replaces the
 * three steps. Handlers change the member state and call refresh(), which derives visibility,
 * texts and enabled buttons from it. The asynchronous methods wait through _lifetime, because the
 * dialog can be destroyed while they are suspended.
 */
#include "tellaro_app/base/network/network_assistant.h"

#include "network_operation_follower.h"
#include "network_widgets.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/network/network_messages.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QUrl>
#include <algorithm>
#include <string_view>
#include <utility>

namespace tlr {

using network_ui::InfoLine;

namespace {

QString joined(const std::vector<std::string>& values) {
    QStringList texts;
    for (const std::string& value : values) {
        texts << toQString(value);
    }
    return texts.join(QStringLiteral(", "));
}

QString addressesOf(const NetworkAdapter& adapter) {
    std::vector<std::string> addresses;
    for (const NetworkAddress& address : adapter.addresses()) {
        addresses.push_back(address.address());
    }
    return joined(addresses);
}

// An adapter without addresses gives an empty string, which leaves the address field blank for the
// user to fill.
QString firstAddress(const NetworkAdapter& adapter) {
    return adapter.addresses().empty() ? QString() : toQString(adapter.addresses().front().address());
}

// The result card's line for each state of the request; any other state is a failure.
QString statusLine(const std::string& status) {
    // The table keeps the source texts; translation happens at the lookup below, so the static
    // data is not tied to the language in use when it was first reached.
    static constexpr std::pair<std::string_view, const char*> kLines[] = {
        {"preparing", TLR_TR("En attente de l’autorisation administrateur Windows…")},
        {"prepared", TLR_TR("Sauvegarde et restauration automatique en préparation…")},
        {"applying", TLR_TR("Windows applique les réglages de la carte…")},
        {"pending", TLR_TR("Réglages appliqués : confirmation nécessaire")},
        {"committed", TLR_TR("Nouvelle configuration confirmée")},
        {"unchanged", TLR_TR("Le mode automatique (DHCP) est déjà actif. Aucune modification Windows nécessaire.")},
        {"restored", TLR_TR("Les anciens réglages ont été restaurés")},
        {"cancelled", TLR_TR("Demande annulée")},
        {"restore_failed", TLR_TR("Restauration à vérifier")},
    };
    for (const auto& [state, line] : kLines) {
        if (status == state) {
            return AppStrings::text(QString::fromUtf8(line));
        }
    }
    return t("La modification n’a pas été confirmée");
}

QString shownNetworkMessage(std::string_view code) {
    return AppStrings::text(toQString(networkMessage(code)));
}

// The type is checked before get(), which would throw on a value that is not a string. A request
// without a mode counts as not DHCP.
bool requestIsDhcp(const NetworkOperation& operation) {
    const auto mode = operation.request().find("mode");
    return mode != operation.request().end() && mode->is_string() && mode->get<std::string>() == "dhcp";
}

} // namespace

// The seams are moved in first and the backend is then asked from the member, so _seams has to
// stay declared before _backend. Of the follower's two callbacks, one redraws and the other polls.
// build() comes before the signal connection and the first refresh(), which dereferences the
// widgets it creates.
NetworkAssistant::NetworkAssistant(StoreController& controller, QWidget* parent, NetworkScreenSeams seams)
    : QDialog(parent), _controller(&controller), _seams(std::move(seams)), _backend(_seams.backend()),
      _follower(new NetworkOperationFollower(
          _seams.timers, [this] { refresh(); },
          [this] {
              if (!_closed) {
                  (void)poll();
              }
          },
          this)) {
    setObjectName(QStringLiteral("network-assistant"));
    // Closing destroys the dialog, so a coroutine that resumes later must not touch its members.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(t("Assistant réseau du PC principal"));
    setModal(true);
    build();
    connect(_controller, &StoreController::changed, this, [this] { refresh(); });
    refresh();
}

// Null when no request is being followed.
const std::shared_ptr<NetworkOperation>& NetworkAssistant::operation() const {
    return _follower->operation();
}

// The waits are ended and _closed is set before the follower lets go of its operation, so a
// callback arriving during the release finds the dialog closed and does nothing.
NetworkAssistant::~NetworkAssistant() {
    _lifetime.end();
    _closed = true;
    _follower->release();
}

// Creates all the widgets once, in reading order, and connects them at the end when they exist.
// Which of them are visible is left to refresh(); texts created empty here are filled by
// refreshResult() or refreshSteps().
void NetworkAssistant::build() {
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("network-assistant-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumSize(820, 650);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    column->addWidget(network_ui::line(
        content,
        t("Une adresse fixe permet aux autres caisses de retrouver le serveur sur le réseau de la boutique.")));
    _denied =
        network_ui::line(content, t("Accès réservé au responsable de la boutique."), QStringLiteral("network-denied"));
    column->addWidget(_denied);
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("network-progress"));
    // Equal bounds make Qt show a moving busy bar, since neither a reading nor a request reports
    // how far it has got.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    column->addWidget(_progress);

    // The result of the followed request.
    _result = network_ui::group(content, QStringLiteral("network-result"), t("Résultat de la demande"));
    QVBoxLayout* result = network_ui::column(_result);
    _status = network_ui::line(_result, {}, QStringLiteral("network-operation-status"));
    result->addWidget(_status);
    _operationError = network_ui::errorLine(_result, QStringLiteral("network-operation-error"));
    result->addWidget(_operationError);
    _resultUrl = new InfoLine(_result, QStringLiteral("network-result-url"), t("Adresse pour les autres caisses"));
    result->addWidget(_resultUrl);
    _copy = network_ui::button(_result, t("Copier cette adresse"), QStringLiteral("network-copy"));
    result->addWidget(_copy, 0, Qt::AlignLeading);
    _dhcpWithoutAddress = network_ui::line(
        _result, t("Le mode automatique est actif. Aucune adresse du réseau de la boutique n’a encore été attribuée."),
        QStringLiteral("network-dhcp-without-address"));
    result->addWidget(_dhcpWithoutAddress);
    _leaseNote = network_ui::line(_result,
                                  t("L’adresse ci-dessus est celle du bail actuel. Si le routeur la change, mettez à "
                                    "jour l’adresse enregistrée sur les autres caisses."),
                                  QStringLiteral("network-lease-note"));
    result->addWidget(_leaseNote);
    _preparingNote = network_ui::line(_result,
                                      t("Vous pouvez fermer cet assistant sans annuler la demande Windows. Une "
                                        "nouvelle configuration restera bloquée tant que cette demande est en cours."),
                                      QStringLiteral("network-preparing-note"));
    result->addWidget(_preparingNote);
    _stale = network_ui::errorLine(_result, QStringLiteral("network-stale"));
    _stale->setText(t("La demande Windows ne répond plus. Restaurez les anciens réglages avec Windows."));
    result->addWidget(_stale);
    _countdown = network_ui::line(_result, {}, QStringLiteral("network-countdown"));
    result->addWidget(_countdown);
    _lanHint = network_ui::line(_result,
                                t("Testez la nouvelle adresse. Sur chaque autre caisse, utilisez « Connexion au "
                                  "serveur local » pour vérifier puis enregistrer cette adresse ; le certificat et "
                                  "l’identité restent les mêmes."),
                                QStringLiteral("network-lan-hint"));
    result->addWidget(_lanHint);
    _testLan = network_ui::button(_result, t("Tester le serveur à cette adresse"), QStringLiteral("network-test-lan"));
    result->addWidget(_testLan, 0, Qt::AlignLeading);
    _lanOk = network_ui::line(_result,
                              t("Serveur et certificat vérifiés depuis ce PC. Vérifiez aussi l’accès depuis une autre "
                                "caisse si vous en utilisez."),
                              QStringLiteral("network-lan-verified"));
    result->addWidget(_lanOk);
    auto* decisions = new QHBoxLayout();
    _confirm = network_ui::button(_result, t("Conserver cette configuration"), QStringLiteral("network-confirm"), true);
    _rollback = network_ui::button(_result, t("Restaurer les anciens réglages"), QStringLiteral("network-rollback"));
    decisions->addWidget(_confirm);
    decisions->addWidget(_rollback);
    decisions->addStretch(1);
    result->addLayout(decisions);
    _retry = network_ui::button(_result, t("Réessayer la restauration avec Windows"),
                                QStringLiteral("network-retry-restore"));
    result->addWidget(_retry, 0, Qt::AlignLeading);
    _backup = network_ui::line(_result, {}, QStringLiteral("network-backup"));
    // Lets the user select and copy the path of the backup.
    _backup->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont small = _backup->font();
    small.setPixelSize(12);
    _backup->setFont(small);
    result->addWidget(_backup);
    column->addWidget(_result);
    _another =
        network_ui::button(content, t("Préparer une autre configuration"), QStringLiteral("network-prepare-another"));
    column->addWidget(_another, 0, Qt::AlignLeading);

    // Step 1: the PC and its adapters.
    _step1 = network_ui::group(content, QStringLiteral("network-step-pc"), t("1. PC et carte réseau"));
    QVBoxLayout* step1 = network_ui::column(_step1);
    _computer = new InfoLine(_step1, QStringLiteral("network-computer"), t("Ordinateur"));
    step1->addWidget(_computer);
    _primaryState = network_ui::line(_step1, {}, QStringLiteral("network-primary-state"));
    step1->addWidget(_primaryState);
    _keptUrl = new InfoLine(_step1, QStringLiteral("network-local-url"), t("Adresse conservée sur ce PC"));
    step1->addWidget(_keptUrl);
    QLabel* adapterLabel = plainTextLabel(t("Carte réseau à configurer"), _step1, 13, QFont::DemiBold);
    step1->addWidget(adapterLabel);
    _adapters = new QComboBox(_step1);
    _adapters->setObjectName(QStringLiteral("network-adapter"));
    // The width follows the minimum length set below and not the longest adapter name, which could
    // otherwise stretch the dialog.
    _adapters->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _adapters->setMinimumContentsLength(40);
    adapterLabel->setBuddy(_adapters);
    step1->addWidget(_adapters);
    _description = new InfoLine(_step1, QStringLiteral("network-description"), t("Description"));
    _mac = new InfoLine(_step1, QStringLiteral("network-mac"), t("Adresse MAC"));
    _ipv4 = new InfoLine(_step1, QStringLiteral("network-current-ipv4"), t("IPv4 actuelle"));
    _mask = new InfoLine(_step1, QStringLiteral("network-current-mask"), t("Masque conservé"));
    _gateways = new InfoLine(_step1, QStringLiteral("network-current-gateways"), t("Passerelle conservée"));
    _dns = new InfoLine(_step1, QStringLiteral("network-current-dns"), t("DNS IPv4 actuels"));
    _currentMode = new InfoLine(_step1, QStringLiteral("network-current-mode"), t("Mode actuel"));
    for (QLabel* info : {static_cast<QLabel*>(_description), static_cast<QLabel*>(_mac), static_cast<QLabel*>(_ipv4),
                         static_cast<QLabel*>(_mask), static_cast<QLabel*>(_gateways), static_cast<QLabel*>(_dns),
                         static_cast<QLabel*>(_currentMode)}) {
        step1->addWidget(info);
    }
    _unsupported = network_ui::line(_step1, {}, QStringLiteral("network-unsupported"));
    step1->addWidget(_unsupported);
    _noAdapter = network_ui::line(_step1, t("Aucune carte réseau physique utilisable n’a été trouvée."),
                                  QStringLiteral("network-no-adapter"));
    step1->addWidget(_noAdapter);
    _readAgain = network_ui::button(_step1, t("Actualiser la lecture"), QStringLiteral("network-read"));
    step1->addWidget(_readAgain, 0, Qt::AlignLeading);
    column->addWidget(_step1);

    // Step 2: the wanted setting.
    _step2 = network_ui::group(content, QStringLiteral("network-step-setting"), t("2. Réglage souhaité"));
    QVBoxLayout* step2 = network_ui::column(_step2);
    _static = new QRadioButton(t("IP fixe"), _step2);
    _static->setObjectName(QStringLiteral("network-mode-static"));
    _dhcp = new QRadioButton(t("Automatique (DHCP)"), _step2);
    _dhcp->setObjectName(QStringLiteral("network-mode-dhcp"));
    auto* modes = new QButtonGroup(_step2);
    modes->setExclusive(true);
    modes->addButton(_static);
    modes->addButton(_dhcp);
    step2->addWidget(_static);
    step2->addWidget(_dhcp);
    _noStatic = network_ui::line(_step2,
                                 t("Le mode automatique est déjà actif avec une configuration de routes avancée. Les "
                                   "routes du VPN sont conservées ; une modification vers une IP fixe doit être "
                                   "préparée dans Windows."),
                                 QStringLiteral("network-no-static"));
    step2->addWidget(_noStatic);
    _staticBlock = new QWidget(_step2);
    auto* staticColumn = new QVBoxLayout(_staticBlock);
    staticColumn->setContentsMargins(0, 0, 0, 0);
    QLabel* ipLabel = plainTextLabel(t("Adresse IPv4 fixe du PC serveur"), _staticBlock, 13, QFont::DemiBold);
    staticColumn->addWidget(ipLabel);
    _ip = new QLineEdit(_staticBlock);
    _ip->setObjectName(QStringLiteral("network-ip"));
    // An IPv4 address reads from left to right even when the interface itself runs from right to
    // left.
    _ip->setLayoutDirection(Qt::LeftToRight);
    _ip->setInputMethodHints(Qt::ImhPreferNumbers);
    _ip->setPlaceholderText(QString::fromLatin1(kNetworkAddressExample));
    ipLabel->setBuddy(_ip);
    staticColumn->addWidget(_ip);
    staticColumn->addWidget(network_ui::line(
        _staticBlock, t("Choisissez une adresse du même réseau, réservée au PC ou hors de la plage DHCP du routeur. "
                        "L’assistant ne connaît pas cette plage et ne crée pas de réservation dans le routeur.")));
    _reserved = new QCheckBox(t("Cette adresse est réservée au PC ou hors de la plage DHCP."), _staticBlock);
    _reserved->setObjectName(QStringLiteral("network-reserved"));
    staticColumn->addWidget(_reserved);
    staticColumn->addWidget(network_ui::line(_staticBlock, t("Le masque, la passerelle et les DNS IPv4 actuels seront "
                                                             "conservés. Les réglages IPv6 ne sont pas modifiés.")));
    step2->addWidget(_staticBlock);
    _dhcpNote = network_ui::line(
        _step2,
        t("Le routeur attribue l’adresse IPv4 et les DNS. Si ces deux réglages sont déjà automatiques, l’assistant "
          "vérifie la configuration sans nouvelle demande administrateur. Si l’adresse change ensuite, mettez à jour "
          "les autres caisses. Lors d’un vrai passage depuis une IP fixe, l’absence de bail valide entraîne une "
          "restauration."),
        QStringLiteral("network-dhcp-note"));
    step2->addWidget(_dhcpNote);
    _review = network_ui::button(_step2, t("Vérifier le récapitulatif"), QStringLiteral("network-review"), true);
    step2->addWidget(_review, 0, Qt::AlignLeading);
    column->addWidget(_step2);

    // Step 3: the summary.
    _step3 =
        network_ui::group(content, QStringLiteral("network-step-confirm"), t("3. Confirmer avant la demande Windows"));
    QVBoxLayout* step3 = network_ui::column(_step3);
    _summaryAdapter = new InfoLine(_step3, QStringLiteral("network-summary-adapter"), t("Carte réseau"));
    _summaryMode = new InfoLine(_step3, QStringLiteral("network-summary-mode"), t("Nouveau mode"));
    _summaryUrl = new InfoLine(_step3, QStringLiteral("network-summary-url"), t("Adresse pour les autres caisses"));
    _summaryLocal = new InfoLine(_step3, QStringLiteral("network-summary-local"), t("Adresse sur ce PC"));
    step3->addWidget(_summaryAdapter);
    step3->addWidget(_summaryMode);
    step3->addWidget(_summaryUrl);
    step3->addWidget(_summaryLocal);
    _summaryNote = network_ui::line(_step3, {}, QStringLiteral("network-summary-note"));
    step3->addWidget(_summaryNote);
    auto* summaryRow = new QHBoxLayout();
    // The label depends on whether the adapter would really be reconfigured, so refreshSteps()
    // sets it.
    _apply = network_ui::button(_step3, QString(), QStringLiteral("network-apply"), true);
    _edit = network_ui::button(_step3, t("Modifier le choix"), QStringLiteral("network-edit"));
    summaryRow->addWidget(_apply);
    summaryRow->addWidget(_edit);
    summaryRow->addStretch(1);
    step3->addLayout(summaryRow);
    column->addWidget(_step3);

    _settings =
        network_ui::button(content, t("Ouvrir les réglages réseau Windows"), QStringLiteral("network-open-settings"));
    column->addWidget(_settings, 0, Qt::AlignLeading);
    _errorLine = network_ui::errorLine(content, QStringLiteral("network-error"));
    column->addWidget(_errorLine);
    column->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    _close = buttons->addButton(t("Fermer"), QDialogButtonBox::RejectRole);
    _close->setObjectName(QStringLiteral("network-close"));
    // Qt makes push buttons in a dialog auto-default, which would let the Enter key press this one
    // while the user types an address.
    _close->setAutoDefault(false);
    outer->addWidget(buttons);

    // Goes through the overridden reject(), so the button obeys canClose() too.
    connect(buttons, &QDialogButtonBox::rejected, this, &NetworkAssistant::reject);
    connect(_copy, &QPushButton::clicked, this, [this] {
        if (_follower->operation()) {
            // The address is taken from the operation at the time of the click. The label's text
            // has passed through AppStrings::ltr() for display and is not what should land in the
            // clipboard.
            if (const std::optional<QString> url = network_ui::serverUrlOf(*_follower->operation())) {
                QGuiApplication::clipboard()->setText(*url);
            }
        }
    });
    // The returned tasks are dropped here and below: the methods run on by themselves and report a
    // failed operation through _error.
    connect(_testLan, &QPushButton::clicked, this, [this] { (void)testLan(); });
    connect(_confirm, &QPushButton::clicked, this, [this] { (void)decide(Decision::confirm); });
    connect(_rollback, &QPushButton::clicked, this, [this] { (void)decide(Decision::rollback); });
    connect(_retry, &QPushButton::clicked, this, [this] { (void)retryRestore(); });
    connect(_another, &QPushButton::clicked, this, [this] { prepareAnother(); });
    connect(_readAgain, &QPushButton::clicked, this, [this] { (void)read(true); });
    // activated() is sent for a choice by the user and not when refreshSteps() sets the index, so
    // a redraw does not count as a new choice.
    connect(_adapters, qOverload<int>(&QComboBox::activated), this, [this](int index) { chooseAdapter(index); });
    // clicked() is likewise not sent by setChecked(), so the refresh() it triggers cannot come
    // back here.
    connect(_static, &QRadioButton::clicked, this, [this] {
        _mode = QStringLiteral("static");
        refresh();
    });
    connect(_dhcp, &QRadioButton::clicked, this, [this] {
        _mode = QStringLiteral("dhcp");
        refresh();
    });
    connect(_review, &QPushButton::clicked, this, [this] { prepare(); });
    connect(_apply, &QPushButton::clicked, this, [this] { (void)apply(); });
    // Goes back to step 2 with the adapter, the mode and the typed address unchanged.
    connect(_edit, &QPushButton::clicked, this, [this] {
        _reviewing = false;
        refresh();
    });
    connect(_settings, &QPushButton::clicked, this, [this] { openSettings(); });
}

// --- Derived values ----------------------------------------------------------------------------------------

int NetworkAssistant::secondsLeft() const {
    if (!_follower->operation() || !_follower->operation()->deadline()) {
        return 0;
    }
    const std::int64_t micros = toUtcMicros(*_follower->operation()->deadline()) - _seams.clock->nowUtcMicros();
    return int(std::clamp<std::int64_t>(micros / 1'000'000, 0, 180));
}

// Work started from this dialog blocks closing. A followed request blocks it as well until it is
// terminal, except while it is still preparing or once it is stale. A reading in progress does
// not.
bool NetworkAssistant::canClose() const {
    if (_working) {
        return false;
    }
    if (_follower->operation() && !_follower->operation()->terminal()) {
        // A request whose script stopped answering must not hold the dialog open for good.
        return _follower->operation()->status() == "preparing" || _follower->operation()->stale();
    }
    return true;
}

QString NetworkAssistant::errorText(const std::exception_ptr& failure) {
    return network_ui::failureText(failure);
}

// Collects the user's choice into a request, or throws when something it rests on is missing: the
// inspection, a chosen adapter, the local server address or the check that the server is on this
// PC. prepare() shows the exception as an error, and the summary replaces the address with a dash.
NetworkDraft NetworkAssistant::draft() const {
    if (!_inspection || !_adapter || !_localServerUrl || !_primaryVerified) {
        throw networkError("network_not_primary");
    }
    const QUrl local(*_localServerUrl);
    // The port comes from the local server address, with 443 used when that address names none.
    NetworkDraft result(*_inspection, *_adapter, toUtf8(_mode), toUtf8(_ip->text().trimmed()), _reserved->isChecked(),
                        true, local.port(443));
    result.validate();
    return result;
}

// --- Display -----------------------------------------------------------------------------------------------

void NetworkAssistant::refresh() {
    if (_closed) {
        return;
    }
    // Asked again on each refresh, because the controller's changed signal leads here: losing the
    // right hides the steps and the result straight away.
    const bool allowed = _controller && _controller->can(QStringLiteral("devices.pair"));
    _denied->setVisible(!allowed);
    _progress->setVisible(allowed && (_reading || _working));
    _result->setVisible(allowed && _follower->operation() != nullptr);
    // After a failed restoration this way out is withheld, which leaves the retry button of the
    // result card as the next action.
    _another->setVisible(allowed && _follower->operation() && _follower->operation()->terminal() && _follower->operation()->status() != "restore_failed");
    _another->setEnabled(!_reading && !_working);
    _settings->setVisible(allowed);
    _settings->setEnabled(!_working);
    if (allowed && _follower->operation()) {
        refreshResult();
    }
    // The steps need the right to configure, no followed request and no reading in progress;
    // starting either of these two makes them disappear.
    const bool steps = allowed && !_follower->operation() && !_reading;
    _step1->setVisible(steps && _inspection.has_value());
    // Steps 2 and 3 exclude each other through _reviewing. Step 2 also needs the server check to
    // have passed, so an inspection without it shows step 1 alone.
    _step2->setVisible(steps && _adapter && _adapter->supported() && _primaryVerified && !_reviewing);
    _step3->setVisible(steps && _reviewing && _adapter.has_value());
    // Runs after the visibility is set, because refreshSteps() asks steps 2 and 3 whether they are
    // visible.
    if (steps) {
        refreshSteps();
    }
    network_ui::showText(_errorLine, _error ? AppStrings::text(*_error) : QString());
    _close->setEnabled(canClose());
}

// Needs a followed operation; refresh() checks for one before calling.
void NetworkAssistant::refreshResult() {
    const NetworkOperation& op = *_follower->operation();
    const std::string& status = op.status();
    const std::optional<QString> url = network_ui::serverUrlOf(op);
    // A DHCP request may be applied before the router has given an address. There is then no URL
    // to copy or test, and the confirm button below takes this into account.
    const bool dhcpWithoutAddress = requestIsDhcp(op) && !url;
    const bool stale = op.stale();
    network_ui::setTextIfChanged(_status, statusLine(status));
    network_ui::showText(_operationError, op.errorCode() ? shownNetworkMessage(*op.errorCode()) : QString());
    _resultUrl->setVisible(url.has_value());
    _copy->setVisible(url.has_value());
    if (url) {
        _resultUrl->setValue(AppStrings::ltr(*url));
    }
    _dhcpWithoutAddress->setVisible(dhcpWithoutAddress &&
                                    (status == "unchanged" || status == "pending" || status == "committed"));
    _leaseNote->setVisible(status == "unchanged" && url.has_value());
    _preparingNote->setVisible(status == "preparing");
    _stale->setVisible(stale);
    const bool pending = op.pending();
    // Read once, so that the countdown and the confirm button agree on the same second.
    const int seconds = secondsLeft();
    _countdown->setVisible(pending);
    network_ui::setTextIfChanged(
        _countdown, AppStrings::format("Retour automatique aux anciens réglages sans confirmation : {0} s.",
                                       {QString::number(seconds)}));
    _lanHint->setVisible(pending && url.has_value());
    _testLan->setVisible(pending && url.has_value());
    _testLan->setEnabled(!_working && !stale);
    _lanOk->setVisible(pending && _lanVerified);
    _confirm->setVisible(pending);
    _rollback->setVisible(pending);
    // Keeping the setting requires a passed test of the new address, unless DHCP has given no
    // address to test. With 30 s left on a fixed address the button stays off until testLan()
    // succeeds; at 0 s it goes off in either case.
    _confirm->setEnabled(!_working && !stale && (_lanVerified || dhcpWithoutAddress) && seconds >= 1);
    // A decision written for a script that no longer runs would be read by nobody.
    _rollback->setEnabled(!_working && !stale);
    // A stale request offers the same way back as a failed restoration, since its own script can
    // no longer carry out a rollback.
    _retry->setVisible(status == "restore_failed" || stale);
    _retry->setEnabled(!_working);
    // The path is shown once the request is settled and a backup exists.
    const bool backup = op.terminal() && op.hasBackup();
    _backup->setVisible(backup);
    if (backup) {
        network_ui::setTextIfChanged(_backup,
                                     AppStrings::format("Sauvegarde : {0}", {AppStrings::ltr(op.backupDirectory())}));
    }
}

// Fills the step widgets and relies on refresh() having set their visibility. Without an
// inspection the first block is skipped, and without an adapter the details stay hidden.
void NetworkAssistant::refreshSteps() {
    if (_inspection) {
        _computer->setValue(toQString(_inspection->computer()));
        network_ui::setTextIfChanged(
            _primaryState, _primaryVerified ? t("Le serveur associé est présent sur ce PC.")
                                            : t("Le PC principal doit être vérifié avant toute modification."));
        _keptUrl->setVisible(_localServerUrl.has_value());
        if (_localServerUrl) {
            _keptUrl->setValue(AppStrings::ltr(*_localServerUrl));
        }
        // The list is rebuilt only when the reading changed, so that an open list stays as it is.
        QStringList entries;
        for (const NetworkAdapter& adapter : _inspection->adapters()) {
            entries << toQString(adapter.name()) + QStringLiteral(" · ") + addressesOf(adapter);
        }
        QStringList present;
        for (int i = 0; i < _adapters->count(); ++i) {
            present << _adapters->itemText(i);
        }
        if (present != entries) {
            // Clearing and refilling moves the current index; the signals are held back so that
            // nobody takes this for a choice.
            const QSignalBlocker block(_adapters);
            _adapters->clear();
            const QFontMetrics metrics(_adapters->font());
            for (std::size_t i = 0; i < _inspection->adapters().size(); ++i) {
                const NetworkAdapter& adapter = _inspection->adapters()[i];
                // The interface index is the key of the item. The selection below and
                // chooseAdapter() find the adapter by it, so two entries with the same text remain
                // distinct.
                _adapters->addItem(entries[int(i)], QVariant::fromValue<qlonglong>(adapter.interfaceIndex()));
                // The tooltip keeps the full text that the next line may shorten to 520 pixels.
                _adapters->setItemData(int(i), entries[int(i)], Qt::ToolTipRole);
                _adapters->setItemText(int(i), metrics.elidedText(entries[int(i)], Qt::ElideRight, 520));
            }
        }
        // Without a chosen adapter the list shows no selection, for instance when several adapters
        // are supported and the user has yet to pick one.
        int shown = -1;
        if (_adapter) {
            shown = _adapters->findData(QVariant::fromValue<qlonglong>(_adapter->interfaceIndex()));
        }
        if (_adapters->currentIndex() != shown) {
            const QSignalBlocker block(_adapters);
            _adapters->setCurrentIndex(shown);
        }
        _adapters->setVisible(!_inspection->adapters().empty());
        _noAdapter->setVisible(_inspection->adapters().empty());
    }
    const bool chosen = _adapter.has_value();
    const bool supported = chosen && _adapter->supported();
    _description->setVisible(chosen);
    _mac->setVisible(chosen);
    // An adapter that is not supported shows its description, its MAC address and the reason, but
    // none of its IPv4 details.
    for (InfoLine* info : {_ipv4, _mask, _gateways, _dns, _currentMode}) {
        info->setVisible(supported);
    }
    _unsupported->setVisible(chosen && !supported);
    if (chosen) {
        _description->setValue(toQString(_adapter->description()));
        const auto mac = _adapter->raw().find("mac");
        // Taken from the raw reading, where the entry may be missing or of another type; the line
        // is then left empty.
        _mac->setValue(mac != _adapter->raw().end() && mac->is_string() ? toQString(mac->get<std::string>())
                                                                        : QString());
        if (supported) {
            // Details that assume exactly one address show "—" otherwise.
            QString address = QStringLiteral("—");
            QString mask = QStringLiteral("—");
            if (_adapter->addresses().size() == 1) {
                address = toQString(_adapter->addresses().front().address());
                // mask() may throw for an address it cannot work out. This is display only, so the
                // dash remains and the rest of the card is still filled.
                try {
                    mask = toQString(_adapter->mask());
                } catch (...) {
                    mask = QStringLiteral("—");
                }
            }
            _ipv4->setValue(AppStrings::ltr(address));
            _mask->setValue(AppStrings::ltr(mask));
            QString gateways;
            QString dns;
            // A failed read is swallowed for the same reason. The order matters a little: when
            // dns() throws, the gateways read just before are still shown.
            try {
                gateways = joined(_adapter->gateways());
                dns = joined(_adapter->dns());
            } catch (...) {
            }
            _gateways->setValue(gateways.isEmpty() ? t("Aucune") : AppStrings::ltr(gateways));
            _dns->setValue(dns.isEmpty() ? t("Aucun") : AppStrings::ltr(dns));
            _currentMode->setValue(_adapter->dhcp() ? t("Automatique (DHCP)") : t("Adresse fixe"));
        } else {
            // Falls back to the general message about an advanced configuration when the adapter
            // gives no reason code.
            network_ui::setTextIfChanged(
                _unsupported, shownNetworkMessage(_adapter->reason().value_or("network_advanced_configuration")));
        }
    }
    _readAgain->setEnabled(!_working);

    // refresh() shows step 2 only with a chosen adapter, so _adapter can be dereferenced here, and
    // the same holds for step 3 below. isVisible() is also false while the dialog itself is
    // hidden; the contents are then filled by a later refresh.
    if (_step2->isVisible()) {
        const bool staticAllowed = _adapter->supportsStatic();
        // When a fixed address is impossible, read() and chooseAdapter() have already switched the
        // mode to DHCP, so the disabled button is not the checked one.
        _static->setEnabled(staticAllowed);
        _static->setChecked(_mode == QStringLiteral("static"));
        _dhcp->setChecked(_mode == QStringLiteral("dhcp"));
        _noStatic->setVisible(!staticAllowed);
        _staticBlock->setVisible(_mode == QStringLiteral("static"));
        _dhcpNote->setVisible(_mode == QStringLiteral("dhcp"));
        _review->setEnabled(!_working);
    }
    if (_step3->isVisible()) {
        // DHCP was chosen and is already active: the note and the button then announce a check
        // instead of a change. It alters the wording only; apply() follows the same path for both.
        const bool automatic = _mode == QStringLiteral("dhcp") && _adapter->automaticActive();
        _summaryAdapter->setValue(toQString(_adapter->name()));
        _summaryMode->setValue(_mode == QStringLiteral("static") ? t("Adresse fixe") : t("Automatique (DHCP)"));
        _summaryUrl->setVisible(_mode == QStringLiteral("static"));
        if (_mode == QStringLiteral("static")) {
            QString proposed;
            try {
                // The draft is built again for its address alone. A draft that has become invalid
                // shows a dash here and is refused with a message in apply().
                proposed = draft().proposedUrl();
            } catch (...) {
                proposed = QStringLiteral("—");
            }
            _summaryUrl->setValue(AppStrings::ltr(proposed));
        }
        _summaryLocal->setVisible(_localServerUrl.has_value());
        if (_localServerUrl) {
            _summaryLocal->setValue(AppStrings::ltr(*_localServerUrl));
        }
        network_ui::setTextIfChanged(
            _summaryNote, automatic ? t("Le mode automatique et les DNS automatiques sont déjà actifs. Une nouvelle "
                                        "lecture affichera l’adresse actuelle sans reconfigurer la carte.")
                                    : t("La carte sera reconfigurée et les autres caisses pourront être temporairement "
                                        "déconnectées. Une sauvegarde et une tâche de restauration seront préparées "
                                        "avant la modification. Vous aurez ensuite jusqu’à deux minutes pour tester "
                                        "et conserver la configuration."));
        _apply->setText(automatic ? t("Vérifier le mode automatique") : t("Appliquer avec Windows"));
        _apply->setEnabled(!_working);
        _edit->setEnabled(!_working);
    }
}

// --- Lifecycle ---------------------------------------------------------------------------------------------

void NetworkAssistant::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!_opened) {
        _opened = true;
        if (_controller && _controller->can(QStringLiteral("devices.pair"))) {
            (void)read(true);
        }
    }
}

// The Escape key and the close button both arrive here, and both are ignored while canClose()
// refuses.
void NetworkAssistant::reject() {
    if (canClose()) {
        QDialog::reject();
    }
}

// The window's own close control comes this way, so the same rule is applied here.
void NetworkAssistant::closeEvent(QCloseEvent* event) {
    if (!canClose()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Makes the follower watch the operation and redraws, which hides the steps and opens the result
// card.
void NetworkAssistant::attach(std::shared_ptr<NetworkOperation> operation) {
    _follower->follow(std::move(operation));
    refresh();
}

// --- Operations --------------------------------------------------------------------------------------------

QCoro::Task<> NetworkAssistant::read(bool resumeLast) {
    if (_reading) {
        co_return;
    }
    // The coroutine holds its own reference, so the backend outlives the suspended calls even if
    // the dialog is destroyed meanwhile.
    const std::shared_ptr<WindowsNetworkBackend> backend = _backend;
    // What the last reading established is withdrawn before the first wait. Nothing can then be
    // applied on the strength of an old server check, even if this reading fails halfway.
    _reading = true;
    _error.reset();
    _reviewing = false;
    _primaryVerified = false;
    _lanVerified = false;
    refresh();
    // Failures are carried out of the handler in a pointer and dealt with below. C++ does not
    // allow co_await inside a catch block, and decide() and retryRestore() have a wait in the
    // steps that follow.
    std::exception_ptr failure;
    bool verify = false;
    try {
        std::shared_ptr<WindowsNetworkOperation> last;
        if (resumeLast) {
            // An operation found after the assistant closed is dropped unheard: nothing listens to it yet.
            last = co_await _lifetime.wait(backend->lastOperation());
        }
        // A request still running, or one whose restoration failed, needs the user's attention
        // before anything new is prepared.
        if (last && (!last->terminal() || last->status() == "restore_failed")) {
            attach(last);
        } else {
            if (last) {
                // A request that ended normally has nothing left to follow.
                last->dispose();
            }
            NetworkInspection inspection = co_await _lifetime.wait(backend->inspect());
            _inspection = inspection;
            std::optional<NetworkAdapter> only;
            // Preselects an adapter when exactly one is supported. With two, the variable holds
            // the second, but the count of 2 discards it and the choice is left to the user.
            int supported = 0;
            for (const NetworkAdapter& adapter : inspection.adapters()) {
                if (adapter.supported()) {
                    ++supported;
                    only = adapter;
                }
            }
            _adapter = supported == 1 ? only : std::nullopt;
            // Keeps the mode within what the adapter allows, as step 2 disables the fixed address
            // for it.
            if (_adapter && !_adapter->supportsStatic()) {
                _mode = QStringLiteral("dhcp");
            }
            _ip->setText(_adapter ? firstAddress(*_adapter) : QString());
            // The tick vouches for one particular address, so it does not carry over to a newly
            // filled field.
            _reserved->setChecked(false);
            verify = true;
        }
    } catch (...) {
        // Comes first in the handler: a wait stopped by the end of the dialog must leave the
        // coroutine here, before the lines below touch members.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = errorText(failure);
    }
    // Kept apart from the inspection so that a failed check does not lose it. Step 1 still shows
    // the adapters along with the error, while _primaryVerified stays false and hides step 2.
    if (verify) {
        try {
            if (!_inspection->serverInstalled()) {
                throw networkError("network_not_primary");
            }
            if (!_controller) {
                throw networkError("network_not_primary");
            }
            // A guarded pointer becomes null if the controller is destroyed, where a plain one
            // would dangle.
            const QPointer<StoreController> controller = _controller;
            const QString local = co_await _lifetime.wait(controller->verifyNetworkAssistantHost());
            _localServerUrl = local;
            _primaryVerified = true;
        } catch (...) {
            rethrowIfStopped();
            failure = std::current_exception();
        }
        if (failure) {
            _error = errorText(failure);
        }
    }
    // Cleared after both stages, so the steps reappear once, with the server check already
    // decided.
    _reading = false;
    refresh();
}

// Builds the draft merely to have it checked and then throws it away. On success the summary
// opens; on failure the user stays on step 2 with the reason shown.
void NetworkAssistant::prepare() {
    try {
        (void)draft();
        _reviewing = true;
        _error.reset();
    } catch (...) {
        _error = errorText(std::current_exception());
    }
    refresh();
}

// Checks the server once more, points this register at its local address, and then begins the
// request with the backend. The order matters: the register must no longer depend on the adapter's
// address by the time Windows changes it.
QCoro::Task<> NetworkAssistant::apply() {
    if (_working) {
        co_return;
    }
    const std::shared_ptr<WindowsNetworkBackend> backend = _backend;
    const QPointer<StoreController> controller = _controller;
    _working = true;
    _error.reset();
    refresh();
    std::exception_ptr failure;
    try {
        // Taken before the first wait, so what is applied is what the summary showed at the click,
        // whatever happens to the fields meanwhile.
        const NetworkDraft request = draft();
        if (!controller) {
            throw networkError("network_not_primary");
        }
        const QString local = co_await _lifetime.wait(controller->verifyNetworkAssistantHost());
        if (!controller) {
            co_return;
        }
        // From now on this register reaches its own server on the loopback address, whatever the adapter gets.
        if (controller->serverAddress() != local) {
            co_await _lifetime.wait(controller->changeServerAddress(local));
        }
        if (!controller) {
            co_return;
        }
        // The session, the right or the server connection may have been lost during the waits
        // above, so they are checked just before the request is begun.
        if (!controller->serverOk() || !controller->session() || !controller->can(QStringLiteral("devices.pair"))) {
            throw networkError("network_not_primary");
        }
        // An operation begun after the assistant closed is dropped unheard: nothing listens to it yet.
        std::shared_ptr<NetworkOperation> operation = co_await _lifetime.wait(backend->begin(request));
        _reviewing = false;
        // A test passed for an earlier request says nothing about the address of this one.
        _lanVerified = false;
        attach(std::move(operation));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = errorText(failure);
    }
    _working = false;
    refresh();
}

// Called by the follower's ticks and directly after a decision or a retry. It has its own flag
// instead of _working, so a tick can still go through while another action is waiting; a second
// poll during the first returns at once.
QCoro::Task<> NetworkAssistant::poll() {
    if (!_follower->operation() || _polling) {
        co_return;
    }
    // Keeps the polled operation alive and remembers which one it was, since the follower may
    // release or replace it during the wait.
    const std::shared_ptr<NetworkOperation> operation = _follower->operation();
    _polling = true;
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(operation->poll());
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Stops the ticks only if the finished operation is still the followed one; otherwise the
    // polling of its successor would be cut off. A failed poll does not stop them by itself.
    if (operation == _follower->operation() && operation->terminal()) {
        _follower->stopPolling();
    }
    if (failure) {
        _error = errorText(failure);
    }
    _polling = false;
    refresh();
}

// Sends the user's choice to the operation and then polls at once, so the card shows the effect
// without waiting for the next tick. If sending fails, the error is shown and the request stays
// followed, so the choice can be made again while time remains.
QCoro::Task<> NetworkAssistant::decide(Decision decision) {
    if (_working || !_follower->operation()) {
        co_return;
    }
    const std::shared_ptr<NetworkOperation> operation = _follower->operation();
    _working = true;
    _error.reset();
    refresh();
    std::exception_ptr failure;
    try {
        // These two words are what the operation receives, so they are part of its contract and
        // not texts to translate.
        co_await _lifetime.wait(operation->decide(decision == Decision::confirm ? "confirm" : "rollback"));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!failure) {
        co_await _lifetime.wait(poll());
    } else {
        _error = errorText(failure);
    }
    _working = false;
    refresh();
}

// Tries the new address from this PC and checks the identity of the server that answers. Success
// sets _lanVerified, which opens the confirm button for a request that has an address.
QCoro::Task<> NetworkAssistant::testLan() {
    if (_working || !_follower->operation()) {
        co_return;
    }
    const std::optional<QString> url = network_ui::serverUrlOf(*_follower->operation());
    if (!url || !_controller) {
        co_return;
    }
    const QPointer<StoreController> controller = _controller;
    _working = true;
    _error.reset();
    // Withdrawn before the new attempt: if a second test fails, the earlier success no longer
    // allows the setting to be confirmed.
    _lanVerified = false;
    refresh();
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(controller->testNetworkServerIdentity(*url));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = errorText(failure);
    } else {
        _lanVerified = true;
    }
    _working = false;
    refresh();
}

// Asks the backend to restore the old settings for the same operation, which remains the followed
// one; the poll afterwards fetches its new state.
QCoro::Task<> NetworkAssistant::retryRestore() {
    if (_working || !_follower->operation()) {
        co_return;
    }
    const std::shared_ptr<WindowsNetworkBackend> backend = _backend;
    const std::shared_ptr<NetworkOperation> operation = _follower->operation();
    _working = true;
    refresh();
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(backend->retryRestore(operation));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!failure) {
        co_await _lifetime.wait(poll());
    } else {
        _error = errorText(failure);
    }
    _working = false;
    refresh();
}

// Takes over the adapter picked in the list and resets what belonged to the previous one: the
// address, the reservation tick and an open summary.
void NetworkAssistant::chooseAdapter(int index) {
    if (!_inspection) {
        return;
    }
    // The key is the interface index stored with the item. If no adapter of the inspection carries
    // it, _adapter stays empty and step 2 disappears.
    const qlonglong wanted = _adapters->itemData(index).toLongLong();
    _adapter.reset();
    for (const NetworkAdapter& adapter : _inspection->adapters()) {
        if (adapter.interfaceIndex() == wanted) {
            _adapter = adapter;
            break;
        }
    }
    _ip->setText(_adapter ? firstAddress(*_adapter) : QString());
    _reserved->setChecked(false);
    // The switch goes one way: picking an adapter that does allow a fixed address later leaves the
    // mode on DHCP until the user changes it.
    if (_adapter && !_adapter->supportsStatic()) {
        _mode = QStringLiteral("dhcp");
    }
    _reviewing = false;
    refresh();
}

void NetworkAssistant::prepareAnother() {
    // The operation has to be released first, because the steps stay hidden while one is followed.
    // The reading then starts without looking for the last request, so the one just left is not
    // picked up again.
    _follower->release();
    refresh();
    (void)read(false);
}

// Failing to open the Windows settings is reported in the error line and changes nothing else in
// the dialog.
void NetworkAssistant::openSettings() {
    try {
        _backend->openSettings();
    } catch (...) {
        _error = errorText(std::current_exception());
    }
    refresh();
}

// Goes through the prompts of the resolved seams and not straight to the constructor, so whoever
// supplies the seams decides which dialog appears.
QDialog* showNetworkAssistant(QWidget* context, StoreController& controller) {
    return resolvedNetworkSeams().prompts->networkAssistant(context, controller);
}

} // namespace tlr
