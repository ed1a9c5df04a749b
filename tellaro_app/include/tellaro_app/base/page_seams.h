#pragma once

#include "tellaro_controller/app_language.h"

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTime>
#include <QWidget>

#include <vector>

namespace tlr {

// The application's lifecycle as screens see it: "active" only while the window is in front. The default
// follows the application; tests drive it with `setState`.
class AppLifecycle : public QObject {
    Q_OBJECT

public:
    explicit AppLifecycle(bool followApplication = true, QObject* parent = nullptr);

    Qt::ApplicationState state() const { return _state; }
    bool active() const { return _state == Qt::ApplicationActive; }
    void setState(Qt::ApplicationState state);

Q_SIGNALS:
    void stateChanged(Qt::ApplicationState state);

private:
    Qt::ApplicationState _state = Qt::ApplicationActive;
};

// Full pages laid over a host widget, the newest on top. A page is the top one only while nothing covers it
// (see `pageCovered`). Pages are raised over the host's content without hiding it: whatever lies under them asks
// `pageCovered` before it reads or polls anything.
class PageStack : public QObject {
    Q_OBJECT

public:
    explicit PageStack(QWidget* host, QObject* parent = nullptr);
    ~PageStack() override;

    // Takes the page; it fills the host until popped.
    void push(QWidget* page);
    // Removes and deletes the top page.
    void pop();
    bool isTop(const QWidget* page) const;
    QWidget* top() const;
    int depth() const { return static_cast<int>(_pages.size()); }
    QWidget* host() const { return _host; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QPointer<QWidget> _host;
    std::vector<QPointer<QWidget>> _pages;
};

// Whether something the user sees lies over `widget`: a page of a `PageStack` laid over it (or over one of its
// ancestors), or a modal dialog it is not part of. A page hidden by the shell is not covered but not shown
// either: screens that poll ask both `isVisible()` and this, so that one rule holds for every page.
bool pageCovered(const QWidget* widget);

// Dates as the interface's language writes them: the toolkit's locale for French, English and Arabic, and the
// register's own labels for Dioula and Mooré.
class DateFormatter {
public:
    explicit DateFormatter(AppLanguage language = AppLanguage::fr) : _language(language) {}
    // Abbreviated weekday, day and month.
    QString mediumDate(const QDate& date) const;
    // The language's short numeric date.
    QString shortDate(const QDate& date) const;
    // Hours and minutes.
    QString timeOfDay(const QTime& time) const;

private:
    AppLanguage _language;
};

} // namespace tlr
