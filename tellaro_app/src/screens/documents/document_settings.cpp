/*
 * Lets the user decide where document PDFs are saved and which printer is used. Two coroutine
 * dialogs, one listing printers and one picking a folder, give back an empty optional when nothing
 * is chosen, and the card uses them unless its seams supply other choosers. The four card actions
 * run through runOperation, which awaits the archive change, stores or clears the error and, on
 * success, reads the folders again through refreshOf. Label texts are set by rebuild from the
 * cached folders, the archive's printer name and the stored error, so that state must be updated
 * before rebuild is called.
 */
#include "tellaro_app/screens/documents/document_settings.h"

#include "base/dialog_wait.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/host_bridges.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/document_archive.h"

#include <QCoro/QCoroSignal>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>

namespace tlr {

using nlohmann::json;

namespace {

constexpr char errorColor[] = "#BA1A1A";

QLabel* textLabel(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* label = new QLabel(text, parent);
    // Folder paths and error messages pass through here, so markup characters in them must appear
    // literally instead of being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (name != nullptr) {
        label->setObjectName(QString::fromUtf8(name));
    }
    return label;
}

// Built outside the coroutines: GCC 12 cannot compile brace-initialised JSON inside a coroutine body.
json proformaDocument() {
    // Only the type is filled in: refreshOf hands this to directoryFor to ask for the proforma
    // folder, just as an empty object asks for the invoice folder.
    json document = json::object();
    document["document_type"] = "proforma";
    return document;
}

} // namespace

QCoro::Task<std::optional<PrinterEntry>> chooseDocumentPrinter(QPointer<QWidget> context, PrintingService* service) {
    const std::vector<PrinterEntry> printers = physicalPrinters(co_await unowned(service->printers()));
    // The printer query may suspend for a while, and the QPointer turns null if the widget is
    // destroyed in the meantime. Without this check the next line would dereference it.
    if (!context) {
        co_return std::nullopt;
    }
    auto* dialog = new QDialog(context->window());
    dialog->setObjectName(QStringLiteral("printer-chooser"));
    // The dialog deletes itself once closed, so nothing after the co_await below may touch it.
    // What the user picked has to live outside the dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(t("Choisir une imprimante"));
    auto* column = new QVBoxLayout(dialog);
    // Its title inside too: a window frame that shows none (or none at all) still leaves the question asked.
    auto* title = textLabel(t("Choisir une imprimante"), dialog, "printer-chooser-title");
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    column->addWidget(title);
    // An empty list still opens the dialog, with this message and the cancel button only, so the
    // caller then gets an empty optional.
    if (printers.empty()) {
        auto* empty = textLabel(t("Aucune imprimante physique disponible. Installez son pilote puis réessayez."),
                                dialog, "printer-chooser-empty");
        empty->setContentsMargins(20, 20, 20, 20);
        column->addWidget(empty);
    }
    // Shared between the coroutine and the click handlers: the handlers die with the dialog, while
    // the coroutine's own reference keeps the choice readable afterwards.
    auto chosen = std::make_shared<std::optional<PrinterEntry>>();
    for (const PrinterEntry& printer : printers) {
        // The name as the system gives it: not a text of ours, never translated.
        auto* option = new QPushButton(printer.name, dialog);
        option->setObjectName(QStringLiteral("printer-option"));
        option->setFlat(true);
        // The model tells apart queues whose names say little.
        option->setToolTip(plainToolTip(printer.model));
        // Each handler holds its own copy of the printer entry. The choice is written before
        // accept(), because accepting ends the dialog and lets the waiting coroutine read the
        // result.
        QObject::connect(option, &QPushButton::clicked, dialog, [dialog, chosen, printer] {
            *chosen = printer;
            dialog->accept();
        });
        column->addWidget(option);
    }
    auto* cancel = new QPushButton(t("Annuler"), dialog);
    cancel->setObjectName(QStringLiteral("printer-cancel"));
    cancel->setFlat(true);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    column->addWidget(cancel);

    // The wait is set up before open(), so it is already in place when the user closes the dialog.
    // The unique_ptr keeps the waiter alive in the coroutine frame until the result has arrived.
    auto wait = std::make_unique<DialogWait>(dialog);
    auto ended = qCoro(wait.get(), &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    if (result != QDialog::Accepted || !context) {
        co_return std::nullopt;
    }
    co_return *chosen;
}

// Same pattern as the printer dialog, but there is nothing to fetch first, so the context is
// checked straight away. Both parameters are taken by value because a coroutine must own what it
// uses after a suspension.
QCoro::Task<std::optional<QString>> chooseDocumentFolder(QPointer<QWidget> context, QString start) {
    if (!context) {
        co_return std::nullopt;
    }
    auto* dialog = new QFileDialog(context->window(), t("Choisir le dossier"), start);
    dialog->setObjectName(QStringLiteral("document-folder-chooser"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    auto picked = std::make_shared<QString>();
    // Runs only when a folder is confirmed; on cancel the shared string stays empty, and the test
    // after the wait turns that into an empty optional.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [picked](const QString& file) { *picked = file; });
    auto wait = std::make_unique<DialogWait>(dialog);
    auto ended = qCoro(wait.get(), &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    if (result != QDialog::Accepted || picked->isEmpty()) {
        co_return std::nullopt;
    }
    // Qt reports paths with forward slashes. On Windows "C:/Docs/Factures" becomes
    // "C:\Docs\Factures"; on Linux the path is unchanged.
    co_return QDir::toNativeSeparators(*picked);
}

// A null archive or printing service in the seams means the shared desktop one. The fallbacks read
// _seams, since the parameter has been moved from, so _seams must be declared before _archive and
// _printing in the class. Both are used as plain pointers and must outlive the card's operations.
DocumentSettingsCard::DocumentSettingsCard(QWidget* parent, DocumentSettingsSeams seams)
    : QFrame(parent), _seams(std::move(seams)),
      _archive(_seams.archive != nullptr ? _seams.archive : &desktopDocumentArchive()),
      _printing(_seams.printing != nullptr ? _seams.printing : &desktopPrintingService()) {
    setObjectName(QStringLiteral("document-settings-card"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    auto* title = textLabel(t("Enregistrement et impression"), this, "document-settings-title");
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    column->addWidget(title);
    column->addSpacing(12);
    column->addWidget(textLabel(t("Les PDF sont enregistrés automatiquement avant impression, avec le numéro de la "
                                  "facture comme nom de fichier."),
                                this));

    _invoicePath = textLabel(QString(), this, "document-invoice-folder");
    _proformaPath = textLabel(QString(), this, "document-proforma-folder");
    // A path reads from left to right in any interface language, so the direction is fixed on
    // these labels; under a right-to-left layout AlignLeft would be mirrored. Mouse selection lets
    // the user copy the path.
    for (QLabel* path : {_invoicePath, _proformaPath}) {
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        path->setLayoutDirection(Qt::LeftToRight);
        path->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        column->addWidget(path);
    }
    column->addSpacing(12);

    auto* folderRow = new QHBoxLayout;
    folderRow->setSpacing(10);
    auto* chooseFolderButton =
        new QPushButton(style()->standardIcon(QStyle::SP_DirIcon), t("Choisir le dossier"), this);
    chooseFolderButton->setObjectName(QStringLiteral("document-choose-folder"));
    auto* defaultFolders = new QPushButton(t("Rétablir les dossiers par défaut"), this);
    defaultFolders->setObjectName(QStringLiteral("document-default-folders"));
    folderRow->addWidget(chooseFolderButton);
    folderRow->addWidget(defaultFolders);
    folderRow->addStretch(1);
    column->addLayout(folderRow);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    // The column has no spacing of its own, so the height of 28 provides the blank space around
    // the line.
    divider->setFixedHeight(28);
    column->addWidget(divider);

    _printerLine = textLabel(QString(), this, "document-printer");
    column->addWidget(_printerLine);
    column->addSpacing(10);
    auto* printerRow = new QHBoxLayout;
    printerRow->setSpacing(10);
    auto* choosePrinterButton =
        new QPushButton(QIcon::fromTheme(QStringLiteral("document-print")), t("Choisir une imprimante"), this);
    choosePrinterButton->setObjectName(QStringLiteral("document-choose-printer"));
    auto* defaultPrinter = new QPushButton(t("Utiliser l’imprimante par défaut"), this);
    defaultPrinter->setObjectName(QStringLiteral("document-default-printer"));
    printerRow->addWidget(choosePrinterButton);
    printerRow->addWidget(defaultPrinter);
    printerRow->addStretch(1);
    column->addLayout(printerRow);
    column->addWidget(textLabel(t("L’impression directe utilise le pilote installé. Les imprimantes virtuelles PDF "
                                  "sont exclues du choix automatique."),
                                this));
    _errorLabel = textLabel(QString(), this, "document-settings-error");
    _errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(errorColor)));
    column->addWidget(_errorLabel);

    // The returned tasks are dropped on purpose: a QCoro task starts at once and keeps running
    // without its handle. Failures are therefore caught inside runOperation, as no caller awaits
    // them.
    connect(chooseFolderButton, &QPushButton::clicked, this, [this] { chooseFolder(); });
    connect(defaultFolders, &QPushButton::clicked, this, [this] { restoreDefaultFolders(); });
    connect(choosePrinterButton, &QPushButton::clicked, this, [this] { choosePrinter(); });
    connect(defaultPrinter, &QPushButton::clicked, this, [this] { useDefaultPrinter(); });

    // Gives the labels a consistent state before the asynchronous refresh delivers; a folder not
    // yet known keeps its label hidden.
    rebuild();
    refresh();
}

DocumentSettingsCard::~DocumentSettingsCard() = default;

void DocumentSettingsCard::rebuild() {
    _invoicePath->setText(_invoiceFolder.value_or(QString()));
    _invoicePath->setVisible(_invoiceFolder.has_value());
    _proformaPath->setText(_proformaFolder.value_or(QString()));
    // The second path appears only when it differs from the first. With both set to "/docs" one
    // line is shown; with "/docs/a" and "/docs/b" there are two.
    _proformaPath->setVisible(_proformaFolder.has_value() && _proformaFolder != _invoiceFolder);
    // Read from the archive at each rebuild instead of being cached like the folders. With no
    // stored name, the line says that the system's default physical printer applies.
    const std::optional<QString>& printer = _archive->printerName();
    _printerLine->setText(printer ? *printer : t("Imprimante physique par défaut du système"));
    _errorLabel->setText(_error ? t(*_error) : QString());
    _errorLabel->setVisible(_error.has_value());
}

// Not a coroutine itself: it passes a QPointer to refreshOf, whose frame then holds a guarded
// pointer instead of a bare "this" that could dangle if the card is destroyed during a wait.
QCoro::Task<> DocumentSettingsCard::refresh() {
    return refreshOf(QPointer<DocumentSettingsCard>(this));
}

QCoro::Task<> DocumentSettingsCard::refreshOf(QPointer<DocumentSettingsCard> self) {
    DocumentArchive* archive = self->_archive;
    std::exception_ptr failure;
    // Results are collected in locals first, so a failure on the second folder leaves both
    // displayed folders as they were instead of updating just one.
    QString invoices;
    QString proformas;
    try {
        co_await self->_lifetime.wait(archive->load());
        invoices = co_await self->_lifetime.wait(archive->directoryFor(json::object()));
        proformas = co_await self->_lifetime.wait(archive->directoryFor(proformaDocument()));
    } catch (...) {
        // Must come before the exception is stored: a wait ended because the card closed has to
        // leave the coroutine here, not continue to the lines below that write to self.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        // An earlier error stays: a good refresh does not clear it, only the next good operation does.
        self->_error = friendlyError(failure);
    } else {
        self->_invoiceFolder = invoices;
        self->_proformaFolder = proformas;
    }
    self->rebuild();
    // Sent after success and failure alike, once the labels are up to date.
    Q_EMIT self->updated();
}

QCoro::Task<> DocumentSettingsCard::runOperation(QPointer<DocumentSettingsCard> self, Operation operation) {
    std::exception_ptr failure;
    try {
        // The archive change is done even when the card closes meanwhile; only the card's update is skipped.
        co_await self->_lifetime.wait(operation(self));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        // A failed operation skips the refresh, so it has to rebuild and signal by itself. On
        // success refreshOf does both at its end.
        self->_error = friendlyError(failure);
        self->rebuild();
        Q_EMIT self->updated();
        co_return;
    }
    // Cleared before the refresh, not after it, so that an error raised by the refresh itself
    // remains visible.
    self->_error.reset();
    self->rebuild();
    co_await self->_lifetime.wait(refreshOf(self));
}

QCoro::Task<> DocumentSettingsCard::chooseFolder() {
    // The lambda captures nothing and receives the card as a parameter. Captures live in the
    // closure, which could be destroyed while the coroutine is still suspended; parameters are
    // kept in the coroutine's own frame.
    return runOperation(QPointer<DocumentSettingsCard>(this), [](QPointer<DocumentSettingsCard> self) -> QCoro::Task<> {
        DocumentArchive* archive = self->_archive;
        // Copied into the frame for the same reason as the archive pointer above: self may be null
        // after the dialog, and the callable must survive as long as the coroutine it started.
        const FolderChooser chooser =
            self->_seams.folderChooser ? self->_seams.folderChooser : FolderChooser(&chooseDocumentFolder);
        const QString current = co_await self->_lifetime.wait(archive->directoryFor(json::object()));
        // The chooser opens in the current folder, so it must exist first.
        if (!QDir().mkpath(current)) {
            throw DomainError("document_folder", TLR_TR("Choisissez un dossier valide."));
        }
        // From the choice on, only the archive is touched: a folder picked is kept even if the card closed.
        const std::optional<QString> picked = co_await unowned(chooser(QPointer<QWidget>(self.data()), current));
        // Cancelling writes nothing but still counts as a successful operation: an earlier error
        // is cleared and the folders are read again.
        if (picked) {
            co_await unowned(archive->setFolder(*picked));
        }
    });
}

QCoro::Task<> DocumentSettingsCard::restoreDefaultFolders() {
    return runOperation(QPointer<DocumentSettingsCard>(this), [](QPointer<DocumentSettingsCard> self) -> QCoro::Task<> {
        // An empty optional drops the chosen folder, and the refresh that follows in runOperation
        // brings the resulting paths to the labels.
        co_await unowned(self->_archive->setFolder(std::nullopt));
    });
}

QCoro::Task<> DocumentSettingsCard::choosePrinter() {
    return runOperation(QPointer<DocumentSettingsCard>(this), [](QPointer<DocumentSettingsCard> self) -> QCoro::Task<> {
        DocumentArchive* archive = self->_archive;
        PrintingService* printing = self->_printing;
        // Both branches of the conditional need one type, so the plain function is wrapped in the
        // type of the seam.
        const auto chooser = self->_seams.printerChooser
                                 ? self->_seams.printerChooser
                                 : decltype(self->_seams.printerChooser)(&chooseDocumentPrinter);
        // Only the archive is touched after the choice: a printer picked is kept even if the card closed.
        const std::optional<PrinterEntry> printer = co_await unowned(chooser(QPointer<QWidget>(self.data()), printing));
        if (printer) {
            co_await unowned(archive->setPrinter(printer->name, printer->url));
        }
    });
}

QCoro::Task<> DocumentSettingsCard::useDefaultPrinter() {
    return runOperation(QPointer<DocumentSettingsCard>(this), [](QPointer<DocumentSettingsCard> self) -> QCoro::Task<> {
        // Name and address are cleared together, as they are stored together, so no address is
        // left behind from the previous printer.
        co_await unowned(self->_archive->setPrinter(std::nullopt, std::nullopt));
    });
}

} // namespace tlr
