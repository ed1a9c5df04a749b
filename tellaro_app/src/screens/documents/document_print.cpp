/*
 * Turns one sales document into a PDF, archives it and, when asked, prints it, all from a small
 * row of buttons. A click enters run, which marks the control busy and copies what the work needs;
 * runDetached then lays out the PDF, saves it, finds a printer and sends the job. Saving comes
 * before printing, so a print that fails still leaves the PDF behind. The outcome returns to the
 * control, if it still exists, as a short-lived message followed by runFinished.
 */
#include "tellaro_app/screens/documents/document_print.h"

#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/documents/thermal_receipt_pdf.h"
#include "tellaro_app/screens/documents/document_settings.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/host_bridges.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/document_archive.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <exception>

namespace tlr {

using nlohmann::json;

// The label is a child of the anchor's window, not of the anchor, so it is not clipped to the
// anchor and stays up if the anchor alone is deleted. A null anchor shows nothing.
void showTransientMessage(QWidget* anchor, const QString& text) {
    if (anchor == nullptr) {
        return;
    }
    QWidget* window = anchor->window();
    auto* label = new QLabel(text, window);
    label->setObjectName(QStringLiteral("transient-message"));
    // Messages can carry file paths and error wording, which must not be read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("background: #323232; color: white; padding: 12px 16px; border-radius: 6px;"));
    // Leaves 24 pixels on each side, within 200 to 560: a window 400 wide gives 352, one 1000 wide
    // gives 560. The width has to be fixed before adjustSize, which derives the height of the
    // wrapped text from it.
    const int width = qMin(560, qMax(200, window->width() - 48));
    label->setFixedWidth(width);
    label->adjustSize();
    // At the bottom of the window, unless that hides the controls that asked for it (the document's buttons at
    // the foot of its dialog): then just above them, or below them when there is no room above.
    QRect place((window->width() - label->width()) / 2, qMax(0, window->height() - label->height() - 24),
                label->width(), label->height());
    if (anchor != window && anchor->isVisible()) {
        const QRect controls(anchor->mapTo(window, QPoint(0, 0)), anchor->size());
        if (place.intersects(controls)) {
            // With the controls' top at 500 and a label 40 high, 448 pixels remain above, so the
            // label's bottom edge goes to 488. When neither side has room, the label keeps its
            // place at the foot of the window.
            if (controls.top() - 12 - place.height() >= 0) {
                place.moveBottom(controls.top() - 12);
            } else if (controls.bottom() + 12 + place.height() <= window->height()) {
                place.moveTop(controls.bottom() + 12);
            }
        }
    }
    label->move(place.topLeft());
    // Never in the way of a click, whatever it lies over.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->show();
    label->raise();
    // The label is the timer's context: if the window is destroyed first, the label goes with it
    // and the call is dropped.
    QTimer::singleShot(4000, label, &QObject::deleteLater);
}

// The document, name and chooser are copies the run owns; archive and printing are borrowed
// pointers, so both objects must outlive the run.
struct DocumentActions::RunInputs {
    json document;
    QString shopName;
    int width = 80;
    bool print = false;
    DocumentArchive* archive = nullptr;
    PrintingService* printing = nullptr;
    PrinterChooser chooser;
};

DocumentActions::DocumentActions(json document, QString shopName, int ticketWidthMm, QWidget* parent,
                                 DocumentActionsSeams seams)
    : QWidget(parent), _document(std::move(document)), _shopName(std::move(shopName)),
      _width(ticketWidthMm == 58 ? 58 : 80), _seams(std::move(seams)) {
    setObjectName(QStringLiteral("document-actions"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    if (isRollReceipt()) {
        _widthChoice = new QComboBox(this);
        _widthChoice->setObjectName(QStringLiteral("document-width"));
        // Paper widths are not translated.
        _widthChoice->addItem(QStringLiteral("58 mm"), 58);
        _widthChoice->addItem(QStringLiteral("80 mm"), 80);
        // Selected before the connection below, so the initial choice does not go through the
        // handler.
        _widthChoice->setCurrentIndex(_width == 58 ? 0 : 1);
        connect(_widthChoice, &QComboBox::currentIndexChanged, this, [this](int index) {
            // A combo box reports -1 when nothing is selected, and its item data would then turn
            // the width into 0.
            if (index >= 0) {
                _width = _widthChoice->itemData(index).toInt();
            }
        });
        row->addWidget(_widthChoice);
    }
    _save = new QPushButton(style()->standardIcon(QStyle::SP_FileIcon), t("Enregistrer le PDF"), this);
    _save->setObjectName(QStringLiteral("document-save"));
    _save->setProperty("outlined", true);
    connect(_save, &QPushButton::clicked, this, [this] { run(false); });
    row->addWidget(_save);
    _print = new QPushButton(QIcon::fromTheme(QStringLiteral("document-print")), t("Imprimer"), this);
    _print->setObjectName(QStringLiteral("document-print"));
    _print->setProperty("filled", true);
    connect(_print, &QPushButton::clicked, this, [this] { run(true); });
    row->addWidget(_print);
    row->addStretch(1);
}

DocumentActions::~DocumentActions() = default;

// A document that is not an object yields end() on both sides and so counts as no roll. The string
// check comes before get, which throws on other types.
bool DocumentActions::isRollReceipt() const {
    const auto mode = _document.is_object() ? _document.find("receipt_mode") : _document.end();
    return mode != _document.end() && mode->is_string() && mode->get<std::string>() == "grocery";
}

// The width choice exists only for roll receipts, hence the null check.
void DocumentActions::setBusy(bool busy) {
    _busy = busy;
    if (_widthChoice != nullptr) {
        _widthChoice->setEnabled(!busy);
    }
    _save->setEnabled(!busy);
    _print->setEnabled(!busy);
    _print->setText(busy ? t("Préparation du document…") : t("Imprimer"));
}

void DocumentActions::showMessage(const QString& text) {
    showTransientMessage(this, text);
    Q_EMIT messageShown(text);
}

QCoro::Task<> DocumentActions::run(bool print) {
    if (_busy) {
        // A call during a run is not queued: it gets a task that is already finished, and no
        // runFinished of its own.
        return []() -> QCoro::Task<> {
            co_return;
        }();
    }
    setBusy(true);
    RunInputs inputs;
    inputs.document = _document;
    inputs.shopName = _shopName;
    inputs.width = _width;
    inputs.print = print;
    // A seam that was supplied wins; otherwise the desktop service is used.
    inputs.archive = _seams.archive != nullptr ? _seams.archive : &desktopDocumentArchive();
    inputs.printing = _seams.printing != nullptr ? _seams.printing : &desktopPrintingService();
    inputs.chooser = _seams.chooser ? _seams.chooser : PrinterChooser(&chooseDocumentPrinter);
    return runDetached(QPointer<DocumentActions>(this), std::move(inputs));
}

// Everything the run needs was copied before its first wait: the control may be gone when it resumes (its
// dialog was closed). Then the run still saves and prints, but shows nothing and changes no state: the run
// belongs to no object, and only its last steps look whether the control is still there.
QCoro::Task<> DocumentActions::runDetached(QPointer<DocumentActions> self, RunInputs inputs) {
    // These carry the outcome past the try block. A successful print leaves both empty, so it ends
    // without a message.
    std::exception_ptr failure;
    std::optional<QString> message;
    try {
        // The json default lets a missing key or a non-string value simply compare unequal; a
        // string default would throw on a value of another type.
        const bool roll = inputs.document.is_object() && inputs.document.value("receipt_mode", json()) == "grocery";
        QByteArray bytes;
        PrintPageFormat format = PrintPageFormat::a4();
        if (roll) {
            const RollReceipt receipt =
                co_await unowned(groceryPdfLayout(inputs.document, inputs.shopName, inputs.width));
            bytes = receipt.pdf;
            format = PrintPageFormat{receipt.format.widthPt, receipt.format.heightPt, receipt.format.marginPt};
        } else {
            bytes = co_await unowned(documentPdf(inputs.document, inputs.shopName));
        }
        const QString jobName = DocumentArchive::documentFileBase(inputs.document) + QStringLiteral(".pdf");
        // Done before the print branch, because the failure texts below promise that the PDF is
        // kept.
        const QString path = co_await unowned(inputs.archive->savePdfInBackground(inputs.document, bytes));
        if (!inputs.print) {
            message = AppStrings::format("PDF enregistré : {0}", {path});
        } else {
            PrintingService& service = *inputs.printing;
            const PrintCapabilities abilities = service.capabilities();
            // Without a printer list there is no target to choose, so both abilities are needed;
            // otherwise the system dialog takes over.
            if (abilities.directPrint && abilities.listPrinters) {
                const std::vector<PrinterEntry> printers = physicalPrinters(co_await unowned(service.printers()));
                const std::optional<QString> storedUrl = inputs.archive->printerUrl();
                std::optional<PrinterEntry> target;
                // With no stored printer, the first one marked default is used but not stored, so
                // a later run follows a changed default.
                if (!storedUrl) {
                    for (const PrinterEntry& printer : printers) {
                        if (printer.isDefault) {
                            target = printer;
                            break;
                        }
                    }
                    if (!target) {
                        // The chooser needs a window to open over; a closed dialog ends the run here.
                        if (!self) {
                            co_return;
                        }
                        target = co_await unowned(inputs.chooser(QPointer<QWidget>(self.data()), &service));
                        // Cancelling the chooser is no failure: the control is freed without a
                        // message. It may have gone while the chooser was open, so it is checked
                        // again.
                        if (!target) {
                            if (self) {
                                self->setBusy(false);
                                Q_EMIT self->runFinished();
                            }
                            co_return;
                        }
                        // Stored before the job is sent, so the choice is kept even if printing
                        // fails.
                        co_await unowned(inputs.archive->setPrinter(target->name, target->url));
                    }
                } else {
                    for (const PrinterEntry& printer : printers) {
                        // Matched by URL, not by name. If the stored printer is absent the run
                        // fails rather than printing on another one.
                        if (printer.url == *storedUrl) {
                            target = printer;
                            break;
                        }
                    }
                    if (!target) {
                        throw DomainError("printer_missing", TLR_TR("L’imprimante choisie est indisponible. "
                                                                    "Vérifiez-la dans Cette caisse. Le PDF est "
                                                                    "conservé."));
                    }
                }
                // A job the system refuses must not read as printed: the PDF stays in the archive.
                if (!co_await unowned(service.printDirect(*target, bytes, jobName, format))) {
                    throw DomainError("print_failed", TLR_TR("L’impression n’a pas abouti. Le PDF est conservé."));
                }
            } else {
                co_await unowned(service.printWithDialog(bytes, jobName, format));
            }
        }
    } catch (...) {
        // Comes before the exception is stored, so whatever it rethrows leaves the coroutine
        // instead of becoming a message.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        message = t(friendlyError(failure));
    }
    if (message) {
        self->showMessage(*message);
    }
    // Busy is cleared before the signal, so a listener can start the next run from it.
    self->setBusy(false);
    Q_EMIT self->runFinished();
}

} // namespace tlr
