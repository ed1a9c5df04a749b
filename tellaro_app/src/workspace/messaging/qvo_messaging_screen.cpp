#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"

#include "tellaro_app/base/host_providers.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/messaging/qvo_message_media.h"
#include "tellaro_app/workspace/messaging/qvo_message_timeline.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_messaging_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_chat_threads.h"
#include "tlr_workspace/qvo_message_audio.h"
#include "tlr_workspace/qvo_message_hub.h"
#include "tlr_workspace/workspace_url.h"
#include "messaging_parts.h"

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <set>

namespace tlr {

using namespace messaging_parts;

namespace {

const std::array<std::string, 2> kAreas = {"client", "delivery"};

// Drops every entry whose chat key begins with `prefix`.
template <typename Map> void eraseKeysOf(Map& map, const std::string& prefix) {
    for (auto it = map.begin(); it != map.end();) {
        it = it->first.starts_with(prefix) ? map.erase(it) : std::next(it);
    }
}

QLabel* noticeLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setContentsMargins(14, 14, 14, 14);
    label->setFrameShape(QFrame::StyledPanel);
    return label;
}

nlohmann::json withItems(nlohmann::json answer, const std::vector<nlohmann::json>& items) {
    answer["items"] = items;
    return answer;
}

// Moves the voice player; a failed seek shows its text through the screen's status.
QCoro::Task<> seekVoice(QPointer<QvoMessageAudio> audio, std::int64_t position, QPointer<QvoMessagingScreen> screen) {
    std::optional<QString> failure;
    try {
        co_await unowned(audio->seek(position));
    } catch (...) {
        failure = AppStrings::text(friendlyError(std::current_exception()));
    }
    if (failure && screen) {
        screen->reportSeekFailure(*failure);
    }
}

// What a stored view holds within bounds; anything else in it is ignored.
std::optional<nlohmann::json> applyView(_AreaState& s, const std::optional<nlohmann::json>& view) {
    std::optional<nlohmann::json> stored;
    if (!view || !view->is_object()) {
        return stored;
    }
    if (const auto q = view->find("q"); q != view->end() && q->is_string()) {
        const QString text = QString::fromStdString(q->get<std::string>());
        if (text.size() <= 120) {
            s.search = text;
        }
    }
    if (const auto unread = view->find("unread_only"); unread != view->end()) {
        s.unreadOnly = unread->is_boolean() && unread->get<bool>();
    }
    if (const auto pages = view->find("pages");
        pages != view->end() && pages->is_array() && !pages->empty() && pages->size() <= 50) {
        std::vector<std::optional<std::string>> read;
        bool valid = true;
        for (const auto& entry : *pages) {
            if (entry.is_null()) {
                read.emplace_back(std::nullopt);
            } else if (entry.is_string() && QString::fromStdString(entry.get<std::string>()).size() <= 100) {
                read.emplace_back(entry.get<std::string>());
            } else {
                valid = false;
                break;
            }
        }
        if (valid) {
            s.pages = std::move(read);
        }
    }
    if (const auto selected = view->find("selected"); selected != view->end() && selected->is_object()) {
        stored = *selected;
    }
    return stored;
}

// A stored selection must still read as a contact row of this vendor's area.
void checkStoredContact(const std::optional<nlohmann::json>& counts, const std::string& area,
                        const nlohmann::json& stored) {
    nlohmann::json check = nlohmann::json::object();
    check["vendor_id"] = counts && counts->contains("vendor_id") ? counts->at("vendor_id") : nlohmann::json();
    check["area"] = area;
    check["items"] = nlohmann::json::array({stored});
    qvoChatContacts(check, area);
}

} // namespace

// ---- Area state ----

std::string _AreaState::kind() const {
    if (selected) {
        if (const auto kind = textOf(*selected, "kind"); !kind.empty()) {
            return kind;
        }
    }
    return "client";
}

std::int64_t _AreaState::peer() const {
    return selected ? integerOf(*selected, "peer_id") : 0;
}

// ---- Screen ----

QvoMessagingScreen::QvoMessagingScreen(StoreController& controller, QvoMessageHub& hub, Services services,
                                       QWidget* parent)
    : QWidget(parent), _controller(controller), _hub(&hub), _services(std::move(services)) {
    setObjectName(QStringLiteral("qvo-messaging-screen"));
    if (!_services.timers) {
        _services.timers = std::make_shared<ClockTimerService>(
            std::shared_ptr<const Clock>(std::shared_ptr<const Clock>{}, &controller.clock()));
    }
    for (const auto& area : kAreas) {
        _areas.emplace(area, _AreaState{});
    }
    if (!_services.dialogs) {
        _services.dialogs = std::make_shared<QvoWidgetChatDialogs>(this);
    }
    if (!_services.audioPlayers) {
        _services.audioPlayers = appAudioPlayers();
    }
    _audio = new QvoMessageAudio(hub, _services.audioPlayers, _services.folders, this);
    buildFrame();
    if (_services.lifecycle == nullptr) {
        // Without a given one the screen follows the application's: in the background it neither polls the
        // open conversation nor marks what arrives as read, and a playing voice message pauses.
        _services.lifecycle = new AppLifecycle(true, this);
    }
    _active = _services.lifecycle->active();
    connect(_services.lifecycle, &AppLifecycle::stateChanged, this, &QvoMessagingScreen::lifecycleChanged);
    connect(&hub, &QvoMessageHub::changed, this, &QvoMessagingScreen::hubChanged);
    hub.setPageVisible(true);
    QTimer::singleShot(0, this, &QvoMessagingScreen::firstFrame);
}

QvoMessagingScreen::~QvoMessagingScreen() {
    // Disposing of the player resumes its waits at once: they must find the screen ended.
    _lifetime.end();
    _closed = true;
    if (_audio) {
        _audio->dispose();
    }
    // The timelines report their last covered height as they go; nothing of this screen hears it any more.
    for (auto* line : findChildren<QvoMessageTimeline*>()) {
        disconnect(line, nullptr, this, nullptr);
    }
    if (_hub) {
        disconnect(_hub, nullptr, this, nullptr);
        _hub->setPageVisible(false);
    }
    _searchTimer.reset();
    _pollTimer.reset();
    _readTimer.reset();
    ++_pendingRequest;
    for (auto& [name, state] : _areas) {
        ++state.contactsRequest;
        ++state.threadRequest;
    }
}

std::string QvoMessagingScreen::currentArea() const {
    return _tab == 1 ? "delivery" : "client";
}

QvoMessageTimeline* QvoMessagingScreen::timeline() const {
    return _widgets.at(currentArea()).timeline;
}

void QvoMessagingScreen::setBusy(bool busy) {
    _busy = busy;
    rebuild();
}

bool QvoMessagingScreen::isTop() const {
    return _services.pages == nullptr ? QApplication::activeModalWidget() == nullptr : _services.pages->isTop(this);
}

bool QvoMessagingScreen::narrow() const {
    const auto& w = _widgets.at(currentArea());
    return w.body->width() < kTwoPaneWidth;
}

void QvoMessagingScreen::setStatus(std::optional<QString> status) {
    _status = std::move(status);
    rebuild();
}

void QvoMessagingScreen::buildFrame() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("chat-title-bar"));
    auto* barRow = new QHBoxLayout(bar);
    auto* leave = new QToolButton(bar);
    leave->setObjectName(QStringLiteral("chat-leave"));
    leave->setText(backArrow());
    leave->setToolTip(t("Retour"));
    leave->setAccessibleName(leave->toolTip());
    connect(leave, &QToolButton::clicked, this, [this] {
        if (!_busy) {
            Q_EMIT closeRequested();
        }
    });
    barRow->addWidget(leave);
    auto* title = new QLabel(t("Messagerie"), bar);
    title->setObjectName(QStringLiteral("chat-title"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    barRow->addWidget(title, 1);
    _staleIcon = new QLabel(bar);
    _staleIcon->setObjectName(QStringLiteral("chat-stale"));
    _staleIcon->setPixmap(appIcon(AppIcon::wifiOff, currentTheme().error).pixmap(20, 20));
    barRow->addWidget(_staleIcon);
    _refresh = new QPushButton(bar);
    _refresh->setObjectName(QStringLiteral("chat-refresh"));
    _refresh->setIcon(appIcon(AppIcon::restore, currentTheme().onSurface));
    _refresh->setToolTip(t("Actualiser"));
    _refresh->setAccessibleName(_refresh->toolTip());
    connect(_refresh, &QPushButton::clicked, this, &QvoMessagingScreen::refreshNow);
    barRow->addWidget(_refresh);
    column->addWidget(bar);

    auto* tabsRow = new QWidget(this);
    auto* tabsLayout = new QHBoxLayout(tabsRow);
    tabsLayout->setContentsMargins(8, 0, 8, 0);
    _tabs = new QTabBar(tabsRow);
    _tabs->setObjectName(QStringLiteral("chat-tabs"));
    _tabs->setElideMode(Qt::ElideRight);
    _tabs->addTab(t("Messagerie clients"));
    _tabs->addTab(t("Messagerie livraison"));
    for (int i = 0; i < 2; ++i) {
        _tabBadges[static_cast<std::size_t>(i)] = new _UnreadBadge(_tabs);
        _tabBadges[static_cast<std::size_t>(i)]->setObjectName(
            QStringLiteral("chat-tab-badge-") + QString::fromStdString(kAreas[static_cast<std::size_t>(i)]));
        _tabs->setTabButton(i, QTabBar::RightSide, _tabBadges[static_cast<std::size_t>(i)]);
    }
    connect(_tabs, &QTabBar::currentChanged, this, [this](int index) {
        _tab = index;
        tabChanged();
    });
    tabsLayout->addWidget(_tabs);
    tabsLayout->addStretch(1);
    column->addWidget(tabsRow);

    auto* notices = new QWidget(this);
    _notices = new QVBoxLayout(notices);
    _notices->setContentsMargins(12, 4, 12, 4);
    for (const char* name : {"chat-notice-unsupported", "chat-notice-cannot-show", "chat-notice-error",
                             "chat-notice-cache", "chat-notice-media"}) {
        auto* label = noticeLabel(notices, QString::fromLatin1(name));
        label->hide();
        _notices->addWidget(label);
        _noticeLabels.push_back(label);
    }
    _statusRow = new QWidget(notices);
    _statusRow->setObjectName(QStringLiteral("chat-status"));
    auto* statusLayout = new QHBoxLayout(_statusRow);
    _statusText = new QLabel(_statusRow);
    _statusText->setObjectName(QStringLiteral("chat-status-text"));
    _statusText->setTextFormat(Qt::PlainText);
    _statusText->setWordWrap(true);
    statusLayout->addWidget(_statusText, 1);
    auto* closeStatus = new QToolButton(_statusRow);
    closeStatus->setObjectName(QStringLiteral("chat-status-close"));
    closeStatus->setIcon(appIcon(AppIcon::close, currentTheme().onSurface));
    closeStatus->setToolTip(t("Fermer"));
    connect(closeStatus, &QToolButton::clicked, this, [this] { setStatus(std::nullopt); });
    statusLayout->addWidget(closeStatus);
    _statusRow->hide();
    _notices->addWidget(_statusRow);
    column->addWidget(notices);
    buildPendingPanel(column);

    _areaStack = new QStackedWidget(this);
    column->addWidget(_areaStack, 1);
    for (int i = 0; i < 2; ++i) {
        buildArea(kAreas[static_cast<std::size_t>(i)], i);
    }
}

void QvoMessagingScreen::buildArea(const std::string& area, int index) {
    AreaWidgets& w = _widgets[area];
    const QString name = QString::fromStdString(area);
    w.body = new QWidget(_areaStack);
    w.body->setObjectName(QStringLiteral("chat-area-") + name);
    _areaStack->insertWidget(index, w.body);
    auto* bodyLayout = new QVBoxLayout(w.body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    w.bodyStates = new QStackedWidget(w.body);
    bodyLayout->addWidget(w.bodyStates);
    w.bodyNotice = new QLabel(w.bodyStates);
    w.bodyNotice->setObjectName(QStringLiteral("chat-area-notice-") + name);
    w.bodyNotice->setTextFormat(Qt::PlainText);
    w.bodyNotice->setWordWrap(true);
    w.bodyNotice->setAlignment(Qt::AlignCenter);
    w.bodyNotice->setContentsMargins(24, 24, 24, 24);
    w.bodyStates->addWidget(w.bodyNotice);

    w.working = new QWidget(w.bodyStates);
    w.working->setObjectName(QStringLiteral("chat-working-") + name);
    w.bodyStates->addWidget(w.working);
    auto* row = new QHBoxLayout(w.working);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // Contacts pane.
    w.contactsPane = new QWidget(w.working);
    w.contactsPane->setObjectName(QStringLiteral("chat-contacts-pane-") + name);
    auto* pane = new QVBoxLayout(w.contactsPane);
    w.search = new QLineEdit(w.contactsPane);
    w.search->setObjectName(QStringLiteral("chat-search-") + name);
    w.search->setPlaceholderText(t("Rechercher une conversation"));
    w.search->setAccessibleName(w.search->placeholderText());
    connect(w.search, &QLineEdit::textEdited, this, [this, area](const QString& text) { typeSearch(area, text); });
    pane->addWidget(w.search);
    auto* filters = new QHBoxLayout();
    filters->setSpacing(8);
    w.filterAll = new QPushButton(t("Tous"), w.contactsPane);
    w.filterAll->setObjectName(QStringLiteral("chat-filter-") + name + QStringLiteral("-all"));
    w.filterAll->setCheckable(true);
    w.filterUnread = new QPushButton(t("Non lus"), w.contactsPane);
    w.filterUnread->setObjectName(QStringLiteral("chat-filter-") + name + QStringLiteral("-unread"));
    w.filterUnread->setCheckable(true);
    connect(w.filterAll, &QPushButton::clicked, this, [this, area] { chooseFilter(area, false); });
    connect(w.filterUnread, &QPushButton::clicked, this, [this, area] { chooseFilter(area, true); });
    filters->addWidget(w.filterAll);
    filters->addWidget(w.filterUnread);
    filters->addStretch(1);
    pane->addLayout(filters);
    w.contactsNotice = noticeLabel(w.contactsPane, QStringLiteral("chat-contacts-notice-") + name);
    w.contactsNotice->hide();
    pane->addWidget(w.contactsNotice);
    w.listStates = new QStackedWidget(w.contactsPane);
    w.listLoading = new QLabel(t("Chargement…"), w.listStates);
    w.listLoading->setAlignment(Qt::AlignCenter);
    w.listLoading->setObjectName(QStringLiteral("chat-contacts-loading-") + name);
    w.listStates->addWidget(w.listLoading);
    auto* retryBox = new QWidget(w.listStates);
    auto* retryLayout = new QVBoxLayout(retryBox);
    w.listRetry = new QPushButton(t("Réessayer"), retryBox);
    w.listRetry->setObjectName(QStringLiteral("chat-contacts-retry-") + name);
    connect(w.listRetry, &QPushButton::clicked, this, [this, area] { startContacts(area); });
    retryLayout->addWidget(w.listRetry, 0, Qt::AlignCenter);
    w.listStates->addWidget(retryBox);
    w.listEmpty = new QLabel(t("Aucune conversation."), w.listStates);
    w.listEmpty->setObjectName(QStringLiteral("chat-contacts-empty-") + name);
    w.listEmpty->setAlignment(Qt::AlignCenter);
    w.listEmpty->setContentsMargins(20, 20, 20, 20);
    w.listStates->addWidget(w.listEmpty);
    w.contactsList = new QListView(w.listStates);
    w.contactsList->setObjectName(QStringLiteral("chat-contacts-") + name);
    w.contactsList->setUniformItemSizes(true);
    w.contactsList->setSelectionMode(QAbstractItemView::NoSelection);
    w.contactsList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    w.contactsModel = new QvoContactsModel(area, w.contactsList);
    w.contactsModel->setHub(_hub);
    w.contactsList->setModel(w.contactsModel);
    w.contactsList->setItemDelegate(new QvoContactDelegate(w.contactsList));
    const auto choose = [this, area](const QModelIndex& picked) {
        const auto contact =
            nlohmann::json::parse(picked.data(QvoContactsModel::contactRole).toString().toStdString(), nullptr, false);
        if (contact.is_object()) {
            select(area, contact);
        }
    };
    connect(w.contactsList, &QListView::clicked, this, choose);
    connect(w.contactsList, &QListView::activated, this, choose);
    w.listStates->addWidget(w.contactsList);
    pane->addWidget(w.listStates, 1);
    auto* pager = new QHBoxLayout();
    w.previous = new QPushButton(QStringLiteral("‹"), w.contactsPane);
    w.previous->setObjectName(QStringLiteral("chat-previous-") + name);
    w.previous->setToolTip(t("Précédent"));
    w.previous->setAccessibleName(w.previous->toolTip());
    w.pageNumber = new QLabel(QStringLiteral("1"), w.contactsPane);
    w.pageNumber->setObjectName(QStringLiteral("chat-page-") + name);
    w.next = new QPushButton(QStringLiteral("›"), w.contactsPane);
    w.next->setObjectName(QStringLiteral("chat-next-") + name);
    w.next->setToolTip(t("Suivant"));
    w.next->setAccessibleName(w.next->toolTip());
    connect(w.previous, &QPushButton::clicked, this, [this, area] { previousPage(area); });
    connect(w.next, &QPushButton::clicked, this, [this, area] { nextPage(area); });
    pager->addStretch(1);
    pager->addWidget(w.previous);
    pager->addWidget(w.pageNumber);
    pager->addWidget(w.next);
    pager->addStretch(1);
    pane->addLayout(pager);
    row->addWidget(w.contactsPane);

    w.divider = new QFrame(w.working);
    static_cast<QFrame*>(w.divider)->setFrameShape(QFrame::VLine);
    w.divider->setFixedWidth(1);
    row->addWidget(w.divider);

    // Conversation.
    w.conversation = new QWidget(w.working);
    w.conversation->setObjectName(QStringLiteral("chat-conversation-") + name);
    auto* conv = new QVBoxLayout(w.conversation);
    conv->setContentsMargins(0, 0, 0, 0);
    w.conversationStates = new QStackedWidget(w.conversation);
    conv->addWidget(w.conversationStates);
    auto* none = new QLabel(t("Sélectionnez une conversation."), w.conversationStates);
    none->setObjectName(QStringLiteral("chat-no-selection-") + name);
    none->setAlignment(Qt::AlignCenter);
    w.conversationStates->addWidget(none);
    auto* open = new QWidget(w.conversationStates);
    w.conversationStates->addWidget(open);
    auto* openLayout = new QVBoxLayout(open);
    openLayout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout();
    w.backButton = new QPushButton(backArrow(), open);
    w.backButton->setObjectName(QStringLiteral("chat-back-") + name);
    w.backButton->setToolTip(t("Conversations"));
    w.backButton->setAccessibleName(w.backButton->toolTip());
    connect(w.backButton, &QPushButton::clicked, this, &QvoMessagingScreen::back);
    header->addWidget(w.backButton);
    w.avatar = new _ContactAvatar(*_hub, nlohmann::json::object(), open);
    w.avatar->setObjectName(QStringLiteral("chat-header-avatar-") + name);
    header->addWidget(w.avatar);
    auto* titles = new QVBoxLayout();
    w.title = new QLabel(open);
    w.title->setObjectName(QStringLiteral("chat-contact-name-") + name);
    w.title->setTextFormat(Qt::PlainText);
    w.subtitle = new QLabel(area == "client" ? t("Messagerie clients") : t("Messagerie livraison"), open);
    titles->addWidget(w.title);
    titles->addWidget(w.subtitle);
    header->addLayout(titles, 1);
    openLayout->addLayout(header);
    w.threadErrorRow = new QWidget(open);
    auto* errorLayout = new QHBoxLayout(w.threadErrorRow);
    w.threadError = new QLabel(w.threadErrorRow);
    w.threadError->setObjectName(QStringLiteral("chat-thread-error-") + name);
    w.threadError->setTextFormat(Qt::PlainText);
    w.threadError->setWordWrap(true);
    errorLayout->addWidget(w.threadError, 1);
    auto* retry = new QPushButton(t("Réessayer"), w.threadErrorRow);
    retry->setObjectName(QStringLiteral("chat-thread-retry-") + name);
    connect(retry, &QPushButton::clicked, this, [this, area] { startThread(area, true, false, true); });
    errorLayout->addWidget(retry);
    w.threadErrorRow->hide();
    openLayout->addWidget(w.threadErrorRow);
    w.messageBody = new QStackedWidget(open);
    w.messageBody->setObjectName(QStringLiteral("chat-body-") + name);
    auto* loading = new QLabel(t("Chargement…"), w.messageBody);
    loading->setAlignment(Qt::AlignCenter);
    w.messageBody->addWidget(loading);
    openLayout->addWidget(w.messageBody, 1);
    w.unseen = new QPushButton(open);
    w.unseen->setObjectName(QStringLiteral("chat-unseen-") + name);
    connect(w.unseen, &QPushButton::clicked, this, &QvoMessagingScreen::showNewest);
    w.unseen->hide();
    openLayout->addWidget(w.unseen, 0, Qt::AlignHCenter);
    w.readOnly = new QLabel(t("Consultation uniquement. Autorisez l’envoi dans votre compte vendeur."), open);
    w.readOnly->setObjectName(QStringLiteral("chat-read-only-") + name);
    w.readOnly->setWordWrap(true);
    w.readOnly->hide();
    openLayout->addWidget(w.readOnly);
    buildComposer(area, open, openLayout);
    row->addWidget(w.conversation, 1);
}

void QvoMessagingScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    rebuild();
}

void QvoMessagingScreen::rebuild() {
    if (_closed || !_hub) {
        return;
    }
    const QvoMessageHub& hub = *_hub;
    _drawnFace = hubFace();
    _staleIcon->setVisible(hub.stale());
    rebuildHubState();
    const std::array<std::optional<QString>, 5> notices = {
        hub.supported() ? std::nullopt
                        : std::optional<QString>(t("Mettez à jour le serveur local pour utiliser la messagerie.")),
        hub.canShow() ? std::nullopt
                      : std::optional<QString>(t("Reconnectez le serveur local pour accéder à cette rubrique.")),
        hub.error(), hub.cacheNotice(), hub.mediaNotice()};
    for (std::size_t i = 0; i < notices.size(); ++i) {
        _noticeLabels[i]->setVisible(notices[i].has_value());
        if (notices[i] && _noticeLabels[i]->text() != *notices[i]) {
            _noticeLabels[i]->setText(*notices[i]);
        }
    }
    _statusRow->setVisible(_status.has_value());
    if (_status) {
        _statusText->setText(*_status);
    }
    rebuildPendingPanel();
    if (_areaStack->currentIndex() != _tab) {
        _areaStack->setCurrentIndex(_tab);
    }
    for (const auto& area : kAreas) {
        rebuildArea(area);
    }
    Q_EMIT rebuilt();
}

QvoMessagingScreen::HubFace QvoMessagingScreen::hubFace() const {
    const QvoMessageHub& hub = *_hub;
    HubFace face;
    face.stamp = hub.sessionStamp();
    face.canShow = hub.canShow();
    face.supported = hub.supported();
    face.stale = hub.stale();
    face.held = hub.counts().has_value();
    face.loadingWithoutCounts = !face.held && (hub.loading() || hub.starting());
    face.protocol = face.held ? integerOf(*hub.counts(), "sync_protocol", 1) : 1;
    face.avatarRevision = hub.avatarRevision();
    face.error = hub.error();
    face.cacheNotice = hub.cacheNotice();
    face.mediaNotice = hub.mediaNotice();
    for (std::size_t i = 0; i < kAreas.size(); ++i) {
        face.authorized[i] = hub.authorized(kAreas[i]);
        face.available[i] = hub.available(kAreas[i]);
        face.canSend[i] = hub.canSend(kAreas[i]);
    }
    return face;
}

void QvoMessagingScreen::rebuildHubState() {
    const QvoMessageHub& hub = *_hub;
    _refresh->setEnabled(!hub.loading() && !_busy);
    for (std::size_t i = 0; i < kAreas.size(); ++i) {
        _tabBadges[i]->setCount(hub.unread(kAreas[i]));
    }
}

void QvoMessagingScreen::rebuildPager(const std::string& area) {
    const _AreaState& s = _areas.at(area);
    AreaWidgets& w = _widgets.at(area);
    w.previous->setEnabled(s.pages.size() >= 2 && !s.contactsLoading);
    w.next->setEnabled(s.nextBefore.has_value() && !s.contactsLoading);
}

void QvoMessagingScreen::rebuildArea(const std::string& area) {
    const QvoMessageHub& hub = *_hub;
    _AreaState& s = _areas.at(area);
    AreaWidgets& w = _widgets.at(area);
    const bool held = hub.counts().has_value();
    bool working = false;
    if (!held && (hub.loading() || hub.starting())) {
        w.bodyNotice->setText(t("Chargement…"));
    } else if (hub.canShow() && hub.supported() && held && !hub.authorized(area)) {
        w.bodyNotice->setText(t("Autorisez cette messagerie dans la connexion Desktop de votre compte vendeur."));
    } else if (hub.canShow() && hub.supported() && hub.authorized(area) && !hub.available(area)) {
        w.bodyNotice->setText(t("Le service de cette messagerie est indisponible sur la plateforme."));
    } else if (!hub.canShow() || !hub.supported() || !hub.available(area)) {
        w.bodyNotice->clear();
    } else {
        working = true;
    }
    w.bodyStates->setCurrentWidget(working ? w.working : static_cast<QWidget*>(w.bodyNotice));

    const bool isNarrow = w.body->width() < kTwoPaneWidth;
    if (isNarrow) {
        w.contactsPane->setMinimumWidth(0);
        w.contactsPane->setMaximumWidth(QWIDGETSIZE_MAX);
        w.contactsPane->setVisible(!s.selected);
        w.divider->hide();
        w.conversation->setVisible(s.selected.has_value());
    } else {
        w.contactsPane->setFixedWidth(kContactsWidth);
        w.contactsPane->show();
        w.divider->show();
        w.conversation->show();
    }

    // Contacts pane. Typed text is the user's: only a restore writes it.
    if (w.search->text() != s.search && !w.search->hasFocus()) {
        w.search->setText(s.search);
    }
    const int protocol = held ? static_cast<int>(integerOf(*hub.counts(), "sync_protocol", 1)) : 1;
    w.filterAll->setChecked(!s.unreadOnly);
    w.filterUnread->setChecked(s.unreadOnly);
    w.filterUnread->setEnabled(protocol >= 2);
    w.contactsNotice->setVisible(s.contactsError.has_value());
    if (s.contactsError) {
        w.contactsNotice->setText(*s.contactsError);
    }
    if (!s.contacts) {
        w.listStates->setCurrentIndex(s.contactsLoading ? 0 : 1);
    } else if (s.contacts->empty()) {
        w.listStates->setCurrentWidget(w.listEmpty);
    } else {
        w.listStates->setCurrentWidget(w.contactsList);
    }
    w.contactsModel->setRows(s.contacts.value_or(std::vector<nlohmann::json>{}), s.selected);
    w.contactsList->setEnabled(!_busy);
    rebuildPager(area);
    w.pageNumber->setText(QString::number(s.pages.size()));

    // Conversation.
    w.conversationStates->setCurrentIndex(s.selected ? 1 : 0);
    w.backButton->setVisible(isNarrow);
    w.backButton->setEnabled(!_busy);
    w.avatar->setVisible(!isNarrow && s.selected.has_value());
    if (s.selected) {
        w.title->setText(QString::fromStdString(textOf(*s.selected, "name")));
        if (!isNarrow) {
            w.avatar->setContact(*s.selected);
        }
    }
    w.threadErrorRow->setVisible(s.threadError.has_value());
    if (s.threadError) {
        w.threadError->setText(*s.threadError);
    }
    const QString key = QString::fromStdString(QvoMessageHub::chatKey(area, s.kind(), s.peer()));
    if (!s.selected || w.timelineKey != key) {
        if (w.timeline) {
            w.messageBody->removeWidget(w.timeline);
            disconnect(w.timeline, nullptr, this, nullptr);
            w.timeline->deleteLater();
            w.timeline = nullptr;
        }
        w.timelineKey.clear();
    }
    if (s.selected && !w.timeline && (s.thread || !s.threadLoading)) {
        const Clock* clock = &_controller.clock();
        w.timeline = new QvoMessageTimeline(
            key, clock->localZone(), [clock] { return clock->nowLocal(); }, _services.dates, w.messageBody);
        w.timelineKey = key;
        w.messageBody->addWidget(w.timeline);
        connect(w.timeline, &QvoMessageTimeline::loadOlderRequested, this,
                [this, area] { startThread(area, false, true, false); });
        connect(w.timeline, &QvoMessageTimeline::coveredHeightChanged, this,
                [this, area](double height) { _areas.at(area).pillInset = height; });
        connect(w.timeline, &QvoMessageTimeline::scrolled, this, &QvoMessagingScreen::scheduleRead);
        w.media = new QvoMessageMediaStore(*_hub, area, s.kind(), s.peer(), w.timeline);
        w.timeline->setMedia(w.media, _audio, key);
        connect(w.timeline, &QvoMessageTimeline::imageTapped, this,
                [this, area](qint64 id) { (void)showPicture(area, id); });
        connect(w.timeline, &QvoMessageTimeline::reloadTapped, this, [this, area](qint64 id) {
            if (QvoMessageMediaStore* media = mediaStore(area)) {
                media->reload(id);
            }
        });
        connect(w.timeline, &QvoMessageTimeline::playTapped, this,
                [this, area](qint64 id) { (void)toggleVoice(area, id); });
        connect(w.timeline, &QvoMessageTimeline::seekRequested, this, [this](qint64, qint64 position) {
            if (_audio) {
                (void)seekVoice(_audio, position, this);
            }
        });
        connect(w.timeline, &QvoMessageTimeline::deleteTapped, this, [this, area](qint64 id) {
            for (const auto& m : _areas.at(area).messages) {
                if (integerOf(m, "id") == id) {
                    (void)_delete(m);
                    return;
                }
            }
        });
        w.timeline->setMessages(s.messages, false);
    }
    if (w.timeline) {
        w.messageBody->setCurrentWidget(w.timeline);
        w.timeline->setHasMore(flagOf(s.thread, "has_more"), s.olderLoading);
        w.timeline->setCanDelete(flagOf(s.thread, "can_delete"));
        w.timeline->setCanSend(area == currentArea() && _canSend());
    } else {
        w.messageBody->setCurrentIndex(0);
    }
    w.unseen->setVisible(s.unseen > 0);
    if (s.unseen > 0) {
        w.unseen->setText(QStringLiteral("↓ ") +
                          AppStrings::format("{0} nouveaux messages", {QString::number(s.unseen)}));
    }
    w.readOnly->setVisible(s.selected && !hub.canSend(area) && !hub.stale());
    rebuildComposer(area);
}

void QvoMessagingScreen::rebuildTimeline(const std::string& area, bool older) {
    rebuildArea(area);
    AreaWidgets& w = _widgets.at(area);
    if (w.timeline) {
        w.timeline->setMessages(_areas.at(area).messages, older);
    }
    // Messages gone (deleted, or beyond the kept window) take their pictures with them.
    if (w.media) {
        w.media->keepOnly(_areas.at(area).messages);
    }
}

QCoro::Task<> QvoMessagingScreen::showPicture(std::string area, std::int64_t messageId) {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    QvoMessageMediaStore* media = mediaStore(area);
    const QvoMessageMediaStore::Row* row = media ? media->find(messageId) : nullptr;
    if (!hub || row == nullptr || row->state != QvoMessageMediaStore::State::loaded || !_services.dialogs) {
        co_return;
    }
    // The row holds only its small picture: the viewer's bytes come from the hub (memory, then the sealed
    // cache, then the server).
    const std::string kind = media->kind();
    const std::int64_t peer = media->peer();
    const std::int64_t stamp = hub->sessionStamp();
    QByteArray bytes;
    try {
        bytes = co_await _lifetime.wait(hub->media(area, kind, peer, messageId, false, true));
    } catch (...) {
        rethrowIfStopped();
        co_return;
    }
    if (!self || self->_closed || !hub || hub->sessionStamp() != stamp || !self->_services.dialogs) {
        co_return;
    }
    self->_services.dialogs->showImage(bytes, self);
}

// ---- Start, hub changes, tabs, lifecycle ----

void QvoMessagingScreen::firstFrame() {
    if (_closed || !_hub) {
        return;
    }
    _starting = false;
    hubChanged();
    (void)_hub->refresh(false);
    schedulePoll();
    startHistory();
}

void QvoMessagingScreen::resetArea(const std::string& area, bool forgetDrafts) {
    _AreaState& s = _areas.at(area);
    ++s.contactsRequest;
    ++s.threadRequest;
    s.restoreStarted = s.restoring = s.contactsLoading = s.threadLoading = s.olderLoading = false;
    s.contacts.reset();
    s.contactsAnswer.reset();
    s.selected.reset();
    s.thread.reset();
    s.contactsError.reset();
    s.threadError.reset();
    s.nextBefore.reset();
    s.messages.clear();
    s.pages = {std::nullopt};
    s.unseen = 0;
    s.pillInset = 0;
    s.pollErrors = 0;
    s.emptyPolls = 0;
    // The area's texts and files go with it: a conversation opened again after the reset must not offer
    // what was typed or chosen before it, nor send it.
    const std::string prefix = area + ":";
    eraseKeysOf(_drafts, prefix);
    eraseKeysOf(_attachments, prefix);
    eraseKeysOf(_attachmentKinds, prefix);
    if (_hub && forgetDrafts) {
        eraseKeysOf(_hub->drafts(), prefix);
    }
}

void QvoMessagingScreen::hubChanged() {
    if (_closed || _starting || !_hub) {
        return;
    }
    QvoMessageHub& hub = *_hub;
    const std::int64_t stamp = hub.sessionStamp();
    const bool stampChanged = stamp != _stamp;
    // The first look of a new screen at the hub is no change of session: the drafts the hub kept for this
    // session stay.
    const bool firstLook = _stamp == -1;
    _stamp = stamp;
    if (stampChanged) {
        ++_pendingRequest;
        _status.reset();
        _pending.clear();
        _pendingError.reset();
        _pendingLoading = false;
    }
    const HubFace face = hubFace();
    if (!stampChanged && _hubFace == face && _drawnFace == face) {
        // The poll of the counts itself (its loading state on and off), or a count alone: nothing else that the
        // screen draws from the hub moved, and the areas were kept or reset for this very face already.
        rebuildHubState();
    } else {
        _hubFace = face;
        for (const auto& area : kAreas) {
            const bool keep = !stampChanged && hub.canShow() && hub.supported() &&
                              (!hub.counts().has_value() || hub.authorized(area));
            if (!keep) {
                resetArea(area, !firstLook);
            }
        }
        rebuild();
    }
    const std::string area = currentArea();
    if (!hub.available(area)) {
        return;
    }
    _AreaState& s = _areas.at(area);
    if (!s.restoreStarted && !s.restoring) {
        s.restoreStarted = true;
        (void)restoreArea(area);
        return;
    }
    if (s.restoring || s.contactsLoading) {
        return;
    }
    if (s.contacts) {
        const std::int64_t now = _services.timers->monotonicMicros();
        if (s.contactsAt && now - *s.contactsAt > 30'000'000) {
            startContacts(area, false, true);
        }
    } else {
        startContacts(area);
    }
}

void QvoMessagingScreen::setTab(int index) {
    _tabs->setCurrentIndex(index);
}

void QvoMessagingScreen::tabChanged() {
    if (_audio) {
        (void)_audio->stop();
    }
    _searchTimer.reset();
    _readTimer.reset();
    hubChanged();
    scheduleRead();
}

void QvoMessagingScreen::lifecycleChanged(Qt::ApplicationState state) {
    _active = state == Qt::ApplicationActive;
    if (!_active && _audio) {
        (void)_audio->pause();
    }
    if (_active) {
        schedulePoll();
        scheduleRead();
    } else {
        _pollTimer.reset();
        _readTimer.reset();
    }
}

void QvoMessagingScreen::checkVendor(const nlohmann::json& answer) {
    const auto& counts = _hub->counts();
    const nlohmann::json vendor = counts && counts->contains("vendor_id") ? (*counts)["vendor_id"] : nlohmann::json();
    const nlohmann::json answerVendor = answer.contains("vendor_id") ? answer["vendor_id"] : nlohmann::json();
    bool accepted = !vendor.is_null() && vendor == answerVendor;
    if (accepted && answer.contains("cache_binding") && counts && counts->contains("cache_binding")) {
        accepted = answer["cache_binding"] == (*counts)["cache_binding"];
    }
    if (!accepted) {
        (void)_hub->refresh(false);
        throw DomainError("qvo_chat_scope", "La session de messagerie a changé.");
    }
}

// ---- Remembering ----

void QvoMessagingScreen::rememberView(const std::string& area) {
    if (!_hub) {
        return;
    }
    const _AreaState& s = _areas.at(area);
    nlohmann::json pages = nlohmann::json::array();
    for (const auto& page : s.pages) {
        pages.push_back(page ? nlohmann::json(*page) : nlohmann::json());
    }
    nlohmann::json view = {{"q", s.search.toStdString()},
                           {"unread_only", s.unreadOnly},
                           {"pages", pages},
                           {"selected", s.selected ? *s.selected : nlohmann::json()}};
    (void)_hub->remember(area, "view", std::move(view));
}

QCoro::Task<> QvoMessagingScreen::rememberContacts(std::string area) {
    const _AreaState& s = _areas.at(area);
    if (!_hub || !s.contactsAnswer || !s.contacts) {
        co_return;
    }
    nlohmann::json copy = withItems(*s.contactsAnswer, *s.contacts);
    const auto last = s.pages.back();
    const std::string key = qvoContactsCacheKey(qvoContactsQuery(area, s.unreadOnly, s.search, last));
    co_await _lifetime.wait(_hub->remember(area, key, std::move(copy)));
}

QCoro::Task<> QvoMessagingScreen::rememberThread(std::string area) {
    const _AreaState& s = _areas.at(area);
    if (!_hub || !s.thread || !s.selected) {
        co_return;
    }
    nlohmann::json copy = withItems(*s.thread, s.messages);
    const std::string key = "thread:" + s.kind() + ":" + std::to_string(s.peer());
    co_await _lifetime.wait(_hub->remember(area, key, std::move(copy)));
}

// ---- Restore ----

QCoro::Task<> QvoMessagingScreen::restoreArea(std::string area) {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    const std::int64_t stamp = hub->sessionStamp();
    _areas.at(area).restoring = true;
    std::optional<nlohmann::json> view;
    std::exception_ptr failure;
    try {
        view = co_await _lifetime.wait(hub->cached(area, "view"));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || _closed || !hub || hub->sessionStamp() != stamp) {
        co_return;
    }
    _AreaState& s = _areas.at(area);
    const std::optional<nlohmann::json> stored = applyView(s, view);
    _widgets.at(area).search->setText(s.search);
    s.restoring = false;
    auto load = contacts(area);
    if (stored && !_areas.at(area).selected) {
        try {
            checkStoredContact(hub->counts(), area, *stored);
            co_await _lifetime.wait(selectTask(area, *stored));
        } catch (...) {
            rethrowIfStopped();
            // A stored selection that no longer reads is simply not restored.
        }
    }
    if (self && !_closed && hub && hub->sessionStamp() == stamp) {
        co_await _lifetime.wait(std::move(load));
    }
    if (self && !_closed && hub && hub->sessionStamp() == stamp) {
        _areas.at(area).restoring = false;
        rebuild();
    }
    (void)failure;
}

} // namespace tlr
