#pragma once

#include "tellaro_app/screens/documents/receipt_display.h"
#include "tellaro_app/screens/scan/unit_identifiers_field.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <optional>

class QLabel;
class QLineEdit;

namespace tlr {

// One line of text under a title and a field label. Emits `answered` exactly once: with the text on
// "Valider", with none when cancelled, closed or destroyed unanswered.
class TextPromptDialog : public QDialog {
    Q_OBJECT

public:
    TextPromptDialog(const QString& title, const QString& label, const QString& initial, QWidget* parent = nullptr);
    ~TextPromptDialog() override;
    QLineEdit* field() const { return _field; }
    void done(int result) override;
    // True once the destructor has begun (its answer is then none).
    bool destroying() const { return _destroying; }

Q_SIGNALS:
    void answered(std::optional<QString> text);

private:
    void answer(std::optional<QString> text);

    QLineEdit* _field = nullptr;
    bool _answered = false;
    bool _destroying = false;
};

// The dialogs the sale screen opens, behind a seam that GUI tests replace (the identifier dialogs included).
// None runs a nested event loop.
class SaleDialogs : public UnitIdentifierDialogs {
public:
    SaleDialogs() = default;
    // What the receipt's save and print buttons work with; empty entries are the application's own.
    explicit SaleDialogs(DocumentActionsSeams receiptSeams) : _receiptSeams(std::move(receiptSeams)) {}

    // The typed text, or none when cancelled (or when the parent went away).
    virtual QCoro::Task<std::optional<QString>> textPrompt(QPointer<QWidget> parent, QString title, QString label,
                                                           QString initial);
    // Opens the receipt of a recorded document over that window (the main window), which owns it, and returns
    // at once: the receipt stays open whatever becomes of the screen that recorded the document.
    virtual void showReceipt(QPointer<QWidget> window, nlohmann::json document, QString shopName,
                             std::optional<nlohmann::json> platformShop, int paperWidth);

private:
    DocumentActionsSeams _receiptSeams;
};

// textPrompt of the product's dialogs: the prompt above, awaited without a nested event loop.
QCoro::Task<std::optional<QString>> textPrompt(QPointer<QWidget> parent, QString title, QString label, QString initial);

} // namespace tlr
