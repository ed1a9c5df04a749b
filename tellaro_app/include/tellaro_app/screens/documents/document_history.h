#pragma once

#include "tellaro_app/screens/documents/shared_rows_model.h"
#include "tlr_domain/lifetime.h"
#include "tlr_local_database/kept_list.h"

#include <QAbstractListModel>
#include <QListView>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <any>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <vector>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace tlr {

class ReceiptDialog;
class StoreController;

// One page read by a history list's loader: documents newest first, and where the following page starts. The
// cursor is whatever the loader understands (a journal position, a customer's date and id); an empty `next`
// means the last page.
struct DocumentListPage {
    std::vector<nlohmann::json> items{};
    std::any next{};
};

// Reads the page that starts at `cursor` (empty: from the newest). Called from the interface thread; the task
// it gives may fail, the list shows the failure and keeps what it holds.
using DocumentLoader = std::function<QCoro::Task<DocumentListPage>(std::any cursor)>;

// What a document's card shows, as translated texts, so that painting and the tests read the same thing.
struct DocumentTileText {
    bool manualInvoice = false;
    QString title;    // the receipt number
    QString kind;     // the kind, then the local date and time when "occurred_at" reads as one
    QString customer; // empty when not shown
    QString status;
    QString payment; // a document whose amounts do not add up shows why, in place of its payment state
    QString total;
};

// The card of one document in a history list: the document or receipt icon, the receipt number, the kind and
// date, the customer, the status, the payment state and the total. Painted for the rows on screen only; a
// tap (or Enter) opens the document's receipt.
class DocumentHistoryTile : public QStyledItemDelegate {
    Q_OBJECT

public:
    DocumentHistoryTile(StoreController& controller, bool showCustomer, QObject* parent = nullptr);

    bool showCustomer() const { return _showCustomer; }
    static DocumentTileText textOf(const nlohmann::json& document, bool showCustomer);
    // The receipt of that document over the context's window.
    ReceiptDialog* open(QWidget* context, const nlohmann::json& document) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    static constexpr int kFooterHeight = 68;

private:
    QPointer<StoreController> _controller;
    bool _showCustomer;
};

// The documents of a history list and, while one is wanted, the footer row (the progress ring or the button).
class DocumentHistoryModel : public SharedRowsModel<nlohmann::json> {
    Q_OBJECT

public:
    enum Role { DocumentRole = Qt::UserRole + 1, FooterRole };

    explicit DocumentHistoryModel(QObject* parent = nullptr);

    // Shows these documents: rows whose document is unchanged are left alone, so that the scroll position,
    // the current row and the painted tiles stay where they are.
    void setDocuments(const std::vector<nlohmann::json>& documents);
    // Shows these shared documents, held without a copy (SharedRowsModel::setRows).
    bool setSharedDocuments(std::vector<SharedListItem> documents) { return setRows(std::move(documents)); }
    // Adds a page after the documents held (the footer, when there is one, stays last).
    void appendDocuments(const std::vector<nlohmann::json>& documents);
    void setFooter(bool footer);
    bool footer() const { return _footer; }
    // The row of the footer, -1 without one.
    int footerRow() const { return _footer ? int(_rows.size()) : -1; }
    const std::vector<SharedListItem>& documents() const { return _rows; }
    const nlohmann::json* documentAt(int row) const { return rowAt(row); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    bool _footer = false;
};

// The scrolling view of a history list: pixel scrolling, and room left under the last row.
class DocumentHistoryView : public QListView {
    Q_OBJECT

public:
    explicit DocumentHistoryView(QWidget* parent = nullptr);
    void setInsets(QMargins insets);
    // Lays the rows out now when a change left it for later, so that the scroll extent is known.
    void ensureLaidOut();

Q_SIGNALS:
    void rowActivated(int row);

protected:
    void updateGeometries() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QMargins _insets;
};

// The one scrolling list of documents wherever the register shows a document history. It reads pages through
// its loader from the newest, reads the next page by itself when fewer than 360 px of loaded rows remain under
// the visible part, and reads the list again when the revision it is given changes, but only while it is on
// display: a revision raised while its page is hidden is read when the page shows again, and a reload reads as
// many pages as it takes to show at least as many documents as before. A reload overtakes a read in progress
// (the older read's pages are dropped when they arrive); two plain reads never run at once. Without a loader
// it shows its fixed items and never reads.
//
// Its user gives it a key of its own (the journal, the receipt mode, a filter, a customer) by replacing it with
// a new list when that key changes.
class DocumentHistoryList : public QWidget {
    Q_OBJECT

public:
    struct Options {
        std::int64_t revision = 0;
        DocumentLoader loader{}; // none: show `items`
        std::vector<nlohmann::json> items{};
        QString emptyText; // French, translated when shown
        QMargins insets{};
    };

    static constexpr int kNearEnd = 360;

    // Takes `tile` (which paints and opens each document).
    DocumentHistoryList(DocumentHistoryTile* tile, Options options, QWidget* parent = nullptr);
    ~DocumentHistoryList() override;

    // The user's rebuild: the revision it reads, and the fixed items of a list without loader.
    void setRevision(std::int64_t revision);
    void setItems(std::vector<nlohmann::json> items);

    // The documents shown now (loaded, or the fixed items).
    const std::vector<nlohmann::json>& shownDocuments() const;
    bool loading() const { return _loading; }
    const std::optional<QString>& errorText() const { return _error; }
    bool hasNext() const { return _next.has_value(); }
    // How many loader calls were made, for the tests.
    int loaderCalls() const { return _loaderCalls; }

    DocumentHistoryView* view() const { return _view; }
    DocumentHistoryModel* model() const { return _model; }
    DocumentHistoryTile* tile() const { return _tile; }
    // The footer's button (retry or next page), none while there is none or a read runs.
    QPushButton* footerButton() const;
    QLabel* emptyLabel() const { return _empty; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _refreshIfVisible();
    void _read(bool reload);
    void _nearEnd();
    void _nearEndAfterFrame();
    void _show();
    void _updateFooter();
    QCoro::Task<> _readPages(bool reload, std::any cursor, std::size_t target);

    DocumentHistoryTile* _tile;
    DocumentLoader _loader;
    std::vector<nlohmann::json> _items;
    QString _emptyText;
    std::int64_t _revision = 0;

    std::vector<nlohmann::json> _documents;
    std::any _next;
    bool _loading = false;
    bool _reloading = false;
    std::optional<QString> _error;
    // Moves on with each read: the pages of an overtaken read are dropped.
    Generation _reads;
    std::optional<std::int64_t> _lastRevision;
    int _loaderCalls = 0;
    bool _closed = false;

    QStackedLayout* _stack = nullptr;
    QLabel* _empty = nullptr;
    DocumentHistoryView* _view = nullptr;
    DocumentHistoryModel* _model = nullptr;
    QPointer<QWidget> _footer;
    Lifetime _lifetime;
};

} // namespace tlr
