/*
 * Draws a store's address as a QR code and builds the invoice footer that carries it. An address
 * is first checked with publicStoreUrl(), then encoded into a matrix that QrPainter keeps, and
 * InvoiceQrCode paints that matrix in a fixed square. The footer puts the code beside the shop's
 * name and the address as text, or hides itself when there is no usable address. The matrix is
 * made ahead of painting, because a bad address throws and a paint event must not.
 */
#include "tellaro_app/screens/documents/invoice_qr.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tlr {

using nlohmann::json;

namespace {

// The theme's primary and muted text colours.
const QColor primaryColor(0x3B, 0x6D, 0x11);
const QColor mutedTextColor(0x43, 0x48, 0x3E);

// Gives nullopt for a value that publicStoreUrl() turns down. Callers should go on with the
// returned text, not with the value they passed in.
std::optional<QString> storeAddress(const json& url) {
    const std::optional<std::string> address = publicStoreUrl(url);
    if (!address) {
        return std::nullopt;
    }
    return toQString(*address);
}

} // namespace

// Throws DomainError for an address that storeAddress() turns down, so such a text never becomes a
// code. Level M is the QR level that can restore about 15 percent of damaged code words.
pdf::QrMatrix invoiceQr(const QString& text) {
    const std::optional<QString> address = storeAddress(json(toUtf8(text)));
    if (!address) {
        throw DomainError("invalid_store_url", TLR_TR("Lien de boutique invalide."));
    }
    return pdf::encodeQr(address->toUtf8(), pdf::QrLevel::M);
}

// Encodes on first use and keeps the result. If the encoding throws, _matrix stays empty and the
// next call tries again.
const pdf::QrMatrix& QrPainter::matrix() const {
    if (_matrix.dark.empty()) {
        _matrix = invoiceQr(_data);
    }
    return _matrix;
}

qreal QrPainter::moduleSide(const QSizeF& size) const {
    return qMin(size.width(), size.height()) / qreal(matrix().size + 8);
}

void QrPainter::paint(QPainter& painter, const QSizeF& size) const {
    painter.save();
    // Modules seldom fall on whole pixels; with antialiasing on, neighbouring dark ones would show
    // pale seams.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRectF(QPointF(0, 0), size), Qt::white);
    const pdf::QrMatrix& code = matrix();
    const qreal side = moduleSide(size);
    for (int r = 0; r < code.size; ++r) {
        for (int c = 0; c < code.size; ++c) {
            // at() takes the column first. The drawing starts at the top left, so when the area is
            // not square the spare part stays white on the right or at the bottom.
            if (code.at(c, r)) {
                painter.fillRect(QRectF((c + 4) * side, (r + 4) * side, side, side), Qt::black);
            }
        }
    }
    painter.restore();
}

InvoiceQrCode::InvoiceQrCode(QString address, int side, QWidget* parent)
    : QWidget(parent), _painter(std::move(address)) {
    setObjectName(QStringLiteral("invoice-qr"));
    setFixedSize(side, side);
    _painter.matrix(); // a malformed address fails here, not while painting
    setAccessibleName(AppStrings::format("QR code de la boutique Solbury : {0}", {_painter.data()}));
}

// The new painter makes its matrix before it replaces the old one, so an address that throws
// leaves the code on screen as it was.
void InvoiceQrCode::setData(const QString& address) {
    QrPainter next(address);
    if (!next.shouldRepaint(_painter)) {
        return;
    }
    next.matrix();
    _painter = std::move(next);
    setAccessibleName(AppStrings::format("QR code de la boutique Solbury : {0}", {_painter.data()}));
    update();
}

void InvoiceQrCode::paintEvent(QPaintEvent*) {
    ++_paints;
    QPainter painter(this);
    try {
        _painter.paint(painter, size());
    } catch (...) {
        // The matrix was made in the constructor; nothing may throw out of a paint event.
    }
}

PlatformInvoiceFooter::PlatformInvoiceFooter(const json& platformShop, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("platform-footer"));
    const json shop = objectMap(platformShop);
    const auto url = shop.find("url");
    _address = url == shop.end() ? std::nullopt : storeAddress(*url);
    // Returning here means that a footer without an address has no layout and no children. The
    // Ignored policy also keeps its size hint out of the parent's layout.
    if (!_address) {
        hide();
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        return;
    }
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(new InvoiceQrCode(*_address, 96, this), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    // Start-aligned in the interface language whatever the direction of each text.
    const Qt::Alignment start =
        Qt::AlignAbsolute | (AppStrings::language() == AppLanguage::ar ? Qt::AlignRight : Qt::AlignLeft);
    const auto nameValue = shop.find("name");
    const QString name = nameValue != shop.end() && nameValue->is_string() && !nameValue->get<std::string>().empty()
                             ? toQString(nameValue->get<std::string>())
                             : t("Notre boutique");
    auto* title = new QLabel(name, this);
    title->setObjectName(QStringLiteral("platform-footer-name"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(start);
    QFont titleFont = title->font();
    titleFont.setPixelSize(12);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    column->addWidget(title);
    column->addSpacing(4);
    auto* invitation = new QLabel(t("Retrouvez notre boutique sur Solbury"), this);
    invitation->setObjectName(QStringLiteral("platform-footer-invitation"));
    invitation->setTextFormat(Qt::PlainText);
    invitation->setAlignment(start);
    QFont small = invitation->font();
    small.setPixelSize(10);
    invitation->setFont(small);
    invitation->setStyleSheet(QStringLiteral("color: %1;").arg(mutedTextColor.name()));
    column->addWidget(invitation);
    column->addSpacing(5);
    // The label shows the same _address that was given to the code, so it can be copied when
    // scanning is not possible.
    auto* link = new QLabel(*_address, this);
    link->setObjectName(QStringLiteral("platform-footer-address"));
    link->setTextFormat(Qt::PlainText);
    link->setAlignment(start);
    link->setTextInteractionFlags(Qt::TextSelectableByMouse);
    link->setFont(small);
    link->setStyleSheet(QStringLiteral("color: %1;").arg(primaryColor.name()));
    column->addWidget(link);
    column->addStretch(1);
    row->addLayout(column, 1);
}

} // namespace tlr
