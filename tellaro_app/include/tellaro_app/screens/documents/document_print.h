#pragma once

#include "tellaro_app/base/printing/printing_service.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class QComboBox;
class QPushButton;

namespace tlr {

class DocumentArchive;

// Opens the printer chooser over the context and gives the printer picked, or none.
using PrinterChooser =
    std::function<QCoro::Task<std::optional<PrinterEntry>>(QPointer<QWidget> context, PrintingService* service)>;

// What the document buttons work with; each empty entry is the application's own (the one document archive,
// the system's printing, the printer chooser dialog).
struct DocumentActionsSeams {
    DocumentArchive* archive = nullptr;
    PrintingService* printing = nullptr;
    PrinterChooser chooser;
};

// Shows a short message at the bottom of the widget's window; it goes away by itself.
void showTransientMessage(QWidget* anchor, const QString& text);

// The buttons under a document: "Enregistrer le PDF" writes its PDF into the document archive, "Imprimer"
// writes it the same way and then prints it, so that a failed print never loses the document. A roll
// receipt also offers the 58/80 mm width.
class DocumentActions : public QWidget {
    Q_OBJECT

public:
    DocumentActions(nlohmann::json document, QString shopName, int ticketWidthMm, QWidget* parent = nullptr,
                    DocumentActionsSeams seams = {});
    ~DocumentActions() override;

    // The roll width in millimetres, 58 or 80.
    int rollWidth() const { return _width; }
    bool busy() const { return _busy; }
    bool isRollReceipt() const;

    // Saves (and with `print`, prints) the document; a run already under way makes this do nothing. Reports
    // through a transient message; never throws.
    QCoro::Task<> run(bool print);

Q_SIGNALS:
    // The text of each transient message, as shown.
    void messageShown(const QString& text);
    void runFinished();

private:
    struct RunInputs;
    static QCoro::Task<> runDetached(QPointer<DocumentActions> self, RunInputs inputs);

    void setBusy(bool busy);
    void showMessage(const QString& text);

    nlohmann::json _document;
    QString _shopName;
    int _width = 80;
    bool _busy = false;
    DocumentActionsSeams _seams;
    QComboBox* _widthChoice = nullptr;
    QPushButton* _save = nullptr;
    QPushButton* _print = nullptr;
};

} // namespace tlr
