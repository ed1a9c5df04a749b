#pragma once

#include "tellaro_app/workspace/community/qvo_review_media.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/qvo_prompts.h"
#include "tlr_workspace/qvo_verification_form.h"
#include "tlr_workspace/review_media_downloader.h"
#include "tlr_workspace/reviews_cache.h"
#include "tlr_workspace/timer_service.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tlr {

class AppLifecycle;
class QvoBadgeDialog;
class QvoCommunityMedia;
class QvoNotice;
class QvoPendingCard;
class QvoReviewDialog;
class QvoReviewImages;
class QvoFollowersArea;
class QvoCampaignList;
class QvoVerificationEditor;
class StoreController;
class ProcessLauncher;
class SystemOpener;

// The dialogs the community screen opens, behind one seam that GUI tests replace.
class QvoCommunityDialogs {
public:
    virtual ~QvoCommunityDialogs() = default;
    // "Confirmation" with "Annuler" and "Continuer": true only for "Continuer". `text` is French.
    virtual QCoro::Task<bool> confirm(QPointer<QWidget> parent, QString text);
    // Shows the review dialog and completes once it is closed (or destroyed with its parent).
    virtual QCoro::Task<> review(QPointer<QvoReviewDialog> dialog);
    // The system's file dialog for several files of one type group; empty when cancelled.
    virtual QCoro::Task<std::vector<QvoPickedFile>> openFiles(QPointer<QWidget> parent, QvoFileGroup group);
    // "Associer le justificatif à une section": one of the (key, French label) sections, none when closed.
    virtual QCoro::Task<std::optional<std::string>>
    chooseSection(QPointer<QWidget> parent, std::vector<std::pair<std::string, QString>> sections);
    // The viewer of one verification document; resumes when it closes.
    virtual QCoro::Task<> showDocument(QPointer<QWidget> parent, QPointer<StoreController> controller,
                                       std::int64_t documentId);
    // "Proposer un produit": {"product_id", "message"} or none when cancelled.
    virtual QCoro::Task<std::optional<nlohmann::json>>
    suggest(QPointer<QWidget> parent, QPointer<StoreController> controller, bool all, int recipients);
    // Where links and files go to the system's default program.
    virtual SystemOpener& opener();

private:
    std::shared_ptr<ProcessLauncher> _launcher;
    std::shared_ptr<SystemOpener> _opener;
};

// `_confirm` of the community screen.
QCoro::Task<bool> qvoCommunityConfirm(QvoCommunityDialogs& dialogs, QPointer<QWidget> parent, QString text);

// What one card of a community list shows: a picture letter, a title, lines of text and its buttons.
struct QvoCommunityCard {
    QString initial;
    QString title;
    QString subtitle;
    // Text the user can select and copy (a review's excerpt), drawn under the subtitle.
    QString text;
    QString detail;
    // Button labels, already translated, drawn right to left at the card's end.
    std::vector<QString> buttons;
    // The buttons drawn disabled (a press on one does nothing), by their place in `buttons`.
    std::vector<int> disabled;
    bool enabled(int button) const { return std::find(disabled.begin(), disabled.end(), button) == disabled.end(); }
    bool marked = false;
    // Paints the card's picture in place of the letter (a cover, an avatar, a logo).
    std::function<void(QPainter&, const QRect&)> picture;
    // Paints the review's media strip under the card's text; a click on it opens the review.
    std::function<void(QPainter&, const QRect&, bool rtl)> strip;
};

// The rows of one community list (reviews, followers, badges, history, notifications, products); a row's card
// is made when it is painted, never one widget per row.
class QvoCommunityListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using CardOf = std::function<QvoCommunityCard(const nlohmann::json& row)>;
    explicit QvoCommunityListModel(CardOf cardOf, QObject* parent = nullptr);

    // Unchanged rows change nothing (no reset, the scroll position stays).
    void setRows(std::vector<nlohmann::json> rows);
    const std::vector<nlohmann::json>& rows() const { return _rows; }
    QvoCommunityCard card(int row) const;
    // Paints every card again (a language change, a new selection).
    void repaint();
    // The height of every card (the reviews view makes room for the media strip).
    int cardHeight() const { return _cardHeight; }
    void setCardHeight(int height);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    CardOf _cardOf;
    std::vector<nlohmann::json> _rows;
    int _cardHeight = 96;
};

// Paints a community card and hit-tests its buttons. A card's selectable text is painted like the rest until it
// is pressed: the press opens a selectable label over it (the row's persistent editor, one at a time) and starts
// the selection there.
class QvoCommunityCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Watches the view's presses on selectable text.
    void attach(QListView* view);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    // Where the selectable text of a card drawn in `cardRect` goes (empty without one).
    static QRect textRect(const QRect& cardRect, const QvoCommunityCard& card, const QFont& font, bool rtl);
    // The label open over a card's text, if any.
    QLabel* selectableText() const;
    void closeSelectable();
    // The rectangle of button `button` of a card drawn in `cardRect` (right to left from the card's end).
    static QRect buttonRect(const QRect& cardRect, const QvoCommunityCard& card, int button, bool rtl);
    // Where the media strip of a card drawn in `cardRect` goes.
    static QRect stripRect(const QRect& cardRect, bool rtl);
    // The button index `clicked` gives for a click on the media strip.
    static constexpr int kStrip = -2;

Q_SIGNALS:
    void clicked(int row, int button);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QListView> _view;
    QPointer<QObject> _viewport;
    QPersistentModelIndex _selectable;
    QPointer<QLabel> _dragInto;
};

// The marketplace page of one community feature: "verification", "badges", "followers" or "reviews". It loads
// the feature's area through the local store server (the reviews view through the encrypted review cache),
// lists it in one virtualised list, lists the feature's pending operations and sends its commands.
class QvoCommunityScreen : public QWidget {
    Q_OBJECT

public:
    QvoCommunityScreen(StoreController& controller, std::string feature, QWidget* parent = nullptr,
                       std::shared_ptr<QvoCommunityDialogs> dialogs = nullptr,
                       std::shared_ptr<TimerService> timers = nullptr, AppLifecycle* lifecycle = nullptr);
    ~QvoCommunityScreen() override;

    const std::string& feature() const { return _feature; }
    std::string kind() const;
    bool supported() const;
    bool allowed() const;
    bool write() const;
    bool serverOk() const;

    // Never fail; failures land in `error`, `pendingError` and `message`.
    QCoro::Task<> load(bool ask = false, bool refresh = false, bool silent = false);
    QCoro::Task<std::optional<nlohmann::json>> post(std::string action, nlohmann::json request, bool reload = true);
    QCoro::Task<> resume(nlohmann::json operation, bool dismiss = false);
    QCoro::Task<> markSeen();
    QCoro::Task<> markNotificationsRead();
    QCoro::Task<> report(nlohmann::json review);
    // Opens the review in full behind the dialogs seam, with the screen's review cache; completes once closed.
    QCoro::Task<> openReview(nlohmann::json review);
    // The platform the review media views use (the default opener, temporary folders, audio players).
    void setMediaServices(QvoReviewMediaServices services);

    void setReviewKind(const std::string& kind);
    void typeSearch(const QString& text);
    void nextPage();
    void previousPage();
    void setRating(const std::string& rating);
    void setReportStatus(const std::string& status);
    void setSeenStatus(const std::string& status);

    // The verification form: fields and documents as edited, filled from each accepted verification answer.
    const QvoVerificationForm& form() const { return _form; }
    void editField(const std::string& section, const std::string& field, const QString& value);
    void removeFile(const std::string& section, std::int64_t documentId);
    QCoro::Task<> saveVerification(bool submit);
    // Attaches a stored document to a section (asked for when none is given); fails "qvo_documents_limit" on a
    // full section, and with the read's failure.
    QCoro::Task<> placeDocument(std::int64_t documentId, std::optional<std::string> section = std::nullopt);
    // "Associer": `placeDocument` without a section, its failure shown as the message.
    QCoro::Task<> associate(std::int64_t documentId);
    QCoro::Task<> upload(std::string section);
    QCoro::Task<> openDocument(std::int64_t documentId);

    // The followers' filters, picks, suggestions and the campaigns started here (in the order they started).
    const std::string& sort() const { return _sort; }
    const std::string& city() const { return _city; }
    void setSort(const std::string& sort);
    void setCity(const std::string& city);
    const std::vector<std::int64_t>& selected() const { return _selected; }
    void toggleFollower(std::int64_t id);
    QCoro::Task<> suggest(bool all = false, std::optional<std::int64_t> follower = std::nullopt);
    QCoro::Task<> campaign(std::string campaignId);
    void rememberCampaign(const nlohmann::json& data);
    const std::vector<std::pair<std::string, nlohmann::json>>& campaigns() const { return _campaigns; }
    // The French label of a campaign status.
    static QString campaignStatus(const nlohmann::json& status);
    // The lifecycle reaction (the reviews feature only).
    void lifecycleChanged(Qt::ApplicationState state);

    const std::optional<nlohmann::json>& data() const { return _data; }
    const std::optional<nlohmann::json>& capabilities() const { return _capabilities; }
    const std::vector<nlohmann::json>& pending() const { return _pending; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& pendingError() const { return _pendingError; }
    const std::optional<QString>& message() const { return _message; }
    bool loading() const { return _loading; }
    bool busy() const { return _busy; }
    bool uncertain() const { return _uncertain; }
    bool started() const { return _started; }
    bool foreground() const { return _foreground; }
    int page() const { return _page; }
    int reviewFailures() const { return _reviewFailures; }
    const std::string& reviewKind() const { return _reviewKind; }
    ReviewsCache* reviewsCache() const { return _reviewsCache; }
    ReviewMediaDownloader* downloader() const { return _downloader; }
    bool reviewTimerArmed() const { return _reviewTimer && _reviewTimer->pending(); }
    // What the silent refresh timer of the reviews runs when it fires.
    void reviewTick();
    QListView* list() const { return _list; }
    QvoCommunityListModel* model() const { return _model; }
    // The fetcher of every picture, file and audio the screen shows from a link; closed with the screen.
    QvoCommunityMedia* media() const { return _media; }
    QvoReviewImages* images() const { return _images; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void rebuild();
    void rebuildPending();
    void storeChanged();
    void startLoad(bool ask, bool refresh, bool silent = false);
    void filter();
    void scheduleReviews();
    void resetReviews();
    void dropCache();
    QvoCommunityCard cardOf(const nlohmann::json& row) const;
    void pictureCard(QvoCommunityCard& card, const nlohmann::json& row) const;
    void cardClicked(int row, int button);
    // The detail dialog of a badge (read-only, not waited for).
    void openBadge(const nlohmann::json& badge);
    std::vector<std::pair<std::string, std::string>> query() const;
    bool scopeFlag(const std::string& key) const;
    bool current(int generation) const { return !_closed && _generation == generation; }
    QCoro::Task<nlohmann::json> get(QString path);
    QCoro::Task<nlohmann::json> send(QString path, nlohmann::json body);
    QCoro::Task<> readPending(bool reviewed);
    // What an applied resumption leads to: the document placed, the campaign kept, or the area read again.
    QCoro::Task<> settleResumed(nlohmann::json operation, nlohmann::json data);
    QCoro::Task<nlohmann::json> cachedReviews(bool refresh, int generation,
                                              std::vector<std::pair<std::string, std::string>> filters);

    StoreController& _controller;
    std::string _feature;
    std::shared_ptr<QvoCommunityDialogs> _dialogs;
    std::shared_ptr<TimerService> _timers;
    QPointer<AppLifecycle> _lifecycle;

    QString _search;
    std::vector<std::int64_t> _selected;
    std::string _sort = "recent";
    std::string _city;
    std::vector<std::pair<std::string, nlohmann::json>> _campaigns;
    QvoVerificationForm _form;
    std::optional<nlohmann::json> _capabilities;
    std::optional<nlohmann::json> _data;
    std::vector<nlohmann::json> _pending;
    std::optional<QString> _error;
    std::optional<QString> _message;
    std::optional<QString> _pendingError;
    std::string _rating = "0";
    std::string _reportStatus;
    std::string _seenStatus;
    std::string _reviewKind = "reviews";
    int _page = 1;
    int _generation = 0;
    bool _started = false;
    bool _loading = false;
    bool _busy = false;
    bool _uncertain = false;
    bool _silent = false;
    bool _foreground = true;
    bool _closed = false;
    // Whether writing was allowed when the cards were last painted: their buttons follow it.
    std::optional<bool> _cardsWritable;
    int _reviewFailures = 0;
    std::unique_ptr<OneShotTimer> _searchTimer;
    std::unique_ptr<OneShotTimer> _reviewTimer;
    QPointer<ReviewsCache> _reviewsCache;
    QPointer<ReviewMediaDownloader> _downloader;
    std::optional<std::string> _reviewIdentity;
    std::optional<std::string> _cacheBinding;
    std::int64_t _cacheVendor = 0;
    QvoCommunityMedia* _media = nullptr;
    QvoReviewImages* _images = nullptr;
    QvoReviewMediaServices _mediaServices;

    QvoNotice* _gate = nullptr;
    QWidget* _content = nullptr;
    QLabel* _title = nullptr;
    QToolButton* _refresh = nullptr;
    QvoNotice* _serverNotice = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _spinner = nullptr;
    QvoNotice* _errorNotice = nullptr;
    QPushButton* _retry = nullptr;
    QvoNotice* _messageNotice = nullptr;
    QvoNotice* _pendingErrorNotice = nullptr;
    QvoPendingCard* _pendingCard = nullptr;
    QWidget* _tools = nullptr;
    std::vector<QPushButton*> _views;
    QLineEdit* _searchField = nullptr;
    QComboBox* _ratingBox = nullptr;
    QComboBox* _reportBox = nullptr;
    QComboBox* _seenBox = nullptr;
    QPushButton* _bulk = nullptr;
    QvoNotice* _areaNotice = nullptr;
    // How far back the report history and the review notifications go.
    QvoNotice* _viewNotice = nullptr;
    QPointer<QvoBadgeDialog> _badgeDialog;
    QvoCommunityListModel* _model = nullptr;
    QListView* _list = nullptr;
    QWidget* _pager = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _pageNumber = nullptr;
    QPushButton* _next = nullptr;
    QvoVerificationEditor* _verificationEditor = nullptr;
    QvoFollowersArea* _followersArea = nullptr;
    QvoCampaignList* _campaignList = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
