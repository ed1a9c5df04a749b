#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/document_archive.h"
#include "tlr_pos_offline/thumbnail_cache.h"
#include "tlr_workspace/qvo_operations.h"
#include "tlr_workspace/qvo_prompts.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

class StoreController;

// The delays of the catalog lists; tests shorten them.
struct QvoCatalogTimings {
    std::chrono::milliseconds search{450};    // after the last keystroke
    std::chrono::milliseconds reload{60'000}; // silent reload while shown in the foreground
    std::chrono::milliseconds expiry{75'000}; // life of a media page whose thumbnails the cache holds
};

// The state of the marketplace media library (media) or product list: one page of at most 25 rows from the
// local store server's workspace, with search, filter, paging by cursors, the thumbnail caches the page binds,
// a silent refresh while shown, the pending operations and the row operations. Loads are ordered by a
// generation: only the newest applies its answers, and closing bumps it so nothing reaches a closed screen.
// Everything runs on the interface thread; the screen draws it on `changed`.
class QvoCatalogState : public QObject {
    Q_OBJECT

public:
    static constexpr std::int64_t kDefaultUploadLimit = 52'428'800;

    // Opens the product editor for a form answer with the capabilities; completes when it closes.
    using EditorOpener = std::function<QCoro::Task<>(nlohmann::json form, nlohmann::json capabilities)>;

    QvoCatalogState(StoreController& controller, bool media, bool picker, std::optional<std::string> filter,
                    std::shared_ptr<QvoPrompts> prompts, QvoCatalogTimings timings = {}, QObject* parent = nullptr);
    ~QvoCatalogState() override;

    // Takes the controller's current caches and loads when allowed. Call once, after connecting to `changed`.
    void open();
    // Disposal: later answers dropped, timers and the invalidation subscription cancelled.
    void close();

    // ---- Gates and rules ----
    bool media() const { return _media; }
    bool picker() const { return _picker; }
    bool allowed() const;
    bool supported() const;
    bool scope(const char* name) const;
    bool write() const;
    bool canAddProduct() const;
    // The rows to show; none in media mode while the server is lost or the page is a cached copy.
    std::vector<nlohmann::json> items() const;
    bool stale() const;
    std::int64_t uploadLimit() const;

    // ---- Texts (current language) ----
    static QString statusLabel(const nlohmann::json& status);
    static QString deletionLabel(const nlohmann::json& row);
    static QString sizeText(const nlohmann::json& size);
    QString title(const nlohmann::json& row) const;
    QString subtitle(const nlohmann::json& row) const;
    // "Fichiers : {0} / {1} · Places disponibles : {2}", none without stats.
    std::optional<QString> statsLine() const;
    // The name offered when saving a media file.
    static QString suggestedFileName(const nlohmann::json& row);

    // ---- State ----
    const std::optional<nlohmann::json>& page() const { return _page; }
    const std::optional<nlohmann::json>& capabilities() const { return _capabilities; }
    int pageNumber() const { return int(_cursors.size()); }
    const std::vector<std::optional<std::string>>& cursors() const { return _cursors; }
    const std::optional<std::string>& filter() const { return _filter; }
    const QString& searchText() const { return _search; }
    bool loading() const { return _loading; }
    bool silent() const { return _silentLoad; }
    bool started() const { return _started; }
    bool active() const { return _active; }
    std::uint64_t generation() const { return _generation; }
    QvoOperations& operations() { return *_operations; }
    const QvoOperations& operations() const { return *_operations; }
    const std::shared_ptr<ProductThumbnailCache>& productThumbnails() const { return _productThumbnails; }
    const std::shared_ptr<MediaThumbnailCache>& mediaThumbnails() const { return _mediaThumbnails; }
    bool reloadTimerRunning() const { return _reloadTimer.isActive(); }
    bool expiryTimerRunning() const { return _expiryTimer.isActive(); }
    bool previousEnabled() const;
    bool nextEnabled() const;
    const std::optional<nlohmann::json>& picked() const { return _picked; }

    // ---- What the user does (each never throws) ----
    void setSearchText(const QString& text);
    void chooseFilter(std::optional<std::string> filter);
    void refresh();
    void retry();
    void previous();
    void next();
    void add();
    void tap(const nlohmann::json& row);
    void choose(const nlohmann::json& row);
    void removeRow(const nlohmann::json& row);
    void publishRow(const nlohmann::json& row);
    void downloadRow(const nlohmann::json& row);
    void editRow(const nlohmann::json& row);
    void resumePending(const nlohmann::json& operation, bool dismiss);

    // The application came to the foreground (true) or left it.
    void setActive(bool active);
    // The screen's page is shown (true) or hidden behind another page of the shell. Nothing reloads while it
    // is hidden; coming back after a reload or a return to the foreground was held loads once, silently.
    void setShown(bool shown);
    bool shown() const { return _shown; }
    // One tick of the 60 s silent reload (its timer runs once a page carries a thumbnail protocol).
    void reloadTick();
    // Whether nothing covers the screen (no dialog or page above it); the silent reload waits otherwise.
    void setOnTop(std::function<bool()> onTop) { _onTop = std::move(onTop); }
    void setEditorOpener(EditorOpener opener) { _editorOpener = std::move(opener); }
    // How a downloaded file's temporary copy replaces the chosen file (tests make it fail).
    void setFileReplacer(FileReplacer replacer) { _replaceFile = std::move(replacer); }

    // ---- The operations themselves (awaitable, for the entry points above and the tests) ----
    QCoro::Task<> load(bool fresh = false, bool silent = false, bool keepError = false);
    QCoro::Task<> reset();
    QCoro::Task<> remove(nlohmann::json row);
    QCoro::Task<> publishPaused(nlohmann::json row);
    QCoro::Task<> download(nlohmann::json row);
    QCoro::Task<> upload(std::optional<nlohmann::json> pending);
    QCoro::Task<> edit(std::optional<std::int64_t> productId);
    QCoro::Task<> resume(nlohmann::json operation, bool dismiss);

Q_SIGNALS:
    void changed();
    // Picker mode: the user chose `picked()`.
    void pickedRow();

private:
    void notify();
    void spawn(QCoro::Task<> task);
    static QCoro::Task<> guarded(QCoro::Task<> task);
    bool current(std::uint64_t generation) const { return !_closed && generation == _generation; }
    void controllerChanged();
    void bindInvalidations(ThumbnailInvalidations* source);
    void invalidated(qint64 id);
    void invalidateKindCache();
    void expire();
    QString listPath(const std::vector<std::int64_t>& knownIds, bool fresh) const;

    QCoro::Task<> removeStep(nlohmann::json row);
    QCoro::Task<> publishStep(nlohmann::json row);
    QCoro::Task<> downloadStep(std::int64_t mediaId, QString path);
    QCoro::Task<> uploadStep(QString path, std::int64_t length, nlohmann::json request);
    QCoro::Task<> editStep(std::int64_t productId);
    QCoro::Task<nlohmann::json> productForm(std::int64_t productId);

    StoreController& _controller;
    const bool _media;
    const bool _picker;
    std::shared_ptr<QvoPrompts> _prompts;
    QvoCatalogTimings _timings;
    QvoOperations* _operations = nullptr;
    bool _closed = false;

    QString _search;
    std::vector<std::optional<std::string>> _cursors{std::nullopt};
    std::optional<std::string> _filter;
    std::optional<nlohmann::json> _page;
    std::optional<nlohmann::json> _capabilities;
    bool _loading = false;
    bool _silentLoad = false;
    bool _started = false;
    bool _active = true;
    bool _shown = true;
    // A silent reload was due while the page was hidden.
    bool _reloadHeld = false;
    std::uint64_t _generation = 0;
    std::shared_ptr<ProductThumbnailCache> _productThumbnails;
    std::shared_ptr<MediaThumbnailCache> _mediaThumbnails;
    QMetaObject::Connection _invalidations;
    QTimer _searchTimer;
    QTimer _reloadTimer;
    QTimer _expiryTimer;
    std::function<bool()> _onTop;
    EditorOpener _editorOpener;
    FileReplacer _replaceFile;
    std::optional<nlohmann::json> _picked;
    Lifetime _lifetime;
};

} // namespace tlr
