/*
 * Builds the help text as a column of word-wrapped labels and can show it in a dialog of its own.
 * showHelpDialog puts a new HelpScreen inside a scroll area, adds a close button, opens the dialog
 * and returns at once.
 */
#include "tellaro_app/shell/help_screen.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_app/shell/theme.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tlr {

HelpScreen::HelpScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("help-screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    const auto add = [&](const QString& text, int size, QFont::Weight weight) {
        auto* label = new QLabel(text, this);
        // Plain text stops QLabel from guessing the format, so a character such as < in a
        // translation shows as typed.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setFont(corvelFont(size, weight));
        column->addWidget(label);
    };
    add(t("Comprendre la connexion"), 20, QFont::Bold);
    add(t("La caisse travaille avec le serveur local de la boutique. Sur l’ordinateur serveur, relevez son "
          "adresse et l’empreinte SHA-256 de son certificat, puis créez un code d’association temporaire sur "
          "la caisse principale."),
        14, QFont::Normal);
    add(t("Les ventes sont enregistrées sur ce poste puis envoyées au serveur local dès qu’il répond."), 14,
        QFont::Normal);
    column->addStretch(1);
}

QDialog* showHelpDialog(QWidget* context) {
    auto* dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("help-dialog"));
    // The dialog deletes itself once closed, so the returned pointer is valid only until then; a
    // caller that keeps it needs a QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(850, 680);
    auto* column = new QVBoxLayout(dialog);
    auto* scroll = new QScrollArea(dialog);
    // The page follows the viewport's width, so its labels wrap again when the dialog is resized.
    scroll->setWidgetResizable(true);
    scroll->setWidget(new HelpScreen(scroll));
    column->addWidget(scroll);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(t("Fermer"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    dialog->open();
    return dialog;
}

} // namespace tlr
