#include "tellaro_app/screens/connection/connection_screen.h"

#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/help/help_screen.h"
#include "tellaro_controller/app_strings.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace tlr {

namespace {

// Centres the card in the visible part of its page by the height the card has without its notices' overflow: a
// notice longer than the place kept for it grows the card downwards, and nothing above it moves. The visible
// height is the scroll area's, never the page's own: that one grows with the space put above the card, and a
// card taller than the window then moved down each time it was placed.
class CardCentring final : public QObject {
public:
    CardCentring(QWidget* view, QWidget* card, QSpacerItem* top, QBoxLayout* rows)
        : QObject(card), _view(view), _card(card), _top(top), _rows(rows) {
        view->installEventFilter(this);
        card->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((watched == _view && event->type() == QEvent::Resize) ||
            (watched == _card && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))) {
            place();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void place() {
        if (!_view) {
            return;
        }
        int overflow = 0;
        for (const QWidget* notice : _card->findChildren<QWidget*>()) {
            const QVariant reserved = notice->property("tlrReservedHeight");
            if (!reserved.isValid() || !notice->isVisibleTo(_card)) {
                continue;
            }
            if (reserved.toInt() > 0) {
                overflow += std::max(0, notice->height() - reserved.toInt());
            } else if (_card->layout() != nullptr) {
                // A notice that keeps no place while hidden: all of it, and the space before it, is overflow.
                overflow += notice->height() + _card->layout()->spacing();
            }
        }
        const int margins = _rows->contentsMargins().top() + _rows->contentsMargins().bottom();
        const int offset = std::max(0, (_view->height() - margins - (_card->height() - overflow)) / 2);
        if (offset != _top->sizeHint().height()) {
            _top->changeSize(0, offset, QSizePolicy::Minimum, QSizePolicy::Fixed);
            _rows->invalidate();
        }
    }

    QPointer<QWidget> _view;
    QWidget* _card;
    QSpacerItem* _top;
    QBoxLayout* _rows;
};

} // namespace

QWidget* centredCard(QWidget* page, int maxWidth) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(24, 24, 24, 24);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* card = new QFrame(body);
    card->setObjectName(QStringLiteral("card"));
    card->setProperty("tlrCard", true);
    card->setMaximumWidth(maxWidth);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    row->addWidget(card, 100);
    row->addStretch(1);
    auto* top = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    rows->addSpacerItem(top);
    rows->addLayout(row);
    rows->addStretch(1);
    scroll->setWidget(body);
    new CardCentring(scroll->viewport(), card, top, rows);
    outer->addWidget(scroll);
    return card;
}

void reserveNoticePlace(QWidget* notice) {
    // Three lines of text and the notice's inner space, kept while hidden: a notice that appears moves no field
    // of the card, and a longer one grows the card downwards only.
    QSizePolicy keep = notice->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    notice->setSizePolicy(keep);
    const int reserved = 3 * notice->fontMetrics().lineSpacing() + 24 + 4;
    notice->setMinimumHeight(reserved);
    notice->setProperty("tlrReservedHeight", reserved);
}

namespace {

QLabel* mutedNote(const QString& text, QWidget* parent) {
    QLabel* label = plainTextLabel(text, parent, 12);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().onSurfaceVariant);
    label->setPalette(palette);
    return label;
}

} // namespace

ConnectionScreen::ConnectionScreen(Submit submit, bool busy, std::optional<QString> error, QWidget* parent)
    : QWidget(parent), _submit(std::move(submit)) {
    setObjectName(QStringLiteral("connection-screen"));
    QWidget* card = centredCard(this, 580);
    auto* column = new QVBoxLayout(card);
    // Tight enough for the whole card, a one-line notice included, to stand in a 768-pixel-high window.
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    column->addWidget(new Brand(card));
    QLabel* title = plainTextLabel(t("Connecter cette caisse"), card, 22, QFont::Bold);
    title->setObjectName(QStringLiteral("connection-title"));
    column->addWidget(title);
    column->addWidget(
        plainTextLabel(t("Votre boutique fonctionne avec son serveur local, sans compte Solbury. Le serveur "
                         "peut être installé sur ce PC ou sur une machine dédiée."),
                       card));

    _address = addField(card, QStringLiteral("server-address"), t("Adresse du serveur"),
                        QStringLiteral("https://192.168.1.20:8765"), QStringLiteral("https://"), true);
    _fingerprint = addField(card, QStringLiteral("certificate-fingerprint"), t("Empreinte SHA-256 du certificat"),
                            t("Fournie lors de l’installation du serveur"), QString(), true);
    _code = addField(card, QStringLiteral("pairing-code"), t("Code d’association temporaire"),
                     t("Code créé par le propriétaire"), QString(), true);
    _name = addField(card, QStringLiteral("workstation-name"), t("Nom de ce poste"), t("Caisse 01"),
                     QStringLiteral("Caisse 01"), false);

    const QColor accent = currentTheme().primary;
    _networkButton = new QPushButton(appIcon(AppIcon::ethernet, accent), t("Configuration Ethernet et Wi-Fi"), card);
    _networkButton->setObjectName(QStringLiteral("network-tools-button"));
    _networkButton->setProperty("tlrText", true);
    connect(_networkButton, &QPushButton::clicked, this, [this] { showNetworkTools(this, _address.edit->text()); });
    auto* help = new QPushButton(appIcon(AppIcon::help, accent), t("Comprendre la connexion"), card);
    help->setObjectName(QStringLiteral("connection-help-button"));
    help->setProperty("tlrText", true);
    connect(help, &QPushButton::clicked, this, [this] { showHelpDialog(this); });
    auto* tools = new QHBoxLayout;
    tools->addWidget(_networkButton);
    tools->addWidget(help);
    tools->addStretch(1);
    column->addLayout(tools);

    // No place kept for it while hidden: kept, it left an empty band that pushed "Associer cette caisse" below
    // the fold of a 768-pixel screen. Shown, it grows the card downwards and nothing above it moves.
    _notice = new ErrorNotice(QString(), card);
    _notice->setProperty("tlrReservedHeight", 0);
    _notice->hide();
    column->addWidget(_notice);

    _submitButton = new QPushButton(card);
    _submitButton->setObjectName(QStringLiteral("pair-button"));
    _submitButton->setProperty("tlrFilled", true);
    _submitButton->setIcon(appIcon(AppIcon::link, currentTheme().onPrimary));
    _submitButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_submitButton, &QPushButton::clicked, this, &ConnectionScreen::submitForm);
    column->addWidget(_submitButton);
    column->addWidget(mutedNote(t("Vérifiez l’empreinte sur l’ordinateur serveur avant l’association."), card));

    setState(busy, std::move(error));
}

ConnectionScreen::Field ConnectionScreen::addField(QWidget* card, const QString& objectName, const QString& label,
                                                   const QString& hint, const QString& initial, bool leftToRight) {
    auto* column = qobject_cast<QVBoxLayout*>(card->layout());
    Field field;
    QLabel* caption = plainTextLabel(label, card, 13, QFont::DemiBold);
    field.edit = new QLineEdit(initial, card);
    field.edit->setObjectName(objectName);
    field.edit->setPlaceholderText(hint);
    field.edit->setAccessibleName(label);
    caption->setBuddy(field.edit);
    if (leftToRight) {
        // Addresses, fingerprints and codes read left to right in every language.
        field.edit->setLayoutDirection(Qt::LeftToRight);
        field.edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    field.error = plainTextLabel(t("Champ obligatoire"), card, 12);
    field.error->setObjectName(objectName + QStringLiteral("-error"));
    QPalette palette = field.error->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    field.error->setPalette(palette);
    field.error->hide();
    // Its place is kept while hidden: showing it moves no field below.
    QSizePolicy keep = field.error->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    field.error->setSizePolicy(keep);
    connect(field.edit, &QLineEdit::returnPressed, this, &ConnectionScreen::submitForm);
    // The caption, the field and its message close together, the card's spacing between fields.
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    block->addWidget(caption);
    block->addWidget(field.edit);
    block->addWidget(field.error);
    column->addLayout(block);
    return field;
}

void ConnectionScreen::setState(bool busy, std::optional<QString> error) {
    _busy = busy;
    _networkButton->setEnabled(!busy);
    _submitButton->setEnabled(!busy);
    _submitButton->setText(busy ? t("Association…") : t("Associer cette caisse"));
    if (error) {
        _notice->setMessage(*error);
        _notice->show();
    } else {
        _notice->hide();
    }
}

void ConnectionScreen::submitForm() {
    if (_busy) {
        return;
    }
    bool valid = true;
    for (Field* field : {&_address, &_fingerprint, &_code, &_name}) {
        const bool empty = field->edit->text().trimmed().isEmpty();
        field->error->setVisible(empty);
        valid = valid && !empty;
    }
    if (!valid || !_submit) {
        return;
    }
    _submit(_address.edit->text(), _fingerprint.edit->text(), _code.edit->text(), _name.edit->text());
}

} // namespace tlr
