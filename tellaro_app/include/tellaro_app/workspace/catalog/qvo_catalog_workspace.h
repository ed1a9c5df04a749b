#pragma once

#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"
#include "tlr_workspace/qvo_catalog_state.h"
#include "tlr_workspace/qvo_prompts.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tlr {

class StoreController;
class QvoEditorDialogs;
class QvoPendingCard;
class QvoProductPackCard;

// The workspace's dialogs on screen: message boxes and the system file dialogs, opened without a nested event
// loop, each answering on a later turn of the event loop.
class QvoWidgetPrompts final : public QvoPrompts {
public:
    explicit QvoWidgetPrompts(QWidget* context) : _context(context) {}
    QCoro::Task<bool> confirm(QvoConfirmation confirmation) override;
    QCoro::Task<std::optional<QString>> openFile(QString groupLabel, QStringList extensions) override;
    QCoro::Task<std::optional<QString>> saveFile(QString suggestedName) override;
    // The host's file selector when it brought one, else the system file dialog.
    QCoro::Task<std::vector<QvoPickedFile>> openFiles(QvoFileGroup group, bool multiple) override;

private:
    QPointer<QWidget> _context;
};

// The prompts a screen of the workspace was given, or its own widget prompts over `context` when it was given
// none (as the shell builds the page): a confirmation never silently ends for want of a dialog.
std::shared_ptr<QvoPrompts> qvoPromptsOr(std::shared_ptr<QvoPrompts> given, QWidget* context);

// The rows of one page with their texts and the thumbnail views of the rows shown; a page whose rows did not
// change changes nothing (no reset, so scroll position and selection stay).
class QvoCatalogModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { subtitleRole = Qt::UserRole + 1, rowRole };

    explicit QvoCatalogModel(QvoCatalogState& state, StoreController& controller, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setRows(std::vector<nlohmann::json> rows, const nlohmann::json& page);
    const nlohmann::json& row(int index) const { return _rows.at(std::size_t(index)); }
    // Draws the thumbnail of a row.
    void paintThumbnail(int index, QPainter* painter, const QRect& box, qreal devicePixelRatio) const;
    // The thumbnail view kept for a row id (tests look inside).
    QObject* thumbnailOf(std::int64_t id) const;

private:
    void rowChanged(std::int64_t id);

    QvoCatalogState& _state;
    StoreController& _controller;
    std::vector<nlohmann::json> _rows;
    std::vector<QString> _titles;
    std::vector<QString> _subtitles;
    nlohmann::json _protocolKey;
    std::map<std::int64_t, std::unique_ptr<QObject>> _thumbnails;
};

// Paints a row as a card: the thumbnail, the title, the subtitle lines and the trailing menu (or check) button.
class QvoCatalogDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    QvoCatalogDelegate(QvoCatalogModel& model, bool picker, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    static QRect trailingButton(const QStyleOptionViewItem& option);

Q_SIGNALS:
    void trailingClicked(int row);

private:
    QvoCatalogModel& _model;
    bool _picker;
};

// The marketplace media library (media) or product list, or, in picker mode, the media picker's list: gates,
// toolbar, banners, the pack card, the pending operations card, the virtualised rows and the pager, drawn from
// `QvoCatalogState`.
class QvoCatalogWorkspace : public QWidget {
    Q_OBJECT

public:
    QvoCatalogWorkspace(StoreController& controller, bool media, bool picker = false,
                        std::optional<std::string> filter = std::nullopt, QWidget* parent = nullptr,
                        std::shared_ptr<QvoPrompts> prompts = nullptr, QvoCatalogTimings timings = {});
    ~QvoCatalogWorkspace() override;

    QvoCatalogState& state() { return *_state; }
    QvoCatalogModel& model() { return *_model; }
    // The row operations menu of a row, as the trailing button opens it.
    std::unique_ptr<QMenu> rowMenu(const nlohmann::json& row);
    // The dialogs the product editor opens (tests answer them); the real ones by default.
    void setEditorDialogs(std::shared_ptr<QvoEditorDialogs> dialogs) { _editorDialogs = std::move(dialogs); }

Q_SIGNALS:
    // Picker mode: the user chose this row (state().picked()).
    void picked();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void refreshView();
    void openRowMenu(int row);

    StoreController& _controller;
    std::shared_ptr<QvoPrompts> _prompts;
    std::shared_ptr<QvoEditorDialogs> _editorDialogs;
    QvoCatalogState* _state = nullptr;
    QvoCatalogModel* _model = nullptr;

    QLabel* _gate = nullptr;
    QWidget* _content = nullptr;
    QLineEdit* _search = nullptr;
    QComboBox* _filter = nullptr;
    QToolButton* _refresh = nullptr;
    QPushButton* _add = nullptr;
    QLabel* _staleBanner = nullptr;
    QLabel* _errorBanner = nullptr;
    QLabel* _pendingErrorBanner = nullptr;
    QLabel* _infoBanner = nullptr;
    QLabel* _scopeBanner = nullptr;
    QvoProductPackCard* _packCard = nullptr;
    QLabel* _stats = nullptr;
    QProgressBar* _progress = nullptr;
    QWidget* _emptyBox = nullptr;
    QLabel* _emptyText = nullptr;
    QPushButton* _retry = nullptr;
    QvoPendingCard* _pendingCard = nullptr;
    QLabel* _noResults = nullptr;
    QListView* _list = nullptr;
    QWidget* _pager = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _pageLabel = nullptr;
    QPushButton* _next = nullptr;
};

// The media picker: the media library in picker mode (optionally one kind of file, such as "image") in a dialog
// that closes accepted with the row the user chose, or rejected by "Annuler".
class QvoMediaPickerDialog : public QDialog {
    Q_OBJECT

public:
    QvoMediaPickerDialog(StoreController& controller, std::optional<std::string> filter, QWidget* parent = nullptr,
                         std::shared_ptr<QvoPrompts> prompts = nullptr, QvoCatalogTimings timings = {});

    QvoCatalogWorkspace& workspace() { return *_workspace; }
    const std::optional<nlohmann::json>& chosen() const { return _chosen; }

private:
    QvoCatalogWorkspace* _workspace = nullptr;
    std::optional<nlohmann::json> _chosen;
};

} // namespace tlr
