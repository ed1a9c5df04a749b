#pragma once

#include "tellaro_app/base/page_seams.h"

#include "tlr_domain/lifetime.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimeZone>
#include <QWidget>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tlr {

class QvoMessageHub;
class QvoNotificationInbox;
class StoreController;

// The notifications of the inbox, one row each, keyed by the notification's "id".
class QvoNotificationsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { keyRole = Qt::UserRole + 1, itemRole, unseenRole, openableRole };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The same ids in the same order change in place (and only when something differs); any other list
    // replaces the rows.
    void setRows(const std::vector<nlohmann::json>& rows, std::int64_t seenUntil);
    const std::vector<nlohmann::json>& rows() const { return _rows; }
    std::int64_t seenUntil() const { return _seenUntil; }

private:
    std::vector<nlohmann::json> _rows;
    std::int64_t _seenUntil = 0;
};

// Paints a notification: the bell (ringing while unseen), the message (semi-bold while unseen), the date
// line when the notification has a time, and a chevron when it opens a section.
class QvoNotificationDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    QvoNotificationDelegate(DateFormatter dates, QTimeZone zone, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The date line of a time (seconds since 1970 UTC): short date, " · ", time of day; empty for 0.
    QString dateLine(std::int64_t time) const;

private:
    DateFormatter _dates;
    QTimeZone _zone;
};

// The full page of the marketplace notifications: it makes sure the list is current on entry, shows it, marks
// it as seen once it has been painted in front (the page on top and the window active), and opens the
// workspace section a notification points to.
class QvoNotificationsScreen : public QWidget {
    Q_OBJECT

public:
    struct Services {
        PageStack* pages = nullptr;
        DateFormatter dates;
    };

    QvoNotificationsScreen(StoreController& controller, QvoMessageHub& hub, Services services,
                           QWidget* parent = nullptr);
    ~QvoNotificationsScreen() override;

    // The French title of the page a target opens; none for a target outside the table.
    static std::optional<const char*> sectionTitle(const std::string& target);

    QvoNotificationInbox& inbox() const;
    bool verifying() const { return _verifying; }
    const std::optional<std::string>& acknowledged() const { return _acknowledged; }
    QvoNotificationsModel* model() const { return _model; }
    QListView* list() const { return _list; }

    // The user's actions, as the widgets run them.
    void verify();
    void open(const nlohmann::json& notification);

Q_SIGNALS:
    void closeRequested();

protected:
    bool event(QEvent* event) override;

private:
    void rebuild();
    void acknowledgeAfterPaint();
    void afterPaint(std::string key, std::int64_t stamp, std::string validator);
    QCoro::Task<> runVerify();
    QWidget* sectionPage(const nlohmann::json& notification);

    StoreController& _controller;
    QPointer<QvoMessageHub> _hub;
    Services _services;
    bool _closed = false;
    bool _verifying = true;
    bool _verifyStarted = false;
    bool _verifyRunning = false;
    std::optional<std::string> _acknowledged;
    // A seen marking waits for this key's next paint.
    std::optional<std::string> _paintFor;

    QToolButton* _back = nullptr;
    QLabel* _title = nullptr;
    QPushButton* _markAll = nullptr;
    QToolButton* _refresh = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _error = nullptr;
    QStackedWidget* _body = nullptr;
    QListView* _list = nullptr;
    QLabel* _empty = nullptr;
    QvoNotificationsModel* _model = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
