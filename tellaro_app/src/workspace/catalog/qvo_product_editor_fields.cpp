// The product editor's compound fields: wholesale prices, shipping, download files, attributes, variation cards
// and the description with its image chips.

#include "tellaro_app/workspace/catalog/qvo_product_editor.h"

#include "../turn_wait.h"
#include "tlr_contracts/qvo_json_rules.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"

#include "base/dialog_wait.h"
#include "product_editor_parts.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

using namespace product_editor_parts;

// Builds the wholesale block of the prices section. The quantity and percentage fields exist only
// while the switch is on, so flipping it has to redraw the section: the "prices" key in
// buildSections holds lotDiscountEnabled for that. A draft must be loaded, because it is
// dereferenced at once.
QWidget* QvoProductEditor::_wholesaleEditor(QWidget* parent) {
    QvoProductDraft& d = *_draft;
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("qvo-editor-wholesale-block"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* on = new QCheckBox(t("Vente en gros"), box);
    on->setObjectName(QStringLiteral("qvo-editor-wholesale"));
    on->setChecked(d.lotDiscountEnabled);
    on->setEnabled(!locked());
    // Connected after setChecked on purpose: toggled also fires for changes made by code, so the
    // other order would write the value straight back while the form is being drawn. locked() is
    // asked again because the editor may have become locked since the box was drawn.
    connect(on, &QCheckBox::toggled, this, [this](bool value) {
        if (_draft && !locked()) {
            _draft->lotDiscountEnabled = value;
            changed();
        }
    });
    column->addWidget(on);
    if (d.lotDiscountEnabled) {
        // _text runs the label through t() itself, so the string goes in without it. The key does
        // three jobs there: it names the draft text, the problem shown under the field and, after
        // "qvo-editor-", the widget.
        column->addWidget(_text(box, "lot_discount_quantity",
                                QString::fromUtf8(TLR_TR("Quantité minimale pour la vente en gros")), 1, true));
        column->addWidget(_text(box, "lot_discount_amount", QString::fromUtf8(TLR_TR("Remise en gros (%)")), 1, true));
        auto* label = plainTextLabel(t("La remise s’applique au prix client à partir de cette quantité. Le montant est "
                                       "enregistré en pourcentage."),
                                     box, 13);
        label->setWordWrap(true);
        column->addWidget(label);
    }
    return box;
}

// Draws the shipping class and the four measures, for the product when variation is null and for
// that variation otherwise. index matters only for a variation, where it goes into widget names
// and problem keys; the product's call passes 0.
QWidget* QvoProductEditor::_shippingFields(QWidget* parent, const QvoVariationPtr& variation, std::size_t index) {
    QvoProductDraft& d = *_draft;
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    // Class 0 means "no class" on a product but "same as the product" on a variation, so the first
    // entry keeps its key and changes its wording.
    std::vector<std::pair<QString, QString>> classes{
        {QStringLiteral("0"), variation ? QString::fromUtf8(TLR_TR("Même classe que le produit"))
                                        : QString::fromUtf8(TLR_TR("Aucune classe"))}};
    for (const json& entry : optionList("shipping_classes")) {
        classes.emplace_back(qvoTextForm(qvoMember(entry, "term_id")), qvoTextForm(qvoMember(entry, "name")));
    }
    // The handlers hold the variation weakly, so a card still waiting for its deletion does not
    // keep a removed variation alive.
    std::weak_ptr<QvoVariation> weak = variation;
    const QString name =
        variation ? variationField(index, "shipping_class") : QStringLiteral("qvo-editor-shipping_class");
    column->addWidget(_choice(
        box, name, QString::fromUtf8(TLR_TR("Classe d’expédition")),
        QString::number(variation ? variation->shippingClass : d.shippingClass), classes,
        [this, weak, isVariation = bool(variation)](const QString& value) {
            if (!isVariation) {
                _draft->shippingClass = value.toLongLong();
            } else if (auto v = weak.lock()) {
                v->shippingClass = value.toLongLong();
            }
        },
        locked()));
    const json& units = qvoOptionalObject(qvoMember(options(), "shipping_units"));
    // The unit comes from the options when it is given as a string; a missing or differently typed
    // member falls back to kg, and to cm for the sizes. Testing is_string first also means at() is
    // reached only for a member that exists.
    const QString weightUnit =
        qvoMember(units, "weight").is_string() ? qvoTextForm(units.at("weight")) : QStringLiteral("kg");
    const QString sizeUnit =
        qvoMember(units, "dimensions").is_string() ? qvoTextForm(units.at("dimensions")) : QStringLiteral("cm");
    auto* row = new QHBoxLayout();
    // The third element points at the local unit strings above, so this table must not outlive the
    // function. With the default units the labels read "Poids (kg)", "Longueur (cm)" and so on.
    const std::vector<std::tuple<const char*, const char*, const QString*>> fields{
        {"weight", TLR_TR("Poids"), &weightUnit},
        {"length", TLR_TR("Longueur"), &sizeUnit},
        {"width", TLR_TR("Largeur"), &sizeUnit},
        {"height", TLR_TR("Hauteur"), &sizeUnit}};
    for (const auto& [key, label, unit] : fields) {
        const QString text = t(QString::fromUtf8(label)) + QStringLiteral(" (") + *unit + QStringLiteral(")");
        // The same key leads to different storage: _variationText writes into the variation's own
        // texts, _text into the draft's. The problem keys differ too, for example
        // "variation:2:weight" against "weight".
        QWidget* field = variation ? _variationText(box, variation, index, key, text) : _text(box, key, text, 1, true);
        field->setFixedWidth(175);
        row->addWidget(field);
    }
    row->addStretch();
    column->addLayout(row);
    return box;
}

// Shows one chip per download file and the button to add more. A null variation means the
// product's own list. The caller chooses the name, and the button takes it with "-add" behind it,
// which keeps several file rows apart in one form.
QWidget* QvoProductEditor::_downloadFiles(QWidget* parent, const QvoVariationPtr& variation, const QString& name) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    const json& entries = variation ? variation->downloads : _draft->downloads;
    std::weak_ptr<QvoVariation> weak = variation;
    const bool isVariation = bool(variation);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QString label = qvoTextForm(qvoMember(entries[i], "name")).trimmed();
        // The chip remembers its position, not the file. After B is removed from A, B, C, file C
        // sits at 1 while its old chip still says 2, so the row must be drawn again after a
        // removal. The section keys contain the dumped list, which makes the next rebuild do that.
        row->addWidget(chip(box, QStringLiteral("qvo-file-chip"), label.isEmpty() ? t("Fichier") : label, std::nullopt,
                            [this, weak, isVariation, i] {
                                if (!isVariation) {
                                    _draft->downloads.erase(i);
                                    _draft->_downloadsChanged = true;
                                } else if (auto v = weak.lock()) {
                                    v->downloads.erase(i);
                                    v->downloadsChanged = true;
                                }
                            }));
    }
    auto* add = new QPushButton(t("Ajouter un fichier téléchargeable"), box);
    add->setObjectName(name + QStringLiteral("-add"));
    // The list is capped at 12: with 11 files the button still works, with 12 it is disabled.
    // Removing a file does not need the media permission, adding one does.
    add->setEnabled(!locked() && mediaAllowed() && entries.size() < 12);
    connect(add, &QPushButton::clicked, this, [this, weak, isVariation] {
        auto v = weak.lock();
        // A null v is a valid argument and stands for the product. Only the mix of isVariation and
        // a null v means that the variation has gone, and then nothing is opened.
        if (isVariation && !v) {
            return;
        }
        spawn(addFile(v));
    });
    row->addWidget(add);
    row->addStretch();
    return box;
}

// Draws one card per attribute row, then the buttons that add a row and prepare the variations.
// Handlers find their row by the index captured while drawing, so a change in the number of rows
// must redraw the cards; the row count is part of the "variations" key.
QWidget* QvoProductEditor::_attributeEditor(QWidget* parent) {
    QvoProductDraft& d = *_draft;
    const bool lock = locked();
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("qvo-attributes"));
    box->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(box);
    column->addWidget(plainTextLabel(t("Attributs et variantes"), box, 15, QFont::DemiBold));
    const bool none = optionList("attribute_taxonomies").empty();
    if (none) {
        auto* label = plainTextLabel(t("Aucun attribut disponible. Ajoutez les attributs dans la plateforme, puis "
                                       "actualisez le formulaire."),
                                     box, 13);
        label->setObjectName(QStringLiteral("qvo-attributes-none"));
        label->setWordWrap(true);
        column->addWidget(label);
    }
    for (std::size_t i = 0; i < d._attributeRows.size(); ++i) {
        const QvoAttributeRow& row = d._attributeRows[i];
        auto* card = new QFrame(box);
        card->setObjectName(QStringLiteral("qvo-attribute-card"));
        card->setFrameShape(QFrame::StyledPanel);
        auto* inner = new QVBoxLayout(card);
        auto* top = new QHBoxLayout();
        top->addWidget(plainTextLabel(t("Attribut"), card, 13));
        auto* combo = new QComboBox(card);
        combo->setObjectName(QStringLiteral("qvo-attribute-%1").arg(i));
        for (const auto& [taxonomy, label] : d._attributeOptions(i)) {
            combo->addItem(label, taxonomy);
        }
        // Index -1 leaves the box blank, so a new row does not look as if the first attribute had
        // been chosen. findData also returns -1 when the row's name is not among the options.
        combo->setCurrentIndex(row.name.isEmpty() ? -1 : combo->findData(row.name));
        combo->setEnabled(!lock);
        connect(combo, &QComboBox::activated, this, [this, combo, i](int index) {
            // The bound is tested because this box may belong to an old drawing with more rows
            // than the draft has now.
            if (!_draft || locked() || i >= _draft->_attributeRows.size()) {
                return;
            }
            _draft->_attributeRows[i].name = combo->itemData(index).toString();
            // The values belonged to the attribute chosen before, so they go with it. The row's
            // name is in the section key, so a new name redraws the card and empties the text
            // field as well.
            _draft->_attributeRows[i].values.clear();
            changed();
        });
        top->addWidget(combo, 1);
        auto* remove = new QToolButton(card);
        remove->setObjectName(QStringLiteral("qvo-attribute-%1-remove").arg(i));
        remove->setIcon(appIcon(AppIcon::close, currentTheme().onSurface, 18));
        remove->setToolTip(plainToolTip(t("Retirer l’attribut")));
        remove->setEnabled(!lock);
        connect(remove, &QToolButton::clicked, this, [this, i] {
            if (_draft && !locked()) {
                _draft->removeAttribute(i);
                changed();
            }
        });
        top->addWidget(remove);
        inner->addLayout(top);
        inner->addWidget(problemLabel(card, "attribute:" + std::to_string(i)));
        inner->addWidget(plainTextLabel(t("Valeurs : une par ligne"), card, 13));
        auto* values = new QPlainTextEdit(card);
        values->setObjectName(QStringLiteral("qvo-attribute-%1-values").arg(i));
        values->setPlainText(row.values);
        // One line per value, held between 2 and 5 to keep the card compact. An empty text counts
        // as 1 and gets 2 lines, "S", "M", "L" get 3, and eight values get 5 and scroll. The
        // height is set while drawing and does not follow the typing.
        const int lines = std::clamp(int(row.values.count(QLatin1Char('\n'))) + 1, 2, 5);
        values->setFixedHeight(values->fontMetrics().lineSpacing() * lines + 14);
        values->setReadOnly(lock);
        values->setEnabled(!lock);
        // Typing is stored without calling changed(), so the field is not rebuilt under the
        // cursor. Connected after setPlainText, since textChanged fires for that call too.
        connect(values, &QPlainTextEdit::textChanged, this, [this, values, i] {
            if (_draft && i < _draft->_attributeRows.size()) {
                _draft->_attributeRows[i].values = values->toPlainText();
            }
        });
        inner->addWidget(values);
        // Compares with JSON false, not with "falsy": a row whose original has no such member
        // gives null, which is not equal to false, and gets no note.
        if (qvoMember(row.original, "variation") == false) {
            auto* label = plainTextLabel(t("Attribut descriptif, conservé sans créer de variantes."), card, 12);
            label->setObjectName(QStringLiteral("qvo-attribute-descriptive"));
            inner->addWidget(label);
        }
        column->addWidget(card);
    }
    auto* buttons = new QHBoxLayout();
    auto* add = new QPushButton(t("Ajouter un attribut"), box);
    add->setObjectName(QStringLiteral("qvo-attribute-add"));
    // At most 8 attribute rows, and none when there is no taxonomy to choose from.
    add->setEnabled(!lock && d._attributeRows.size() < 8 && !none);
    connect(add, &QPushButton::clicked, this, [this] {
        if (_draft && !locked()) {
            _draft->_addAttribute();
            changed();
        }
    });
    buttons->addWidget(add);
    auto* generate = new QPushButton(t("Préparer les variantes"), box);
    generate->setObjectName(QStringLiteral("qvo-attribute-generate"));
    generate->setEnabled(!lock);
    connect(generate, &QPushButton::clicked, this, [this] { spawn(_generate()); });
    buttons->addWidget(generate);
    buttons->addStretch();
    column->addLayout(buttons);
    return box;
}

// Draws one variation. Image, removal and shipping need an extended draft, while price, promotion
// and stock are shown without it. index serves for names and problem keys; the handlers reach the
// variation through the weak pointer, so they stay right when the variations are renumbered.
QWidget* QvoProductEditor::_variationCard(QWidget* parent, const QvoVariationPtr& variation, std::size_t index) {
    QvoProductDraft& d = *_draft;
    const bool lock = locked();
    const bool stock = stockAllowed();
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("qvo-variation-%1").arg(index));
    card->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(card);
    std::weak_ptr<QvoVariation> weak = variation;
    // The helper itself is used only while the card is drawn and may capture by reference. The
    // inner lambda runs after this function has returned, so it copies what it needs, and set
    // receives the variation as an argument instead of holding on to it.
    const auto toggle = [&](const std::string& key, const QString& label, bool on, bool enabled,
                            std::function<void(QvoVariation&, bool)> set) {
        auto* box = new QCheckBox(t(label), card);
        box->setObjectName(variationField(index, key));
        box->setChecked(on);
        box->setEnabled(enabled);
        connect(box, &QCheckBox::toggled, this, [this, weak, set](bool value) {
            auto v = weak.lock();
            if (v && _draft && !locked()) {
                set(*v, value);
                changed();
            }
        });
        column->addWidget(box);
    };

    auto* header = new QHBoxLayout();
    if (d.extended()) {
        header->addWidget(new ThumbView(_controller, _previews, variation->imageId, mediaAllowed(), card));
    }
    auto* title = plainTextLabel(variation->title, card, 15, QFont::DemiBold);
    title->setObjectName(variationField(index, "title"));
    header->addWidget(title, 1);
    if (d.extended()) {
        auto* remove = new QToolButton(card);
        remove->setObjectName(variationField(index, "remove"));
        remove->setIcon(appIcon(AppIcon::close, currentTheme().onSurface, 18));
        remove->setToolTip(plainToolTip(t("Retirer la variante")));
        remove->setEnabled(!lock);
        connect(remove, &QToolButton::clicked, this, [this, weak] {
            if (auto v = weak.lock()) {
                spawn(_removeVariation(v));
            }
        });
        header->addWidget(remove);
    }
    column->addLayout(header);
    if (d.extended()) {
        auto* row = new QHBoxLayout();
        auto* image = new QPushButton(t("Image de la variante"), card);
        image->setObjectName(variationField(index, "image"));
        image->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
        image->setEnabled(!lock && mediaAllowed());
        connect(image, &QPushButton::clicked, this, [this, weak] {
            if (auto v = weak.lock()) {
                spawn(chooseVariationImage(v));
            }
        });
        row->addWidget(image);
        // An image id of 0 means no image; the button below writes that same 0 back.
        if (variation->imageId != 0) {
            auto* clear = new QPushButton(t("Retirer l’image"), card);
            clear->setObjectName(variationField(index, "image-remove"));
            clear->setEnabled(!lock);
            connect(clear, &QPushButton::clicked, this, [this, weak] {
                auto v = weak.lock();
                if (v && !locked()) {
                    v->imageId = 0;
                    changed();
                }
            });
            row->addWidget(clear);
        }
        row->addStretch();
        column->addLayout(row);
        if (!d.digital()) {
            // Open sections are remembered by the variation's address, not by its index. If the
            // first card is removed, the second becomes number 0 and still keeps its open or
            // closed state.
            const bool open = _openShipping.contains(variation.get());
            auto* section = new QToolButton(card);
            section->setObjectName(variationField(index, "shipping"));
            section->setText(t("Expédition de cette variante"));
            section->setCheckable(true);
            section->setChecked(open);
            section->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            section->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            // This raw pointer is only a key for the set and is not dereferenced in the handler,
            // so no weak pointer is needed here.
            const QvoVariation* key = variation.get();
            connect(section, &QToolButton::toggled, this, [this, key](bool on) {
                if (on) {
                    _openShipping.insert(key);
                } else {
                    _openShipping.erase(key);
                }
                changed();
            });
            column->addWidget(section, 0, Qt::AlignLeading);
            if (open) {
                column->addWidget(_shippingFields(card, variation, index));
            }
        }
    }
    column->addWidget(_variationText(card, variation, index, "vendor_regular_amount",
                                     QString::fromUtf8(TLR_TR("Montant vendeur (FCFA)"))));
    // The setter changes the flag alone; the promotion fields below appear at the next rebuild,
    // because the flag is in the section key. Texts already typed stay in the variation while the
    // fields are hidden.
    toggle("promo_enabled", QString::fromUtf8(TLR_TR("Activer une promotion")), variation->promoEnabled, !lock,
           [](QvoVariation& v, bool on) { v.promoEnabled = on; });
    if (variation->promoEnabled) {
        column->addWidget(_variationText(card, variation, index, "vendor_sale_amount",
                                         QString::fromUtf8(TLR_TR("Montant vendeur promotionnel (FCFA)"))));
        column->addWidget(_variationText(card, variation, index, "sale_from",
                                         QString::fromUtf8(TLR_TR("Début de promotion (AAAA-MM-JJ)"))));
        column->addWidget(_variationText(card, variation, index, "sale_to",
                                         QString::fromUtf8(TLR_TR("Fin de promotion (AAAA-MM-JJ)"))));
    }
    if (d.downloadable) {
        column->addWidget(_downloadFiles(card, variation, variationField(index, "files")));
    }
    toggle("manage_stock", QString::fromUtf8(TLR_TR("Gérer le stock")), variation->manageStock, !lock && stock,
           [](QvoVariation& v, bool on) { v.manageStock = on; });
    // Looks at the original data, not at what is being edited, and needs a real JSON true: a
    // missing member or a number 1 shows nothing.
    if (qvoMember(variation->original, "stock_shared_parent") == true) {
        column->addWidget(plainTextLabel(t("Stock actuellement partagé avec le produit parent."), card, 12));
    }
    if (variation->manageStock) {
        QWidget* quantity =
            _variationText(card, variation, index, "stock_quantity", QString::fromUtf8(TLR_TR("Quantité en stock")));
        // _variationText enables its field by the lock alone. Stock also needs its own permission,
        // so the line edit inside the returned box is set again here.
        if (auto* edit = quantity->findChild<QLineEdit*>()) {
            edit->setEnabled(!lock && stock);
        }
        column->addWidget(quantity);
    }
    // With an empty label _choice draws just the box. The value is stored as UTF-8 text, and
    // _choice calls changed() after this handler.
    column->addWidget(_choice(
        card, variationField(index, "stock_status"), QString(), toQString(variation->stockStatus), stockStatuses(),
        [weak](const QString& value) {
            if (auto v = weak.lock()) {
                v->stockStatus = toUtf8(value);
            }
        },
        lock || !stock));
    return card;
}

// Draws the full description, with the image button and chips when the draft is extended. The
// selection is kept in the editor and not only in the widget, so it survives the field being
// replaced; buildSections clears the old pointers before calling this.
QWidget* QvoProductEditor::_descriptionEditor(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(plainTextLabel(t("Description complète"), box, 13));
    _description = new QPlainTextEdit(box);
    _description->setObjectName(QStringLiteral("qvo-editor-description"));
    _description->setPlainText(_draft->text("description"));
    _description->setFixedHeight(_description->fontMetrics().lineSpacing() * 6 + 14);
    _description->setReadOnly(locked());
    _description->setEnabled(!locked());
    // The text may have become shorter since the selection was saved, so both ends are clamped: a
    // saved 10 to 14 in a text of 12 characters becomes 10 to 12. The second setPosition keeps the
    // anchor, which is what turns two positions into a selection.
    if (_descriptionFocused) {
        QTextCursor cursor = _description->textCursor();
        const int length = int(_description->toPlainText().size());
        cursor.setPosition(std::clamp(_selectionStart, 0, length));
        cursor.setPosition(std::clamp(_selectionEnd, 0, length), QTextCursor::KeepAnchor);
        _description->setTextCursor(cursor);
    }
    _description->installEventFilter(this);
    QPlainTextEdit* field = _description;
    // A replaced field lives on until its deferred deletion. Comparing it with _description keeps
    // a late signal of the old field from overwriting the draft or the chips of the new one.
    connect(field, &QPlainTextEdit::textChanged, this, [this, field] {
        if (_draft && field == _description) {
            _draft->setText("description", field->toPlainText());
            refreshDescriptionChips();
        }
    });
    // Both signals are needed. A plain cursor move changes no selection, and dropping a selection
    // may leave the cursor where it was. Before the field has had the focus, its position is just
    // the default one and is not saved.
    connect(field, &QPlainTextEdit::cursorPositionChanged, this, [this, field] {
        if (_descriptionFocused && field == _description) {
            const QTextCursor cursor = field->textCursor();
            _selectionStart = cursor.selectionStart();
            _selectionEnd = cursor.selectionEnd();
        }
    });
    connect(field, &QPlainTextEdit::selectionChanged, this, [this, field] {
        if (_descriptionFocused && field == _description) {
            const QTextCursor cursor = field->textCursor();
            _selectionStart = cursor.selectionStart();
            _selectionEnd = cursor.selectionEnd();
        }
    });
    column->addWidget(field);
    // Without this part _descriptionChips stays null, and refreshDescriptionChips returns at its
    // first test.
    if (_draft->extended()) {
        auto* insert = new QPushButton(t("Ajouter une image dans la description"), box);
        insert->setObjectName(QStringLiteral("qvo-editor-description-image"));
        insert->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
        insert->setEnabled(!locked() && mediaAllowed());
        connect(insert, &QPushButton::clicked, this, [this] { spawn(_insertDescriptionImage()); });
        column->addWidget(insert, 0, Qt::AlignLeading);
        _descriptionChips = new QWidget(box);
        _descriptionChips->setObjectName(QStringLiteral("qvo-description-chips"));
        new QHBoxLayout(_descriptionChips);
        column->addWidget(_descriptionChips);
        // Fills the row at once, since textChanged has not fired for the text set above.
        refreshDescriptionChips();
    }
    return box;
}

// Brings the image chips in line with the ids found in the draft's description. It runs while the
// field is drawn and after each change of its text.
void QvoProductEditor::refreshDescriptionChips() {
    if (!_descriptionChips || !_draft) {
        return;
    }
    std::vector<std::int64_t> ids = qvoDescriptionImageIds(_draft->text("description"));
    // An empty _chipIds does not count as "unchanged": it is also the state of a freshly made row.
    // Such a row is filled even when its description has the same images as before.
    if (!_chipIds.empty() && ids == _chipIds) {
        // A keystroke that leaves the images as they were changes nothing here.
        return;
    }
    _chipIds = ids;
    auto* row = static_cast<QHBoxLayout*>(_descriptionChips->layout());
    // takeAt hands the layout item over, so item and widget are deleted separately. For the
    // trailing stretch widget() is null, and deleting null does nothing.
    while (QLayoutItem* item = row->takeAt(0)) {
        // Only the description's own text changes come here, never a chip's button: the chips can go at once.
        delete item->widget();
        delete item;
    }
    for (const std::int64_t id : ids) {
        // Removing a chip changes the draft but not the text field. The two then differ,
        // descriptionKey sees it at the next rebuild, and the whole description section is drawn
        // again from the draft.
        row->addWidget(chip(_descriptionChips, QStringLiteral("qvo-description-chip"),
                            t("Image") + QStringLiteral(" #") + QString::number(id), id, [this, id] {
                                _draft->setText("description",
                                                qvoRemoveDescriptionImage(_draft->text("description"), id));
                            }));
    }
    row->addStretch();
}

// Saves the selection as soon as the description gets the focus and from then on lets the two
// cursor handlers keep it current. The event is only watched: it goes on to QDialog, whose answer
// is returned.
bool QvoProductEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _description && _description && event->type() == QEvent::FocusIn) {
        _descriptionFocused = true;
        const QTextCursor cursor = _description->textCursor();
        _selectionStart = cursor.selectionStart();
        _selectionEnd = cursor.selectionEnd();
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace tlr
