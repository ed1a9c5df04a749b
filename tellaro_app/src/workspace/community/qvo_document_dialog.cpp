/*
 * Shows one supporting document in a modal window: the picture itself when there is one, otherwise
 * a sentence, with a button that opens the link outside the application. The constructor draws a
 * loading text and starts load(), which reads the record from the local server and then fetches
 * the picture. Both steps only store their result, and redraw() works out the title, body and
 * buttons from it. Closing and destruction both go through forget(), which ends the waits, so
 * load() checks that the dialog is still there and open after each one.
 */
#include "tellaro_app/workspace/community/qvo_document_dialog.h"

#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/review_media_downloader.h"
#include "tlr_workspace/workspace_url.h"

#include <QBuffer>
#include <QEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

constexpr int kBoxWidth = 700;
constexpr int kBoxHeight = 440;
constexpr int kDecodeWidth = 1600;

QString documentPath(std::int64_t id) {
    return _url("verification-document", {{"media_id", std::to_string(id)}, {"refresh", "1"}});
}

QString textOf(const nlohmann::json& object, const char* key) {
    const auto& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Marked as never returning, so load() can use the client right after its null test. The throw
// happens inside load()'s try block and ends up as the message in the body.
[[noreturn]] void noClient() {
    throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
}

// Decoded at most 1 600 px wide; a picture that cannot be decoded is null.
QImage decodedPicture(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size is read before decoding, so a large picture is reduced while it is read and never
    // held in full. 4000 x 3000 becomes 1600 x 1200; for 4000 x 2 the division gives 0, and the
    // minimum of 1 keeps the size valid.
    const QSize size = reader.size();
    if (size.isValid() && size.width() > kDecodeWidth) {
        reader.setScaledSize(QSize(kDecodeWidth, std::max(1, size.height() * kDecodeWidth / size.width())));
    }
    return reader.read();
}

} // namespace

QvoDocumentDialog::QvoDocumentDialog(QPointer<StoreController> controller, std::int64_t documentId,
                                     SystemOpener& opener, Fetch fetch, QWidget* parent)
    : QDialog(parent), _controller(std::move(controller)), _documentId(documentId), _opener(opener),
      _fetch(std::move(fetch)) {
    setObjectName(QStringLiteral("qvo-document-dialog"));
    setModal(true);
    // A caller may supply its own fetch; otherwise the dialog creates a downloader that it owns
    // and that forget() closes.
    if (!_fetch) {
        auto* downloader = new ReviewMediaDownloader(this);
        _downloader = downloader;
        QPointer<ReviewMediaDownloader> owned(downloader);
        // A plain function that returns the downloader's task, so its exception is thrown by the
        // call itself; load() makes that call inside its try block.
        _fetch = [owned](std::string link, std::int64_t maxBytes) -> QCoro::Task<QByteArray> {
            if (!owned) {
                throw ReviewMediaFailure("the viewer is closed");
            }
            return owned->call(std::move(link), maxBytes);
        };
    }
    auto* layout = new QVBoxLayout(this);
    _body = new QLabel(this);
    _body->setObjectName(QStringLiteral("qvo-document-body"));
    _body->setFixedSize(kBoxWidth, kBoxHeight);
    _body->setAlignment(Qt::AlignCenter);
    _body->setWordWrap(true);
    _body->setTextFormat(Qt::PlainText);
    _body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_body);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _open = new QPushButton(this);
    _open->setObjectName(QStringLiteral("qvo-document-open"));
    connect(_open, &QPushButton::clicked, this, &QvoDocumentDialog::openDocument);
    buttons->addWidget(_open);
    _close = new QPushButton(this);
    _close->setObjectName(QStringLiteral("qvo-document-close"));
    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(_close);
    layout->addLayout(buttons);
    redraw();
    (void)load();
}

QvoDocumentDialog::~QvoDocumentDialog() {
    forget();
}

// Runs on closing and again on destruction, so each step must stand being repeated. The waits are
// ended first, before the data they would fill is dropped.
void QvoDocumentDialog::forget() {
    _lifetime.end();
    _closed = true;
    if (_downloader) {
        _downloader->close();
    }
    // The link is short-lived: a later viewing reads a fresh one and fetches the picture again.
    _picture = QImage();
    _document.reset();
}

// The close button reaches this through reject(), so the cleanup does not wait for the object to
// be destroyed.
void QvoDocumentDialog::done(int result) {
    forget();
    QDialog::done(result);
}

QCoro::Task<> QvoDocumentDialog::load() {
    // After a wait the dialog may be gone, so this local guard is tested before any member,
    // _closed included.
    QPointer<QvoDocumentDialog> self(this);
    std::exception_ptr failure;
    try {
        if (!_controller) {
            noClient();
        }
        co_await _lifetime.wait(_controller->requireLocalServer());
        if (!self || _closed) {
            co_return;
        }
        // Read again, because the controller may have gone away during the wait.
        StoreClient* client = _controller ? _controller->client() : nullptr;
        if (client == nullptr) {
            noClient();
        }
        const QString path = documentPath(_documentId);
        const nlohmann::json answer = co_await _lifetime.wait(client->get(path));
        if (!self || _closed) {
            co_return;
        }
        qvoCommunityData(answer, "verification-document");
        _document = qvoOptionalObject(qvoMember(answer, "document"));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || _closed) {
        co_return;
    }
    if (failure) {
        _error = friendlyError(failure);
        _loading = false;
        redraw();
        co_return;
    }
    // Drawn before the picture is fetched, so the file name and the open button do not wait for
    // the download.
    _loading = false;
    redraw();
    const std::string link = textOf(*_document, "url").toStdString();
    if (qvoMember(*_document, "available") != true || qvoMember(*_document, "is_image") != true || link.empty() ||
        !qvoCommunityUrl(link)) {
        co_return;
    }
    QByteArray bytes;
    try {
        bytes = co_await _lifetime.wait(_fetch(link, kMaxPictureBytes));
    } catch (...) {
        rethrowIfStopped();
        // A failed download is treated like an unreadable picture: no bytes decode to a null
        // image, which sets _pictureFailed and asks the user to reopen the document.
        bytes.clear();
    }
    if (!self || _closed) {
        co_return;
    }
    _picture = decodedPicture(bytes);
    _pictureFailed = _picture.isNull();
    redraw();
}

// The order sets the priority: an error hides everything else, then comes loading, then a missing
// document, then one that is not a picture. The result is empty while a picture is being fetched
// or once redraw() paints it.
QString QvoDocumentDialog::bodyText() const {
    if (_error) {
        return AppStrings::text(*_error);
    }
    if (!_document) {
        return t("Chargement…");
    }
    if (qvoMember(*_document, "available") != true) {
        return t("Justificatif indisponible.");
    }
    if (qvoMember(*_document, "is_image") != true) {
        return t("Ce document s’ouvre avec votre navigateur ou votre lecteur de documents.");
    }
    if (_pictureFailed || (_picture.isNull() && textOf(*_document, "url").isEmpty())) {
        return t("Rouvrez le document pour renouveler son lien.");
    }
    return QString();
}

void QvoDocumentDialog::redraw() {
    const QString name = _document ? textOf(*_document, "filename") : QString();
    setWindowTitle(name.isEmpty() ? t("Justificatif") : name);
    const QString text = bodyText();
    if (!_error && !_picture.isNull()) {
        // Fitted to the box without distortion, so 1600 x 1200 is limited by the height and
        // becomes about 586 x 440. Smaller pictures are enlarged the same way.
        _body->setPixmap(QPixmap::fromImage(
            _picture.scaled(QSize(kBoxWidth, kBoxHeight), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    } else {
        _body->setText(text);
    }
    _open->setText(t("Ouvrir"));
    _open->setVisible(_document && qvoMember(*_document, "available") == true);
    _close->setText(t("Fermer"));
}

void QvoDocumentDialog::openDocument() {
    if (!_document || qvoMember(*_document, "available") != true) {
        return;
    }
    try {
        _opener.openLink(textOf(*_document, "url"));
    } catch (...) {
        // The error takes the place of the picture in the body, since redraw() paints the picture
        // only when there is no error.
        _error = friendlyError(std::current_exception());
        redraw();
    }
}

void QvoDocumentDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // Enough for an error too, as bodyText() translates the stored message at each redraw.
        redraw();
    }
}

} // namespace tlr
