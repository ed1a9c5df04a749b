/*
 * Gives pages three supports: the application's state as a signal, a stack of pages laid over a
 * host widget, and dates and times in the interface language. Each PageStack enters itself in a
 * shared list, which pageCovered() searches to tell whether another page hides a widget, after
 * looking for a modal window. The list has no lock, so stacks must be created, searched and
 * destroyed on one thread.
 */
#include "tellaro_app/base/page_seams.h"

#include "tellaro_app/base/app_localizations.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLocale>

#include <algorithm>

namespace tlr {

AppLifecycle::AppLifecycle(bool followApplication, QObject* parent) : QObject(parent) {
    // Without followApplication no signal is connected, and the state changes when someone calls
    // setState().
    if (followApplication && qGuiApp != nullptr) {
        _state = QGuiApplication::applicationState();
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &AppLifecycle::setState);
    }
}

void AppLifecycle::setState(Qt::ApplicationState state) {
    if (state == _state) {
        return;
    }
    _state = state;
    Q_EMIT stateChanged(state);
}

namespace {

// The stacks alive, so that a widget can find the pages laid over it without being told of its stack. Widgets
// live on the interface thread only.
std::vector<const PageStack*>& liveStacks() {
    static std::vector<const PageStack*> stacks;
    return stacks;
}

} // namespace

PageStack::PageStack(QWidget* host, QObject* parent) : QObject(parent), _host(host) {
    if (host != nullptr) {
        host->installEventFilter(this);
    }
    liveStacks().push_back(this);
}

PageStack::~PageStack() {
    auto& stacks = liveStacks();
    // The list holds plain pointers, so a stack has to leave it before its memory goes.
    stacks.erase(std::remove(stacks.begin(), stacks.end(), this), stacks.end());
}

void PageStack::push(QWidget* page) {
    if (!_host || page == nullptr) {
        return;
    }
    page->setParent(_host);
    // A full page over the frame hides what it covers: drawn on the window's own background, never see-through.
    page->setAutoFillBackground(true);
    page->setBackgroundRole(QPalette::Window);
    _pages.emplace_back(page);
    // Sized before it is shown, so the page does not first appear at its old size. show() is
    // needed because setParent() hides a widget.
    place();
    page->show();
    page->raise();
}

// Entries whose page was destroyed elsewhere are dropped first, so the call removes a page that
// still exists. deleteLater() waits for the event loop, so a page may pop itself from its own
// handler.
void PageStack::pop() {
    while (!_pages.empty() && !_pages.back()) {
        _pages.pop_back();
    }
    if (_pages.empty()) {
        return;
    }
    QWidget* page = _pages.back();
    _pages.pop_back();
    page->hide();
    page->deleteLater();
}

QWidget* PageStack::top() const {
    for (auto it = _pages.rbegin(); it != _pages.rend(); ++it) {
        if (*it) {
            return *it;
        }
    }
    return nullptr;
}

// Being last in this stack is not enough: a modal window or a stack further out may still cover
// the page.
bool PageStack::isTop(const QWidget* page) const {
    return page != nullptr && top() == page && !pageCovered(page);
}

bool pageCovered(const QWidget* widget) {
    if (widget == nullptr) {
        return false;
    }
    const QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != widget && !modal->isAncestorOf(widget)) {
        return true;
    }
    // Up to the window: a stack's host whose top page is not the branch the widget lies in.
    for (const QWidget* at = widget; !at->isWindow() && at->parentWidget() != nullptr; at = at->parentWidget()) {
        const QWidget* host = at->parentWidget();
        for (const PageStack* stack : liveStacks()) {
            if (stack->host() != host) {
                continue;
            }
            const QWidget* top = stack->top();
            // With pages A and B on one host and B on top, a widget in A climbs to A, which is not
            // B, so it is covered; a widget in B climbs to B and the search goes on outwards.
            if (top != nullptr && top != at) {
                return true;
            }
        }
    }
    return false;
}

bool PageStack::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _host && event->type() == QEvent::Resize) {
        place();
    }
    return QObject::eventFilter(watched, event);
}

// Lower pages are resized too, so one that pop() uncovers already fits the host.
void PageStack::place() {
    for (const auto& page : _pages) {
        if (page && _host) {
            page->setGeometry(_host->rect());
        }
    }
}

// The languages dyu and mos go to LocalMaterial, the others through a QLocale. The pattern has no
// year: in English, 5 January 2026 reads Mon 5 Jan.
QString DateFormatter::mediumDate(const QDate& date) const {
    switch (_language) {
    case AppLanguage::dyu:
    case AppLanguage::mos:
        return LocalMaterial(_language).formatMediumDate(date);
    default:
        break;
    }
    const QLocale locale = materialLocale(QLocale(appLanguageCode(_language)));
    return locale.toString(date, QStringLiteral("ddd d MMM"));
}

QString DateFormatter::shortDate(const QDate& date) const {
    switch (_language) {
    case AppLanguage::dyu:
    case AppLanguage::mos:
        return LocalMaterial(_language).formatShortDate(date);
    default:
        break;
    }
    const QLocale locale = materialLocale(QLocale(appLanguageCode(_language)));
    return locale.toString(date, QLocale::ShortFormat);
}

QString DateFormatter::timeOfDay(const QTime& time) const {
    switch (_language) {
    case AppLanguage::dyu:
    case AppLanguage::mos:
        // LocalMaterial receives the hour and the minute, so seconds are dropped.
        return LocalMaterial(_language).formatTimeOfDay(time.hour(), time.minute());
    default:
        break;
    }
    const QLocale locale = materialLocale(QLocale(appLanguageCode(_language)));
    return locale.toString(time, QLocale::ShortFormat);
}

} // namespace tlr
