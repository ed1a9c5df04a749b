// The pro forma history: its list model and tiles, and the search and pages read from the server.

#include "tellaro_app/screens/documents/proforma_screen.h"

#include "proforma_parts.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/proforma.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

#include <QAbstractItemView>
#include <QCoro/QCoroSignal>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace tlr {

using namespace proforma_parts;

namespace {

constexpr const char* kServerRequired = TLR_TR("Connectez-vous pour créer une facture pro forma.");

// What the history page answer lists; anything but a list of objects is malformed.
std::vector<nlohmann::json> pageItems(const nlohmann::json& answer) {
    const nlohmann::json& list = member(answer, "items");
    std::vector<nlohmann::json> items;
    // A null list counts as an empty page, while any other value that is not an array is refused
    // by the check below.
    if (list.is_null()) {
        return items;
    }
    if (!list.is_array()) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    for (const auto& item : list) {
        items.push_back(objectMap(item));
    }
    return items;
}

// Failures leave as exceptions. The callers run this inside StoreController::action, where a
// failure shows up as an empty result and the text is then read from the controller's error().
QCoro::Task<nlohmann::json> fetchFromServer(const ServerCall* call) {
    StoreController* controller = call->controller;
    const QString path = call->path;
    co_await unowned(controller->requireLocalServer());
    // The client is looked up only after the local server requirement has been met, and a null one
    // is turned into an error before the request is made.
    const QPointer<StoreClient> client(controller->client());
    if (!client) {
        throw DomainError("not_ready", kServerRequired);
    }
    nlohmann::json answer = co_await unowned(client->get(path));
    co_return answer;
}

QCoro::Task<nlohmann::json> fetchHistoryPage(const ServerCall* call) {
    nlohmann::json answer = co_await unowned(fetchFromServer(call));
    // Checked inside the action, so that a malformed page is reported like any failed fetch.
    nlohmann::json page = nlohmann::json::object();
    page["items"] = pageItems(answer);
    // Comparing with true accepts only a JSON boolean: a missing, null or text value means that
    // there is no further page.
    page["has_more"] = member(answer, "has_more") == true;
    co_return page;
}

// Two overlapping sheets: the duplicate button of a history tile.
void drawCopyIcon(QPainter& painter, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setPen(QPen(color, 1.8));
    painter.setBrush(Qt::NoBrush);
    // Each sheet takes 62% of the width and 72% of the height, one from the top left corner and
    // one from the bottom right. In a 20 by 20 box they measure 12.4 by 14.4 and overlap by 4.8 by
    // 8.8.
    const qreal w = box.width() * 0.62;
    const qreal h = box.height() * 0.72;
    painter.drawRoundedRect(QRectF(box.left(), box.top(), w, h), 2, 2);
    painter.drawRoundedRect(QRectF(box.right() - w, box.bottom() - h, w, h), 2, 2);
    painter.restore();
}

} // namespace

// ---- History model and tiles ----

int ProformaHistoryModel::rowCount(const QModelIndex& parent) const {
    // The model is a flat list, so a valid parent, which is one of its rows, has no children.
    return parent.isValid() ? 0 : int(_items.size());
}

QString ProformaHistoryModel::title(const nlohmann::json& item) {
    return AppStrings::format(QString::fromUtf8(TLR_TR("{0} · {1}")),
                              {textMember(item, "number"), textMember(item, "customer_name")});
}

QString ProformaHistoryModel::subtitle(const nlohmann::json& item) {
    // Each date is read on its own, so one that cannot be parsed does not spoil the other or the
    // rest of the line.
    const auto date = [&item](const char* key) {
        try {
            return toQString(proformaDateLabel(member(item, key)));
        } catch (const std::exception&) {
            // An unreadable date is shown as the server wrote it.
            return toQString(textMember(item, key));
        }
    };
    return AppStrings::format(QString::fromUtf8(TLR_TR("Émise le {0} · validité : {1}")),
                              {date("issue_date"), date("valid_until")});
}

QVariant ProformaHistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto& item = _items[std::size_t(index.row())];
    // An item whose id gives no path is still listed, but it can be neither opened nor duplicated,
    // whatever the screen allows.
    const bool known = proformaPath(member(item, "id")).has_value();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return title(item);
    case subtitleRole:
        return subtitle(item);
    case totalRole: {
        const nlohmann::json& total = member(item, "total_xof");
        // Only an integer total is formatted. A missing, fractional or text total gives an empty
        // string, and the tile then shows no amount.
        return total.is_number_integer() ? fcfa(total.get<std::int64_t>()) : QString();
    }
    case openableRole:
        return _canOpen && known;
    case duplicableRole:
        return _canDuplicate && known;
    default:
        return {};
    }
}

void ProformaHistoryModel::setItems(std::vector<nlohmann::json> items) {
    // A model reset makes views drop their selection and current row, so reloading an identical
    // page is skipped.
    if (items == _items) {
        return;
    }
    beginResetModel();
    _items = std::move(items);
    endResetModel();
}

void ProformaHistoryModel::setAbilities(bool canOpen, bool canDuplicate) {
    if (canOpen == _canOpen && canDuplicate == _canDuplicate) {
        return;
    }
    _canOpen = canOpen;
    _canDuplicate = canDuplicate;
    // With no rows the last index would be index(-1), which is invalid, so nothing is announced.
    // Otherwise only the two ability roles are reported as changed, since the items themselves are
    // the same.
    if (!_items.empty()) {
        Q_EMIT dataChanged(index(0), index(rowCount() - 1), {openableRole, duplicableRole});
    }
}

// Painting, clicks and the tooltip all take the button's place from here, so what is drawn and
// what reacts cannot drift apart. For a 400 by 80 tile at the origin the card spans x 2 to 397 and
// y 4 to 75, which puts the 36 pixel button at (349, 21), or at (14, 21) from right to left.
QRect ProformaHistoryDelegate::duplicateRect(const QRect& tile, Qt::LayoutDirection direction) {
    const QRect card = tile.adjusted(2, 4, -2, -4);
    const int size = 36;
    const int top = card.center().y() - size / 2;
    return direction == Qt::RightToLeft ? QRect(card.left() + 12, top, size, size)
                                        : QRect(card.right() - 12 - size, top, size, size);
}

void ProformaHistoryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    // Qt calls this while it handles a paint event, and an exception must not travel through Qt's
    // event handling. A tile that fails is logged instead.
    try {
        const CorvelTheme& theme = currentTheme();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect card = option.rect.adjusted(2, 4, -2, -4);
        painter->setPen(theme.outlineVariant);
        // The hover colour appears only on tiles that a click would open.
        painter->setBrush(option.state.testFlag(QStyle::State_MouseOver) &&
                                  index.data(ProformaHistoryModel::openableRole).toBool()
                              ? theme.surfaceContainerHigh
                              : theme.surface);
        painter->drawRoundedRect(card, theme.cardRadius, theme.cardRadius);

        const bool rtl = option.direction == Qt::RightToLeft;
        const QRect button = duplicateRect(option.rect, option.direction);
        const bool duplicable = index.data(ProformaHistoryModel::duplicableRole).toBool();
        const QColor iconColor = duplicable ? theme.primary : theme.outlineVariant;
        // The inset of 8 leaves a 20 pixel icon inside the 36 pixel click area. A tile that cannot
        // be duplicated keeps a pale icon, so the amounts stay at the same distance from the edge.
        drawCopyIcon(*painter, button.adjusted(8, 8, -8, -8), iconColor);

        const QFont amountFont = corvelFont(15, QFont::DemiBold);
        const QFontMetrics amountMetrics(amountFont);
        const QString total = index.data(ProformaHistoryModel::totalRole).toString();
        // The layout runs from the button inwards: the amount takes the width its text needs plus
        // 8, and the title and subtitle get what is left. In the 400 pixel tile, a total 60 wide
        // gives an amount box of 68 starting at 273, and a text box 249 wide starting at 16.
        const int amountWidth = amountMetrics.horizontalAdvance(total) + 8;
        QRect amount = rtl ? QRect(button.right() + 8, card.top(), amountWidth, card.height())
                           : QRect(button.left() - 8 - amountWidth, card.top(), amountWidth, card.height());
        painter->setFont(amountFont);
        painter->setPen(theme.onSurface);
        painter->drawText(amount, Qt::AlignVCenter | Qt::AlignHCenter, total);

        QRect text =
            rtl ? QRect(amount.right() + 8, card.top() + 10, card.right() - 14 - amount.right() - 8, card.height() - 16)
                : QRect(card.left() + 14, card.top() + 10, amount.left() - 8 - card.left() - 14, card.height() - 16);
        const int align = int(Qt::AlignTop) | int(rtl ? Qt::AlignRight : Qt::AlignLeft);
        const QFont titleFont = corvelFont(15, QFont::DemiBold);
        const QFontMetrics titleMetrics(titleFont);
        painter->setFont(titleFont);
        painter->drawText(
            text, align, titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
        // The subtitle reuses the same box with its top moved below the title line and a gap of 4.
        text.adjust(0, titleMetrics.height() + 4, 0, 0);
        const QFont body = corvelFont(13);
        const QFontMetrics bodyMetrics(body);
        painter->setFont(body);
        painter->setPen(theme.onSurfaceVariant);
        painter->drawText(text, align,
                          bodyMetrics.elidedText(index.data(ProformaHistoryModel::subtitleRole).toString(),
                                                 Qt::ElideRight, text.width()));
        painter->restore();
    } catch (const std::exception& failure) {
        qCWarning(proformaLog) << "pro forma tile not painted:" << failure.what();
    }
}

QSize ProformaHistoryDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight};
}

bool ProformaHistoryDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) {
    // Acting on the release rather than the press lets the user slide off the tile to give up the
    // click. Events not handled here return false and stay with the view.
    if (event->type() != QEvent::MouseButtonRelease) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->position().toPoint();
    if (mouse->button() != Qt::LeftButton || !option.rect.contains(at)) {
        return false;
    }
    // The button area is tested first and always consumes the click, so a press on a disabled
    // button does not open the pro forma by accident.
    if (duplicateRect(option.rect, option.direction).contains(at)) {
        if (index.data(ProformaHistoryModel::duplicableRole).toBool()) {
            Q_EMIT duplicateRequested(index.row());
        }
        return true;
    }
    if (index.data(ProformaHistoryModel::openableRole).toBool()) {
        Q_EMIT openRequested(index.row());
    }
    return true;
}

bool ProformaHistoryDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
    // The hint appears only over the button, also when it is disabled. Elsewhere the default
    // tooltip handling applies.
    if (event->type() == QEvent::ToolTip && duplicateRect(option.rect, option.direction).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), translated(TLR_TR("Dupliquer dans une nouvelle pro forma")), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// ---- History ----

QCoro::Task<> ProformaScreen::searchFirstPage() {
    // The page number is left alone while a load runs. load() would refuse to start as well, but
    // by then the number would no longer match the page being fetched.
    if (_loading) {
        co_return;
    }
    // A changed search text may have fewer pages than the last one, so reading starts again from
    // the first.
    _page = 1;
    co_await _lifetime.wait(load());
}

QCoro::Task<> ProformaScreen::previousPage() {
    if (_loading || _page < 2) {
        co_return;
    }
    --_page;
    co_await _lifetime.wait(load());
}

QCoro::Task<> ProformaScreen::nextPage() {
    // The flag comes from the last page that loaded successfully, so the screen does not step past
    // the end the server reported.
    if (_loading || !_hasMore) {
        co_return;
    }
    ++_page;
    co_await _lifetime.wait(load());
}

QCoro::Task<> ProformaScreen::load() {
    if (_loading || !_controller.supportsProformas() || !_controller.serverOk()) {
        co_return;
    }
    StoreController* controller = &_controller;
    // The flag is set before the first suspension, so a second call made during the fetch returns
    // at once. The refresh that follows shows the loading state and clears the earlier error from
    // view.
    _loading = true;
    _error.reset();
    refresh();
    // The page and trimmed search text are fixed here, so typing during the fetch does not alter
    // the request. Page 2 with "abc" asks for "/proformas?page=2&search=abc". Holding the call on
    // the heap in this frame keeps its address valid until the action ends.
    auto call = std::make_unique<ServerCall>(
        ServerCall{controller,
                   QStringLiteral("/proformas?") + formQuery({{QStringLiteral("page"), QString::number(_page)},
                                                              {QStringLiteral("search"), _search->text().trimmed()}}),
                   nlohmann::json()});
    const ServerCall* c = call.get();
    auto operation = [c]() -> QCoro::Task<nlohmann::json> {
        return fetchHistoryPage(c);
    };
    auto fetching = controller->action(operation);
    std::optional<nlohmann::json> page = co_await _lifetime.wait(std::move(fetching));
    _loading = false;
    if (page) {
        _error.reset();
        _history->setItems(page->at("items").get<std::vector<nlohmann::json>>());
        _hasMore = page->at("has_more") == true;
    } else {
        // A failed load keeps the tiles and the next-page flag of the last good page and only adds
        // the error.
        _error = controller->error();
    }
    refresh();
}

QCoro::Task<> ProformaScreen::open(nlohmann::json item, bool duplicate) {
    // This is the same test the model uses for its tile abilities, so an item without a usable id
    // ends here with no request sent.
    const std::optional<QString> path = proformaPath(member(item, "id"));
    if (!path) {
        co_return;
    }
    StoreController* controller = &_controller;
    auto call = std::make_unique<ServerCall>(ServerCall{controller, *path, nlohmann::json()});
    const ServerCall* c = call.get();
    auto operation = [c]() -> QCoro::Task<nlohmann::json> {
        return fetchFromServer(c);
    };
    // The history item only supplies the id. The full document is read from the server for both
    // opening and duplicating.
    auto fetching = controller->action(operation);
    std::optional<nlohmann::json> document = co_await _lifetime.wait(std::move(fetching));
    if (!document) {
        _error = controller->error();
        refresh();
        co_return;
    }
    // Duplicating hands the stored document to the form through reset() and shows no dialog. The
    // shop's details are not added on this way, only for the display below.
    if (duplicate) {
        reset(std::move(*document));
        co_return;
    }
    QString shop;
    // An unreadable shop name must not prevent the document from being shown, so a general label
    // replaces it.
    try {
        shop = controller->shopName();
    } catch (const std::exception&) {
        shop = AppStrings::text("Ma boutique");
    }
    const auto dialogs = _dialogs;
    // The shop's profile and platform shop are filled in only where the stored document lacks
    // them. The coroutine then stays suspended until the dialog ends.
    co_await _lifetime.wait(
        dialogs->showProforma(QPointer<QWidget>(this), withShopDetails(*controller, std::move(*document)), shop));
}

} // namespace tlr
