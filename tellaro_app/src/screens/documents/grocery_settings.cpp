/*
 * Shows a settings card for receipt printing at this till and opens a dialog with a sample ticket
 * to try the printer. The controller holds the settings: rebuild() fills the widgets from it at
 * the end of construction and after its changed signal, and a user's edit goes the other way
 * through save(). A control sends its own value and passes nullopt for the two settings it does
 * not touch. When a save fails, a message is shown and rebuild() puts the widgets back to what the
 * controller holds.
 */
#include "tellaro_app/screens/documents/grocery_settings.h"

#include "tellaro_app/screens/documents/grocery_receipt.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <exception>

namespace tlr {

namespace {

// The plain text format keeps characters such as < or & in a translated text from being read as
// markup. Without a name the label keeps an empty object name.
QLabel* wrapped(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (name != nullptr) {
        label->setObjectName(QString::fromUtf8(name));
    }
    return label;
}

// A check box with its subtitle underneath.
QCheckBox* checkWithSubtitle(const QString& title, const QString& subtitle, QWidget* parent, QVBoxLayout* column,
                             const char* name) {
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(QString::fromUtf8(name));
    column->addWidget(box);
    auto* sub = wrapped(subtitle, parent);
    sub->setContentsMargins(24, 0, 0, 0);
    column->addWidget(sub);
    return box;
}

} // namespace

GrocerySettingsCard::GrocerySettingsCard(StoreController& controller, QWidget* parent, DocumentActionsSeams printSeams)
    : QFrame(parent), _controller(controller), _printSeams(std::move(printSeams)) {
    setObjectName(QStringLiteral("grocery-settings-card"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    auto* title = wrapped(t("Caisse à tickets"), this, "grocery-settings-title");
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    column->addWidget(title);
    _enable =
        checkWithSubtitle(t("Afficher le menu Caisse à tickets"),
                          t("Impression de tickets de caisse avec un client facultatif. Réglage propre à ce poste."),
                          this, column, "grocery-enable");
    // toggled also fires when setChecked() is called from code, which is why rebuild() blocks
    // signals: showing a stored value would otherwise save it again.
    connect(_enable, &QCheckBox::toggled, this, [this](bool on) { save(on, std::nullopt, std::nullopt); });

    _modeSettings = new QWidget(this);
    _modeSettings->setObjectName(QStringLiteral("grocery-mode-settings"));
    auto* mode = new QVBoxLayout(_modeSettings);
    mode->setContentsMargins(0, 0, 0, 0);
    mode->setSpacing(8);
    _updateNotice = wrapped(t("Actualisez le serveur local pour utiliser la caisse à tickets."), _modeSettings,
                            "grocery-update-notice");
    mode->addWidget(_updateNotice);
    auto* widthRow = new QHBoxLayout;
    widthRow->addWidget(wrapped(t("Largeur du papier ticket"), _modeSettings));
    _width = new QComboBox(_modeSettings);
    _width->addItem(QStringLiteral("58 mm"), 58);
    _width->addItem(QStringLiteral("80 mm"), 80);
    // activated fires on a user's choice and not on setCurrentIndex(). The width is read from the
    // item's data, so the visible text can change without changing what is saved.
    connect(_width, &QComboBox::activated, this,
            [this](int index) { save(std::nullopt, std::nullopt, _width->itemData(index).toInt()); });
    widthRow->addWidget(_width);
    widthRow->addStretch(1);
    mode->addLayout(widthRow);
    _increments =
        checkWithSubtitle(t("Ajouter une unité à chaque nouveau scan en caisse à tickets"),
                          t("Désactivé : un produit déjà présent conserve sa quantité, à ajuster manuellement."),
                          _modeSettings, mode, "grocery-increments");
    connect(_increments, &QCheckBox::toggled, this, [this](bool on) { save(std::nullopt, on, std::nullopt); });
    mode->addWidget(wrapped(t("Lecteur USB, Bluetooth ou radio en mode clavier : terminer chaque code par Entrée ou "
                              "Tabulation. F2 place le curseur dans la recherche."),
                            _modeSettings));
    mode->addWidget(wrapped(t("Installer l’imprimante dans Windows ou macOS, choisir un papier de 58 ou 80 mm et "
                              "imprimer à taille réelle."),
                            _modeSettings));
    auto* test = new QPushButton(QIcon::fromTheme(QStringLiteral("document-print")), t("Imprimer un ticket de test"),
                                 _modeSettings);
    test->setObjectName(QStringLiteral("grocery-test-print"));
    connect(test, &QPushButton::clicked, this, [this] { openTestDialog(); });
    mode->addWidget(test, 0, Qt::AlignLeading);
    column->addWidget(_modeSettings);

    connect(&_controller, &StoreController::changed, this, &GrocerySettingsCard::rebuild);
    rebuild();
}

// Copies the controller's values into the widgets. The blockers last until the function returns,
// so the setChecked() and setCurrentIndex() calls below do not come back as saves.
void GrocerySettingsCard::rebuild() {
    const QSignalBlocker enableBlock(_enable);
    const QSignalBlocker incrementsBlock(_increments);
    const QSignalBlocker widthBlock(_width);
    const bool on = _controller.groceryEnabled();
    _enable->setChecked(on);
    // The update notice, the width and the scan option are children of this widget, so they
    // disappear with it while the menu is off.
    _modeSettings->setVisible(on);
    _updateNotice->setVisible(!_controller.supportsGrocery());
    const int width = _controller.groceryPaperWidth();
    // A width other than 58 selects the 80 mm entry. With 58 the index is 0; with 80, or an
    // unexpected 72, it is 1, while the object name still carries the number itself, as in
    // grocery-width-72.
    _width->setCurrentIndex(width == 58 ? 0 : 1);
    _width->setObjectName(QStringLiteral("grocery-width-") + QString::number(width));
    _increments->setChecked(_controller.groceryScanIncrements());
}

// nullopt stands for a setting the user did not touch. The card is handed on as a QPointer, which
// turns null if the card is destroyed while the save is under way.
QCoro::Task<> GrocerySettingsCard::save(std::optional<bool> enabled, std::optional<bool> increments,
                                        std::optional<int> width) {
    return saveDetached(QPointer<GrocerySettingsCard>(this), &_controller, enabled, increments, width);
}

QCoro::Task<> GrocerySettingsCard::saveDetached(QPointer<GrocerySettingsCard> self, StoreController* controller,
                                                std::optional<bool> enabled, std::optional<bool> increments,
                                                std::optional<int> width) {
    std::exception_ptr failure;
    try {
        // The controller takes the width before the increments, the reverse of this function's own
        // order. Take care when editing: std::optional<bool> and std::optional<int> convert to
        // each other, so a swap could still compile.
        co_await self->_lifetime.wait(controller->setGroceryPreferences(enabled, width, increments));
    } catch (...) {
        // Comes first in the handler, while the exception is still the current one. What it
        // rethrows leaves the coroutine here and does not reach the code below, which uses self to
        // show a message.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    const QString text = t(friendlyError(failure));
    showTransientMessage(self, text);
    Q_EMIT self->messageShown(text);
    self->rebuild(); // the controller kept its previous values
}

// Returns the dialog while it is on screen, or nullptr when the ticket could not be built. The
// dialog deletes itself on closing, so the caller must neither delete it nor keep the pointer
// beyond that.
QDialog* GrocerySettingsCard::openTestDialog() {
    // Read when the button is pressed, so the ticket shows the shop as it is now. A shop or business profile
    // from the server that breaks its contract is this card's error, never an exception out of the click.
    QString shopName;
    nlohmann::json ticket;
    try {
        shopName = _controller.shopName();
        ticket = sampleGroceryReceipt(shopName, _controller.businessDetails());
    } catch (...) {
        const QString text = t(friendlyError(std::current_exception()));
        showTransientMessage(this, text);
        Q_EMIT messageShown(text);
        return nullptr;
    }
    // The parent is the top-level window rather than the card, and open() below makes the dialog
    // modal to that window.
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("grocery-test-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(t("Ticket de test — aucune vente enregistrée"));
    auto* column = new QVBoxLayout(dialog);
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The preview needs no parent here, since setWidget() takes ownership of it. It keeps its own
    // size because the area is not resizable.
    scroll->setWidget(new GroceryReceiptPreview(ticket, shopName));
    // The horizontal scroll bar is off, so a view narrower than the strip would cut the ticket
    // with no way to reach the rest. The extra 24 px leave room beside it.
    scroll->setMinimumWidth(GroceryReceiptPreview::stripWidth + 24);
    column->addWidget(scroll, 1);
    auto* actions = new QHBoxLayout;
    // The print seams are passed on without a move, because the button can be pressed again and
    // the next dialog needs them too.
    actions->addWidget(new DocumentActions(ticket, shopName, _controller.groceryPaperWidth(), dialog, _printSeams), 1);
    auto* close = new QPushButton(t("Fermer"), dialog);
    close->setObjectName(QStringLiteral("grocery-test-close"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    actions->addWidget(close);
    column->addLayout(actions);
    dialog->resize(420, 640);
    dialog->open();
    return dialog;
}

} // namespace tlr
