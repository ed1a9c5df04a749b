#pragma once

#include "tlr_domain/lifetime.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QImage>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace tlr {

class ReviewMediaDownloader;
class StoreController;
class SystemOpener;

// The viewer of one verification document. It always asks the local server for a fresh short-lived link
// ("verification-document" with "refresh=1"), shows the picture of an image document and hands any other
// document to the system's default program through "Ouvrir". The picture is fetched only through a review
// media downloader (public HTTPS hosts, port 443, checked addresses) owned by the dialog and closed with it,
// and is forgotten when the dialog closes.
class QvoDocumentDialog : public QDialog {
    Q_OBJECT

public:
    using Fetch = std::function<QCoro::Task<QByteArray>(std::string link, std::int64_t maxBytes)>;
    static constexpr std::int64_t kMaxPictureBytes = 8 * 1024 * 1024;

    // Starts loading at once. Without `fetch`, pictures come through the dialog's own downloader.
    QvoDocumentDialog(QPointer<StoreController> controller, std::int64_t documentId, SystemOpener& opener,
                      Fetch fetch = {}, QWidget* parent = nullptr);
    ~QvoDocumentDialog() override;

    const std::optional<nlohmann::json>& document() const { return _document; }
    const std::optional<QString>& error() const { return _error; }
    bool loading() const { return _loading; }
    bool hasPicture() const { return !_picture.isNull(); }
    QString bodyText() const;

    // "Ouvrir": the document's link to the system's default program; a refused link becomes the error.
    void openDocument();

protected:
    void done(int result) override;
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<> load();
    void redraw();
    void forget();

    QPointer<StoreController> _controller;
    std::int64_t _documentId;
    SystemOpener& _opener;
    Fetch _fetch;
    QPointer<ReviewMediaDownloader> _downloader;
    std::optional<nlohmann::json> _document;
    std::optional<QString> _error;
    QImage _picture;
    bool _pictureFailed = false;
    bool _loading = true;
    bool _closed = false;

    QLabel* _body = nullptr;
    QPushButton* _open = nullptr;
    QPushButton* _close = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
