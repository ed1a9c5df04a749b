#pragma once

// Small building blocks shared by the network screens.

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>

#include <exception>
#include <optional>

class QDialog;
class QPushButton;

namespace tlr {
class NetworkOperation;
}

namespace tlr::network_ui {

// A card with a bold title above its lines; its column is the layout.
QFrame* group(QWidget* parent, const QString& objectName, const QString& title);
QVBoxLayout* column(QFrame* card);
// One selectable line "<label> : <value>", plain text.
class InfoLine : public QLabel {
public:
    InfoLine(QWidget* parent, const QString& objectName, const QString& label);
    void setValue(const QString& value);

private:
    QString _label;
};
// A word-wrapped plain-text line.
QLabel* line(QWidget* parent, const QString& text = {}, const QString& objectName = {});
// A line in the theme's error colour, selectable.
QLabel* errorLine(QWidget* parent, const QString& objectName);
// A line in the warning colour (amber).
QLabel* warningLine(QWidget* parent, const QString& objectName);
QPushButton* button(QWidget* parent, const QString& text, const QString& objectName, bool filled = false);

void setTextIfChanged(QLabel* label, const QString& text);
// Shows the label with that text, or hides it for an empty text.
void showText(QLabel* label, const QString& text);

// The text of a failure: a DomainError's message, else the general network text.
QString failureText(const std::exception_ptr& failure);
// The server's address the request sets, or nothing when it has none or it cannot be read.
std::optional<QString> serverUrlOf(const NetworkOperation& operation);

} // namespace tlr::network_ui

namespace tlr::network_ui {
// Closes the dialog on a mouse press anywhere in the window beneath it (the dialog is then opened without
// modality, so that the press reaches that window). Closing this way ignores the dialog's busy state.
void closeOnOutsideClick(QDialog* dialog, QWidget* context);
} // namespace tlr::network_ui
