#pragma once

#include "tellaro_app/base/printing/printing_service.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QLabel;

namespace tlr {

class DocumentArchive;

// Lists the physical printers (available, not virtual) in a dialog over the context and gives the one the
// user picks; none when the user cancels or when the context is gone.
QCoro::Task<std::optional<PrinterEntry>> chooseDocumentPrinter(QPointer<QWidget> context, PrintingService* service);

// Opens the system's folder chooser on a folder and gives the folder picked, or none.
using FolderChooser = std::function<QCoro::Task<std::optional<QString>>(QPointer<QWidget> context, QString start)>;
QCoro::Task<std::optional<QString>> chooseDocumentFolder(QPointer<QWidget> context, QString start);

struct DocumentSettingsSeams {
    DocumentArchive* archive = nullptr;
    PrintingService* printing = nullptr;
    std::function<QCoro::Task<std::optional<PrinterEntry>>(QPointer<QWidget>, PrintingService*)> printerChooser;
    FolderChooser folderChooser;
};

// The card "Enregistrement et impression" of the register settings: where the PDFs are saved and which
// printer receives them, with the choices to change them or go back to the defaults.
class DocumentSettingsCard : public QFrame {
    Q_OBJECT

public:
    explicit DocumentSettingsCard(QWidget* parent = nullptr, DocumentSettingsSeams seams = {});
    ~DocumentSettingsCard() override;

    const std::optional<QString>& invoiceFolder() const { return _invoiceFolder; }
    const std::optional<QString>& proformaFolder() const { return _proformaFolder; }
    const std::optional<QString>& errorText() const { return _error; }

    QCoro::Task<> refresh();
    // The four user operations, as the buttons run them.
    QCoro::Task<> chooseFolder();
    QCoro::Task<> restoreDefaultFolders();
    QCoro::Task<> choosePrinter();
    QCoro::Task<> useDefaultPrinter();

Q_SIGNALS:
    void updated();

private:
    using Operation = std::function<QCoro::Task<>(QPointer<DocumentSettingsCard>)>;
    static QCoro::Task<> runOperation(QPointer<DocumentSettingsCard> self, Operation operation);
    static QCoro::Task<> refreshOf(QPointer<DocumentSettingsCard> self);
    void rebuild();

    DocumentSettingsSeams _seams;
    DocumentArchive* _archive;
    PrintingService* _printing;
    std::optional<QString> _invoiceFolder;
    std::optional<QString> _proformaFolder;
    std::optional<QString> _error;
    QLabel* _invoicePath = nullptr;
    QLabel* _proformaPath = nullptr;
    QLabel* _printerLine = nullptr;
    QLabel* _errorLabel = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
