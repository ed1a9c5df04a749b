/*
 * Builds and drives the screen that turns an Android phone into the till's barcode reader: it
 * hands over the bundled app package, shows a pairing QR code, lists paired phones and stores a
 * scanned barcode on a product. build() creates the widgets once; afterwards refresh() copies the
 * state of the screen, the controller and the scan companion into them, so handlers change members
 * and then call it. Button presses go through small start functions that launch coroutines. Those
 * await their work through _lifetime, turn exceptions into a message in _screenError and end with
 * another refresh(). Dialogs, network addresses and the asset folder come in through
 * ScanScreenServices, whose platform() supplies the real dialogs and address list.
 */
#include "tellaro_app/screens/scan/scan_screen.h"
#include "base/dialog_wait.h"

#include "tellaro_app/screens/catalog/product_picker.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/document_archive.h"
#include "tlr_pos_offline/store_client.h"

#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace tlr {

namespace {

// Names the package in three places that must agree: the asset that checkedPackage() reads, the
// presence test in build() and the file name suggested in the save dialog.
const char* const kPackageName = "Tellaro-Scan-v1.3.0.apk";

// One error for a file that can't be opened, a malformed descriptor and a size or hash mismatch,
// so the user gets the same advice to reinstall in each case.
DomainError invalidPackage() {
    return DomainError("scan_apk_invalid", TLR_TR("APK invalide. Réinstallez Tellaro Desktop."));
}

// Plain text format matters because some callers pass messages made at run time: characters such
// as "<" are shown as they are instead of being read as markup.
QLabel* paragraph(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Returns the frame and hands its layout back through body, with the heading already in it, so
// whatever the caller adds to body lands under the title. The previous value of body is
// overwritten.
QFrame* card(const QString& title, const QString& name, QWidget* parent, QVBoxLayout*& body) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::StyledPanel);
    body = new QVBoxLayout(frame);
    body->setContentsMargins(18, 16, 18, 16);
    body->setSpacing(10);
    auto* heading = paragraph(title, frame);
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    heading->setFont(font);
    body->addWidget(heading);
    return frame;
}

// Left-to-right text that can be selected and copied (paths, addresses), whatever the interface language.
QLabel* selectableLtr(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setLayoutDirection(Qt::LeftToRight);
    label->setWordWrap(true);
    return label;
}

bool loopbackHost(const QString& address) {
    const QUrl url(address.trimmed());
    if (!url.isValid()) {
        return false;
    }
    const QString host = url.host().toLower();
    return host == u"127.0.0.1" || host == u"localhost" || host == u"::1";
}

QString withHost(const QString& address, const QString& host) {
    QUrl url(address.trimmed());
    url.setHost(host);
    return url.toString();
}

QByteArray readAsset(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw invalidPackage();
    }
    return file.readAll();
}

// The bundled package, checked against its descriptor's length and SHA-256.
QByteArray checkedPackage(const QString& root) {
    nlohmann::json descriptor;
    // The descriptor is parsed inside the try so that a DomainError from parsing becomes the same
    // package error as a missing file.
    try {
        descriptor = parseJson(readAsset(root + QStringLiteral("/scan/apk.json")).toStdString());
    } catch (const DomainError&) {
        throw invalidPackage();
    }
    const QByteArray package = readAsset(root + QStringLiteral("/scan/") + QString::fromLatin1(kPackageName));
    // Both iterators fall back to end() when the descriptor is not an object, so the single test
    // below covers a wrong shape, a missing key and a wrong value type before either value is
    // read.
    const auto size = descriptor.is_object() ? descriptor.find("size") : descriptor.end();
    const auto digest = descriptor.is_object() ? descriptor.find("sha256") : descriptor.end();
    if (size == descriptor.end() || !size->is_number_integer() || digest == descriptor.end() || !digest->is_string()) {
        throw invalidPackage();
    }
    // toHex() gives lower-case digits and the comparison below is exact, so the descriptor must
    // hold its SHA-256 in lower-case hexadecimal.
    const QByteArray actual = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    if (size->get<std::int64_t>() != package.size() || actual.toStdString() != digest->get<std::string>()) {
        throw invalidPackage();
    }
    return package;
}

QString packageName() {
    return QString::fromLatin1(kPackageName);
}

QString packageLabel() {
    return QStringLiteral("Android APK");
}

QString packageExtension() {
    return QStringLiteral("apk");
}

// Builds Qt's filter syntax: "Android APK" and "apk" give "Android APK (*.apk)".
QString nameFilter(const QString& label, const QString& extension) {
    return label + QStringLiteral(" (*.") + extension + QStringLiteral(")");
}

// A save dialog that does not block the event loop: shown, and its end awaited.
QCoro::Task<std::optional<QString>> platformSaveFile(QString name, QString label, QString extension) {
    // The dialog has no parent, so this coroutine must dispose of it. The QPointer turns null if
    // the dialog is destroyed during the wait, which is why it is tested again afterwards.
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr);
    // The dialog must survive its own closing, since selectedFiles() is read after the wait ends.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(nameFilter(label, extension));
    dialog->setDefaultSuffix(extension);
    dialog->selectFile(name);
    // The wait and its signal awaiter are set up before open(), so an end that comes quickly is
    // not missed.
    DialogWait finishedWait(dialog.data());
    auto finished = qCoro(&finishedWait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(finished));
    // Stays empty when the dialog was cancelled, destroyed or accepted without a file;
    // saveScanApk() takes that as a cancelled save and writes nothing.
    std::optional<QString> chosen;
    if (dialog) {
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
            chosen = dialog->selectedFiles().constFirst();
        }
        dialog->deleteLater();
    }
    co_return chosen;
}

// Returns a dialog that is not yet shown and has no parent, so the caller has to open it and
// delete it. Both buttons end it through reject() or accept(), and that result is what
// platformConfirmReplace() reads.
QDialog* replaceDialog(const QString& current, const QString& code) {
    auto* dialog = new QDialog(nullptr);
    dialog->setObjectName(QStringLiteral("scan-barcode-confirm"));
    dialog->setWindowTitle(AppStrings::text("Remplacer le code-barres de ce produit ?"));
    auto* column = new QVBoxLayout(dialog);
    auto* change = selectableLtr(dialog);
    change->setText(current + QStringLiteral(" → ") + code);
    column->addWidget(change);
    auto* buttons = new QDialogButtonBox(dialog);
    QObject::connect(buttons->addButton(AppStrings::text("Annuler"), QDialogButtonBox::RejectRole),
                     &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(buttons->addButton(AppStrings::text("Enregistrer"), QDialogButtonBox::AcceptRole),
                     &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(buttons);
    return dialog;
}

// The confirmation, without blocking the event loop; closing it otherwise counts as no.
QCoro::Task<bool> platformConfirmReplace(QString current, QString code) {
    QPointer<QDialog> dialog = replaceDialog(current, code);
    DialogWait finishedWait(dialog.data());
    auto finished = qCoro(&finishedWait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(finished));
    // Only the deletion depends on the dialog still existing; the answer was already copied into
    // result.
    if (dialog) {
        dialog->deleteLater();
    }
    co_return result == QDialog::Accepted;
}

// Makes a new operation_id on each call, so assignBarcode() keeps the returned object and sends it
// again on a retry instead of building another. expected_barcode carries the barcode this screen
// believes the product has, or JSON null when it has none.
nlohmann::json barcodeRequest(const QString& variantId, const std::string& code,
                              const std::optional<QString>& expected) {
    return nlohmann::json{{"operation_id", newId()},
                          {"variant_id", toUtf8(variantId)},
                          {"barcode", code},
                          {"expected_barcode", expected ? nlohmann::json(toUtf8(*expected)) : nlohmann::json()}};
}

DomainError noClient() {
    return DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
}

// Reads the code back from the request that was sent, so what the screen records as current is
// what was posted and not what the text field holds by then.
std::string sentBarcode(const nlohmann::json& request) {
    return request.at("barcode").get<std::string>();
}

QString barcodePath() {
    return QStringLiteral("/scan/catalog/barcode");
}

// Gives each address both as text and as raw bytes in network order, 4 for IPv4 and 16 for IPv6,
// so that suggestedScanHost() can test numeric ranges without parsing text.
std::vector<InterfaceAddress> platformAddressList() {
    std::vector<InterfaceAddress> addresses;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        InterfaceAddress entry;
        entry.text = address.toString();
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 value = address.toIPv4Address();
            entry.bytes = QByteArray(4, '\0');
            for (int i = 0; i < 4; ++i) {
                entry.bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
            }
        } else {
            const Q_IPV6ADDR value = address.toIPv6Address();
            entry.bytes = QByteArray(reinterpret_cast<const char*>(value.c), 16);
        }
        addresses.push_back(std::move(entry));
    }
    return addresses;
}

// The list is ready at once; the coroutine only wraps it in the task type that suggestAddress()
// awaits, so that a replacement service may take its time.
QCoro::Task<std::vector<InterfaceAddress>> platformAddresses() {
    co_return platformAddressList();
}

} // namespace

// The lambdas capture nothing and pass their strings on by value, so the coroutine frames own
// their arguments and don't depend on the services object or the caller's variables while a dialog
// is open. assetRoot is not set here.
ScanScreenServices ScanScreenServices::platform() {
    ScanScreenServices services;
    services.saveFile = [](QString name, QString label, QString extension) {
        return platformSaveFile(std::move(name), std::move(label), std::move(extension));
    };
    services.networkAddresses = [] {
        return platformAddresses();
    };
    services.confirmReplace = [](QString current, QString code) {
        return platformConfirmReplace(std::move(current), std::move(code));
    };
    return services;
}

std::optional<QString> suggestedScanHost(const std::vector<InterfaceAddress>& addresses) {
    for (const auto& address : addresses) {
        const bool privateRange172 = address.bytes.size() >= 2 && static_cast<unsigned char>(address.bytes[0]) == 172 &&
                                     static_cast<unsigned char>(address.bytes[1]) >= 16 &&
                                     static_cast<unsigned char>(address.bytes[1]) <= 31;
        if (address.text.startsWith(u"192.168.") || address.text.startsWith(u"10.") || privateRange172) {
            return address.text;
        }
    }
    return std::nullopt;
}

// ---- The QR code ----

const pdf::QrMatrix& ScanQrPainter::matrix() const {
    // Encoded on first use and then kept, since painting asks for the matrix repeatedly. The cache
    // has no reset of its own: ScanPairingQr::setPayload() replaces the whole painter when the
    // text changes.
    if (!_matrix) {
        _matrix = pdf::encodeQr(_text.toUtf8(), pdf::QrLevel::M);
    }
    return *_matrix;
}

// The extra 8 modules are the blank margin, 4 on each side, that QR readers need around the code.
// A 25-module code drawn 330 pixels wide has 33 modules across, so each is 10 pixels.
qreal ScanQrPainter::moduleSide(const QSizeF& size) const {
    return std::min(size.width(), size.height()) / (matrix().size + 8);
}

// Draws a square as wide as the shorter side, anchored at the top left. White is laid over the
// whole square first, so the margin stays light whatever the window's theme, and then the dark
// modules are filled in.
void ScanQrPainter::paint(QPainter& painter, const QSizeF& size) const {
    const qreal side = std::min(size.width(), size.height());
    // With antialiasing, modules whose side is not a whole number of pixels would get grey edges
    // and thin seams between neighbours.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRectF(0, 0, side, side), Qt::white);
    const pdf::QrMatrix& code = matrix();
    const qreal module = moduleSide(size);
    for (int r = 0; r < code.size; ++r) {
        for (int c = 0; c < code.size; ++c) {
            if (code.at(c, r)) {
                // The offset of 4 modules skips the blank margin; at() takes the column first,
                // then the row.
                painter.fillRect(QRectF((c + 4) * module, (r + 4) * module, module, module), Qt::black);
            }
        }
    }
}

ScanPairingQr::ScanPairingQr(QString payload, QWidget* parent) : QWidget(parent), _painter(std::move(payload)) {
    setObjectName(QStringLiteral("scan-pairing-qr"));
    setAccessibleName(AppStrings::text("QR code d’association du téléphone"));
    setMaximumWidth(340);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The size policy announces that the height depends on the width, so a layout asks the widget
    // for a height that suits the width it gives.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMinimumSize(240, 240);
    // Encodes right away so that a failure surfaces here, where an exception can still travel to
    // the caller, and not during painting. Empty text means there is no code to show and is not
    // encoded.
    if (!_painter.text().isEmpty()) {
        (void)_painter.matrix();
    }
}

// refresh() calls this on each change while a pairing exists, so unchanged text returns early and
// the matrix already made is kept.
void ScanPairingQr::setPayload(const QString& payload) {
    if (payload == _painter.text()) {
        return;
    }
    _painter = ScanQrPainter(payload);
    if (!payload.isEmpty()) {
        (void)_painter.matrix();
    }
    update();
}

void ScanPairingQr::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // An empty payload leaves the widget blank.
    if (_painter.text().isEmpty()) {
        return;
    }
    try {
        _painter.paint(painter, size());
    } catch (...) {
        // The matrix was made when the text was set; nothing may throw out of a paint event.
    }
}

// ---- The screen ----

ScanScreen::ScanScreen(StoreController& controller, std::function<void()> onOpenRegister, ScanScreenServices services,
                       QWidget* parent)
    : QWidget(parent), _controller(controller), _onOpenRegister(std::move(onOpenRegister)),
      _services(std::move(services)) {
    setObjectName(QStringLiteral("scan-screen"));
    // The widgets have to exist before anything below runs, because refresh() and suggestAddress()
    // use them without null checks.
    build();
    // Filled in before suggestAddress() runs, since that reads the field and replaces the address
    // only if it points back to this same machine.
    _address->setText(_controller.serverAddress());
    connect(&_controller.scanCompanion(), &ScanCompanion::changed, this, [this] { refresh(); });
    connect(&_controller, &StoreController::changed, this, [this] { refresh(); });
    refresh();
    (void)suggestAddress();
    // Started after the signals are connected, so that changes it announces reach refresh().
    _controller.scanCompanion().start();
}

ScanScreen::~ScanScreen() {
    // Makes refresh() return at once if a signal still reaches it while the screen is being torn
    // down.
    _closed = true;
}

QString ScanScreen::addressText() const {
    return _address->text();
}

// Creates all widgets in their fixed order. Texts and states that vary, such as the labels of the
// save, pair and assign buttons, are left for refresh(), so a new varying element needs a line
// there too.
void ScanScreen::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scan-menu-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(16);

    auto* heading = paragraph(AppStrings::text("Votre téléphone devient le lecteur de la caisse."), content);
    QFont big = heading->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.4);
    heading->setFont(big);
    column->addWidget(heading);

    // 1. The phone app.
    QVBoxLayout* body = nullptr;
    // card() points body at the new card's layout, so the addWidget() calls that follow belong to
    // this card until the next card() call; moving a block across such a call moves its widgets to
    // another card.
    column->addWidget(
        card(AppStrings::text("1. Installer Tellaro Scan"), QStringLiteral("scan-install-card"), content, body));
    // A build without the phone app's package offers no download of it: only what it can really hand over.
    const bool packaged = QFile::exists(_services.assetRoot + QStringLiteral("/scan/") + packageName());
    auto* saveText =
        paragraph(AppStrings::text("Enregistrez l’APK sur ce PC, transférez-le sur votre téléphone Android par câble USB "
                                   "ou partage de fichiers, puis ouvrez-le pour l’installer."),
                  content);
    body->addWidget(saveText);
    _save = new QPushButton(content);
    _save->setObjectName(QStringLiteral("scan-save-apk"));
    connect(_save, &QPushButton::clicked, this, [this] { startSave(); });
    body->addWidget(_save, 0, Qt::AlignLeading);
    auto* included = paragraph(
        AppStrings::text(
            "Android 7 ou version ultérieure · Application incluse · Aucun téléchargement Internet nécessaire"),
        content);
    body->addWidget(included);
    auto* absent = paragraph(AppStrings::text("Tellaro Scan n’est pas fourni avec cette installation : installez-le "
                                              "sur le téléphone depuis la source que votre fournisseur vous indique."),
                             content);
    absent->setObjectName(QStringLiteral("scan-package-absent"));
    body->addWidget(absent);
    // Both variants are built and the presence of the package, tested once, decides which one
    // shows. refresh() changes the save button's text and enabled state but not its visibility, so
    // this choice lasts for the life of the screen.
    saveText->setVisible(packaged);
    _save->setVisible(packaged);
    included->setVisible(packaged);
    absent->setVisible(!packaged);
    _savedNotice = paragraph(AppStrings::text("APK enregistré. Transférez ce fichier sur le téléphone :"), content);
    _savedNotice->setObjectName(QStringLiteral("scan-saved-notice"));
    body->addWidget(_savedNotice);
    _savedPathLabel = selectableLtr(content);
    _savedPathLabel->setObjectName(QStringLiteral("scan-saved-path"));
    body->addWidget(_savedPathLabel);
    body->addWidget(paragraph(
        AppStrings::text("Si Android le demande, autorisez l’installation pour l’application qui ouvre l’APK. "
                         "Autorisez ensuite la caméra dans Tellaro Scan."),
        content));

    // 2. Pairing.
    column->addWidget(card(AppStrings::text("2. Associer le téléphone à cette caisse"),
                           QStringLiteral("scan-pairing-card"), content, body));
    body->addWidget(
        paragraph(AppStrings::text("Connectez le téléphone au Wi-Fi de la boutique. Le PC peut utiliser le Wi-Fi ou un "
                                   "câble Ethernet sur le même réseau."),
                  content));
    body->addWidget(paragraph(AppStrings::text("Adresse du serveur accessible au téléphone"), content));
    _address = new QLineEdit(content);
    _address->setObjectName(QStringLiteral("scan-server-address"));
    _address->setLayoutDirection(Qt::LeftToRight);
    _address->setPlaceholderText(QStringLiteral("https://192.168.1.10:8765"));
    _address->setAccessibleName(AppStrings::text("Adresse du serveur accessible au téléphone"));
    body->addWidget(_address);
    body->addWidget(
        paragraph(AppStrings::text("Utilisez l’adresse réseau du PC serveur. 127.0.0.1 et localhost ne permettent pas "
                                   "au téléphone de le joindre."),
                  content));
    _pair = new QPushButton(content);
    _pair->setObjectName(QStringLiteral("scan-create-pairing"));
    connect(_pair, &QPushButton::clicked, this, [this] { startPair(); });
    body->addWidget(_pair, 0, Qt::AlignLeading);
    _unsupported = paragraph(
        AppStrings::text("Actualisez le serveur local en version 0.17.0 et ouvrez une session de caisse."), content);
    _unsupported->setObjectName(QStringLiteral("scan-unsupported"));
    body->addWidget(_unsupported);
    // The QR code and its two explanations share one container so that refresh() can show or hide
    // them together.
    _qrBlock = new QWidget(content);
    _qrBlock->setObjectName(QStringLiteral("scan-pairing-block"));
    auto* qrColumn = new QVBoxLayout(_qrBlock);
    qrColumn->setContentsMargins(0, 0, 0, 0);
    _qr = new ScanPairingQr(QString(), _qrBlock);
    // AlignAbsolute keeps the code on the left in right-to-left languages too, where plain
    // AlignLeft would be mirrored.
    qrColumn->addWidget(_qr, 0, Qt::AlignLeft | Qt::AlignAbsolute);
    qrColumn->addWidget(paragraph(
        AppStrings::text("Sur le téléphone, touchez « Associer une caisse » et scannez ce QR code."), _qrBlock));
    qrColumn->addWidget(paragraph(
        AppStrings::text("QR code à usage unique, valable 10 minutes. Vous pouvez en générer un nouveau ici."),
        _qrBlock));
    body->addWidget(_qrBlock);

    // 3. Scanning into the sale.
    column->addWidget(
        card(AppStrings::text("3. Scanner dans la vente en cours"), QStringLiteral("scan-use-card"), content, body));
    body->addWidget(paragraph(
        AppStrings::text("Ouvrez la caisse sur le PC. Scannez un code-barres, une référence ou un ID unitaire "
                         "déjà enregistré. Attendez la confirmation du PC avant de scanner le suivant."),
        content));
    body->addWidget(paragraph(
        AppStrings::text("L’ajout au panier ne déduit pas le stock. La vente reste à valider sur le PC."), content));
    auto* open = new QPushButton(AppStrings::text("Ouvrir la caisse"), content);
    open->setObjectName(QStringLiteral("scan-open-register"));
    connect(open, &QPushButton::clicked, this, [this] {
        if (_onOpenRegister) {
            _onOpenRegister();
        }
    });
    body->addWidget(open, 0, Qt::AlignLeading);
    body->addWidget(paragraph(AppStrings::text("Téléphones associés"), content));
    // This widget holds nothing but the phone rows, which lets rebuildPhones() empty the whole
    // layout and use its parent widget as the parent of new rows.
    auto* phones = new QWidget(content);
    phones->setObjectName(QStringLiteral("scan-phones"));
    _phones = new QVBoxLayout(phones);
    _phones->setContentsMargins(0, 0, 0, 0);
    body->addWidget(phones);
    body->addWidget(
        paragraph(AppStrings::text("Les associations sont temporaires : huit heures au maximum. Après fermeture de "
                                   "session ou redémarrage du serveur, associez à nouveau le téléphone."),
                  content));

    // 4. A scanned barcode onto a product, for those who manage the catalogue.
    _barcodeCard = card(AppStrings::text("Associer un code-barres à un produit"), QStringLiteral("scan-barcode-card"),
                        content, body);
    column->addWidget(_barcodeCard);
    body->addWidget(paragraph(AppStrings::text("Le code est enregistré dans Desktop pour la variante sélectionnée, y "
                                               "compris les produits importés."),
                              _barcodeCard));
    // Active products only, from a searchable list that stays quick over a large catalogue.
    _product = new ProductPickerField(
        _controller, std::nullopt, [this](const QString& id) { selectProduct(id); },
        QStringLiteral("Article du catalogue"), true, false, {}, _barcodeCard);
    _product->setObjectName(QStringLiteral("scan-barcode-product"));
    body->addWidget(_product);
    body->addWidget(paragraph(AppStrings::text("Code-barres"), _barcodeCard));
    _barcode = new QLineEdit(_barcodeCard);
    _barcode->setObjectName(QStringLiteral("scan-barcode"));
    _barcode->setLayoutDirection(Qt::LeftToRight);
    _barcode->setAccessibleName(AppStrings::text("Code-barres"));
    // textEdited fires for typing but not for setText(). A request kept from a failed attempt
    // carries the old code, so an edit discards it and the next attempt builds a new one with its
    // own operation_id.
    connect(_barcode, &QLineEdit::textEdited, this, [this] {
        _pendingBarcode.reset();
        refresh();
    });
    // textChanged also fires for setText(), so the character counter follows codes filled in by
    // the program.
    connect(_barcode, &QLineEdit::textChanged, this, [this] { refresh(); });
    body->addWidget(_barcode);
    _barcodeCounter = new QLabel(_barcodeCard);
    _barcodeCounter->setObjectName(QStringLiteral("scan-barcode-counter"));
    _barcodeCounter->setTextFormat(Qt::PlainText);
    _barcodeCounter->setLayoutDirection(Qt::LeftToRight);
    body->addWidget(_barcodeCounter, 0, Qt::AlignTrailing);
    _useLast = new QPushButton(AppStrings::text("Utiliser le dernier code scanné"), _barcodeCard);
    _useLast->setObjectName(QStringLiteral("scan-barcode-use-last"));
    connect(_useLast, &QPushButton::clicked, this, [this] {
        if (const auto& last = _controller.scanCompanion().lastCode()) {
            _barcode->setText(*last);
        }
        // setText() does not emit textEdited, so the kept request has to be dropped by hand here.
        _pendingBarcode.reset();
        refresh();
    });
    body->addWidget(_useLast, 0, Qt::AlignLeading);
    _assign = new QPushButton(_barcodeCard);
    _assign->setObjectName(QStringLiteral("scan-barcode-assign"));
    connect(_assign, &QPushButton::clicked, this, [this] { startAssign(); });
    body->addWidget(_assign, 0, Qt::AlignLeading);
    _barcodeNotice = paragraph(AppStrings::text("Code-barres associé au produit."), _barcodeCard);
    _barcodeNotice->setObjectName(QStringLiteral("scan-barcode-notice"));
    // refresh() doesn't touch this notice; assignBarcode() shows it after a success and a timer
    // hides it again.
    _barcodeNotice->hide();
    body->addWidget(_barcodeNotice);

    // Sits below the cards and serves them all; showError() chooses the message.
    _error = paragraph(QString(), content);
    _error->setObjectName(QStringLiteral("scan-error"));
    QPalette palette = _error->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    _error->setPalette(palette);
    column->addWidget(_error);
    column->addStretch(1);
}

// The one place where state becomes visible. It can be called at any time and as often as needed:
// it starts no work, and its costlier parts, the QR code and the phone rows, are redone only when
// their content changed.
void ScanScreen::refresh() {
    if (_closed) {
        return;
    }
    const ScanCompanion& companion = _controller.scanCompanion();
    _save->setText(_saving ? AppStrings::text("Enregistrement…")
                           : AppStrings::text("Télécharger l’application Android (APK)"));
    _save->setEnabled(!_saving);
    _savedNotice->setVisible(_savedPath.has_value());
    _savedPathLabel->setVisible(_savedPath.has_value());
    _savedPathLabel->setText(_savedPath.value_or(QString()));
    _pair->setText(_pairing ? AppStrings::text("Association…") : AppStrings::text("Afficher un QR code d’association"));
    // The button needs a usable companion, while the hint below depends on supported() alone, so
    // the button can be disabled without the hint being shown.
    _pair->setEnabled(!_pairing && companion.usable());
    _unsupported->setVisible(!companion.supported());
    if (const auto& payload = companion.pairing()) {
        _qr->setPayload(toQString(payload->encode()));
        _qrBlock->setVisible(true);
    } else {
        // Only hidden: the old payload stays in the widget, and setPayload() replaces it when a
        // different pairing appears.
        _qrBlock->setVisible(false);
    }
    rebuildPhones();

    // Showing the card takes the catalogue permission alone; the assign button further down also
    // needs a chosen product and the conditions in canManageBarcode().
    _barcodeCard->setVisible(_controller.can(QStringLiteral("catalog.manage")));
    refreshProducts();
    _barcode->setEnabled(!_assigning);
    // Counts UTF-16 units, so a 13-digit code reads "13 / 80". This is a display and does not
    // limit the input.
    _barcodeCounter->setText(QStringLiteral("%1 / 80").arg(_barcode->text().size()));
    _useLast->setEnabled(!_assigning && companion.lastCode().has_value());
    _assign->setText(_assigning ? AppStrings::text("Enregistrement…")
                                : AppStrings::text("Associer ce code au produit"));
    _assign->setEnabled(!_assigning && _selectedVariant.has_value() && canManageBarcode());
    showError();
}

void ScanScreen::refreshProducts() {
    // The field follows the catalogue itself; while a barcode is being saved it takes no new choice.
    if (_assigning) {
        // A choice made during the save would let selectProduct() change _currentBarcode, and
        // assignBarcode() would then write the saved code over another product's value. The empty
        // callback prevents that, and the refresh() after the save puts the real one back.
        _product->setOnChanged({});
    } else {
        _product->setOnChanged([this](const QString& id) { selectProduct(id); });
    }
}

// Used twice: to enable the button and again at the start of assignBarcode(), because the session,
// the lock or the server may have changed in between.
bool ScanScreen::canManageBarcode() const {
    return _controller.serverOk() && _controller.session().has_value() && !_controller.locked() &&
           _controller.client() != nullptr && _controller.scanCompanion().supported() &&
           _controller.can(QStringLiteral("catalog.manage"));
}

// Makes a variant the target of the next assignment and loads its known barcode, which later
// decides whether a confirmation is needed and what expected_barcode says.
void ScanScreen::selectProduct(const QString& variantId) {
    _selectedVariant = variantId;
    _currentBarcode.reset();
    // Of several entries with one variant id, the last one is the newest.
    const std::vector<const CatalogProduct*> products = _controller.catalogProductsOf(toUtf8(variantId));
    if (!products.empty()) {
        const std::string_view barcode = products.back()->barcode();
        // An empty barcode is stored as "none", so that no replacement is confirmed and the
        // request carries null instead of an empty string.
        _currentBarcode = barcode.empty() ? std::nullopt : std::optional<QString>(toQString(barcode));
    }
    const auto& last = _controller.scanCompanion().lastCode();
    // Shows the product's own barcode if it has one, otherwise the last scanned code, otherwise
    // nothing. With a freshly scanned code and a product without a barcode, the user can go
    // straight to saving.
    _barcode->setText(_currentBarcode ? *_currentBarcode : last.value_or(QString()));
    // A request kept from a failed attempt names the previous variant and must not be sent for
    // this one.
    _pendingBarcode.reset();
    _product->setVariantId(variantId);
    refresh();
}

// The returned task is dropped on purpose: a QCoro task starts running when called and carries on
// without its handle, and assignBarcode() reports failures on the screen itself.
void ScanScreen::startAssign() {
    if (_assigning) {
        return;
    }
    (void)assignBarcode();
}

// Checks the code, asks before replacing a different barcode, posts the request, then reloads the
// catalogue. The request lives in _pendingBarcode from just before sending until success, so
// pressing the button again after a failure repeats the same operation.
QCoro::Task<> ScanScreen::assignBarcode() {
    if (!_selectedVariant || !canManageBarcode()) {
        co_return;
    }
    std::string code;
    std::optional<QString> failure;
    try {
        code = productBarcode(nlohmann::json(toUtf8(_barcode->text())));
    } catch (...) {
        // Called first in each handler of this screen, so that whatever it rethrows skips the
        // lines below and does not end up as an error message.
        rethrowIfStopped();
        failure = friendlyError(std::current_exception());
    }
    if (failure) {
        _screenError = failure;
        refresh();
        co_return;
    }
    const QString codeText = toQString(code);
    // With current code 111 and 222 in the field the user is asked. Entering 111 again asks
    // nothing, and neither does a retry after a failure, because the kept request shows that the
    // replacement was already accepted.
    if (_currentBarcode && *_currentBarcode != codeText && !_pendingBarcode) {
        const bool replace = _services.confirmReplace
                                 ? co_await _lifetime.wait(_services.confirmReplace(*_currentBarcode, codeText))
                                 : false;
        // No is also the answer when no confirmation service is set, so an existing barcode is not
        // replaced without a question. Nothing has changed yet, so leaving needs no cleanup.
        if (!replace) {
            co_return;
        }
    }
    // Built only when none is kept, so a retry sends the earlier operation_id and expected_barcode
    // unchanged.
    if (!_pendingBarcode) {
        _pendingBarcode = barcodeRequest(*_selectedVariant, code, _currentBarcode);
    }
    // A copy that stays the same across the wait below, whatever happens to the member meanwhile.
    const nlohmann::json request = *_pendingBarcode;
    _assigning = true;
    _screenError.reset();
    refresh();
    bool done = false;
    try {
        // Fetched again because the confirmation may have stayed open for long, and the client
        // seen by canManageBarcode() may be gone by now.
        StoreClient* client = _controller.client();
        if (client == nullptr) {
            throw noClient();
        }
        co_await _lifetime.wait(client->post(barcodePath(), request));
        done = true;
    } catch (...) {
        rethrowIfStopped();
        failure = friendlyError(std::current_exception());
    }
    if (done) {
        // The form is brought up to date and unlocked before the catalogue reload, so a slow or
        // failed reload neither blocks the next assignment nor makes this one look unsaved.
        _currentBarcode = toQString(sentBarcode(request));
        _pendingBarcode.reset();
        _assigning = false;
        refresh();
        try {
            co_await _lifetime.wait(_controller.refresh(true));
        } catch (...) {
            rethrowIfStopped();
            // The refresh reports its own failures; the assignment itself is done.
        }
        _barcodeNotice->show();
        // The label is the timer's context object, so if the screen closes within the four seconds
        // the call is dropped with it.
        QTimer::singleShot(4000, _barcodeNotice, &QWidget::hide);
    } else {
        // _pendingBarcode is left in place here, which is what makes the next press a retry of the
        // same request.
        _screenError = failure;
        _assigning = false;
    }
    refresh();
}

void ScanScreen::rebuildPhones() {
    const ScanCompanion& companion = _controller.scanCompanion();
    // A fingerprint of what the rows show: the phone list as canonical JSON plus a digit for
    // usable(). An empty list on a usable companion gives "[]1". The digit is needed because it
    // decides whether the remove buttons are enabled.
    const std::string shown = canonicalJson(nlohmann::json(companion.phones())) + (companion.usable() ? "1" : "0");
    // Without this exit each refresh(), including those caused by typing a barcode, would destroy
    // and recreate the rows, along with the keyboard focus or a press in progress on them.
    if (shown == _phonesShown) {
        return;
    }
    _phonesShown = shown;
    // takeAt() hands over the layout item but not the widget inside it, so the two are disposed of
    // separately.
    while (QLayoutItem* item = _phones->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the screen at once; deleted once any signal it is sending has returned.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    QWidget* holder = _phones->parentWidget();
    if (companion.phones().empty()) {
        auto* none = paragraph(AppStrings::text("Aucun téléphone associé."), holder);
        none->setObjectName(QStringLiteral("scan-no-phone"));
        _phones->addWidget(none);
        return;
    }
    for (const auto& phone : companion.phones()) {
        const auto id = phone.find("id");
        const auto name = phone.find("name");
        // The phones are loosely typed JSON: a missing or non-text id or name becomes an empty
        // string instead of an exception.
        const QString phoneId = id != phone.end() && id->is_string() ? toQString(id->get<std::string>()) : QString();
        auto* row = new QWidget(holder);
        row->setObjectName(QStringLiteral("scan-phone-") + phoneId);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(row);
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QStringLiteral("scan-phone-name"));
        label->setText(name != phone.end() && name->is_string() ? toQString(name->get<std::string>()) : QString());
        line->addWidget(label, 1);
        auto* revoke = new QPushButton(QStringLiteral("✕"), row);
        revoke->setObjectName(QStringLiteral("scan-phone-revoke"));
        revoke->setToolTip(AppStrings::text("Retirer ce téléphone"));
        revoke->setAccessibleName(AppStrings::text("Retirer ce téléphone"));
        // Set once per row and not updated later; a change in usable() alters the fingerprint and
        // so leads to new rows.
        revoke->setEnabled(companion.usable());
        // The id is captured by value, because the companion's list may be replaced long before
        // the button is pressed.
        connect(revoke, &QPushButton::clicked, this, [this, phoneId] { startRevoke(phoneId); });
        line->addWidget(revoke);
        _phones->addWidget(row);
    }
}

void ScanScreen::showError() {
    const auto& companionError = _controller.scanCompanion().error();
    // An error from an action on this screen hides the companion's own error. Once _screenError is
    // reset, the companion's message shows again if it still has one.
    const std::optional<QString> text = _screenError ? _screenError : companionError;
    _error->setVisible(text.has_value());
    _error->setText(text.value_or(QString()));
}

// ---- Address suggestion ----

QCoro::Task<> ScanScreen::suggestAddress() {
    const QString before = _address->text();
    if (!loopbackHost(before) || !_services.networkAddresses) {
        co_return;
    }
    std::vector<InterfaceAddress> addresses;
    try {
        addresses = co_await _lifetime.wait(_services.networkAddresses());
    } catch (...) {
        rethrowIfStopped();
        // No list, no suggestion: the address stays as it was.
        co_return;
    }
    // The user may have typed an address while the list was being fetched, and that must not be
    // overwritten.
    if (_address->text() != before) {
        co_return;
    }
    if (const auto host = suggestedScanHost(addresses)) {
        _address->setText(withHost(before, *host));
    }
}

// ---- Saving the phone app ----

QCoro::Task<std::optional<QString>> ScanScreen::saveScanApk() {
    // Checked before the dialog opens, so a damaged package is reported before the user picks a
    // destination, and the bytes written later are the very ones that were checked.
    const QByteArray package = checkedPackage(_services.assetRoot);
    const std::optional<QString> path =
        co_await _lifetime.wait(_services.saveFile(packageName(), packageLabel(), packageExtension()));
    // No path means the user cancelled; this is passed on as an empty result, not as an error.
    if (!path) {
        co_return std::nullopt;
    }
    writeFileAtomically(*path, package, _controller.clock(), replaceFile);
    co_return path;
}

void ScanScreen::startSave() {
    if (_saving) {
        return;
    }
    (void)save();
}

QCoro::Task<> ScanScreen::save() {
    // Set before the first wait. The task runs up to that point within the click itself, so
    // startSave() already turns away a second click.
    _saving = true;
    _screenError.reset();
    refresh();
    std::optional<QString> path;
    std::optional<QString> failure;
    try {
        path = co_await _lifetime.wait(saveScanApk());
    } catch (...) {
        rethrowIfStopped();
        failure = friendlyError(std::current_exception());
    }
    // A cancelled or failed attempt keeps the path of an earlier save, so its notice remains on
    // screen.
    if (path) {
        _savedPath = path;
    }
    // Also clears the message when failure is empty, after a success or a cancelled dialog.
    _screenError = failure;
    _saving = false;
    refresh();
}

// ---- Pairing and revoking ----

void ScanScreen::startPair() {
    if (_pairing) {
        return;
    }
    (void)pair();
}

// Returns no QR code: the payload is read from the companion's pairing() by refresh(), so the code
// shown follows the companion's state and not this coroutine.
QCoro::Task<> ScanScreen::pair() {
    _pairing = true;
    _screenError.reset();
    refresh();
    std::optional<QString> failure;
    try {
        // The address is taken from the field as it stands at the click; edits made while the
        // request runs don't affect it.
        co_await _lifetime.wait(_controller.scanCompanion().createPairing(_address->text()));
    } catch (...) {
        rethrowIfStopped();
        failure = friendlyError(std::current_exception());
    }
    _screenError = failure;
    _pairing = false;
    refresh();
}

// Unlike the other start functions it has no busy flag, so several phones can be removed without
// waiting for one another. The id is owned by value and moved into the coroutine.
void ScanScreen::startRevoke(QString phoneId) {
    (void)revoke(std::move(phoneId));
}

QCoro::Task<> ScanScreen::revoke(QString phoneId) {
    std::optional<QString> failure;
    try {
        co_await _lifetime.wait(_controller.scanCompanion().revoke(std::move(phoneId)));
    } catch (...) {
        rethrowIfStopped();
        failure = friendlyError(std::current_exception());
    }
    // Only a failure touches _screenError, so removing a phone leaves an earlier message from
    // another action in place, unlike pair() and save(). The row goes when the companion's phone
    // list no longer contains the phone, not because of this call's success.
    if (failure) {
        _screenError = failure;
    }
    refresh();
}

} // namespace tlr
