// The pro forma screen's query and path builders, its date picker and the dialog that shows a stored pro forma.

#include "tellaro_app/screens/documents/proforma_screen.h"

#include "proforma_parts.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/professional_invoice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include "base/dialog_wait.h"

#include <QCalendarWidget>
#include <QCoro/QCoroSignal>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace tlr {

using namespace proforma_parts;

namespace {

// Covers a window while a dialog stands over it: the window takes no click, and a click on the shade, beside
// the dialog, closes the dialog as a cancel does.
class DialogShade final : public QWidget {
public:
    // The shade is a child of the window, not of the dialog, so it covers the window's own content
    // and has to be removed by the dialog. The event filter keeps its size in step when the window
    // is resized, raise() puts it above its siblings, and show() is needed because a child added
    // to a visible window starts hidden.
    DialogShade(QWidget* window, QDialog* dialog) : QWidget(window), _dialog(dialog) {
        setObjectName(QStringLiteral("proforma-dialog-shade"));
        setGeometry(window->rect());
        window->installEventFilter(this);
        raise();
        show();
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Accepting the press stops Qt from passing it on to the parent, which is the very window
        // being covered.
        event->accept();
        if (_dialog) {
            _dialog->reject();
        }
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, 72));
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
        }
        // The filter only observes: returning false lets the window handle its own resize as
        // usual.
        return false;
    }

private:
    QPointer<QDialog> _dialog;
};

} // namespace

// ---- Helpers ----

QString formQuery(const std::vector<std::pair<QString, QString>>& pairs) {
    // Pairs keep their given order. For example, page "2" and search "a b&c" give
    // "page=2&search=a+b%26c". A plus sign typed by the user becomes %2B, so it cannot be confused
    // with an encoded space.
    QString query;
    for (const auto& [key, value] : pairs) {
        if (!query.isEmpty()) {
            query += QLatin1Char('&');
        }
        // Every byte but the unreserved ones is encoded; the spaces, encoded as %20, become "+".
        const auto encode = [](const QString& text) {
            return QString::fromLatin1(QUrl::toPercentEncoding(text))
                .replace(QStringLiteral("%20"), QStringLiteral("+"));
        };
        query += encode(key);
        // An empty value leaves the bare key without "=", so page "1" with no search text gives
        // "page=1&search".
        if (!value.isEmpty()) {
            query += QLatin1Char('=') + encode(value);
        }
    }
    return query;
}

// An empty result means that the id cannot name a stored pro forma. The history relies on this
// both to decide whether a tile can be opened or duplicated and to stop before fetching.
std::optional<QString> proformaPath(const nlohmann::json& id) {
    if (!id.is_string()) {
        return std::nullopt;
    }
    const QString text = toQString(id.get<std::string>());
    // Percent-encoding leaves dots as they are, so "." and ".." would remain path segments with a
    // special meaning, and an empty id would address the list itself. A slash needs no such check:
    // "a/b" becomes "a%2Fb" and stays one segment.
    if (text.isEmpty() || text == QStringLiteral(".") || text == QStringLiteral("..")) {
        return std::nullopt;
    }
    return QStringLiteral("/proformas/") + QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// ---- Dialogs ----

QCoro::Task<std::optional<QDate>> ProformaDialogs::pickDate(QPointer<QWidget> parent, QDate initial, QDate first,
                                                            QDate last, QString title) {
    // A parent that is already gone gives the same answer as a cancelled dialog.
    if (!parent) {
        co_return std::nullopt;
    }
    QPointer<QDialog> dialog = new QDialog(parent->window());
    dialog->setObjectName(QStringLiteral("proforma-date-picker"));
    // The dialog deletes itself once closed, so nothing after the wait below may read it or its
    // calendar.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    auto* calendar = new QCalendarWidget(dialog);
    calendar->setObjectName(QStringLiteral("proforma-calendar"));
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(initial);
    column->addWidget(calendar);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(AppStrings::text("Annuler"), QDialogButtonBox::RejectRole);
    buttons->addButton(AppStrings::text("Valider"), QDialogButtonBox::AcceptRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Activating a day, by double click or the Enter key, ends the dialog just as the accept
    // button does.
    QObject::connect(calendar, &QCalendarWidget::activated, dialog, &QDialog::accept);
    column->addWidget(buttons);
    // The day is read when the dialog ends, before it is deleted.
    auto picked = std::make_shared<QDate>();
    // The date is shared between this handler and the waiting coroutine, so it outlives the
    // calendar it was read from. A rejected dialog never runs the handler and leaves the date
    // null.
    QObject::connect(dialog, &QDialog::accepted, dialog, [picked, calendar] { *picked = calendar->selectedDate(); });
    DialogWait wait(dialog.data());
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    if (result != QDialog::Accepted || !picked->isValid()) {
        co_return std::nullopt;
    }
    const QDate day = *picked;
    co_return day;
}

QCoro::Task<> ProformaDialogs::showProforma(QPointer<QWidget> parent, nlohmann::json document, QString shopName) {
    if (!parent) {
        co_return;
    }
    // The window, not the given widget, becomes the parent, so the shade covers all of it. The
    // dialog takes over the document, and the wait's result is ignored because closing carries no
    // answer here.
    QPointer<ProformaDialog> dialog = new ProformaDialog(std::move(document), shopName, _seams, parent->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    DialogWait wait(dialog.data());
    auto ended = qCoro(&wait, &DialogWait::ended);
    // Shown, not opened: its shade, not the window system, keeps the window under it from input.
    dialog->show();
    co_await unowned(std::move(ended));
}

ProformaDialog::ProformaDialog(nlohmann::json document, QString shopName, DocumentActionsSeams seams, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("proforma-dialog"));
    // Over a window the dialog's shade stands in for modality, so that a click beside the dialog reaches the
    // shade and closes it; a window-modal dialog would never see that click.
    setModal(parent == nullptr);
    const std::string number = textMember(document, "number");
    setWindowTitle(number.empty() ? AppStrings::text("Aperçu de la pro forma") : toQString(number));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("proforma-dialog-scroll"));
    scroll->setFixedWidth(contentWidth);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    // The page paints its own white background, so the document looks like paper whatever palette
    // the application uses.
    page->setAutoFillBackground(true);
    QPalette paper = page->palette();
    paper.setColor(QPalette::Window, Qt::white);
    page->setPalette(paper);
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(24, 24, 24, 24);
    // If the invoice widget cannot be built from this document, the reason takes its place on the
    // page. The exception stops here, so the dialog still opens and can be closed normally.
    try {
        pageColumn->addWidget(new ProfessionalInvoice(document, shopName, page), 0, Qt::AlignTop);
    } catch (const std::exception& failure) {
        _refusal = AppStrings::text(friendlyError(failure));
        auto* refusal = plainTextLabel(_refusal, page);
        refusal->setObjectName(QStringLiteral("proforma-dialog-refusal"));
        pageColumn->addWidget(refusal);
    }
    pageColumn->addStretch(1);
    scroll->setWidget(page);
    column->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    // Only a stored pro forma is saved or printed: a preview is not a document yet.
    if (document.is_object() && document.contains("id")) {
        _actions = new DocumentActions(document, shopName, 80, this, std::move(seams));
        actions->addWidget(_actions, 1);
    } else {
        actions->addStretch(1);
    }
    auto* close = new QPushButton(AppStrings::text("Fermer"), this);
    close->setObjectName(QStringLiteral("proforma-dialog-close"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    actions->addWidget(close, 0, Qt::AlignBottom);
    column->addLayout(actions);

    // The preferred height is 760, reduced to fit the parent's screen with 40 pixels to spare but
    // never below 320. An available height of 720 gives 680, one of 1080 gives 760, and one of 300
    // gives 320. Without a parent it stays 760.
    int height = 760;
    if (const QScreen* screen = parent != nullptr ? parent->screen() : nullptr) {
        height = std::clamp(screen->availableGeometry().height() - 40, 320, height);
    }
    // The extra 32 pixels are the column's left and right margins of 16 each, around the
    // fixed-width scroll area.
    resize(contentWidth + 32, height);
}

ProformaDialog::~ProformaDialog() {
    // The window owns the shade, so it would outlive the dialog and go on blocking the window. If
    // the shade is already gone the guarded pointer is null, and deleting null does nothing.
    delete _shade.data();
}

void ProformaDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A repeated show event must not stack a second shade over the first. Without a parent there
    // is no window to cover, and the constructor has made the dialog modal instead.
    if (_shade || parentWidget() == nullptr) {
        return;
    }
    _shade = new DialogShade(parentWidget()->window(), this);
}

void ProformaDialog::hideEvent(QHideEvent* event) {
    delete _shade.data();
    QDialog::hideEvent(event);
}

} // namespace tlr
