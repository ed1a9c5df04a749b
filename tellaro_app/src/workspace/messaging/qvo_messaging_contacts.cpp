// The messaging screen's unread badge and its contacts list: model and delegate.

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

QString contactKey(const std::string& area, const nlohmann::json& row) {
    return QString::fromStdString("contact-" + area + "-" + textOf(row, "kind") + "-" +
                                  std::to_string(integerOf(row, "peer_id")));
}

} // namespace

// ---- Unread badge ----

_UnreadBadge::_UnreadBadge(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("unread-badge"));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setMinimumSize(22, 22);
    setContentsMargins(6, 2, 6, 2);
    QFont font = this->font();
    font.setPixelSize(12);
    font.setBold(true);
    setFont(font);
    const CorvelTheme& theme = currentTheme();
    setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;border-radius:11px;}")
                      .arg(theme.error.name(), theme.surface.name()));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

QString _UnreadBadge::textFor(std::int64_t count) {
    return count > 999 ? QStringLiteral("999+") : QString::number(count);
}

void _UnreadBadge::setCount(std::int64_t count) {
    count = std::max<std::int64_t>(count, 0);
    if (count == _count) {
        return;
    }
    _count = count;
    if (count == 0) {
        hide();
        return;
    }
    setText(textFor(count));
    setAccessibleName(AppStrings::format("{0} messages non lus", {QString::number(count)}));
    show();
}

// ---- Contacts model and delegate ----

QvoContactsModel::QvoContactsModel(std::string area, QObject* parent)
    : QAbstractListModel(parent), _area(std::move(area)) {}

int QvoContactsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant QvoContactsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto& row = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case keyRole:
        return contactKey(_area, row);
    case contactRole:
        return QString::fromStdString(row.dump());
    case selectedRole:
        return _selected && sameContact(*_selected, row);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromStdString(textOf(row, "name"));
    default:
        return {};
    }
}

QImage QvoContactsModel::avatarOf(int row) const {
    if (row < 0 || row >= rowCount() || !_hub) {
        return {};
    }
    const nlohmann::json& contact = _rows[static_cast<std::size_t>(row)];
    const std::string avatarKey = textOf(contact, "avatar_key");
    if (avatarKey.empty()) {
        return {};
    }
    const std::string key = contactKey(_area, contact).toStdString();
    Avatar& avatar = _avatars[key];
    const std::int64_t stamp = _hub->sessionStamp();
    if (avatar.avatarKey != avatarKey || avatar.revision != _hub->avatarRevision() || avatar.stamp != stamp) {
        // Another picture or session starts afresh; a new revision keeps the picture while it asks again.
        if (avatar.avatarKey != avatarKey || avatar.stamp != stamp) {
            avatar.picture = QImage();
            avatar.problemReported = false;
        }
        avatar.avatarKey = avatarKey;
        avatar.revision = _hub->avatarRevision();
        avatar.stamp = stamp;
        avatar.serial = ++_avatarSerial;
        (void)askAvatar(key, contact, avatar.serial);
    }
    return _avatars[key].picture;
}

std::size_t QvoContactsModel::heldPictures() const {
    return static_cast<std::size_t>(std::count_if(_avatars.begin(), _avatars.end(),
                                                  [](const auto& entry) { return !entry.second.picture.isNull(); }));
}

QCoro::Task<> QvoContactsModel::askAvatar(std::string key, nlohmann::json contact, std::int64_t serial) const {
    if (!_hub) {
        co_return;
    }
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await _lifetime.wait(_hub->avatar(contact));
    } catch (...) {
        rethrowIfStopped();
        bytes.reset();
    }
    QImage picture;
    if (bytes) {
        // Decoded on a worker (a page of contacts brings up to 25 pictures at once), fitted on both sides: a tall
        // picture drawn in a 40 px circle needs no more than a wide one.
        picture =
            co_await _lifetime.wait(QtConcurrent::run(&QvoMessageMediaStore::decodeFitted, *bytes, kAvatarDecodeSide));
    }
    avatarArrived(key, serial, bytes.has_value(), std::move(picture));
}

void QvoContactsModel::avatarArrived(const std::string& key, std::int64_t serial, bool received, QImage picture) const {
    const auto found = _avatars.find(key);
    if (found == _avatars.end() || found->second.serial != serial) {
        return;
    }
    Avatar& avatar = found->second;
    if (received && picture.isNull() && !avatar.problemReported && _hub) {
        avatar.problemReported = true;
        for (const auto& row : _rows) {
            if (contactKey(_area, row).toStdString() == key) {
                (void)_hub->discardAvatar(row, avatar.stamp);
            }
        }
        _hub->reportMediaProblem(QStringLiteral("Une photo reçue est illisible. Actualisez pour la recharger."));
    }
    avatar.picture = picture;
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        if (contactKey(_area, _rows[i]).toStdString() == key) {
            auto* model = const_cast<QvoContactsModel*>(this);
            Q_EMIT model->dataChanged(model->index(static_cast<int>(i)), model->index(static_cast<int>(i)),
                                      {avatarRole});
        }
    }
}

void QvoContactsModel::setRows(const std::vector<nlohmann::json>& rows, const std::optional<nlohmann::json>& selected) {
    bool sameKeys = rows.size() == _rows.size();
    for (std::size_t i = 0; sameKeys && i < rows.size(); ++i) {
        sameKeys = sameContact(rows[i], _rows[i]);
    }
    if (!sameKeys) {
        beginResetModel();
        _rows = rows;
        _selected = selected;
        // Only the page shown keeps its pictures: paging through many customers must not pile them up. A row
        // that comes back asks the hub again, which keeps the bytes it fetched.
        std::set<std::string> shown;
        for (const auto& row : _rows) {
            shown.insert(contactKey(_area, row).toStdString());
        }
        std::erase_if(_avatars, [&shown](const auto& entry) { return !shown.contains(entry.first); });
        endResetModel();
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool wasSelected = _selected && sameContact(*_selected, _rows[i]);
        const bool isSelected = selected && sameContact(*selected, rows[i]);
        if (rows[i] != _rows[i] || wasSelected != isSelected) {
            _rows[i] = rows[i];
            _selected = selected;
            Q_EMIT dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
        }
    }
    _selected = selected;
}

QSize QvoContactDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // No width of its own: a list row spans the viewport, so the list never needs a sideways scroll bar (a
    // width read from the option can be the one before the vertical bar appeared).
    return {0, 64};
}

void QvoContactDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const CorvelTheme& theme = currentTheme();
    const auto row =
        nlohmann::json::parse(index.data(QvoContactsModel::contactRole).toString().toStdString(), nullptr, false);
    if (!row.is_object()) {
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    if (index.data(QvoContactsModel::selectedRole).toBool()) {
        QColor tint = theme.primary;
        tint.setAlpha(46);
        painter->fillRect(r, tint);
    } else if (option.state & QStyle::State_HasFocus) {
        painter->fillRect(r, theme.surfaceContainerHigh);
    }
    const bool rtl = option.direction == Qt::RightToLeft;
    const QRect avatar(rtl ? r.right() - 12 - 40 : r.left() + 12, r.top() + 12, 40, 40);
    painter->setPen(Qt::NoPen);
    painter->setBrush(theme.surfaceContainerHigh);
    painter->drawEllipse(avatar);
    const QString name = QString::fromStdString(textOf(row, "name"));
    const QString letters = _ContactAvatar::fallbackText(row);
    const auto* contacts = qobject_cast<const QvoContactsModel*>(index.model());
    const QImage picture = contacts != nullptr ? contacts->avatarOf(index.row()) : QImage();
    if (!picture.isNull()) {
        QPainterPath circle;
        circle.addEllipse(QRectF(avatar));
        painter->save();
        painter->setClipPath(circle);
        const QSize cover = picture.size().scaled(avatar.size(), Qt::KeepAspectRatioByExpanding);
        QRect target(QPoint(0, 0), cover);
        target.moveCenter(avatar.center());
        painter->drawImage(target, picture);
        painter->restore();
    } else if (letters.isEmpty()) {
        appIcon(AppIcon::help, theme.onSurface, 22).paint(painter, avatar.adjusted(9, 9, -9, -9));
    } else {
        painter->setPen(theme.onSurface);
        painter->drawText(avatar, Qt::AlignCenter, letters);
    }
    const std::int64_t unread = integerOf(row, "unread");
    const QString badge = unread > 0 ? _UnreadBadge::textFor(unread) : QString();
    const int badgeWidth = badge.isEmpty() ? 0 : std::max(22, option.fontMetrics.horizontalAdvance(badge) + 12);
    QRect text = r.adjusted(64, 8, -12 - badgeWidth - 8, -8);
    if (rtl) {
        text = r.adjusted(12 + badgeWidth + 8, 8, -64, -8);
    }
    QFont boldFont = option.font;
    boldFont.setBold(true);
    painter->setFont(boldFont);
    const QFontMetrics boldMetrics(boldFont);
    painter->drawText(QRect(text.left(), text.top(), text.width(), boldMetrics.height()), Qt::AlignLeading,
                      boldMetrics.elidedText(name, Qt::ElideRight, text.width()));
    painter->setFont(option.font);
    const std::string type = textOf(row, "preview_type");
    QString preview = QString::fromStdString(textOf(row, "preview"));
    if (type == "image") {
        preview = t("Image");
    } else if (type == "audio") {
        preview = t("Message vocal");
    } else if (type == "product") {
        preview = t("Produit partagé");
    }
    painter->setPen(theme.onSurfaceVariant);
    painter->drawText(QRect(text.left(), text.top() + boldMetrics.height() + 2, text.width(), text.height() - 20),
                      Qt::AlignLeading | Qt::TextWordWrap,
                      option.fontMetrics.elidedText(preview, Qt::ElideRight, text.width() * 2));
    if (!badge.isEmpty()) {
        const QRect pill(rtl ? r.left() + 12 : r.right() - 12 - badgeWidth, r.center().y() - 11, badgeWidth, 22);
        painter->setPen(Qt::NoPen);
        painter->setBrush(theme.error);
        painter->drawRoundedRect(pill, 11, 11);
        painter->setPen(theme.surface);
        painter->drawText(pill, Qt::AlignCenter, badge);
    }
    painter->restore();
}

} // namespace tlr
