// The marketplace media library and product list: what QvoCatalogState holds, drawn as gates, a toolbar,
// banners, the pack card, the pending operations card, virtualised row cards with their thumbnails and a pager.

#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"

#include "../turn_wait.h"
#include "tlr_contracts/qvo_json_rules.h"

#include "base/dialog_wait.h"

#include "tellaro_app/base/host_providers.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/catalog/qvo_product_editor.h"
#include "tellaro_app/workspace/catalog/qvo_product_pack_card.h"
#include "tellaro_app/workspace/qvo_pending_card.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/thumbnail_refs.h"
#include "tlr_workspace/qvo_command.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// The three handlers below that catch an exception (a row's thumbnail, a row's painting, the
// reading of the rows) log it here and carry on, so that bad data costs part of the screen and
// does not travel up into Qt's event handling.
Q_LOGGING_CATEGORY(catalogUiLog, "tlr.ui")

constexpr int kRowHeight = 84;
// Height of a row whose subtitle has exactly one line break; sizeHint() grows it from there.
constexpr int kProductRowHeight = 104;

std::int64_t idOf(const nlohmann::json& row, const char* key = "id") {
    const nlohmann::json& id = qvoMember(row, key);
    return id.is_number_integer() ? id.get<std::int64_t>() : 0;
}

// Makes a label that starts hidden and so takes no room in the column until showBanner() gives it
// a text. The error colour is read from the theme once, here, and set through the palette.
QLabel* banner(const QString& name, QWidget* parent, bool error) {
    auto* label = plainTextLabel(QString(), parent, 13);
    label->setObjectName(name);
    label->setWordWrap(true);
    if (error) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, currentTheme().error);
        label->setPalette(palette);
    }
    label->setVisible(false);
    return label;
}

// An absent text hides the label and leaves its old words in place; an empty string counts as
// present and still shows it. The text is set only when it differs, since refreshView() calls this
// on each pass and a needless setText would lay the label out again.
void showBanner(QLabel* label, const std::optional<QString>& text) {
    label->setVisible(text.has_value());
    if (text && label->text() != *text) {
        label->setText(*text);
    }
}

} // namespace

// ---- Prompts ----

namespace {

// The files a file dialog reports as chosen, taken as it accepts, so that they hold even when the window goes
// before the waiter resumes.
std::shared_ptr<QStringList> chosenFiles(QFileDialog* dialog) {
    auto chosen = std::make_shared<QStringList>();
    // The lambda and the caller share ownership of the list, so it outlives whichever of the two
    // goes first. A cancelled dialog does not emit filesSelected and leaves the list empty.
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                     [chosen](const QStringList& files) { *chosen = files; });
    return chosen;
}

} // namespace

// A given object wins; otherwise dialogs are made with the context widget as their parent. The
// workspace passes itself as context, so its default prompts open over it and are deleted with it.
std::shared_ptr<QvoPrompts> qvoPromptsOr(std::shared_ptr<QvoPrompts> given, QWidget* context) {
    if (given) {
        return given;
    }
    return std::make_shared<QvoWidgetPrompts>(context);
}

// Shows the box without a nested event loop: the coroutine suspends until the box has ended, then
// returns what the click handler noted. True comes only from the accept button; cancelling,
// closing or losing the box gives false. The confirmation is taken by value because it has to live
// in the coroutine across the awaits.
QCoro::Task<bool> QvoWidgetPrompts::confirm(QvoConfirmation confirmation) {
    QPointer<QMessageBox> box = new QMessageBox(_context);
    box->setObjectName(QStringLiteral("qvo-confirm"));
    outlineOverDialog(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Plain text keeps markup characters in the lead or the message visible as typed; with
    // automatic detection Qt could render them as rich text. The lead is put in front as it is,
    // while the message goes through AppStrings.
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(AppStrings::text(confirmation.title));
    box->setText(confirmation.lead + AppStrings::text(confirmation.text));
    auto* cancel = box->addButton(AppStrings::text(confirmation.cancel), QMessageBox::RejectRole);
    auto* accept = box->addButton(AppStrings::text(confirmation.accept), QMessageBox::AcceptRole);
    accept->setObjectName(QStringLiteral("qvo-confirm-accept"));
    cancel->setObjectName(QStringLiteral("qvo-confirm-cancel"));
    // Enter pressed as the box appears lands on cancel, so a confirmation takes a deliberate
    // choice of the other button.
    box->setDefaultButton(cancel);
    // The answer is taken as the button is pressed, so that it holds even when the window goes before the waiter
    // resumes. A box deleted with its context answers no.
    auto accepted = std::make_shared<bool>(false);
    // The two button pointers are compared while the box is still alive. Only the resulting bool
    // is kept, in shared storage that does not depend on the box.
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [accepted, accept](QAbstractButton* button) { *accepted = button == accept; });
    // The waiter and its awaitable are both set up before open(), so the end of the box cannot
    // come before something listens for it. The other dialogs below keep the same order.
    DialogWait doneWait(box.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    box->open();
    co_await unowned(std::move(done));
    // Read from the shared flag and not from the box, which WA_DeleteOnClose may have destroyed by
    // the time the coroutine resumes.
    const bool yes = *accepted;
    co_await unowned(nextTurn());
    co_return yes;
}

// Asks for one existing file and returns its path, or nothing when the dialog is cancelled. It
// hands back the path alone; the file is not opened here.
QCoro::Task<std::optional<QString>> QvoWidgetPrompts::openFile(QString groupLabel, QStringList extensions) {
    QPointer<QFileDialog> dialog = new QFileDialog(_context);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    QStringList patterns;
    for (const QString& ext : extensions) {
        patterns << QStringLiteral("*.") + ext;
    }
    // Qt takes the patterns between the brackets, separated by spaces: a group "Documents" with
    // the extensions pdf and txt becomes "Documents (*.pdf *.txt)". The extensions must therefore
    // come without their dot.
    dialog->setNameFilter(AppStrings::text(groupLabel) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                          QStringLiteral(")"));
    const auto files = chosenFiles(dialog);
    DialogWait doneWait(dialog.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    std::optional<QString> chosen;
    // Both conditions are needed: the result rules out a cancelled dialog, and the emptiness check
    // guards constFirst(), which must not be called on an empty list.
    if (result == QDialog::Accepted && !files->isEmpty()) {
        chosen = files->constFirst();
    }
    co_await unowned(nextTurn());
    co_return chosen;
}

// Returns the chosen files already turned into QvoPickedFile values, an empty vector standing for
// a cancelled dialog. A file selector supplied by the host replaces the Qt dialog entirely, and
// its answer is returned unchanged.
QCoro::Task<std::vector<QvoPickedFile>> QvoWidgetPrompts::openFiles(QvoFileGroup group, bool multiple) {
    if (FileSelector* host = hostProviders().fileSelector) {
        // The group can be moved away here because this branch returns; the Qt path below still
        // finds it whole.
        std::vector<QvoPickedFile> picked = co_await unowned(host->openFiles(std::move(group), multiple));
        co_return picked;
    }
    QPointer<QFileDialog> dialog = new QFileDialog(_context);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    QStringList patterns;
    for (const QString& ext : group.extensions) {
        patterns << QStringLiteral("*.") + ext;
    }
    dialog->setNameFilter(AppStrings::text(group.label) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                          QStringLiteral(")"));
    const auto chosen = chosenFiles(dialog);
    DialogWait doneWait(dialog.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    std::vector<QvoPickedFile> files;
    if (result == QDialog::Accepted) {
        for (const QString& path : *chosen) {
            // A path for which qvoPickedFile() gives nothing is left out, so the result can be
            // shorter than the selection, or empty although the dialog was accepted.
            if (auto file = qvoPickedFile(path)) {
                files.push_back(std::move(*file));
            }
            // In single mode the loop ends after the first path, whether or not that path gave a
            // file: a second one is not tried in its place.
            if (!multiple) {
                break;
            }
        }
    }
    co_await unowned(nextTurn());
    co_return files;
}

// Returns the path the user settled on and writes nothing; the caller does the saving. The
// suggested name is only a starting point that can be changed in the dialog.
QCoro::Task<std::optional<QString>> QvoWidgetPrompts::saveFile(QString suggestedName) {
    QPointer<QFileDialog> dialog = new QFileDialog(_context);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->selectFile(suggestedName);
    const auto files = chosenFiles(dialog);
    DialogWait doneWait(dialog.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    std::optional<QString> chosen;
    if (result == QDialog::Accepted && !files->isEmpty()) {
        chosen = files->constFirst();
    }
    co_await unowned(nextTurn());
    co_return chosen;
}

// ---- Media picker ----

QvoMediaPickerDialog::QvoMediaPickerDialog(StoreController& controller, std::optional<std::string> filter,
                                           QWidget* parent, std::shared_ptr<QvoPrompts> prompts,
                                           QvoCatalogTimings timings)
    : QDialog(parent) {
    setObjectName(QStringLiteral("qvo-media-picker"));
    setWindowTitle(AppStrings::text("Médias"));
    resize(860, 640);
    auto* column = new QVBoxLayout(this);
    // The two true arguments select the media library and the picker mode. In that mode the
    // workspace has no filter box, no add button and no row menu, and the button at the end of a
    // row chooses the row.
    _workspace = new QvoCatalogWorkspace(controller, true, true, std::move(filter), this, std::move(prompts), timings);
    column->addWidget(_workspace, 1);
    auto* buttons = new QDialogButtonBox(this);
    // Cancel is the single button: the dialog is accepted through the workspace's picked signal
    // and in no other way here.
    auto* cancel = buttons->addButton(AppStrings::text("Annuler"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("qvo-media-picker-cancel"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
    // The row is copied into the dialog before accept(), so it is in place when the finished
    // signals go out and no longer depends on the workspace's state.
    connect(_workspace, &QvoCatalogWorkspace::picked, this, [this] {
        _chosen = _workspace->state().picked();
        accept();
    });
}

// ---- Product editor ----

namespace {

// Shows the editor and completes once it has closed, whatever its result; the result is not passed
// on. The two widgets come as QPointers because the coroutine holds them itself and either can be
// deleted meanwhile. With the parent gone the editor simply opens without one.
QCoro::Task<> openProductEditor(QPointer<QWidget> parent, QPointer<StoreController> controller, nlohmann::json form,
                                nlohmann::json capabilities, std::shared_ptr<QvoEditorDialogs> dialogs) {
    // The editor takes the controller by reference, so a controller that has gone must be caught
    // before it is dereferenced.
    if (!controller) {
        co_return;
    }
    QPointer<QvoProductEditor> dialog =
        new QvoProductEditor(*controller, std::move(form), std::move(capabilities), parent, std::move(dialogs));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    DialogWait wait(dialog.data());
    auto done = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    co_await unowned(std::move(done));
    co_await unowned(nextTurn());
}

} // namespace

// ---- Model ----

QvoCatalogModel::QvoCatalogModel(QvoCatalogState& state, StoreController& controller, QObject* parent)
    : QAbstractListModel(parent), _state(state), _controller(controller) {}

// A flat list: a valid parent is one of the rows, and rows have no children.
int QvoCatalogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

// Serves text only, from the copies setRows() made, so painting does not rebuild titles. _titles
// and _subtitles run parallel to _rows, one entry for each, which is why the check against
// rowCount() covers all three. Thumbnails go through paintThumbnail() and not through a role.
QVariant QvoCatalogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto i = std::size_t(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return _titles[i];
    case subtitleRole:
        return _subtitles[i];
    default:
        return {};
    }
}

// The map keeps ownership and the pointer holds until the next setRows(). Null means either an
// unknown id or a row whose thumbnail was refused.
QObject* QvoCatalogModel::thumbnailOf(std::int64_t id) const {
    const auto found = _thumbnails.find(id);
    return found == _thumbnails.end() ? nullptr : found->second.get();
}

// Asks the view to repaint the rows that have this id. The loop does not stop at the first match,
// because rows with the same id share one thumbnail. data() has nothing for DecorationRole; the
// signal serves to bring the delegate back to paintThumbnail().
void QvoCatalogModel::rowChanged(std::int64_t id) {
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        if (idOf(_rows[i]) == id) {
            const QModelIndex at = index(int(i));
            Q_EMIT dataChanged(at, at, {Qt::DecorationRole});
        }
    }
}

// Takes over a new set of rows in two stages: first the thumbnails are matched by id, then the
// rows and their texts are replaced with the mildest signal that fits. Thumbnails are handled even
// when the rows are unchanged, since their source or the right to preview may have changed while
// the row data stayed equal.
void QvoCatalogModel::setRows(std::vector<nlohmann::json> rows, const nlohmann::json& page) {
    const bool media = _state.media();
    // The page says whether its rows carry thumbnail references. At most one of the two flags is
    // true, as each requires the other kind of list; a null page or another protocol number leaves
    // both false and leads to previews by media id.
    const bool mediaProtocol = media && qvoMember(page, "media_thumbnail_protocol") == 1;
    const bool productProtocol = !media && qvoMember(page, "thumbnail_protocol") == 1;
    std::vector<QString> titles;
    std::vector<QString> subtitles;
    for (const auto& row : rows) {
        titles.push_back(_state.title(row));
        subtitles.push_back(_state.subtitle(row));
    }
    // The texts are compared as well as the rows: they come from the state, so they can differ for
    // identical row data.
    const bool same = rows == _rows && titles == _titles && subtitles == _subtitles;

    // Thumbnail views: kept for the rows that stay, updated with their new settings, dropped for the others.
    std::map<std::int64_t, std::unique_ptr<QObject>> kept;
    for (const auto& row : rows) {
        const std::int64_t id = idOf(row);
        auto previous = _thumbnails.find(id);
        std::unique_ptr<QObject> view = previous != _thumbnails.end() ? std::move(previous->second) : nullptr;
        // The try block covers one row, so a malformed reference costs that row its picture and
        // the loop goes on with the next.
        try {
            if (mediaProtocol || productProtocol) {
                const nlohmann::json& reference = qvoMember(row, "thumbnail");
                if (mediaProtocol) {
                    std::optional<MediaThumbnailRef> ref;
                    // A row whose thumbnail member is missing or is not an object leaves the
                    // reference empty; that is passed on as such and is not an error.
                    if (reference.is_object()) {
                        ref = MediaThumbnailRef::fromJson(reference);
                    }
                    auto source = thumbnailSource(_state.mediaThumbnails());
                    // An existing view is reused only if it is of the kind this protocol needs.
                    // The cast gives null both for a new row and for a view of another kind, left
                    // from a page with a different protocol; in both cases a new view is made, and
                    // the assignment destroys the unsuitable one.
                    if (auto* image = dynamic_cast<MediaThumbnailImage*>(view.get())) {
                        image->update(std::move(source), ref);
                    } else {
                        view = std::make_unique<MediaThumbnailImage>(std::move(source), ref);
                    }
                } else {
                    std::optional<ProductThumbnailRef> ref;
                    if (reference.is_object()) {
                        ref = ProductThumbnailRef::fromJson(reference);
                    }
                    auto source = thumbnailSource(_state.productThumbnails());
                    if (auto* image = dynamic_cast<ProductThumbnailImage*>(view.get())) {
                        image->update(std::move(source), ref);
                    } else {
                        view = std::make_unique<ProductThumbnailImage>(std::move(source), ref);
                    }
                }
            } else {
                // A media row is its own picture, a product points to one through image_id; a
                // product without an image ends up with media id 0.
                const std::int64_t mediaId = media ? id : idOf(row, "image_id");
                // Both lists need the media_read scope. A media row must also declare itself
                // previewable, a check products skip: with the scope granted, a media row whose
                // preview is false gives false, while a product row gives true.
                const bool previewable = _state.scope("media_read") && (!media || qvoMember(row, "preview") == true);
                if (auto* preview = dynamic_cast<QvoMediaThumbnail*>(view.get())) {
                    preview->update(mediaId, previewable);
                } else {
                    view = std::make_unique<QvoMediaThumbnail>(_controller, mediaId, previewable);
                }
            }
        } catch (const std::exception& failure) {
            qCWarning(catalogUiLog) << "thumbnail reference refused:" << failure.what();
            // A null entry makes paintThumbnail() fall back to the placeholder, where a
            // half-updated view could still show the picture of the previous reference.
            view.reset();
        }
        if (view && (previous == _thumbnails.end() || previous->second == nullptr)) {
            if (auto* picture = dynamic_cast<ThumbnailPicture*>(view.get())) {
                connect(picture, &ThumbnailPicture::changed, this, [this, id] { rowChanged(id); });
            } else if (auto* preview = dynamic_cast<QvoMediaThumbnail*>(view.get())) {
                connect(preview, &QvoMediaThumbnail::changed, this, [this, id] { rowChanged(id); });
            }
        }
        // Keyed by id, so of two rows with the same id the later one's view replaces the earlier
        // one's.
        kept[id] = std::move(view);
    }
    // Views still owned by the old map belong to rows that are gone, and this assignment destroys
    // them. Those of the remaining rows were moved out of it in the loop.
    _thumbnails = std::move(kept);
    // Nothing visible in the texts changed, so no signal is sent and the view keeps its scroll
    // position and current row.
    if (same) {
        return;
    }
    // The test is on the count alone: going from 20 rows to 20 others takes this path even if they
    // are a different page, while going from 20 to 7 takes the reset below. The emptiness check
    // keeps index(0) valid for the signal.
    if (rows.size() == _rows.size() && !_rows.empty()) {
        // Same number of rows: only their contents changed, the view keeps its scroll and current row.
        _rows = std::move(rows);
        _titles = std::move(titles);
        _subtitles = std::move(subtitles);
        Q_EMIT dataChanged(index(0), index(rowCount() - 1));
        return;
    }
    // The number of rows differs, so views must forget their indexes. The three vectors change
    // together between begin and end, since a view may ask for data as soon as the reset ends.
    beginResetModel();
    _rows = std::move(rows);
    _titles = std::move(titles);
    _subtitles = std::move(subtitles);
    endResetModel();
}

// The index must be a current row: at() throws for one out of range, and the delegate's paint()
// catches that. The placeholder drawn when there is no view depends on whether this is the media
// list or the product list.
void QvoCatalogModel::paintThumbnail(int index, QPainter* painter, const QRect& box, qreal devicePixelRatio) const {
    QObject* view = thumbnailOf(idOf(_rows.at(std::size_t(index))));
    if (auto* picture = dynamic_cast<ThumbnailPicture*>(view)) {
        picture->paint(painter, box, devicePixelRatio);
    } else if (auto* preview = dynamic_cast<QvoMediaThumbnail*>(view)) {
        preview->paint(painter, box, devicePixelRatio);
    } else {
        paintThumbnailPlaceholder(painter, box, _state.media());
    }
}

// ---- Delegate ----

QvoCatalogDelegate::QvoCatalogDelegate(QvoCatalogModel& model, bool picker, QObject* parent)
    : QStyledItemDelegate(parent), _model(model), _picker(picker) {}

// The one definition of where the button at the end of a row lies, shared by the painting, the
// click test and the placing of the menu; they would drift apart if one computed it separately.
// For a row at 0,0 of 400 × 84 the card is 396 × 76 at 2,4, its right() is 397, and the button
// starts at x = 397 - 12 - 32 = 353 and y = 41 - 16 = 25. From right to left it starts at x = 14.
QRect QvoCatalogDelegate::trailingButton(const QStyleOptionViewItem& option) {
    const QRect card = option.rect.adjusted(2, 4, -2, -4);
    const bool rtl = option.direction == Qt::RightToLeft;
    const int x = rtl ? card.left() + 12 : card.right() - 12 - 32;
    return {x, card.center().y() - 16, 32, 32};
}

// Draws the whole card itself and does not call the base class, so the usual selection background
// does not appear. Everything is placed from option.rect and mirrored by hand for right-to-left
// layouts, because the painter does not mirror coordinates.
void QvoCatalogDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    try {
        const CorvelTheme& theme = currentTheme();
        painter->save();
        const QRect card = option.rect.adjusted(2, 4, -2, -4);
        painter->setRenderHint(QPainter::Antialiasing);
        // Focus is shown by the colour of the outline alone; a row that is selected but not
        // focused looks like the others.
        painter->setPen(option.state.testFlag(QStyle::State_HasFocus) ? theme.primary : theme.outlineVariant);
        painter->setBrush(theme.surface);
        painter->drawRoundedRect(card, theme.cardRadius, theme.cardRadius);
        const bool rtl = option.direction == Qt::RightToLeft;
        // Centred vertically in the card, 12 pixels from its starting edge. In a row of 84 the
        // card is 76 high, so a box of 52 begins (76 - 52) / 2 = 12 below the card's top.
        const QRect box(rtl ? card.right() - 12 - kThumbnailBox : card.left() + 12,
                        card.top() + (card.height() - kThumbnailBox) / 2, kThumbnailBox, kThumbnailBox);
        // The widget's own ratio matters when screens differ in scale; the application's value
        // serves when the option carries no widget.
        const qreal ratio = option.widget ? option.widget->devicePixelRatioF() : qApp->devicePixelRatio();
        _model.paintThumbnail(index.row(), painter, box, ratio);

        const QRect button = trailingButton(option);
        // The icon tells what the click will do: a tick where it chooses the row, an arrow where
        // it opens the row's menu.
        const QIcon icon = _picker ? appIcon(AppIcon::check, theme.primary, 20)
                                   : QApplication::style()->standardIcon(QStyle::SP_TitleBarUnshadeButton);
        // The inset of 6 on each side leaves 20 of the button's 32 pixels, the size the tick is
        // requested in.
        icon.paint(painter, button.adjusted(6, 6, -6, -6));

        // The text keeps clear of the box and the button: 12 + 52 + 12 = 76 on the thumbnail's
        // side and 12 + 32 + 12 = 56 on the other. In a card 396 wide that leaves 264 for the
        // text.
        QRect text =
            rtl ? card.adjusted(56, 8, -(24 + kThumbnailBox), -8) : card.adjusted(24 + kThumbnailBox, 8, -56, -8);
        const int align = int(Qt::AlignTop) | int(rtl ? Qt::AlignRight : Qt::AlignLeft);
        const QFont title = corvelFont(14, QFont::DemiBold);
        const QFontMetrics titleMetrics(title);
        painter->setFont(title);
        painter->setPen(theme.onSurface);
        painter->drawText(
            text, align, titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
        // Only the top edge moves, so the remaining rectangle shrinks while its bottom stays on
        // the card's margin. The same is done after each subtitle line below.
        text.adjust(0, titleMetrics.height() + 2, 0, 0);
        const QFont body = corvelFont(12);
        const QFontMetrics bodyMetrics(body);
        painter->setFont(body);
        painter->setPen(theme.onSurfaceVariant);
        // Each line is elided on its own, so a long one does not wrap into the next. sizeHint()
        // counts the same line breaks to make room for them; a change to the separator has to be
        // made in both.
        for (const QString& line : index.data(QvoCatalogModel::subtitleRole).toString().split(QLatin1Char('\n'))) {
            painter->drawText(text, align, bodyMetrics.elidedText(line, Qt::ElideRight, text.width()));
            text.adjust(0, bodyMetrics.height() + 1, 0, 0);
        }
        painter->restore();
    } catch (const std::exception& failure) {
        qCWarning(catalogUiLog) << "catalog row not painted:" << failure.what();
    }
}

// Height follows from the line breaks in the subtitle: none gives 84, one gives 104, two give 104
// + 16 = 120. The width is whatever the view offers, as the text is elided to fit.
QSize QvoCatalogDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int lines = int(index.data(QvoCatalogModel::subtitleRole).toString().count(QLatin1Char('\n')));
    return {option.rect.width(), lines >= 1 ? kProductRowHeight + (lines - 1) * 16 : kRowHeight};
}

// Called by the view for events on a row, though no editor is ever opened here. It takes the
// release of the left button over the trailing button and reports the row; everything else returns
// false and keeps the view's own handling, such as selection and activation.
bool QvoCatalogDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) {
        return false;
    }
    // The type check above makes this cast valid, and the position is in the same viewport
    // coordinates as option.rect.
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && trailingButton(option).contains(mouse->position().toPoint())) {
        Q_EMIT trailingClicked(index.row());
        return true;
    }
    return false;
}

// ---- Screen ----

QvoCatalogWorkspace::QvoCatalogWorkspace(StoreController& controller, bool media, bool picker,
                                         std::optional<std::string> filter, QWidget* parent,
                                         std::shared_ptr<QvoPrompts> prompts, QvoCatalogTimings timings)
    : QWidget(parent), _controller(controller), _prompts(qvoPromptsOr(std::move(prompts), this)) {
    setObjectName(QStringLiteral("qvo-catalog-workspace"));
    // The order in this constructor matters: the model needs the state, build() reads the state
    // and hands the model to the list, refreshView() fills widgets that build() made, and open()
    // comes last so that the changes it signals find the screen connected. The prompts are passed
    // as a shared copy, so the state and the screen ask through the same object.
    _state = new QvoCatalogState(controller, media, picker, std::move(filter), _prompts, timings, this);
    // Covered by a dialog or by a page laid over the window (the messaging), the page is not the top one.
    _state->setOnTop([this] { return !pageCovered(this); });
    // _editorDialogs is read when an editor is opened and not when this is set up, so a value
    // given after construction is still used.
    _state->setEditorOpener([this](nlohmann::json form, nlohmann::json capabilities) {
        return openProductEditor(this, &_controller, std::move(form), std::move(capabilities), _editorDialogs);
    });
    _model = new QvoCatalogModel(*_state, controller, this);
    build();
    connect(_state, &QvoCatalogState::changed, this, &QvoCatalogWorkspace::refreshView);
    connect(_state, &QvoCatalogState::pickedRow, this, &QvoCatalogWorkspace::picked);
    // Anything other than ApplicationActive counts as inactive, including the state in which
    // windows are visible but another application has the focus.
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { _state->setActive(state == Qt::ApplicationActive); });
    refreshView();
    _state->open();
}

// Runs while the state still exists: as a child object it is deleted later, by the base class.
// Closing it first ends its work while the widgets its signals reach are still there.
QvoCatalogWorkspace::~QvoCatalogWorkspace() {
    _state->close();
}

void QvoCatalogWorkspace::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _state->setShown(true);
}

void QvoCatalogWorkspace::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window hides nothing from the screen's point of view: the foreground state covers it.
    if (!event->spontaneous()) {
        _state->setShown(false);
    }
}

// Builds the widgets once and leaves nearly all their texts to refreshView(). Some exist in
// certain modes only: the filter and the add button are missing in the picker, the pack card is
// missing in the media list. Code that touches these three must check the pointer first.
void QvoCatalogWorkspace::build() {
    const bool media = _state->media();
    const bool picker = _state->picker();
    auto* outer = new QVBoxLayout(this);
    _gate = plainTextLabel(QString(), this, 16);
    _gate->setObjectName(QStringLiteral("qvo-catalog-gate"));
    _gate->setAlignment(Qt::AlignCenter);
    _gate->setWordWrap(true);
    outer->addWidget(_gate);

    _content = new QWidget(this);
    outer->addWidget(_content, 1);
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);

    auto* toolbar = new QHBoxLayout();
    _search = new QLineEdit(_content);
    _search->setObjectName(QStringLiteral("qvo-catalog-search"));
    _search->setFixedWidth(300);
    _search->setClearButtonEnabled(true);
    // textEdited reports the user's typing and not setText(), so filling the field from code would
    // not start a search.
    connect(_search, &QLineEdit::textEdited, this, [this](const QString& text) { _state->setSearchText(text); });
    toolbar->addWidget(_search);
    if (!picker) {
        _filter = new QComboBox(_content);
        _filter->setObjectName(QStringLiteral("qvo-catalog-filter"));
        // activated fires for a choice by the user and not for changes from code, so rebuilding
        // the entries in refreshView() does not count as choosing a filter.
        connect(_filter, &QComboBox::activated, this, [this](int index) {
            const QString value = _filter->itemData(index).toString();
            // The first entry carries an empty value, which becomes "no filter" here and not a
            // filter on the empty string.
            _state->chooseFilter(value.isEmpty() ? std::nullopt : std::optional<std::string>(value.toStdString()));
        });
        toolbar->addWidget(_filter);
    }
    _refresh = new QToolButton(_content);
    _refresh->setObjectName(QStringLiteral("qvo-catalog-refresh"));
    _refresh->setIcon(appIcon(AppIcon::update, currentTheme().onSurface, 20));
    connect(_refresh, &QToolButton::clicked, this, [this] { _state->refresh(); });
    toolbar->addWidget(_refresh);
    toolbar->addStretch();
    if (!picker) {
        _add = new QPushButton(_content);
        _add->setObjectName(QStringLiteral("qvo-catalog-add"));
        connect(_add, &QPushButton::clicked, this, [this] { _state->add(); });
        toolbar->addWidget(_add);
    }
    column->addLayout(toolbar);

    _staleBanner = banner(QStringLiteral("qvo-catalog-stale"), _content, false);
    _errorBanner = banner(QStringLiteral("qvo-catalog-error"), _content, true);
    _pendingErrorBanner = banner(QStringLiteral("qvo-catalog-pending-error"), _content, true);
    _infoBanner = banner(QStringLiteral("qvo-catalog-info"), _content, false);
    _scopeBanner = banner(QStringLiteral("qvo-catalog-scope"), _content, false);
    for (auto* label : {_staleBanner, _errorBanner, _pendingErrorBanner, _infoBanner, _scopeBanner}) {
        column->addWidget(label);
    }
    if (!media) {
        _packCard = new QvoProductPackCard(_content);
        column->addWidget(_packCard);
    }
    _stats = banner(QStringLiteral("qvo-catalog-stats"), _content, false);
    column->addWidget(_stats);
    _progress = new QProgressBar(_content);
    _progress->setObjectName(QStringLiteral("qvo-catalog-progress"));
    // A range from 0 to 0 makes Qt show a moving busy bar, as no percentage is known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    column->addWidget(_progress);

    _emptyBox = new QWidget(_content);
    auto* empty = new QVBoxLayout(_emptyBox);
    _emptyText = plainTextLabel(QString(), _emptyBox, 15);
    _emptyText->setObjectName(QStringLiteral("qvo-catalog-empty"));
    _emptyText->setAlignment(Qt::AlignCenter);
    _emptyText->setWordWrap(true);
    empty->addStretch();
    empty->addWidget(_emptyText);
    _retry = new QPushButton(_emptyBox);
    _retry->setObjectName(QStringLiteral("qvo-catalog-retry"));
    connect(_retry, &QPushButton::clicked, this, [this] { _state->retry(); });
    empty->addWidget(_retry, 0, Qt::AlignCenter);
    empty->addStretch();
    column->addWidget(_emptyBox, 1);

    // The first group holds object names, with %1 in the row's name as a placeholder, and the
    // second the functions that turn an operation into its two texts. The callback passes on
    // whether the user wants the operation dismissed or checked again.
    _pendingCard = new QvoPendingCard(
        {.card = QStringLiteral("qvo-pending-card"),
         .title = QStringLiteral("qvo-pending-title"),
         .row = QStringLiteral("qvo-pending-row-%1"),
         .headline = QStringLiteral("qvo-pending-label"),
         .check = QStringLiteral("qvo-pending-check"),
         .verified = QStringLiteral("qvo-pending-verified")},
        {.headline = qvoPendingTitle, .detail = qvoPendingSubtitle},
        [this](const nlohmann::json& operation, bool dismiss) { _state->resumePending(operation, dismiss); }, _content);
    _pendingCard->setVisible(false);
    column->addWidget(_pendingCard);

    _noResults = plainTextLabel(QString(), _content, 14);
    _noResults->setObjectName(QStringLiteral("qvo-catalog-no-results"));
    _noResults->setAlignment(Qt::AlignCenter);
    column->addWidget(_noResults);

    _list = new QListView(_content);
    _list->setObjectName(QStringLiteral("qvo-catalog-list"));
    _list->setModel(_model);
    // Parented to the list because setItemDelegate() does not take ownership. It also keeps a
    // reference to the model, which it needs for the thumbnails.
    auto* delegate = new QvoCatalogDelegate(*_model, picker, _list);
    _list->setItemDelegate(delegate);
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows differ in height with their subtitle. Declaring them uniform would let the view apply
    // one row's size to all of them.
    _list->setUniformItemSizes(false);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The same button has two jobs: in the picker it chooses the row, in the normal lists it opens
    // the menu.
    connect(delegate, &QvoCatalogDelegate::trailingClicked, this, [this](int row) {
        if (_state->picker()) {
            _state->choose(_model->row(row));
        } else {
            openRowMenu(row);
        }
    });
    // Activation, for example by the Enter key, goes to tap() in both modes, and what it means is
    // left to the state.
    connect(_list, &QListView::activated, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            _state->tap(_model->row(index.row()));
        }
    });
    connect(_list, &QListView::customContextMenuRequested, this, [this](const QPoint& point) {
        // From the keyboard (menu key) the point may fall between rows: the current row is meant.
        QModelIndex index = _list->indexAt(point);
        if (!index.isValid()) {
            index = _list->currentIndex();
        }
        if (index.isValid() && !_state->picker()) {
            openRowMenu(index.row());
        }
    });
    column->addWidget(_list, 1);

    _pager = new QWidget(_content);
    auto* pager = new QHBoxLayout(_pager);
    pager->setContentsMargins(0, 0, 0, 0);
    pager->addStretch();
    _pageLabel = plainTextLabel(QString(), _pager, 14);
    _pageLabel->setObjectName(QStringLiteral("qvo-catalog-page"));
    pager->addWidget(_pageLabel);
    _previous = new QPushButton(_pager);
    _previous->setObjectName(QStringLiteral("qvo-catalog-previous"));
    connect(_previous, &QPushButton::clicked, this, [this] { _state->previous(); });
    pager->addWidget(_previous);
    _next = new QPushButton(_pager);
    _next->setObjectName(QStringLiteral("qvo-catalog-next"));
    connect(_next, &QPushButton::clicked, this, [this] { _state->next(); });
    pager->addWidget(_next);
    column->addWidget(_pager);
}

// Builds the menu without showing it, so its entries can be inspected apart from the popup. Each
// action holds its own copy of the row, because a refresh can replace the model's rows while the
// menu is open.
std::unique_ptr<QMenu> QvoCatalogWorkspace::rowMenu(const nlohmann::json& row) {
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName(QStringLiteral("qvo-row-menu"));
    const bool busy = _state->operations().busy();
    const bool write = _state->write();
    const nlohmann::json& actions = qvoMember(row, "actions");
    if (_state->media()) {
        QAction* download = menu->addAction(AppStrings::text("Télécharger"));
        download->setObjectName(QStringLiteral("download"));
        // Downloading depends on the file being available and not on the right to write, unlike
        // the other entries.
        download->setEnabled(qvoMember(row, "available") == true);
        connect(download, &QAction::triggered, this, [this, row] { _state->downloadRow(row); });
    } else {
        // Two separate flags from the row decide: the first whether the entry exists at all, the
        // second whether it can be used. With the first true and can_publish false the entry is
        // shown greyed, and its tooltip carries the reason if the row gives one.
        if (qvoMember(actions, "show_publish_button") == true) {
            QAction* publish = menu->addAction(AppStrings::text("Publier le produit en pause"));
            publish->setObjectName(QStringLiteral("publish"));
            publish->setEnabled(write && qvoMember(actions, "can_publish") == true);
            const nlohmann::json& blocked = qvoMember(actions, "publish_blocked_message");
            publish->setToolTip(
                plainToolTip(blocked.is_string() ? QString::fromStdString(blocked.get<std::string>()) : QString()));
            connect(publish, &QAction::triggered, this, [this, row] { _state->publishRow(row); });
        }
        QAction* edit = menu->addAction(AppStrings::text("Modifier"));
        edit->setObjectName(QStringLiteral("edit"));
        edit->setEnabled(write);
        connect(edit, &QAction::triggered, this, [this, row] { _state->editRow(row); });
    }
    // One action with two wordings: media are deleted, for products a deletion is requested. Both
    // go through removeRow().
    QAction* remove =
        menu->addAction(_state->media() ? AppStrings::text("Supprimer") : AppStrings::text("Demander une suppression"));
    remove->setObjectName(QStringLiteral("delete"));
    remove->setEnabled(write);
    connect(remove, &QAction::triggered, this, [this, row] { _state->removeRow(row); });
    menu->setEnabled(!busy);
    // QMenu does not show the tooltips of its actions by default; without this the reason for a
    // blocked publication would stay hidden.
    menu->setToolTipsVisible(true);
    return menu;
}

// The row number comes from a signal and is checked against the present model. While an operation
// runs, no menu opens at all.
void QvoCatalogWorkspace::openRowMenu(int row) {
    if (row < 0 || row >= _model->rowCount() || _state->operations().busy()) {
        return;
    }
    // Ownership leaves the unique_ptr here: the menu deletes itself on closing, or goes with its
    // parent. popup() returns at once, so a local owner would destroy the menu as it appeared.
    QMenu* menu = rowMenu(_model->row(row)).release();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Under the row's ▼ button, its end edge on the button's: the menu opens where the click was.
    QStyleOptionViewItem option;
    // visualRect() speaks in viewport coordinates, hence the mapping through the viewport below.
    // trailingButton() reads only the rectangle and the direction, so the rest of the option can
    // stay at its defaults.
    option.rect = _list->visualRect(_model->index(row));
    option.direction = _list->layoutDirection();
    const QRect button = QvoCatalogDelegate::trailingButton(option);
    // Its width as it will show, its style sheet applied.
    menu->ensurePolished();
    const int width = menu->sizeHint().width();
    // Since right() is the last pixel inside the button, 1 is added to get its outer edge. With a
    // button from 353 to 384 and a menu 200 wide, left is 385 - 200 = 185 and both end at 384.
    const int left = option.direction == Qt::RightToLeft ? button.left() : button.right() + 1 - width;
    menu->popup(_list->viewport()->mapToGlobal(QPoint(left, button.bottom() + 1)));
}

// Brings the widgets in line with the state, after each change signal and once at construction. It
// can run at any moment and many times over, so it sets values outright and rebuilds only what
// differs. It starts no loading itself.
void QvoCatalogWorkspace::refreshView() {
    const bool media = _state->media();
    const bool picker = _state->picker();
    std::optional<QString> gate;
    // The gates are tried in order and the first that applies is shown: permission, then the
    // connection, then what the server supports. A user without the right is not told to
    // reconnect.
    if (!_state->allowed()) {
        gate = AppStrings::text("Cette rubrique est réservée à la gestion de la boutique.");
    } else if (!_controller.serverOk()) {
        gate = AppStrings::text("Reconnectez le serveur local pour continuer.");
    } else if (!_state->supported()) {
        gate = AppStrings::text(
            "Mettez à jour le service du PC serveur en version 0.22.0, puis reconnectez cette caisse.");
    }
    _gate->setVisible(gate.has_value());
    _content->setVisible(!gate);
    if (gate) {
        if (_gate->text() != *gate) {
            _gate->setText(*gate);
        }
        // Behind a gate the content is hidden and left as it was; the next pass without a gate
        // brings it up to date.
        return;
    }

    const auto& ops = _state->operations();
    const bool loading = _state->loading();
    const bool busy = ops.busy();
    const auto& page = _state->page();

    _search->setPlaceholderText(AppStrings::text("Rechercher"));
    if (_filter) {
        // The current choice is remembered by its value and not by its label, so it survives a
        // change of wording.
        const QString current = _filter->currentData().toString();
        const std::vector<std::pair<QString, QString>> entries =
            media
                ? std::vector<std::pair<QString, QString>>{{QString(), AppStrings::text("Tous les fichiers")},
                                                           {QStringLiteral("image"), AppStrings::text("Images")},
                                                           {QStringLiteral("video"), AppStrings::text("Vidéos")},
                                                           {QStringLiteral("document"), AppStrings::text("Documents")},
                                                           {QStringLiteral("archive"), AppStrings::text("Archives")}}
                : std::vector<std::pair<QString, QString>>{
                      {QString(), AppStrings::text("Tous les statuts")},
                      {QStringLiteral("publish"), AppStrings::text("Publié")},
                      {QStringLiteral("pending"), AppStrings::text("En attente de vérification")},
                      {QStringLiteral("draft"), AppStrings::text("Brouillon")},
                      {QStringLiteral("private"), AppStrings::text("Privé")},
                      {QStringLiteral("pause"), AppStrings::text("En pause")},
                      {QStringLiteral("rejected"), AppStrings::text("Rejeté")}};
        // Entries are compared by label and rebuilt only on a difference, because clearing the box
        // loses the current choice. On the first pass the box is empty, the counts differ and it
        // gets filled.
        bool same = _filter->count() == int(entries.size());
        for (int i = 0; same && i < _filter->count(); ++i) {
            same = _filter->itemText(i) == entries[std::size_t(i)].second;
        }
        if (!same) {
            _filter->clear();
            for (const auto& [value, label] : entries) {
                _filter->addItem(label, value);
            }
            // findData() gives -1 for an unknown value; the maximum turns that into the first
            // entry, the one without a filter.
            _filter->setCurrentIndex(std::max(0, _filter->findData(current)));
        }
        _filter->setEnabled(!busy);
    }
    _refresh->setToolTip(plainToolTip(AppStrings::text("Actualiser")));
    _refresh->setEnabled(!loading && !busy);
    if (_add) {
        _add->setText(media ? AppStrings::text("Ajouter un média") : AppStrings::text("Ajouter un produit"));
        // Adding needs the write right and a moment with nothing running or loading. For products
        // canAddProduct() must agree as well.
        _add->setEnabled(_state->write() && !busy && !loading && (media || _state->canAddProduct()));
    }

    // The banners are independent of each other, and several can show at once.
    showBanner(_staleBanner, _state->stale() ? std::optional<QString>(AppStrings::text(
                                                   "Copie en cache : Internet est inaccessible. Les modifications "
                                                   "sont suspendues."))
                                             : std::nullopt);
    // The general error is stored as a text to look up in AppStrings, while the pending error and
    // the information below are shown as they come.
    showBanner(_errorBanner, ops.error() ? std::optional<QString>(AppStrings::text(*ops.error())) : std::nullopt);
    showBanner(_pendingErrorBanner, ops.pendingError());
    showBanner(_infoBanner, ops.info());
    // Judged only once the capabilities are known; otherwise the hint would show while they are
    // still loading. The media list needs the right to read media, the product list the right to
    // write the catalogue.
    const bool scopeMissing = _state->capabilities() && !_state->scope(media ? "media_read" : "catalog_write");
    showBanner(_scopeBanner, scopeMissing ? std::optional<QString>(AppStrings::text(
                                                "Gérez les autorisations dans votre compte vendeur → Connexion "
                                                "Tellaro Desktop."))
                                          : std::nullopt);
    if (_packCard) {
        const nlohmann::json& subscription = page ? qvoMember(*page, "subscription") : qvoMember(nullptr, "");
        // The card gets a null value when there is no page or the subscription is not an object,
        // so a subscription from an earlier page does not linger.
        _packCard->setSubscription(subscription.is_object() ? subscription : nlohmann::json());
    }
    showBanner(_stats, _state->statsLine());
    // A load shows the bar only over an existing page and only if it is not a silent one; the
    // first load is announced by the text in the empty box. A running operation or the loading of
    // operations shows it in every case.
    _progress->setVisible((loading && !_state->silent() && page) || busy || ops.operationsLoading());

    _emptyBox->setVisible(!page);
    if (!page) {
        // Loading takes precedence over an error, so an old message is not shown during a new
        // attempt, and the retry button is hidden for the same time.
        _emptyText->setText(
            loading ? AppStrings::text("Chargement…")
                    : (ops.error() ? AppStrings::text(*ops.error()) : AppStrings::text("Aucune donnée disponible.")));
        _retry->setText(AppStrings::text("Réessayer"));
        _retry->setVisible(!loading);
    }
    std::vector<nlohmann::json> rows;
    // If the items cannot be read, the list is shown empty and the rest of the screen is still
    // refreshed.
    try {
        rows = _state->items();
    } catch (const std::exception& failure) {
        qCWarning(catalogUiLog) << "rows not shown:" << failure.what();
    }
    // Pending operations wait for a first page and stay out of the picker, which is there to
    // choose a file.
    const bool showPending = page && !picker && !ops.pending().empty();
    _pendingCard->setVisible(showPending);
    if (showPending) {
        _pendingCard->setOperations(ops.pending(), !busy,
                                    {.title = AppStrings::text("Demandes à vérifier"),
                                     .check = AppStrings::text("Vérifier le résultat"),
                                     .verified = AppStrings::text("J’ai vérifié sur le site")});
    }
    // Must come before setRows(), which takes the rows away by move. The loading test keeps "no
    // result" from appearing while an answer is still on its way.
    _noResults->setVisible(page && rows.empty() && !loading);
    _noResults->setText(AppStrings::text("Aucun résultat."));
    // Without a page a null value is passed, which leaves both thumbnail protocols off.
    _model->setRows(std::move(rows), page.value_or(nlohmann::json()));
    _list->setVisible(page.has_value());
    // setRows() may have found the rows unchanged and sent no signal although their thumbnails
    // were updated, so a repaint is asked for here.
    _list->viewport()->update();

    _pager->setVisible(page.has_value());
    _pageLabel->setText(AppStrings::text("Page") + QLatin1Char(' ') + QString::number(_state->pageNumber()));
    _previous->setText(AppStrings::text("Précédent"));
    _previous->setEnabled(_state->previousEnabled());
    _next->setText(AppStrings::text("Suivant"));
    _next->setEnabled(_state->nextEnabled());
}

} // namespace tlr
