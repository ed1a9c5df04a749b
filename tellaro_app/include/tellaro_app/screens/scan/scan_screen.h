#pragma once

#include "tellaro_app/base/documents/pdf_layout.h"
#include "tlr_domain/lifetime.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class ProductPickerField;
class StoreController;

// One address of the PC's network interfaces: its text as the system writes it and its raw bytes
// (4 for IPv4, 16 for IPv6).
struct InterfaceAddress {
    QString text;
    QByteArray bytes;
};

// What the scan screen asks of the platform; tests replace each part.
struct ScanScreenServices {
    // The save dialog: the suggested file name, the type group's label and its extension; gives the chosen
    // path, or nothing when the user cancels.
    std::function<QCoro::Task<std::optional<QString>>(QString name, QString label, QString extension)> saveFile;
    // The addresses of the PC's network interfaces, in the order the system lists them.
    std::function<QCoro::Task<std::vector<InterfaceAddress>>()> networkAddresses;
    // Asks whether the product's barcode `current` may be replaced by `code`; true for "Enregistrer".
    std::function<QCoro::Task<bool>(QString current, QString code)> confirmReplace;
    // The folder holding "scan/apk.json" and the package; the compiled-in assets by default.
    QString assetRoot = QStringLiteral(":/assets");

    // The platform's own: a non-modal save dialog and QNetworkInterface.
    static ScanScreenServices platform();
};

// The first private-network address a phone of the shop can reach (192.168.x.x, 10.x.x.x or 172.16–31.x.x),
// in the order given; none when there is none.
std::optional<QString> suggestedScanHost(const std::vector<InterfaceAddress>& addresses);

// Paints the pairing QR code: white square, modules of side ÷ (n + 8) so that a quiet zone of four
// modules surrounds the code, no anti-aliasing. The matrix is made once per text.
class ScanQrPainter {
public:
    explicit ScanQrPainter(QString text) : _text(std::move(text)) {}
    const QString& text() const { return _text; }
    // Byte mode, level M, the smallest version that holds the text.
    const pdf::QrMatrix& matrix() const;
    qreal moduleSide(const QSizeF& size) const;
    void paint(QPainter& painter, const QSizeF& size) const;

private:
    QString _text;
    mutable std::optional<pdf::QrMatrix> _matrix;
};

// The QR code of a pairing payload: square, at most 340 logical pixels wide.
class ScanPairingQr : public QWidget {
    Q_OBJECT

public:
    explicit ScanPairingQr(QString payload, QWidget* parent = nullptr);
    const ScanQrPainter& painter() const { return _painter; }
    // Another text repaints the code; the same text keeps it.
    void setPayload(const QString& payload);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }
    QSize sizeHint() const override { return {340, 340}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ScanQrPainter _painter;
};

// The page where a shop sets up the phone scanner: it saves the phone app, pairs phones by a QR code, and
// lists and revokes the paired phones. Everything about phones comes from the controller's ScanCompanion.
class ScanScreen : public QWidget {
    Q_OBJECT

public:
    ScanScreen(StoreController& controller, std::function<void()> onOpenRegister,
               ScanScreenServices services = ScanScreenServices::platform(), QWidget* parent = nullptr);
    ~ScanScreen() override;

    // Checks the bundled package against its descriptor, asks where to save it and writes it there whole;
    // nothing when the user cancels. Fails "APK invalide. Réinstallez Tellaro Desktop." for a package that
    // does not match its descriptor, before any dialog.
    QCoro::Task<std::optional<QString>> saveScanApk();

    QString addressText() const;
    const std::optional<QString>& savedPath() const { return _savedPath; }
    const std::optional<QString>& screenError() const { return _screenError; }
    bool pairing() const { return _pairing; }
    bool saving() const { return _saving; }

    // ---- Writing a scanned barcode onto a product ----

    // The server is reachable, a session with "catalog.manage" is open, the register is not locked, a client
    // exists and the server offers the phone scanner.
    bool canManageBarcode() const;
    // The product chosen for the assignment: its barcode (else the last scanned code) fills the field and
    // any pending request is dropped.
    void selectProduct(const QString& variantId);
    const std::optional<QString>& selectedVariant() const { return _selectedVariant; }
    const std::optional<QString>& currentBarcode() const { return _currentBarcode; }
    // The request kept for the current inputs, resent unchanged on a retry.
    const std::optional<nlohmann::json>& pendingBarcodeRequest() const { return _pendingBarcode; }
    bool assigning() const { return _assigning; }

private:
    void build();
    void refresh();
    void rebuildPhones();
    void showError();
    void startSave();
    void startPair();
    void startRevoke(QString phoneId);
    QCoro::Task<> suggestAddress();
    QCoro::Task<> save();
    QCoro::Task<> pair();
    QCoro::Task<> revoke(QString phoneId);
    void refreshProducts();
    void startAssign();
    QCoro::Task<> assignBarcode();

    StoreController& _controller;
    std::function<void()> _onOpenRegister;
    ScanScreenServices _services;
    bool _closed = false;
    bool _saving = false;
    bool _pairing = false;
    std::optional<QString> _savedPath;
    std::optional<QString> _screenError;
    std::string _phonesShown;
    std::optional<QString> _selectedVariant;
    std::optional<QString> _currentBarcode;
    std::optional<nlohmann::json> _pendingBarcode;
    bool _assigning = false;

    QLineEdit* _address = nullptr;
    QPushButton* _save = nullptr;
    QPushButton* _pair = nullptr;
    QLabel* _savedNotice = nullptr;
    QLabel* _savedPathLabel = nullptr;
    QLabel* _unsupported = nullptr;
    QWidget* _qrBlock = nullptr;
    ScanPairingQr* _qr = nullptr;
    QVBoxLayout* _phones = nullptr;
    QLabel* _error = nullptr;
    QWidget* _barcodeCard = nullptr;
    ProductPickerField* _product = nullptr;
    QLineEdit* _barcode = nullptr;
    QLabel* _barcodeCounter = nullptr;
    QPushButton* _useLast = nullptr;
    QPushButton* _assign = nullptr;
    QLabel* _barcodeNotice = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
