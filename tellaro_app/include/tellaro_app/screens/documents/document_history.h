#pragma once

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

// One place where two lists of shared entries differ: after `kept` entries the same in both, `removed` entries of
// the first give way to `inserted` entries of the second.
struct EntryRun {
    std::size_t kept = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
};

// Where `before` and `after` differ, found in one walk over both by the identity of their entries (`keyOf`, a
// pointer): an entry that stays keeps its place relative to the others that stay, so a patch of a few entries
// costs one pass. Each gap is closed by looking `window` entries ahead on either side. `exact` is false when an
// entry was counted both removed and inserted (it moved, or its gap was wider than the window): the runs still
// turn `before` into `after`, but not with the fewest changes. At most `mostRuns` runs are kept (`overflow` then).
struct EntryRuns {
    std::vector<EntryRun> runs;
    bool exact = true;
    bool overflow = false;
};

template <typename Before, typename After, typename KeyOf>
EntryRuns entryRuns(const Before& before, const After& after, KeyOf keyOf, std::size_t mostRuns,
                    std::size_t window = 32) {
    EntryRuns out;
    std::vector<const void*> gone;
    std::vector<const void*> come;
    const std::size_t nb = before.size();
    const std::size_t na = after.size();
    const auto same = [&](std::size_t i, std::size_t j) { return keyOf(before[i]) == keyOf(after[j]); };
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t kept = 0;
    while (i < nb || j < na) {
        if (i < nb && j < na && same(i, j)) {
            ++kept;
            ++i;
            ++j;
            continue;
        }
        if (out.runs.size() == mostRuns) {
            out.overflow = true;
            return out;
        }
        EntryRun run{kept, 0, 0};
        kept = 0;
        while (i < nb || j < na) {
            if (i < nb && j < na && same(i, j)) {
                break;
            }
            if (j == na || i == nb) {
                for (; i < nb; ++i, ++run.removed) {
                    gone.push_back(keyOf(before[i]));
                }
                for (; j < na; ++j, ++run.inserted) {
                    come.push_back(keyOf(after[j]));
                }
                break;
            }
            std::size_t ahead = i + 1;
            const std::size_t beforeEnd = std::min(nb, i + window);
            while (ahead < beforeEnd && !same(ahead, j)) {
                ++ahead;
            }
            if (ahead < beforeEnd) {
                for (; i < ahead; ++i, ++run.removed) {
                    gone.push_back(keyOf(before[i]));
                }
                break;
            }
            ahead = j + 1;
            const std::size_t afterEnd = std::min(na, j + window);
            while (ahead < afterEnd && !same(i, ahead)) {
                ++ahead;
            }
            if (ahead < afterEnd) {
                for (; j < ahead; ++j, ++run.inserted) {
                    come.push_back(keyOf(after[j]));
                }
                break;
            }
            gone.push_back(keyOf(before[i++]));
            ++run.removed;
            come.push_back(keyOf(after[j++]));
            ++run.inserted;
        }
        out.runs.push_back(run);
    }
    if (!gone.empty() && !come.empty()) {
        // Only the entries that differ are looked up, never the whole lists.
        const bool fewerGone = gone.size() <= come.size();
        const std::unordered_set<const void*> smaller(fewerGone ? gone.begin() : come.begin(),
                                                      fewerGone ? gone.end() : come.end());
        for (const void* key : fewerGone ? come : gone) {
            if (smaller.count(key)) {
                out.exact = false;
                break;
            }
        }
    }
    return out;
}

// The documents of a history list and, while one is wanted, the footer row (the progress ring or the button).
class DocumentHistoryModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { DocumentRole = Qt::UserRole + 1, FooterRole };

    explicit DocumentHistoryModel(QObject* parent = nullptr);

    // Shows these documents: rows whose document is unchanged are left alone, so that the scroll position,
    // the current row and the painted tiles stay where they are.
    void setDocuments(const std::vector<nlohmann::json>& documents);
    // Shows these shared documents, held without a copy (each one immutable). An entry held before and still
    // there stays its row; the rows of entries gone are removed and those of new entries inserted, a new entry
    // where one left being that row changed, so that the current row follows its document. A change in too many
    // places (or an entry that moved) resets the model instead; answers whether it did.
    bool setSharedDocuments(std::vector<SharedListItem> documents);
    // Adds a page after the documents held (the footer, when there is one, stays last).
    void appendDocuments(const std::vector<nlohmann::json>& documents);
    void setFooter(bool footer);
    bool footer() const { return _footer; }
    // The row of the footer, -1 without one.
    int footerRow() const { return _footer ? int(_documents.size()) : -1; }
    const std::vector<SharedListItem>& documents() const { return _documents; }
    // The row of that entry, -1 when it is not shown.
    int rowOf(const nlohmann::json* document) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    const nlohmann::json* documentAt(int row) const;

    // Above this many places changed, setSharedDocuments resets: the signals of each run would cost more.
    static constexpr int kMostRuns = 64;

private:
    void applyRuns(const std::vector<EntryRun>& runs, const std::vector<SharedListItem>& documents);

    std::vector<SharedListItem> _documents;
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
