/*
 * Shows one review in a window-modal dialog, with its media and, on request, the history of its
 * reports. Changes from the reviews cache, the history request and a language switch update
 * members first and then call rebuild(), which writes them to the widgets. A copy from the cache
 * takes precedence over the review passed in, and a review that left the cache switches the dialog
 * to a page saying so. The end of the dialog is announced once, by done() or the destructor, and
 * QvoCommunityDialogs::review() waits for that signal.
 */
#include "tellaro_app/workspace/community/qvo_review_dialog.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/workspace_url.h"

#include <QCoro/QCoroTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tlr {

namespace {

using nlohmann::json;

QString textOf(const json& object, const char* key) {
    const json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Gives an empty object for a member that is missing or of another type, so nested lookups need no
// checks between them. The fallback is static because a reference is returned; otherwise the
// result points into the argument and lives as long as it does.
const json& objectOf(const json& object, const char* key) {
    static const json empty = json::object();
    const json& value = qvoMember(object, key);
    return value.is_object() ? value : empty;
}

// Takes the first source that is not null: created_at_display, then date.display, then created_at
// as an object or a string. A source of the wrong type still ends the search, so a
// created_at_display of 5 gives empty text even when created_at holds a date.
QString historyDate(const json& event) {
    if (const json& display = qvoMember(event, "created_at_display"); !display.is_null()) {
        return display.is_string() ? QString::fromStdString(display.get<std::string>()) : QString();
    }
    if (const json& date = qvoMember(objectOf(event, "date"), "display"); !date.is_null()) {
        return date.is_string() ? QString::fromStdString(date.get<std::string>()) : QString();
    }
    const json& created = qvoMember(event, "created_at");
    if (created.is_object()) {
        return textOf(created, "display");
    }
    return created.is_string() ? QString::fromStdString(created.get<std::string>()) : QString();
}

QString historyPath(std::int64_t reviewId) {
    return _url("reviews-history", {{"comment_id", std::to_string(reviewId)}});
}

// Pointer and path are taken by value, because references could dangle while the request is
// awaited. The controller is not touched after the wait.
QCoro::Task<json> readHistory(QPointer<StoreController> controller, QString path) {
    StoreClient* client = controller ? controller->client() : nullptr;
    // Having no connection is thrown as an error, so load() shows it in the notice like a failed
    // request.
    if (client == nullptr) {
        throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
    }
    json answer = co_await unowned(client->get(path));
    co_return answer;
}

QFont sized(QFont font, int pixels, bool strong) {
    font.setPixelSize(pixels);
    if (strong) {
        font.setWeight(QFont::DemiBold);
    }
    return font;
}

} // namespace

// The label passes through the app's translations before its first visible letter becomes the
// initial, so title and initial stay in the same language. An event without a label gives a card
// with both empty.
QvoCommunityCard qvoHistoryCard(const json& event) {
    QvoCommunityCard card;
    card.title = AppStrings::text(textOf(event, "label"));
    card.initial = card.title.trimmed().left(1);
    card.subtitle = textOf(objectOf(event, "snapshot"), "product_title");
    card.detail = dotted({textOf(objectOf(event, "actor"), "name"), historyDate(event)});
    return card;
}

// The review dialog shown behind the dialogs seam: opened without a nested event loop, finished when it closes
// or goes away with its parent. The wait is relayed through a timer of this frame's own, so the caller resumes on
// the next turn of the event loop, never inside the dialog's destructor.
QCoro::Task<> QvoCommunityDialogs::review(QPointer<QvoReviewDialog> dialog) {
    if (!dialog) {
        co_return;
    }
    // Shared with the handler below, so the flag does not depend on the dialog, which may already
    // be destroyed when the loop reads it.
    auto finished = std::make_shared<bool>(false);
    auto relay = std::make_unique<QTimer>();
    relay->setSingleShot(true);
    QTimer* timer = relay.get();
    // Connected before open(), so a dialog that closes at once is not missed. The timer is the
    // context object: once this frame ends and deletes it, the handler is disconnected too.
    QObject::connect(dialog.data(), &QvoReviewDialog::closed, timer, [timer, finished] {
        *finished = true;
        timer->start(0);
    });
    dialog->open();
    // An idle timer's wait would end at once: it runs, a long interval, until the dialog is done.
    while (!*finished) {
        // The timer fires once per start. If an hour passes with the dialog still open, it is idle
        // again and gets another hour.
        if (!timer->isActive()) {
            timer->start(std::chrono::hours(1));
        }
        co_await unowned(qCoro(timer).waitForTimeout());
    }
}

// A review that is not an object becomes an empty one, which leaves the fields blank. The cache
// may be null, and then the dialog keeps showing the review it was given. build() has to come
// before rebuild(), which uses the widgets without checking them.
QvoReviewDialog::QvoReviewDialog(StoreController& controller, json review, QPointer<ReviewsCache> cache,
                                 QPointer<QvoCommunityMedia> fetcher, QvoReviewMediaServices services, QWidget* parent)
    : QDialog(parent), _controller(controller), _review(review.is_object() ? std::move(review) : json::object()),
      _cache(std::move(cache)), _fetcher(std::move(fetcher)),
      _services(QvoReviewMediaServices::completed(std::move(services))) {
    setObjectName(QStringLiteral("qvo-review-dialog"));
    setWindowModality(Qt::WindowModal);
    build();
    if (_cache) {
        connect(_cache.data(), &ReviewsCache::changes, this, &QvoReviewDialog::cacheChanged);
    }
    rebuild();
}

QvoReviewDialog::~QvoReviewDialog() {
    // The lifetime ends first, for the wait inside load(), and _closed turns away a late rebuild()
    // or cacheChanged(). The announcement comes last and covers a dialog destroyed along with its
    // parent, where done() did not run.
    _lifetime.end();
    _closed = true;
    if (_cache) {
        disconnect(_cache.data(), nullptr, this, nullptr);
    }
    announceClosed();
}

void QvoReviewDialog::announceClosed() {
    // A dialog that is closed and later destroyed gets here twice, but listeners hear of it once.
    if (!_announced) {
        _announced = true;
        Q_EMIT closed();
    }
}

void QvoReviewDialog::done(int result) {
    // The base class hides the dialog and stores the result first, so listeners to closed() find
    // both settled.
    QDialog::done(result);
    announceClosed();
}

// An id that is missing or not a whole number reads as 0, and that 0 is then used for cache
// lookups and for the history path.
std::int64_t QvoReviewDialog::reviewId() const {
    const json& id = qvoMember(_review, "id");
    return id.is_number_integer() ? id.get<std::int64_t>() : 0;
}

// Refers to a member, so the reference is good until cacheChanged() replaces or resets the copy.
const json& QvoReviewDialog::shown() const {
    return _current ? *_current : _review;
}

// Either sign is enough: a change notice that found no copy, or a cache that no longer accepts the
// id. Without a cache the second test does not apply.
bool QvoReviewDialog::gone() const {
    return _removed || (_cache && !_cache->valid(reviewId()));
}

// Reacts to notices that name this review. An object from the cache becomes the shown copy;
// anything else means the review was removed.
void QvoReviewDialog::cacheChanged(const ReviewIds& ids) {
    if (_closed || !ids.contains(reviewId())) {
        return;
    }
    json copy = _cache ? _cache->review(reviewId()) : json();
    if (copy.is_object()) {
        _current = std::move(copy);
    } else {
        _current.reset();
        _removed = true;
    }
    rebuild();
}

// Creates the widgets without their translated texts, which rebuild() sets so that a language
// change can set them again.
void QvoReviewDialog::build() {
    auto* column = new QVBoxLayout(this);
    _pages = new QStackedWidget(this);
    column->addWidget(_pages, 1);

    auto* gonePage = new QWidget(_pages);
    auto* goneColumn = new QVBoxLayout(gonePage);
    _goneText = new QLabel(gonePage);
    _goneText->setObjectName(QStringLiteral("qvo-review-gone"));
    _goneText->setTextFormat(Qt::PlainText);
    _goneText->setWordWrap(true);
    goneColumn->addWidget(_goneText);
    goneColumn->addStretch(1);
    _goneClose = new QPushButton(gonePage);
    _goneClose->setObjectName(QStringLiteral("qvo-review-gone-close"));
    connect(_goneClose, &QPushButton::clicked, this, &QDialog::accept);
    goneColumn->addWidget(_goneClose, 0, Qt::AlignRight);
    // Added first, so it has index 0; the body page gets index 1. rebuild() selects the pages by
    // these numbers.
    _pages->addWidget(gonePage);

    auto* bodyPage = new QWidget(_pages);
    auto* bodyColumn = new QVBoxLayout(bodyPage);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(bodyPage);
    scroll->setObjectName(QStringLiteral("qvo-review-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget(scroll);
    inner->setFixedWidth(760);
    auto* content = new QVBoxLayout(inner);
    content->setSpacing(10);
    _heading = new QLabel(inner);
    _heading->setObjectName(QStringLiteral("qvo-review-heading"));
    _heading->setTextFormat(Qt::PlainText);
    _heading->setFont(sized(font(), 15, true));
    content->addWidget(_heading);
    _stars = new QLabel(inner);
    _stars->setObjectName(QStringLiteral("qvo-review-stars"));
    _stars->setTextFormat(Qt::PlainText);
    content->addWidget(_stars);
    _content = new QLabel(inner);
    _content->setObjectName(QStringLiteral("qvo-review-content"));
    // Review text comes from outside, so markup in it is displayed as typed and not rendered.
    _content->setTextFormat(Qt::PlainText);
    _content->setWordWrap(true);
    _content->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content->addWidget(_content);
    // An empty layout that holds the place between the text and the history button for the media
    // view, which rebuild() creates and deletes.
    _mediaSlot = new QVBoxLayout();
    _mediaSlot->setContentsMargins(0, 0, 0, 0);
    content->addLayout(_mediaSlot);
    _historyButton = new QPushButton(inner);
    _historyButton->setObjectName(QStringLiteral("qvo-review-history"));
    connect(_historyButton, &QPushButton::clicked, this, [this] { (void)load(); });
    content->addWidget(_historyButton, 0, Qt::AlignLeft);
    _progress = new QProgressBar(inner);
    _progress->setObjectName(QStringLiteral("qvo-review-loading"));
    // A range from 0 to 0 makes the bar a busy indicator, as the length of the request is not
    // known.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    content->addWidget(_progress);
    _notice = new QvoNotice(QString(), inner);
    _notice->setObjectName(QStringLiteral("qvo-review-error"));
    content->addWidget(_notice);
    _historyModel = new QvoCommunityListModel([](const json& row) { return qvoHistoryCard(row); }, this);
    _historyList = new QListView(inner);
    _historyList->setObjectName(QStringLiteral("qvo-review-history-list"));
    _historyList->setModel(_historyModel);
    _historyList->setItemDelegate(new QvoCommunityCardDelegate(_historyList));
    _historyList->setUniformItemSizes(true);
    _historyList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _historyList->setSelectionMode(QAbstractItemView::NoSelection);
    _historyList->setFrameShape(QFrame::NoFrame);
    _historyList->setMinimumHeight(200);
    content->addWidget(_historyList);
    content->addStretch(1);
    scroll->setWidget(inner);
    bodyColumn->addWidget(scroll, 1);
    _pages->addWidget(bodyPage);

    _close = new QPushButton(this);
    _close->setObjectName(QStringLiteral("qvo-review-close"));
    connect(_close, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(_close, 0, Qt::AlignRight);
    resize(800, 640);
}

// Writes the current members to the widgets and can be called at any time after build(). Once the
// destructor has set _closed it does nothing.
void QvoReviewDialog::rebuild() {
    if (_closed) {
        return;
    }
    const bool away = gone();
    _pages->setCurrentIndex(away ? 0 : 1);
    // This button lies outside the pages, and the page for a removed review has its own, so one of
    // the two is visible at a time.
    _close->setVisible(!away);
    _goneText->setText(t("Ce commentaire ne peut plus être affiché. Actualisez la liste."));
    _goneClose->setText(t("Fermer"));
    _close->setText(t("Fermer"));
    if (away) {
        setWindowTitle(t("Commentaire"));
        if (_mediaView != nullptr) {
            // A review that left the cache plays and keeps nothing more.
            delete _mediaView;
            _mediaView = nullptr;
            _mediaShown.reset();
        }
        return;
    }
    const json& review = shown();
    setWindowTitle(textOf(objectOf(review, "product"), "title"));
    _heading->setText(dotted({textOf(objectOf(review, "customer"), "name"), textOf(objectOf(review, "date"), "display")}));
    _stars->setText(textOf(objectOf(review, "rating"), "stars"));
    QPalette palette = _stars->palette();
    palette.setColor(QPalette::WindowText, currentTheme().primary);
    _stars->setPalette(palette);
    _content->setText(qvoPlain(qvoMember(objectOf(review, "content"), "full")));
    // A copy rather than a reference, because anything but an array is replaced with an empty one
    // before the comparison.
    json media = qvoMember(review, "media");
    if (!media.is_array()) {
        media = json::array();
    }
    // Compared by value: a change to the review that leaves its media alone keeps the view, and
    // with it any playback in progress.
    if (!_mediaShown || *_mediaShown != media) {
        // A changed media list gets a fresh view: the old one stops its audio and deletes its files.
        delete _mediaView;
        _mediaView = nullptr;
        _mediaShown = media;
        if (!media.empty()) {
            _mediaView = new QvoReviewMedia(_cache, reviewId(), media, _fetcher, _services);
            _mediaSlot->addWidget(_mediaView);
        }
    }
    _historyButton->setText(t("Voir l’historique du signalement"));
    _historyButton->setEnabled(!_loading);
    _progress->setVisible(_loading);
    // The error was translated when load() stored it, so the notice is told not to look it up
    // again.
    _notice->setText(_error.value_or(QString()), QvoNotice::Text::translated);
    _notice->setVisible(_error.has_value());
    _historyModel->setRows(_history.value_or(std::vector<json>()));
    _historyList->setVisible(_history && !_history->empty());
}

// Fetches the history, then stores either rows or an error and rebuilds. The dialog can be
// destroyed during the wait, so self is checked before any member is touched again.
QCoro::Task<> QvoReviewDialog::load() {
    QPointer<QvoReviewDialog> self(this);
    // A click during a running request starts no second one.
    if (_closed || _loading) {
        co_return;
    }
    _loading = true;
    _error.reset();
    rebuild();
    // Carried out of the catch block, so the check that the dialog still exists comes before
    // success and failure alike.
    std::exception_ptr failure;
    std::optional<std::vector<json>> rows;
    try {
        const QString path = historyPath(reviewId());
        QPointer<StoreController> controller(&_controller);
        json answer = co_await _lifetime.wait(readHistory(controller, path));
        qvoCommunityData(answer, "reviews-history");
        rows = _rows(qvoMember(answer, "items"));
    } catch (...) {
        // A wait that was stopped must not end up as an error message, so it leaves the function
        // here.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || _closed) {
        co_return;
    }
    if (failure) {
        _error = AppStrings::text(friendlyError(failure));
    } else {
        // Replaced on success alone: a failed reload leaves the earlier rows in place below the
        // error.
        _history = std::move(rows);
    }
    _loading = false;
    rebuild();
}

void QvoReviewDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // The notice and the history cards produce their own translated text and are refreshed
        // first; rebuild() then sets the remaining labels.
        _notice->retranslate();
        _historyModel->repaint();
        rebuild();
    }
}

} // namespace tlr
