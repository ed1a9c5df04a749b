#pragma once

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>
#include <QTime>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QListView;
class QProgressBar;
class QVBoxLayout;

namespace tlr {

class StoreController;

class _Mutation;

// A dialog of the delivery editors: it ends through `closeWith` (its own buttons) and reports its result once.
// A dialog destroyed unanswered reports false.
class _DeliveryDialog : public QDialog {
    Q_OBJECT

public:
    explicit _DeliveryDialog(QWidget* parent = nullptr);
    ~_DeliveryDialog() override;
    void closeWith(bool result);
    bool answered() const { return _answered; }
    // Escape and the window's close button: closes with false only when the dialog allows it.
    void reject() override;

Q_SIGNALS:
    void closedWith(bool result);

protected:
    // Whether the window's own dismiss may close the dialog now (nothing sending, nothing unsaved).
    virtual bool dismissible() const { return true; }
    // The size it was made with, within the window it opens over less a margin (a 1 024 × 700 screen).
    void showEvent(QShowEvent* event) override;

private:
    bool _answered = false;
    QSize _made;
};

// The dialogs the delivery screen and its editors open, behind a seam that GUI tests replace. None runs a
// nested event loop; each resumes its caller on a later turn of the event loop.
class QvoDeliveryDialogs {
public:
    virtual ~QvoDeliveryDialogs() = default;
    // "Confirmation" with "Annuler" and "Continuer": true only for "Continuer". `text` is French.
    virtual QCoro::Task<bool> confirm(QPointer<QWidget> parent, QString text);
    // The 24-hour clock picker: the chosen time, none when dismissed.
    virtual QCoro::Task<std::optional<QTime>> pickTime(QPointer<QWidget> parent, QTime initial);
    // Shows an editor dialog (modal, closed only by its own buttons) and returns its result.
    virtual QCoro::Task<bool> run(QPointer<_DeliveryDialog> dialog);
};

// `_confirm`: the screen's and the editors' confirmation.
QCoro::Task<bool> _confirm(QvoDeliveryDialogs& dialogs, QPointer<QWidget> parent, QString text);

// `_notice`: a card showing an already translated text as selectable plain text with a 16 px margin.
QFrame* _notice(const QString& text, QWidget* parent, const QString& objectName = QString());
void setNoticeText(QFrame* notice, const std::optional<QString>& text);

// `_deliveryText`: a text member of an answer; empty when it is missing or not a text.
QString _deliveryText(const nlohmann::json& object, const char* key);

// `_deliveryGet`: a read of the delivery screens through the controller's store client; "server_required" while
// there is none.
QCoro::Task<nlohmann::json> _deliveryGet(StoreController& controller, QString path);

// `_rows`: the objects of a list (null gives none); a value that is not a list, or an element that is not an
// object, fails "invalid_json".
std::vector<nlohmann::json> _rows(const nlohmann::json& value);

// The `_Mutation` feedback block: a progress bar while sending, the message, and the held-request notice.
class QvoMutationFeedback : public QWidget {
    Q_OBJECT

public:
    QvoMutationFeedback(_Mutation& mutation, QWidget* parent = nullptr);
    void refresh();

private:
    _Mutation& _mutation;
    QProgressBar* _progress = nullptr;
    QFrame* _message = nullptr;
    QFrame* _held = nullptr;
};

// One painted card of a delivery list: a title, an optional subtitle and further lines, an optional mark
// (a radio mark, filled when chosen), an optional remove mark at the end.
struct QvoDeliveryCard {
    QString title;
    QString subtitle;
    QStringList lines;
    bool radio = false;
    bool chosen = false;
    bool removable = false;
};

// The rows of a delivery list and how each is painted: never one widget per row.
class QvoDeliveryRowsModel : public QAbstractListModel {
    Q_OBJECT

public:
    using Painter = std::function<QvoDeliveryCard(const nlohmann::json&)>;
    explicit QvoDeliveryRowsModel(Painter painter, QObject* parent = nullptr);

    // Resets only when the rows changed; otherwise repaints the cards (a choice or a language moved).
    void setRows(std::vector<nlohmann::json> rows);
    void repaint();
    const std::vector<nlohmann::json>& rows() const { return _rows; }
    QvoDeliveryCard card(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    Painter _painter;
    std::vector<nlohmann::json> _rows;
};

class QvoDeliveryCardDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit QvoDeliveryCardDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // The remove mark's place in a card (at the start of the line in right-to-left).
    static QRect removeRect(const QRect& card, bool rightToLeft);

Q_SIGNALS:
    void activated(int row);
    void removed(int row);

public:
    bool enabled = true;
};

// A list view over such a model: clicks choose a row or its remove mark.
QListView* deliveryListView(QvoDeliveryRowsModel* model, QvoDeliveryCardDelegate* delegate, const QString& name,
                            QWidget* parent);

} // namespace tlr
