#pragma once

#include "tellaro_app/base/page_seams.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/audio_player.h"
#include "tlr_workspace/qvo_prompts.h"
#include "tlr_workspace/temp_folders.h"
#include "tlr_workspace/timer_service.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace tlr {

class QvoChatDialogs;
class QvoMessageAudio;
class QvoMessageHub;
class QvoMessageMediaStore;
class QvoMessageTimeline;
class StoreController;
class _ContactAvatar;

// The unread counter of a tab or a contact line: nothing at 0, "999+" above 999, the full count read aloud.
class _UnreadBadge : public QLabel {
    Q_OBJECT

public:
    explicit _UnreadBadge(QWidget* parent = nullptr);
    // The same count again changes nothing.
    void setCount(std::int64_t count);
    static QString textFor(std::int64_t count);

private:
    std::int64_t _count = -1;
};

// The contact rows of the page shown.
class QvoContactsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { keyRole = Qt::UserRole + 1, contactRole, selectedRole, avatarRole };

    QvoContactsModel(std::string area, QObject* parent = nullptr);
    // Where the rows' pictures come from: each row asks once per avatar revision and session stamp, when it
    // is first painted.
    void setHub(QvoMessageHub* hub) { _hub = hub; }
    // The picture of a row, asking for it when not asked under the hub's current revision and stamp.
    QImage avatarOf(int row) const;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Rows with the same keys in the same order change in place; any other change replaces the list.
    void setRows(const std::vector<nlohmann::json>& rows, const std::optional<nlohmann::json>& selected);
    const std::vector<nlohmann::json>& rows() const { return _rows; }
    // The decoded pictures held (those of the rows shown).
    std::size_t heldPictures() const;
    // Pictures are decoded to fit this many pixels on each side.
    static constexpr int kAvatarDecodeSide = 160;

private:
    // One row's picture state: what was asked under which revision and stamp, and the decoded picture.
    struct Avatar {
        std::string avatarKey;
        std::int64_t revision = -1;
        std::int64_t stamp = -1;
        std::int64_t serial = 0;
        bool problemReported = false;
        QImage picture;
    };
    QCoro::Task<> askAvatar(std::string key, nlohmann::json contact, std::int64_t serial) const;
    // `received`: bytes came (then a null picture means they did not decode).
    void avatarArrived(const std::string& key, std::int64_t serial, bool received, QImage picture) const;

    std::string _area;
    std::vector<nlohmann::json> _rows;
    std::optional<nlohmann::json> _selected;
    QPointer<QvoMessageHub> _hub;
    mutable std::map<std::string, Avatar> _avatars;
    mutable std::int64_t _avatarSerial = 0;
    Lifetime _lifetime;
};

// Paints a contact line: the avatar's letter, the name, the preview and the unread counter.
class QvoContactDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// One area ("client" or "delivery") of the messaging screen.
struct _AreaState {
    QString search;
    std::vector<std::optional<std::string>> pages{std::nullopt};
    std::optional<std::vector<nlohmann::json>> contacts;
    std::vector<nlohmann::json> messages;
    std::optional<nlohmann::json> selected;
    std::optional<nlohmann::json> thread;
    std::optional<nlohmann::json> contactsAnswer;
    bool contactsLoading = false;
    bool threadLoading = false;
    bool olderLoading = false;
    bool unreadOnly = false;
    bool restoreStarted = false;
    bool restoring = false;
    std::int64_t knownOffset = 0;
    std::int64_t emptyPolls = 0;
    std::int64_t pollErrors = 0;
    double pillInset = 0;
    std::optional<QString> contactsError;
    std::optional<QString> threadError;
    std::optional<std::string> nextBefore;
    std::int64_t contactsRequest = 0;
    std::int64_t threadRequest = 0;
    std::int64_t polls = 0;
    std::int64_t unseen = 0;
    // Monotonic microseconds of the last live contacts answer applied.
    std::optional<std::int64_t> contactsAt;

    std::string kind() const;
    std::int64_t peer() const;
};

// The marketplace chat screen: customer and delivery conversations, each with its contacts and the open
// conversation, restored from the sealed cache and kept current by polling.
class QvoMessagingScreen : public QWidget {
    Q_OBJECT

public:
    struct Services {
        std::shared_ptr<TimerService> timers;
        AppLifecycle* lifecycle = nullptr;
        PageStack* pages = nullptr;
        DateFormatter dates;
        // Confirmations, the file dialog and the picture viewer (default: the real dialogs).
        std::shared_ptr<QvoChatDialogs> dialogs;
        // The voice player's platform players (default: the app's) and its temporary folders.
        std::shared_ptr<AudioPlayers> audioPlayers;
        std::shared_ptr<TempFolders> folders;
    };

    QvoMessagingScreen(StoreController& controller, QvoMessageHub& hub, Services services, QWidget* parent = nullptr);
    ~QvoMessagingScreen() override;

    const _AreaState& areaState(const std::string& area) const { return _areas.at(area); }
    std::string currentArea() const;
    bool busy() const { return _busy; }
    void setBusy(bool busy);
    const std::optional<QString>& status() const { return _status; }
    bool pollPlanned() const { return _pollTimer != nullptr && _pollTimer->pending(); }
    // The wait of the poll planned last.
    std::chrono::milliseconds pollDelay() const { return _pollDelay; }
    bool readPlanned() const { return _readTimer != nullptr && _readTimer->pending(); }
    bool reading() const { return _reading; }
    // A selection is reading its stored conversation, before its first thread load starts.
    bool selecting() const { return _selecting > 0; }
    QvoMessageTimeline* timeline() const;
    QvoMessageAudio* audio() const { return _audio; }
    const std::vector<nlohmann::json>& pending() const { return _pending; }
    bool pendingLoading() const { return _pendingLoading; }
    const std::optional<QString>& pendingError() const { return _pendingError; }
    const std::map<std::string, QString>& drafts() const { return _drafts; }
    const std::map<std::string, QvoPickedFile>& attachments() const { return _attachments; }
    const std::map<std::string, std::string>& attachmentKinds() const { return _attachmentKinds; }
    // The image rows of the area's open conversation (null without one).
    QvoMessageMediaStore* mediaStore(const std::string& area) const;

    // The chat key of the area's selected conversation.
    std::string _key(const std::string& area, const _AreaState& state) const;
    // The conversation's draft, made on first use from the hub's saved text.
    QString& _draft(const std::string& area, const _AreaState& state);
    bool _canSend() const;
    static QStringList _attachmentExtensions(const std::string& area, const std::string& kind);
    // The name a file travels under: what follows the last "/" or "\" of its path.
    static QString uploadName(const QString& path);

    // The user's actions, as the widgets run them.
    void setTab(int index);
    void select(const std::string& area, const nlohmann::json& contact);
    void typeSearch(const std::string& area, const QString& text);
    void chooseFilter(const std::string& area, bool unreadOnly);
    void nextPage(const std::string& area);
    void previousPage(const std::string& area);
    void back();
    void refreshNow();
    void loadOlder();
    void showNewest();
    void typeDraft(const QString& text);
    void removeAttachment();
    QCoro::Task<> _choose(std::string kind);
    QCoro::Task<> _send();
    QCoro::Task<> _history();
    QCoro::Task<> _resume(nlohmann::json operation, bool dismiss = false);
    QCoro::Task<> _delete(nlohmann::json message);
    QCoro::Task<> toggleVoice(std::string area, std::int64_t messageId);
    void reportSeekFailure(const QString& text) { reportError(text); }

    static constexpr int kTwoPaneWidth = 900;
    static constexpr int kContactsWidth = 310;

Q_SIGNALS:
    void rebuilt();
    // The user leaves the screen (never while a send, a verification or a deletion runs).
    void closeRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct AreaWidgets {
        QWidget* body = nullptr;
        QStackedWidget* bodyStates = nullptr;
        QLabel* bodyNotice = nullptr;
        QWidget* working = nullptr;
        QWidget* contactsPane = nullptr;
        QWidget* divider = nullptr;
        QLineEdit* search = nullptr;
        QPushButton* filterAll = nullptr;
        QPushButton* filterUnread = nullptr;
        QLabel* contactsNotice = nullptr;
        QStackedWidget* listStates = nullptr;
        QLabel* listLoading = nullptr;
        QPushButton* listRetry = nullptr;
        QLabel* listEmpty = nullptr;
        QListView* contactsList = nullptr;
        QvoContactsModel* contactsModel = nullptr;
        QPushButton* previous = nullptr;
        QLabel* pageNumber = nullptr;
        QPushButton* next = nullptr;
        QWidget* conversation = nullptr;
        QStackedWidget* conversationStates = nullptr;
        QPushButton* backButton = nullptr;
        QLabel* title = nullptr;
        QLabel* subtitle = nullptr;
        QWidget* threadErrorRow = nullptr;
        QLabel* threadError = nullptr;
        QStackedWidget* messageBody = nullptr;
        QPointer<QvoMessageTimeline> timeline;
        QString timelineKey;
        QPushButton* unseen = nullptr;
        QLabel* readOnly = nullptr;
        _ContactAvatar* avatar = nullptr;
        QPointer<QvoMessageMediaStore> media;
        QWidget* attachmentLine = nullptr;
        QLabel* attachmentIcon = nullptr;
        QLabel* attachmentName = nullptr;
        QToolButton* attachmentRemove = nullptr;
        QWidget* composer = nullptr;
        QToolButton* attach = nullptr;
        QPlainTextEdit* draft = nullptr;
        QString draftKey;
        QPushButton* send = nullptr;
    };

    // What the screen draws from the hub, apart from its loading state and its unread counts.
    struct HubFace {
        std::int64_t stamp = -1;
        bool canShow = false;
        bool supported = false;
        bool stale = false;
        bool held = false;
        // Only without counts does the hub's loading show in the areas ("Chargement…").
        bool loadingWithoutCounts = false;
        std::int64_t protocol = 1;
        std::int64_t avatarRevision = 0;
        std::optional<QString> error;
        std::optional<QString> cacheNotice;
        std::optional<QString> mediaNotice;
        std::array<bool, 2> authorized{};
        std::array<bool, 2> available{};
        std::array<bool, 2> canSend{};
        bool operator==(const HubFace&) const = default;
    };

    void buildFrame();
    void buildArea(const std::string& area, int index);
    void rebuild();
    HubFace hubFace() const;
    // The refresh button and the tab badges: what a hub change that moved nothing else redraws.
    void rebuildHubState();
    // The contacts page buttons, which a silent reload of the contacts disables while it runs.
    void rebuildPager(const std::string& area);
    void rebuildArea(const std::string& area);
    void rebuildTimeline(const std::string& area, bool older);
    // Opens the viewer on a loaded picture of the area's conversation.
    QCoro::Task<> showPicture(std::string area, std::int64_t messageId);
    void buildComposer(const std::string& area, QWidget* open, QVBoxLayout* layout);
    void buildPendingPanel(QVBoxLayout* column);
    void rebuildComposer(const std::string& area);
    void rebuildPendingPanel();
    void startHistory();
    // The end of a send, a resumed operation or a deletion, on a screen still open: its failure shown, the
    // composer free again and the pending operations read anew.
    static void finishSend(const QPointer<QvoMessagingScreen>& self, const std::optional<QString>& failure);
    void reportError(const QString& text);
    void applyVerifiedSend(const nlohmann::json& request);
    void firstFrame();
    void hubChanged();
    void resetArea(const std::string& area, bool forgetDrafts = true);
    void tabChanged();
    void lifecycleChanged(Qt::ApplicationState state);
    void checkVendor(const nlohmann::json& answer);
    bool shown() const { return !_closed; }
    bool isTop() const;
    bool narrow() const;
    void setStatus(std::optional<QString> status);

    void rememberView(const std::string& area);
    QCoro::Task<> rememberContacts(std::string area);
    QCoro::Task<> rememberThread(std::string area);
    QCoro::Task<> restoreArea(std::string area);
    QCoro::Task<> contacts(std::string area, bool refresh = false, bool silent = false);
    QCoro::Task<> selectTask(std::string area, nlohmann::json contact);
    QCoro::Task<> thread(std::string area, bool full = false, bool initial = false, bool older = false,
                         bool refresh = false);
    QCoro::Task<> refreshTask();
    QCoro::Task<> readVisible();
    void startContacts(const std::string& area, bool refresh = false, bool silent = false);
    void startThread(const std::string& area, bool full, bool older, bool refresh);
    void schedulePoll();
    void pollTick();
    QCoro::Task<> pollTask();
    void scheduleRead();
    void readAfterLayout(const std::string& area, const std::string& kind, std::int64_t peer);

    StoreController& _controller;
    QPointer<QvoMessageHub> _hub;
    Services _services;
    std::map<std::string, _AreaState> _areas;
    std::map<std::string, AreaWidgets> _widgets;
    int _tab = 0;
    std::unique_ptr<OneShotTimer> _searchTimer;
    std::unique_ptr<OneShotTimer> _pollTimer;
    std::unique_ptr<OneShotTimer> _readTimer;
    std::optional<QString> _status;
    bool _busy = false;
    bool _reading = false;
    int _selecting = 0;
    bool _active = true;
    bool _starting = true;
    bool _closed = false;
    std::int64_t _pendingRequest = 0;
    std::vector<nlohmann::json> _pending;
    bool _pendingLoading = false;
    std::optional<QString> _pendingError;
    std::map<std::string, QString> _drafts;
    std::map<std::string, QvoPickedFile> _attachments;
    std::map<std::string, std::string> _attachmentKinds;
    QvoMessageAudio* _audio = nullptr;
    QWidget* _pendingPanel = nullptr;
    QLabel* _pendingErrorText = nullptr;
    QWidget* _pendingErrorRow = nullptr;
    QWidget* _pendingCard = nullptr;
    QToolButton* _pendingToggle = nullptr;
    QWidget* _pendingLines = nullptr;
    QVBoxLayout* _pendingLinesLayout = nullptr;
    std::vector<nlohmann::json> _pendingShown;
    std::int64_t _stamp = -1;
    // The hub's face the last rebuild drew, and the one the areas were last kept or reset for: a rebuild between
    // a change of the hub and its notification draws the new face before the areas were looked at again.
    std::optional<HubFace> _drawnFace;
    std::optional<HubFace> _hubFace;
    std::chrono::milliseconds _pollDelay{0};

    QTabBar* _tabs = nullptr;
    std::array<_UnreadBadge*, 2> _tabBadges{};
    QPushButton* _refresh = nullptr;
    QLabel* _staleIcon = nullptr;
    QVBoxLayout* _notices = nullptr;
    std::vector<QLabel*> _noticeLabels;
    QWidget* _statusRow = nullptr;
    QLabel* _statusText = nullptr;
    QStackedWidget* _areaStack = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
