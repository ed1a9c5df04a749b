// The messaging screen's conversations: contacts pages, selection and threads, polling, read receipts, refresh.

#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"

#include "tellaro_app/base/host_providers.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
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

// The text is built on the first call and then handed out by reference, so callers pass the same
// key to t() each time.
const QString& staleText() {
    static const QString text =
        QStringLiteral("Données en cache : reconnectez la plateforme et actualisez avant toute modification.");
    return text;
}

// A key that is missing, null or not text gives nullopt, so {"next_before": null} reads as no
// further page, while an empty string still counts as a value.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) {
        return found->get<std::string>();
    }
    return std::nullopt;
}

// An answer without items gives an empty list instead of an error.
std::vector<nlohmann::json> rowsOf(const nlohmann::json& answer) {
    const auto items = answer.find("items");
    return items != answer.end() ? QvoMessageHub::chatRows(*items) : std::vector<nlohmann::json>{};
}

// Call it only inside a catch block: outside one std::current_exception() is null and there is no
// error to word.
QString unexpectedText() {
    return friendlyError(std::current_exception());
}

// Its callers throw this inside their own try, so a missing client ends up as displayed text in
// the same way as a failed request.
[[noreturn]] void throwOffline() {
    throw DomainError("qvo_chat_offline", "Reconnectez le serveur local pour accéder à cette rubrique.");
}

// The page's query with the cached revision and the manual refresh.
QvoQuery contactsRequest(QvoQuery query, const std::optional<nlohmann::json>& cachedPage, bool refresh) {
    // The cached revision is what allows a bare "unchanged" reply, which contactsPage then expands
    // from this same cached page. Without a cached page, or with one that has no revision text,
    // the query asks for the rows outright.
    if (cachedPage) {
        if (const auto revision = optionalText(*cachedPage, "revision")) {
            query.emplace_back(std::string("if_none_match"), *revision);
        }
    }
    if (refresh) {
        query.emplace_back(std::string("refresh"), std::string("1"));
    }
    return query;
}

// An "unchanged" answer stands for the cached page, brought up to date by the answer's own fields.
nlohmann::json contactsPage(const nlohmann::json& answer, const std::optional<nlohmann::json>& cachedPage) {
    // With no cached page there is nothing to expand, so even an answer flagged unchanged is
    // passed on as it came and left to the caller's check.
    if (!answer.is_object() || !flagOf(answer, "unchanged") || !cachedPage) {
        return answer;
    }
    // Works on a copy. Cached {items: [A, B], revision: "r1"} with the answer {unchanged: true,
    // revision: "r2"} becomes items [A, B] with revision "r2".
    nlohmann::json page = *cachedPage;
    // The rows are the cached ones: an unchanged answer lists none of its own.
    for (const auto& [name, value] : answer.items()) {
        if (name != "items") {
            page[name] = value;
        }
    }
    // Set after the merge, because the cached page may carry both flags from the time it was
    // stored, and an answer that omits them would leave the old values in place.
    page["stale"] = flagOf(answer, "stale");
    page["local_cache"] = false;
    return page;
}

// Must run before applyContacts: the throw then leaves the rows on screen untouched and reaches
// the user as contactsError. A page that names no sync_protocol counts as protocol 1, and the
// unfiltered list passes with any protocol.
void failUnlessFilterSupported(const _AreaState& s, const nlohmann::json& page) {
    if (s.unreadOnly && integerOf(page, "sync_protocol", 1) != 2) {
        throw DomainError("qvo_chat_update",
                          "Mettez à jour le connecteur du site pour utiliser les filtres et les photos de profil.");
    }
}

void applyContacts(_AreaState& s, const nlohmann::json& page, std::int64_t now) {
    s.contacts = rowsOf(page);
    // The selection is a copy of a row, not a reference into the list, so it has to be replaced by
    // the fresh row. A selected contact that is not on this page keeps its earlier copy, and the
    // conversation stays open.
    if (s.selected) {
        for (const auto& row : *s.contacts) {
            if (sameContact(row, *s.selected)) {
                s.selected = row;
            }
        }
    }
    s.contactsAnswer = page;
    s.nextBefore = optionalText(page, "next_before");
    s.contactsAt = now;
    // A stale page is still shown, with the warning beside it. The error set here also makes the
    // next silent reload redraw fully instead of quietly.
    if (flagOf(page, "stale")) {
        s.contactsError = t(staleText());
    }
}

// Unlike applyContacts, this leaves the selection, contactsAt and the error alone, since the page
// is shown only while the server request is still to come.
void showCachedContacts(_AreaState& s, const nlohmann::json& page) {
    s.contacts = rowsOf(page);
    s.contactsAnswer = page;
    s.nextBefore = optionalText(page, "next_before");
}

// Builds the query for one of three requests. With messages 101 to 120 held, an older page sends
// before_id=101, a poll sends after_id=120 or the stored cursor, and a full load sends neither.
// With no messages held there is nothing to anchor on, so just the conversation is named. This
// relies on messages being ordered oldest first.
QvoQuery threadQuery(const std::string& area, _AreaState& s, bool full, bool older, bool delta, bool refresh) {
    QvoQuery query{{"area", area}, {"kind", s.kind()}, {"peer_id", std::to_string(s.peer())}};
    if (!s.messages.empty()) {
        if (older) {
            query.emplace_back(std::string("before_id"), std::to_string(integerOf(s.messages.front(), "id")));
        } else if (!full) {
            // The cursor from the last thread answer wins over the id of the last message, which
            // serves only when the thread gives no next_after.
            const auto after = s.thread ? optionalText(*s.thread, "next_after") : std::nullopt;
            query.emplace_back(std::string("after_id"),
                               after ? *after : std::to_string(integerOf(s.messages.back(), "id")));
        }
        // Known ids go with full loads and polls alike, but not with older pages, which only reach
        // back before the first message held.
        if (!older && delta) {
            std::vector<std::int64_t> ids;
            for (const auto& m : s.messages) {
                ids.push_back(integerOf(m, "id"));
            }
            query.emplace_back(std::string("known_ids"), qvoKnownIds(ids, s.knownOffset));
        }
    }
    if (refresh) {
        query.emplace_back(std::string("refresh"), std::string("1"));
    }
    return query;
}

// Applies a thread answer; false when it left the conversation as it was.
bool applyMerge(_AreaState& s, const nlohmann::json& answer, bool full, bool older, bool atNewest) {
    const QvoThreadApply merged = qvoApplyThread(s.messages, s.thread, answer, full, older);
    const bool changed = merged.changed;
    // An older page says nothing about new messages, so it leaves the counters alone. Otherwise,
    // with unseen at 2, three new messages make it 5 while the reader is scrolled up and 0 at the
    // newest end. One new message also puts emptyPolls back to 0, and schedulePoll takes its delay
    // from these counters.
    if (!older) {
        s.unseen = atNewest ? 0 : s.unseen + merged.newCount;
        s.emptyPolls = merged.newCount > 0 ? 0 : s.emptyPolls + 1;
        s.pollErrors = 0;
    }
    // thread() cleared the error before sending, so a warning set here belongs to this answer and
    // makes thread() redraw even if no message changed.
    if (flagOf(answer, "stale")) {
        s.threadError = t(staleText());
    }
    return changed;
}

// Here the peer and the message ids travel as JSON numbers, whereas threadQuery turns them into
// text for the address.
nlohmann::json readBody(const std::string& area, const std::string& kind, std::int64_t peer,
                        const std::vector<std::int64_t>& ids) {
    nlohmann::json body = nlohmann::json::object();
    body["area"] = area;
    body["kind"] = kind;
    body["peer_id"] = peer;
    body["message_ids"] = ids;
    return body;
}

// The area's unread count from a read answer, which must name the area.
std::int64_t readUnread(const nlohmann::json& answer, const std::string& area) {
    // The tests run left to right, so at() is reached only for a key already known to exist. An
    // unread count sent as text or as 3.5 is refused rather than converted.
    if (!answer.is_object() || !answer.contains("area") || answer.at("area") != nlohmann::json(area) ||
        !answer.contains("unread") || !answer.at("unread").is_number_integer()) {
        throw DomainError("qvo_chat_response",
                          "Les données de messagerie reçues sont invalides. Actualisez pour réessayer.");
    }
    return answer.at("unread").get<std::int64_t>();
}

// Marks just the ids that were sent: a message that arrived while the request was under way stays
// unread. The caller must first make sure that the same conversation is still selected.
void applyRead(_AreaState& s, const std::vector<std::int64_t>& ids, const nlohmann::json& answer) {
    const std::set<std::int64_t> sent(ids.begin(), ids.end());
    for (auto& message : s.messages) {
        if (sent.contains(integerOf(message, "id"))) {
            message["read"] = true;
        }
    }
    const auto threadUnread = answer.find("thread_unread");
    // The per-conversation count is optional. Without it the messages keep their new read flags
    // and the contact rows keep their old count.
    if (threadUnread == answer.end() || !threadUnread->is_number_integer() || !s.selected) {
        return;
    }
    (*s.selected)["unread"] = *threadUnread;
    // The list holds its own copy of the selected row, so both copies need the new count.
    // dropReadContacts later decides from the one in the list.
    if (s.contacts) {
        for (auto& row : *s.contacts) {
            if (sameContact(row, *s.selected)) {
                row["unread"] = *threadUnread;
            }
        }
    }
}

// Under the unread filter a contact whose count has fallen to 0 no longer belongs in the list. The
// open conversation survives this, because the selection is a separate copy.
void dropReadContacts(_AreaState& s) {
    if (s.unreadOnly && s.contacts) {
        std::erase_if(*s.contacts, [](const nlohmann::json& row) { return integerOf(row, "unread") == 0; });
    }
}

} // namespace

// ---- Contacts ----

void QvoMessagingScreen::startContacts(const std::string& area, bool refresh, bool silent) {
    (void)contacts(area, refresh, silent);
}

// Loads the page on top of the area's page stack, first from the cache and then from the server.
// Each call takes a new contactsRequest number, and after a wait it touches the state only if no
// later call has taken another, so a slow answer for an old search or page cannot overwrite a
// newer one. The parameters are by value because the coroutine outlives the caller's arguments.
QCoro::Task<> QvoMessagingScreen::contacts(std::string area, bool refresh, bool silent) {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    if (!hub || !hub->canShow() || !hub->supported() || !hub->authorized(area) || !hub->available(area)) {
        co_return;
    }
    _AreaState* s = &_areas.at(area);
    const std::int64_t request = ++s->contactsRequest;
    // The periodic reload of a page shown without a problem redraws only what it changes: most bring the same
    // rows again.
    const bool quiet = silent && !refresh && s->contacts.has_value() && !s->contactsError;
    s->contactsLoading = true;
    s->contactsError.reset();
    // The loading flag makes nextPage and previousPage return early, so even a quiet reload
    // redraws the pager.
    if (quiet) {
        rebuildPager(area);
    } else {
        rebuild();
    }
    // self has to be tested first: _closed and _areas are members of the screen, which may have
    // been destroyed during the wait. s points into _areas too, so it is fetched again only after
    // this test.
    const auto current = [&] {
        return self && !_closed && hub && _areas.at(area).contactsRequest == request;
    };
    std::optional<QString> failure;
    try {
        // The cache key is made from this plain query. The revision and the refresh mark are added
        // later to a separate copy, so they do not split one page into several cache entries.
        const QvoQuery query = qvoContactsQuery(area, s->unreadOnly, s->search, s->pages.back());
        const std::string key = qvoContactsCacheKey(query);
        std::optional<nlohmann::json> cachedPage = co_await _lifetime.wait(hub->cached(area, key));
        if (!current()) {
            co_return;
        }
        s = &_areas.at(area);
        if (cachedPage) {
            // A stored page passes the same check as a server answer. One that fails is forgotten,
            // so no revision is sent for it and the full rows are requested.
            try {
                qvoChatContacts(*cachedPage, area);
            } catch (...) {
                rethrowIfStopped();
                cachedPage.reset();
            }
        }
        // A silent reload with rows on screen skips this step, as the cached rows could be older
        // than those shown. A manual refresh waits for the server's answer.
        if (cachedPage && !refresh && (!silent || !s->contacts)) {
            showCachedContacts(*s, *cachedPage);
            rebuild();
        }
        const QvoQuery sent = contactsRequest(query, cachedPage, refresh);
        StoreClient* client = _controller.client();
        if (client == nullptr) {
            throwOffline();
        }
        const nlohmann::json answer = co_await _lifetime.wait(client->get(_url("chat-contacts", sent)));
        // Expanded before the check, so that what is checked, applied and stored is one complete
        // page, even when the server only said "unchanged".
        const nlohmann::json page = contactsPage(answer, cachedPage);
        qvoChatContacts(page, area);
        if (!current()) {
            co_return;
        }
        s = &_areas.at(area);
        checkVendor(page);
        failUnlessFilterSupported(*s, page);
        // applyContacts overwrites these fields in place, so copies are taken first to tell
        // whether a quiet reload has anything to redraw.
        const auto shownRows = s->contacts;
        const auto shownSelected = s->selected;
        const auto shownNext = s->nextBefore;
        applyContacts(*s, page, _services.timers->monotonicMicros());
        if (!quiet || s->contacts != shownRows || s->selected != shownSelected || s->nextBefore != shownNext ||
            s->contactsError) {
            rebuild();
        }
        co_await _lifetime.wait(hub->remember(area, key, page));
        if (current()) {
            rememberView(area);
        }
    } catch (const std::exception& error) {
        failure = friendlyError(error);
    } catch (...) {
        rethrowIfStopped();
        failure = unexpectedText();
    }
    // A call that has been overtaken leaves contactsLoading as it is, because the flag now belongs
    // to the later request.
    if (!current()) {
        co_return;
    }
    s = &_areas.at(area);
    if (failure) {
        s->contactsError = *failure;
    }
    s->contactsLoading = false;
    // The rows were already drawn above if they changed, so a quiet success only has to release
    // the pager, while a failure needs the full redraw to show its text.
    if (quiet && !failure) {
        rebuildPager(area);
    } else {
        rebuild();
    }
}

// The text is stored at once, but each call replaces the held timer with a fresh 350 ms one. The
// page stack returns to the first page only when it fires, since cursors obtained under the old
// text do not fit the new one.
void QvoMessagingScreen::typeSearch(const std::string& area, const QString& text) {
    _areas.at(area).search = text;
    _searchTimer = _services.timers->start(std::chrono::milliseconds(350), [this, area] {
        _searchTimer.reset();
        _areas.at(area).pages = {std::nullopt};
        startContacts(area);
    });
}

void QvoMessagingScreen::chooseFilter(const std::string& area, bool unreadOnly) {
    _AreaState& s = _areas.at(area);
    // Until the hub has counts, the protocol is taken as 1 and the unread filter is refused.
    const int protocol = _hub && _hub->counts() ? static_cast<int>(integerOf(*_hub->counts(), "sync_protocol", 1)) : 1;
    // Even a refused or repeated choice redraws, so that a control which has already moved shows
    // the filter really in force.
    if (s.unreadOnly == unreadOnly || (unreadOnly && protocol < 2)) {
        rebuild();
        return;
    }
    // The rows belong to the other filter. Clearing them also lets contacts() show the cached page
    // of the new filter while the request runs.
    s.contacts.reset();
    s.contactsAnswer.reset();
    s.unreadOnly = unreadOnly;
    s.pages = {std::nullopt};
    rebuild();
    startContacts(area);
}

// pages is a stack of cursors with nullopt for the first page at the bottom: {null} plus
// next_before "40" becomes {null, "40"}, and previousPage pops it back to {null}. While a load
// runs nextBefore still belongs to the previous page, so a second click would push the same cursor
// twice.
void QvoMessagingScreen::nextPage(const std::string& area) {
    _AreaState& s = _areas.at(area);
    if (!s.nextBefore || s.contactsLoading) {
        return;
    }
    s.pages.push_back(s.nextBefore);
    startContacts(area);
}

void QvoMessagingScreen::previousPage(const std::string& area) {
    _AreaState& s = _areas.at(area);
    // The bottom entry must stay, because contacts() reads pages.back() without a test.
    if (s.pages.size() < 2 || s.contactsLoading) {
        return;
    }
    s.pages.pop_back();
    startContacts(area);
}

// ---- Selection and threads ----

void QvoMessagingScreen::select(const std::string& area, const nlohmann::json& contact) {
    (void)selectTask(area, contact);
}

// Switches the conversation in three steps: clear the old one, show the stored thread if there is
// one, then let thread() bring it up to date. Choosing the contact that is already open does
// nothing.
QCoro::Task<> QvoMessagingScreen::selectTask(std::string area, nlohmann::json contact) {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    _AreaState* s = &_areas.at(area);
    if (_busy || !hub || (s->selected && sameContact(*s->selected, contact))) {
        co_return;
    }
    // A pending read was scheduled for the bubbles of the previous conversation.
    _readTimer.reset();
    if (_audio) {
        (void)_audio->stop();
    }
    // The new number makes a thread request still running for the previous contact drop its
    // answer.
    const std::int64_t request = ++s->threadRequest;
    s->selected = contact;
    s->thread.reset();
    // The overtaken request returns without lowering its flags, so they are lowered here. Left
    // raised, they would make thread() refuse to load the new conversation.
    s->threadLoading = s->olderLoading = false;
    s->messages.clear();
    s->threadError.reset();
    s->unseen = s->polls = s->pollErrors = s->emptyPolls = 0;
    _status.reset();
    rebuild();
    // Compared again after the wait, so that a thread read from the cache under one session is not
    // shown under the next.
    const std::int64_t stamp = hub->sessionStamp();
    // The kind is part of the key, which keeps apart two conversations with the same peer number
    // but different kinds.
    const std::string key = "thread:" + s->kind() + ":" + std::to_string(s->peer());
    std::optional<nlohmann::json> stored;
    // A counter rather than a flag, since a second contact can be chosen while the first one's
    // cache read is still waiting.
    ++_selecting;
    try {
        stored = co_await _lifetime.wait(hub->cached(area, key));
    } catch (...) {
        rethrowIfStopped();
        stored.reset();
    }
    // Lowered before the test below, so that an overtaken selection also gives back its count.
    if (self) {
        --_selecting;
    }
    if (!self || _closed || !hub || _areas.at(area).threadRequest != request || hub->sessionStamp() != stamp) {
        co_return;
    }
    s = &_areas.at(area);
    if (stored) {
        // A stored thread that fails the check is dropped, and with no thread left the call below
        // asks for a full load.
        try {
            qvoStoredChatThread(*stored, area, s->kind(), s->peer());
            s->thread = *stored;
            s->messages = rowsOf(*stored);
            rebuildTimeline(area, false);
            hub->preloadMedia(area, s->kind(), s->peer(), s->messages);
        } catch (...) {
            rethrowIfStopped();
            s->thread.reset();
            s->messages.clear();
        }
    }
    rememberView(area);
    co_await _lifetime.wait(thread(area, !_areas.at(area).thread.has_value(), true));
    if (self && !_closed) {
        schedulePoll();
    }
}

void QvoMessagingScreen::startThread(const std::string& area, bool full, bool older, bool refresh) {
    (void)thread(area, full, false, older, refresh);
}

// Fetches and merges one thread answer: a full load, a poll for what follows the newest message,
// or an older page. A call made while either loading flag is up returns at once and is not queued.
// select and back overtake a running request by raising threadRequest.
QCoro::Task<> QvoMessagingScreen::thread(std::string area, bool full, bool initial, bool older, bool refresh) {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    _AreaState* s = &_areas.at(area);
    if (!hub || !s->selected || s->threadLoading || s->olderLoading || !hub->canShow() || !hub->supported() ||
        !hub->authorized(area)) {
        co_return;
    }
    // Right after a selection, stored messages are updated by a delta instead of a full load. In
    // the other cases a missing thread forces a full load, as there is nothing to merge into.
    if (initial && !s->messages.empty() && hub->deltaSupported()) {
        full = false;
    } else {
        full = full || !s->thread;
    }
    const std::int64_t request = ++s->threadRequest;
    const std::string kind = s->kind();
    const std::int64_t peer = s->peer();
    // The loading flag of a conversation already shown shows nothing (the older pages' flag does): a poll is
    // drawn only when its answer changed what the screen shows.
    const bool flagShown = older || !s->thread || s->threadError.has_value();
    const std::int64_t unseenBefore = s->unseen;
    bool merged = false;
    (older ? s->olderLoading : s->threadLoading) = true;
    s->threadError.reset();
    if (flagShown) {
        rebuild();
    }
    // Beyond the request number, the conversation itself must still match. selected is tested
    // before kind() and peer(), because back() leaves the area without a selection.
    const auto current = [&] {
        return self && !_closed && hub && _areas.at(area).threadRequest == request && _areas.at(area).selected &&
               _areas.at(area).kind() == kind && _areas.at(area).peer() == peer;
    };
    std::optional<QString> failure;
    try {
        const QvoQuery query = threadQuery(area, *s, full, older, hub->deltaSupported(), refresh);
        StoreClient* client = _controller.client();
        if (client == nullptr) {
            throwOffline();
        }
        const nlohmann::json answer = co_await _lifetime.wait(client->get(_url("chat-thread", query)));
        // The check comes before current(), so an invalid answer throws at once. The request test
        // after the catch then decides whether its error still concerns this conversation.
        qvoChatThread(answer, area, kind, peer);
        if (!current()) {
            co_return;
        }
        s = &_areas.at(area);
        checkVendor(answer);
        QvoMessageTimeline* timelineNow = _widgets.at(area).timeline;
        // Measured before the merge, because laying out new rows would move the offset. Without a
        // timeline the reader counts as being at the newest end.
        const bool atNewest = timelineNow == nullptr || timelineNow->offset() < 100;
        // A poll that brought nothing new neither lays the rows out again nor stores the thread again.
        if (applyMerge(*s, answer, full, older, atNewest)) {
            merged = true;
            rebuildTimeline(area, older);
            (void)rememberThread(area);
        }
        hub->preloadMedia(area, kind, peer, rowsOf(answer));
        // Asked for even when nothing changed: messages shown from the cache may still be unread.
        readAfterLayout(area, kind, peer);
    } catch (const std::exception& error) {
        failure = friendlyError(error);
    } catch (...) {
        rethrowIfStopped();
        failure = unexpectedText();
    }
    if (!self || _closed || !hub || _areas.at(area).threadRequest != request) {
        co_return;
    }
    s = &_areas.at(area);
    if (failure) {
        s->threadError = *failure;
        ++s->pollErrors;
    }
    s->threadLoading = s->olderLoading = false;
    // unseen can change without a merge: at 3 when the reader scrolls down by hand, an empty poll
    // puts it to 0, and the screen has to show that.
    if (flagShown || merged || s->threadError || s->unseen != unseenBefore) {
        rebuild();
    }
}

void QvoMessagingScreen::readAfterLayout(const std::string& area, const std::string& kind, std::int64_t peer) {
    // The zero delay lets control return to the event loop first, so bubble positions are read
    // after pending layout work. The user may have switched conversation by then, hence the
    // repeated test. Naming this as context cancels the call if the screen is destroyed.
    QTimer::singleShot(0, this, [this, area, kind, peer] {
        const _AreaState& now = _areas.at(area);
        if (now.selected && now.kind() == kind && now.peer() == peer && _widgets.at(area).timeline) {
            scheduleRead();
        }
    });
}

void QvoMessagingScreen::loadOlder() {
    startThread(currentArea(), false, true, false);
}

void QvoMessagingScreen::showNewest() {
    const std::string area = currentArea();
    if (QvoMessageTimeline* line = _widgets.at(area).timeline) {
        line->scrollToNewest();
    }
    // Cleared here at once, as applyMerge would only do so with the next answer.
    _areas.at(area).unseen = 0;
    rebuild();
}

void QvoMessagingScreen::back() {
    if (_busy) {
        return;
    }
    const std::string area = currentArea();
    if (_audio) {
        (void)_audio->stop();
    }
    _areas.at(area).selected.reset();
    // Makes a running thread request drop its answer. The messages themselves remain until
    // selectTask clears them.
    ++_areas.at(area).threadRequest;
    rebuild();
}

// ---- Polling ----

void QvoMessagingScreen::schedulePoll() {
    // Dropped before the test, so a closed or inactive screen is left with no poll timer.
    _pollTimer.reset();
    if (_closed || !_active) {
        return;
    }
    const _AreaState& s = _areas.at(currentArea());
    _pollDelay = qvoPollDelay(s.pollErrors, s.emptyPolls);
    _pollTimer = _services.timers->start(_pollDelay, [this] { pollTick(); });
}

void QvoMessagingScreen::pollTick() {
    _pollTimer.reset();
    if (_closed) {
        return;
    }
    (void)pollTask();
}

// Polls once, then schedules the next one after the load has finished, so polls do not overlap. A
// round skipped because a condition fails still schedules its successor, and polling picks up
// again by itself.
QCoro::Task<> QvoMessagingScreen::pollTask() {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    const std::string area = currentArea();
    _AreaState& s = _areas.at(area);
    if (_active && hub && hub->canShow() && hub->supported() && isTop() && hub->available(area) && s.selected &&
        !s.threadLoading && !_busy) {
        ++s.polls;
        // Without delta support polls 3, 6, 9 and so on reload the whole thread. With it, the
        // known ids sent by threadQuery take that place.
        const bool full = hub->deltaSupported() ? false : s.polls % 3 == 0;
        co_await _lifetime.wait(thread(area, full));
    }
    if (self && !_closed) {
        schedulePoll();
    }
}

// ---- Read receipts ----

void QvoMessagingScreen::scheduleRead() {
    // A pending timer is left running, not restarted, so frequent calls cannot keep pushing the
    // receipt back: it goes out 2 seconds after the first one.
    if (_closed || !_active || (_readTimer && _readTimer->pending())) {
        return;
    }
    _readTimer = _services.timers->start(std::chrono::seconds(2), [this] {
        _readTimer.reset();
        (void)readVisible();
    });
}

// Reports as read the messages really on screen, then carries the answer into the messages, the
// contact rows, the hub's count and the cache. _reading keeps a second report from starting while
// one is running.
QCoro::Task<> QvoMessagingScreen::readVisible() {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    const std::string area = currentArea();
    _AreaState* s = &_areas.at(area);
    if (_reading || _closed || !_active || !hub || !hub->canShow() || !hub->supported() || !hub->available(area) ||
        hub->stale() || !isTop() || !s->selected || !s->thread || flagOf(s->thread, "stale")) {
        co_return;
    }
    QvoMessageTimeline* line = _widgets.at(area).timeline;
    if (line == nullptr || !line->isVisible()) {
        co_return;
    }
    QRect visible = line->viewportRect();
    // Takes the strip of pillInset off the top: with a viewport from 0 to 499 and an inset of 40,
    // a bubble must reach into 40 to 499. setTop moves only the top edge, so the bottom stays.
    visible.setTop(visible.top() + static_cast<int>(s->pillInset));
    std::vector<std::int64_t> ids;
    for (const auto& message : s->messages) {
        // One report carries at most 50 ids, oldest first. The rest remain unread for a later one.
        if (ids.size() >= 50) {
            break;
        }
        if (flagOf(message, "mine") || flagOf(message, "read")) {
            continue;
        }
        const auto rect = line->bubbleRect(integerOf(message, "id"));
        // One visible pixel is enough. A message without a bubble rectangle is left out.
        if (rect && rect->intersected(visible).height() > 0 && rect->intersected(visible).width() > 0) {
            ids.push_back(integerOf(message, "id"));
        }
    }
    if (ids.empty()) {
        co_return;
    }
    _reading = true;
    const std::string kind = s->kind();
    const std::int64_t peer = s->peer();
    const std::int64_t stamp = hub->sessionStamp();
    std::optional<QString> failure;
    try {
        StoreClient* client = _controller.client();
        if (client == nullptr) {
            throwOffline();
        }
        const nlohmann::json answer =
            co_await _lifetime.wait(client->post(_url("chat-read"), readBody(area, kind, peer, ids)));
        // The answer belongs to the session that sent it. _reading must be lowered on this way out
        // too, or a screen that is still alive would send no more receipts.
        if (!self || _closed || !hub || hub->sessionStamp() != stamp) {
            if (self) {
                _reading = false;
            }
            co_return;
        }
        const std::int64_t unread = readUnread(answer, area);
        s = &_areas.at(area);
        // The user may have opened another conversation meanwhile. The area's total is still
        // confirmed then, but the messages and rows are left alone.
        const bool same = s->selected && s->kind() == kind && s->peer() == peer;
        if (same) {
            applyRead(*s, ids, answer);
            rebuildTimeline(area, false);
        }
        hub->confirmUnread(area, unread);
        if (same) {
            co_await _lifetime.wait(rememberThread(area));
            if (!self || _closed) {
                co_return;
            }
            s = &_areas.at(area);
            // Comes after applyRead has written the new count, and before rememberContacts, so the
            // list is stored without the rows that have left the filter.
            dropReadContacts(*s);
            rebuild();
            co_await _lifetime.wait(rememberContacts(area));
            if (!self || _closed) {
                co_return;
            }
            rememberView(area);
        }
    } catch (const std::exception& error) {
        failure = friendlyError(error);
    } catch (...) {
        rethrowIfStopped();
        failure = unexpectedText();
    }
    if (!self || _closed) {
        co_return;
    }
    if (failure) {
        setStatus(*failure);
    }
    // Lowered last, after both cache writes, so a new report cannot start between them.
    _reading = false;
}

// ---- Refresh ----

void QvoMessagingScreen::refreshNow() {
    (void)refreshTask();
}

QCoro::Task<> QvoMessagingScreen::refreshTask() {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    if (_busy || !hub) {
        co_return;
    }
    // The hub goes first because contacts() and thread() test its state before they ask for
    // anything. The list follows, then the open thread.
    co_await _lifetime.wait(hub->refresh(true));
    if (!self || _closed || !hub) {
        co_return;
    }
    const std::string area = currentArea();
    startHistory();
    if (hub->available(area)) {
        co_await _lifetime.wait(contacts(area, true));
        // Tested after the wait, since the conversation may have been closed while the contacts
        // were loading.
        if (self && !_closed && _areas.at(area).selected) {
            co_await _lifetime.wait(thread(area, true, false, false, true));
        }
    }
}

} // namespace tlr
