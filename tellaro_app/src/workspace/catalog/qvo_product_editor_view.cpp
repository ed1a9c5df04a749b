// The product editor's form: its frame, the field builders and the sections, rebuilt only where they changed.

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

namespace {

QString nameOf(const std::string& name) {
    return QString::fromStdString(name);
}

} // namespace

// ---- Drawing ----

std::string QvoProductEditor::formKey() const {
    const QvoProductDraft& d = *_draft;
    // The draft's address makes another draft give another key, even when its flags and type are
    // the same.
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(_draft.get())) + "|";
    // Six flags give six characters, for example "011010". They are read straight into enabled
    // states, buttons and optional fields in many sections, so a change in one of them redraws the
    // form as a whole.
    for (const bool flag : {locked(), mediaAllowed(), stockAllowed(), d.extended(), d._new(), _request.has_value()}) {
        key.push_back(flag ? '1' : '0');
    }
    // The type is here because the price and variation sections test it without having it in their
    // own keys. The message belongs to the notes section, whose key is empty.
    key += "|" + d._type + "|" + _message.value_or(QString()).toStdString();
    // The problem texts sit under fields all over the form and are set only while drawing, so a
    // problem that appears, changes or goes away forces a whole redraw.
    for (const auto& [field, text] : _problems) {
        key += "|" + field + "=" + text.toStdString();
    }
    return key;
}

// Brings the dialog in line with the draft. It first sets the frame's buttons and titles, then
// either renews the changed sections in place or draws a new body, and last returns the focus to
// the field that had it. Without a draft only the frame is updated.
void QvoProductEditor::rebuild() {
    const bool busy = _saving;
    _progress->setVisible(busy);
    _closeIcon->setEnabled(!busy);
    _closeButton->setEnabled(!busy);
    _closeButton->setText(t("Fermer"));
    const bool isNew = !_draft || _draft->_new();
    _heading->setText(isNew ? t("Ajouter un produit sur Solbury") : t("Modifier le produit sur Solbury"));
    setWindowTitle(_heading->text());
    if (!_draft) {
        return;
    }
    _saveButton->setEnabled(!busy);
    _saveButton->setIcon(appIcon(AppIcon::update, currentTheme().onPrimary, 18));
    // A pending request comes before the status: while _request is set the button offers to resume
    // it, even for a draft product. The status is read on each call, so the text follows it
    // without a whole redraw.
    _saveButton->setText(_request                     ? t("Reprendre la même demande")
                         : _draft->_status == "draft" ? t("Enregistrer le brouillon")
                                                      : t("Envoyer pour vérification"));

    QString focused;
    int cursor = -1;
    QPointer<QWidget> focusBefore;
    // Only a focus inside this dialog is remembered. Its object name is kept as well as the
    // pointer, because the widget may be replaced below while the new one bears the same name.
    if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus)) {
        focusBefore = focus;
        focused = focus->objectName();
        if (auto* line = qobject_cast<QLineEdit*>(focus)) {
            cursor = line->cursorPosition();
        }
    }
    // A change that leaves the form's frame as it was (a switch, a chosen picture or category) builds again only
    // the sections it touched: the others keep their widgets, and with them what is typed, the focus, the cursor
    // and the pictures shown.
    const std::string key = formKey();
    // An empty _sections means nothing was drawn yet or the last whole build failed. In the second
    // case the body holds only an error label, which has no sections to replace.
    bool inPlace = _body != nullptr && !_sections.empty() && key == _formKey;
    if (inPlace) {
        try {
            buildSections(false);
            // A section built again shows with all it holds (the fields it sets the focus on among them).
            for (const Section& part : _sections) {
                // Qt shows a widget added to the layout of a visible parent on a later event-loop
                // turn. The focus step below looks for visible fields in this same call, so new
                // sections are shown now. Kept sections already have the attribute and are passed
                // over.
                if (!part.widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) {
                    part.widget->show();
                }
            }
        } catch (const std::exception&) {
            // A build that stops halfway may leave some sections new and others old, so the whole
            // form is drawn from the start instead.
            inPlace = false;
        }
    }
    if (!inPlace) {
        // Read before the body is exchanged, because setWidget starts the new one at the top.
        const int scroll = _scroll->verticalScrollBar()->value();
        // takeWidget gives up ownership, so the old body must be deleted here. It is deferred
        // because the rebuild may have been started by a signal from a widget inside it; hiding it
        // now keeps it out of sight and out of the focus test below.
        if (QWidget* old = _scroll->takeWidget()) {
            old->hide();
            old->deleteLater();
        }
        // These pointers lead into the old body. Clearing them makes late signals of the old
        // description fail their comparison, makes descriptionKey count up, and lets the new chip
        // row be filled.
        _description = nullptr;
        _descriptionChips = nullptr;
        _chipIds.clear();
        _sections.clear();
        _body = new QWidget();
        _body->setObjectName(QStringLiteral("qvo-editor-body"));
        try {
            buildSections(true);
        } catch (const std::exception& failure) {
            // Leaves nothing that points into the half-built body, which is deleted on the spot
            // since it was never shown. The empty section list also makes the next rebuild a whole
            // one, so a passing failure is tried again.
            _sections.clear();
            _description = nullptr;
            _descriptionChips = nullptr;
            delete _body;
            _body = new QWidget();
            auto* column = new QVBoxLayout(_body);
            auto* label = plainTextLabel(t(friendlyError(failure)), _body, 15);
            label->setObjectName(QStringLiteral("qvo-editor-failure"));
            setErrorColour(label);
            column->addWidget(label);
            column->addStretch();
        }
        _scroll->setWidget(_body);
        _scroll->verticalScrollBar()->setValue(scroll);
    }
    // Stored after a failed build too; it is the empty _sections, not this key, that prevents an
    // in-place attempt then.
    _formKey = key;
    // Focus in a kept section stays where it is; in a section built again it goes to the field of the same name
    // (the old one, hidden, waits for its deletion).
    if (!focused.isEmpty() && !(focusBefore && focusBefore->isVisible())) {
        // Several widgets can bear the same name, so the first visible one is taken. The cursor is
        // put back for line edits only, where it was read; the full description restores its own
        // selection when it is drawn.
        for (QWidget* target : _body->findChildren<QWidget*>(focused)) {
            if (target->isVisible()) {
                target->setFocus();
                if (auto* line = qobject_cast<QLineEdit*>(target); line && cursor >= 0) {
                    line->setCursorPosition(cursor);
                }
                break;
            }
        }
    }
}

// formKey contains separators and so is not empty. An emptied _formKey therefore cannot match, and
// the rebuild draws the whole form, including lists that are in no key.
void QvoProductEditor::rebuildAll() {
    _formKey.clear();
    rebuild();
}

// The label is made even when there is no problem and is then hidden. Its text is not updated
// later: the problems are part of formKey, so a new one arrives with new labels. Keys look like
// "sku", "attribute:0" or "variation:2:weight".
QLabel* QvoProductEditor::problemLabel(QWidget* parent, const std::string& field) {
    auto* label = plainTextLabel(QString(), parent, 12);
    label->setObjectName(nameOf("qvo-problem-" + field));
    setErrorColour(label);
    const auto found = _problems.find(field);
    label->setVisible(found != _problems.end());
    if (found != _problems.end()) {
        label->setText(t(found->second));
    }
    return label;
}

// Builds a labelled field bound to one draft text, with its problem label below. Typing goes
// straight into the draft without changed(), so it triggers no rebuild from here. More than one
// line gives a plain text field of that fixed height, otherwise a line edit.
QWidget* QvoProductEditor::_text(QWidget* parent, const std::string& key, const QString& label, int lines,
                                 bool number) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(plainTextLabel(t(label), box, 13));
    const QString name = nameOf("qvo-editor-" + key);
    if (lines > 1) {
        auto* edit = new QPlainTextEdit(box);
        edit->setObjectName(name);
        edit->setPlainText(_draft->text(key));
        edit->setFixedHeight(edit->fontMetrics().lineSpacing() * lines + 14);
        edit->setReadOnly(locked());
        edit->setEnabled(!locked());
        // textChanged also fires for text set by code, so it is connected after setPlainText. The
        // line edit below uses textEdited, which reports the user's typing alone.
        connect(edit, &QPlainTextEdit::textChanged, this, [this, edit, key] {
            if (_draft) {
                _draft->setText(key, edit->toPlainText());
            }
        });
        column->addWidget(edit);
    } else {
        auto* edit = new QLineEdit(box);
        edit->setObjectName(name);
        edit->setText(_draft->text(key));
        edit->setEnabled(!locked());
        // Just a hint for on-screen keyboards: it restricts nothing, and whatever is typed is
        // stored as text. It has no effect on the multi-line form of the field.
        if (number) {
            edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        }
        connect(edit, &QLineEdit::textEdited, this, [this, key](const QString& text) {
            if (_draft) {
                _draft->setText(key, text);
            }
        });
        column->addWidget(edit);
    }
    column->addWidget(problemLabel(box, key));
    return box;
}

// The variation's counterpart of _text. It reads and writes the variation's own texts, so
// variation must not be null. index shapes the names and the problem key and plays no part in
// where the text is stored.
QWidget* QvoProductEditor::_variationText(QWidget* parent, const QvoVariationPtr& variation, std::size_t index,
                                          const std::string& key, const QString& label) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(plainTextLabel(t(label), box, 13));
    auto* edit = new QLineEdit(box);
    edit->setObjectName(variationField(index, key));
    // Looking up a key that is missing adds an empty text to the variation, so drawing the field
    // may create the entry.
    edit->setText(variation->texts[key]);
    edit->setReadOnly(locked());
    edit->setEnabled(!locked());
    std::weak_ptr<QvoVariation> weak = variation;
    connect(edit, &QLineEdit::textEdited, this, [weak, key](const QString& text) {
        if (auto v = weak.lock()) {
            v->texts[key] = text;
        }
    });
    column->addWidget(edit);
    column->addWidget(problemLabel(box, "variation:" + std::to_string(index) + ":" + key));
    return box;
}

// Builds a drop-down of key and text pairs and hands the chosen key to change. Both label and
// texts go through t() here. The handlers given to it may use _draft without a test, since that
// test is made before they are called.
QWidget* QvoProductEditor::_choice(QWidget* parent, const QString& name, const QString& label, const QString& current,
                                   const std::vector<std::pair<QString, QString>>& entries,
                                   std::function<void(const QString&)> change, bool disabled) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    if (!label.isEmpty()) {
        column->addWidget(plainTextLabel(t(label), box, 13));
    }
    auto* combo = new QComboBox(box);
    combo->setObjectName(name);
    bool found = false;
    for (const auto& [key, text] : entries) {
        combo->addItem(t(text), key);
        found = found || key == current;
    }
    // A current value that the list does not have gets an entry of its own. With classes 0 and 5
    // on offer and 12 in the draft, the box shows "12"; otherwise it would be blank and the stored
    // value could not be seen.
    if (!found) {
        combo->addItem(current, current);
    }
    combo->setCurrentIndex(combo->findData(current));
    combo->setEnabled(!disabled);
    // activated fires for a choice made by the user and not for setCurrentIndex, so drawing the
    // box changes nothing in the draft. changed() follows the handler, so the new value is in
    // place when it runs.
    connect(combo, &QComboBox::activated, this, [this, combo, change](int index) {
        if (!_draft || _closed) {
            return;
        }
        change(combo->itemData(index).toString());
        changed();
    });
    column->addWidget(combo);
    return box;
}

// A small framed label with an optional picture and an optional delete button. Without a mediaId
// there is no picture; with an empty remove, or while the editor is locked, there is no button at
// all.
QWidget* QvoProductEditor::chip(QWidget* parent, const QString& name, const QString& label,
                                std::optional<std::int64_t> mediaId, std::function<void()> remove) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(4, 2, 4, 2);
    if (mediaId) {
        row->addWidget(new ThumbView(_controller, _previews, *mediaId, mediaAllowed(), frame));
    }
    auto* text = plainTextLabel(label, frame, 13);
    text->setObjectName(QStringLiteral("qvo-chip-label"));
    row->addWidget(text);
    if (remove && !locked()) {
        auto* button = new QToolButton(frame);
        button->setObjectName(QStringLiteral("qvo-chip-delete"));
        button->setIcon(appIcon(AppIcon::close, currentTheme().onSurfaceVariant, 14));
        // remove only edits the draft; the chip does not delete itself. changed() comes after it,
        // and the chip goes when its section is drawn again, so the button is not destroyed inside
        // its own click.
        connect(button, &QToolButton::clicked, this, [this, remove] {
            if (_draft && !_closed && !locked()) {
                remove();
                changed();
            }
        });
        row->addWidget(button);
    }
    return frame;
}

// Walks through the sections in a fixed order. With all set it fills a new body; otherwise it
// replaces those whose key differs from the stored one. Conditions such as the product type stand
// inside the section blocks, not around them, so that the positions stay the same on each run.
void QvoProductEditor::buildSections(bool all) {
    QvoProductDraft& d = *_draft;
    const bool lock = locked();
    const bool media = mediaAllowed();
    const bool stock = stockAllowed();
    QVBoxLayout* root = nullptr;
    if (all) {
        _sections.clear();
        root = new QVBoxLayout(_body);
    } else {
        // The cast holds because a whole build gives _body a QVBoxLayout, and rebuild comes here
        // in place only after such a build has succeeded.
        root = static_cast<QVBoxLayout*>(_body->layout());
    }
    // The section being built: the helpers below add to it.
    QWidget* body = nullptr;
    QVBoxLayout* column = nullptr;
    std::size_t next = 0;
    // Whether section `name` must be built now: always on a whole build, else only when its key moved. A section
    // built again takes the place of its old widget, which goes on the next turn (its own switch may be the one
    // being toggled).
    const auto section = [&](const char* name, std::string key) {
        // The counter moves on even when the section is kept. Sections are matched by position, so
        // skipping one call would compare every later section with its neighbour's entry and
        // rebuild it.
        const std::size_t at = next++;
        if (!all && at < _sections.size() && _sections[at].name == name && _sections[at].key == key) {
            return false;
        }
        auto* box = new QWidget(_body);
        box->setObjectName(QStringLiteral("qvo-editor-section-") + QString::fromLatin1(name));
        auto* inner = new QVBoxLayout(box);
        inner->setContentsMargins(0, 0, 0, 0);
        if (at < _sections.size()) {
            QWidget* old = _sections[at].widget;
            // replaceWidget puts the new box at the same place and returns the old layout item,
            // which the caller owns. Deleting that item does not delete the old widget, which is
            // dealt with below.
            delete root->replaceWidget(old, box);
            // Out of the form at once, as a whole old form is: nothing finds its fields any more.
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
            _sections[at] = Section{name, std::move(key), box};
        } else {
            root->addWidget(box);
            _sections.push_back(Section{name, std::move(key), box});
        }
        // From here on the helpers add to this box. They are to be used only after section has
        // returned true, since body and column are null before the first one.
        body = box;
        column = inner;
        return true;
    };
    // The keys: what each section shows that can change from outside its own fields (a switch, a dialog, a
    // removed chip). What is typed into a field stays in that field and needs no key. A value a section shows
    // must be in its key, or the section shows it stale after an in-place rebuild: the editor test
    // "SectionKeys" changes each draft value and compares the form with one drawn whole.
    const auto flags = [](std::initializer_list<bool> values) {
        std::string text;
        for (const bool value : values) {
            text.push_back(value ? '1' : '0');
        }
        return text;
    };
    // Compact text for comparing, not for sending. Bytes that are not valid UTF-8 are replaced; by
    // default dump would throw, and the section build would fail over a mere key.
    const auto dump = [](const json& value) {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // Cover first, then the gallery in its order: cover 7 with pictures 8 and 9 gives "7,8,9".
    // Changing the order alone therefore draws the section again.
    const auto picturesKey = [](const QvoProductDraft& draft) {
        std::string key = std::to_string(draft._cover);
        for (const std::int64_t id : draft._gallery) {
            key += "," + std::to_string(id);
        }
        return key;
    };
    // The type is included because the file row below is for simple products. A product with both
    // switches on, no files and no video gives "11simple|[]|0".
    const auto digitalKey = [&](const QvoProductDraft& draft) {
        return flags({draft.virtual_, draft.downloadable}) + draft._type + "|" + dump(draft.downloads) + "|" +
               std::to_string(draft.videoAttachmentId);
    };
    const auto variationsKey = [&](const QvoProductDraft& draft) {
        std::string key = flags({draft.attributesPrepared()}) + std::to_string(draft._attributeRows.size()) + "|" +
                          std::to_string(draft._removedAttributeRows.size());
        for (const QvoAttributeRow& row : draft._attributeRows) {
            key += "|" + row.name.toStdString();
        }
        for (const QvoVariationPtr& v : draft._variations) {
            key += "|" + std::to_string(reinterpret_cast<std::uintptr_t>(v.get())) + v->title.toStdString() + ":" +
                   std::to_string(v->imageId) + ":" + std::to_string(v->shippingClass) +
                   flags({v->manageStock, v->promoEnabled, _openShipping.contains(v.get())}) + v->stockStatus +
                   dump(v->downloads) + dump(v->attributes);
        }
        return key;
    };
    // The description is built again only when its text was changed from outside the field (an inserted image,
    // a removed chip).
    const auto descriptionKey = [&]() {
        if (_description == nullptr || _description->toPlainText() != d.text("description")) {
            ++_descriptionVersion;
        }
        return std::to_string(_descriptionVersion);
    };
    const auto note = [&](const char* name, const QString& text, bool error = false) {
        auto* label = plainTextLabel(t(text), body, 13);
        label->setObjectName(QString::fromLatin1(name));
        label->setWordWrap(true);
        if (error) {
            setErrorColour(label);
        }
        column->addWidget(label);
        return label;
    };
    // Makes the check box and leaves adding it to a layout to the caller. The guards run before
    // set, so the setters below use _draft directly; changed() then lets the sections that depend
    // on the switch be drawn again.
    const auto toggle = [&](QWidget* parent, const char* name, const QString& text, bool on, bool enabled,
                            std::function<void(bool)> set) {
        auto* box = new QCheckBox(t(text), parent);
        box->setObjectName(QString::fromLatin1(name));
        box->setChecked(on);
        box->setEnabled(enabled);
        connect(box, &QCheckBox::toggled, this, [this, set](bool value) {
            if (_draft && !_closed && !locked()) {
                set(value);
                changed();
            }
        });
        return box;
    };

    // 1–4: messages and notes.
    if (section("notes", std::string())) {
        if (_message) {
            note("qvo-editor-message", *_message, true);
        }
        if (_request) {
            note("qvo-editor-unconfirmed",
                 QString::fromUtf8(TLR_TR("Demande non confirmée : reprenez la même demande ou vérifiez-la dans la "
                                          "liste des demandes en attente.")));
        }
        note("qvo-editor-intro", QString::fromUtf8(TLR_TR("Les produits sont enregistrés en brouillon ou soumis à la "
                                                          "validation de la plateforme. Les réglages avancés non "
                                                          "affichés sont conservés.")));
        if (!d.extended()) {
            note(
                "qvo-editor-upgrade",
                QString::fromUtf8(TLR_TR("Mettez à jour le connecteur de la plateforme pour activer toutes les options "
                                         "produit.")));
        }
    }

    // 5: title.
    if (section("title", std::string())) {
        column->addWidget(_text(body, "title", QString::fromUtf8(TLR_TR("Nom du produit"))));
    }

    // 6: type and status.
    if (section("type", d._type + "|" + d._status)) {
        {
            auto* row = new QHBoxLayout();
            std::vector<std::pair<QString, QString>> types;
            const json& offered = qvoOptionalObject(qvoMember(options(), "product_types"));
            for (const auto& [key, label] : {std::pair<const char*, const char*>{"simple", TLR_TR("Produit simple")},
                                             {"variable", TLR_TR("Produit variable")}}) {
                // With no types offered, both are shown. Otherwise a type must be offered or be
                // the product's present one: if only "simple" is offered, a variable product still
                // gets both entries and shows its real type.
                if (offered.empty() || offered.contains(key) || d._type == key) {
                    types.emplace_back(QString::fromLatin1(key), QString::fromUtf8(label));
                }
            }
            // The type can be chosen for a new product only; an existing one shows it disabled. A
            // new choice alters formKey and so redraws the form, while the status beside it
            // changes just this section's key.
            row->addWidget(_choice(
                body, QStringLiteral("qvo-editor-type"), QString(), toQString(d._type), types,
                [this](const QString& value) { _draft->_type = toUtf8(value); }, lock || !d._new()));
            row->addWidget(_choice(
                body, QStringLiteral("qvo-editor-status"), QString(), toQString(d._status),
                {{QStringLiteral("pending"), QString::fromUtf8(TLR_TR("En attente de vérification"))},
                 {QStringLiteral("draft"), QString::fromUtf8(TLR_TR("Brouillon"))}},
                [this](const QString& value) { _draft->_status = toUtf8(value); }, lock));
            column->addLayout(row);
        }
    }

    // 7: category.
    if (section("category", std::to_string(d.categoryId.value_or(-1)))) {
        {
            QString name = t("Choisir");
            // Starts from "#" and the number, so a category that is not in the options, or has no
            // usable name, can still be told apart. The loop replaces that with the name of the
            // matching term.
            if (d.categoryId) {
                name = QStringLiteral("#") + QString::number(*d.categoryId);
                for (const json& option : optionList("product_categories")) {
                    if (qvoMember(option, "term_id") == json(*d.categoryId) && qvoMember(option, "name").is_string() &&
                        !qvoTextForm(qvoMember(option, "name")).isEmpty()) {
                        name = qvoTextForm(qvoMember(option, "name"));
                        break;
                    }
                }
            }
            auto* button = new QPushButton(t("Catégorie obligatoire") + labelColon() + name, body);
            button->setObjectName(QStringLiteral("qvo-editor-category"));
            button->setIcon(appIcon(AppIcon::inbox, currentTheme().onSurface, 18));
            button->setEnabled(!lock);
            connect(button, &QPushButton::clicked, this, [this] { spawn(_chooseCategory()); });
            column->addWidget(button, 0, Qt::AlignLeading);
            column->addWidget(problemLabel(body, "category_id"));
        }
    }

    // 8–9: cover and gallery.
    if (section("pictures", picturesKey(d))) {
        {
            auto* row = new QHBoxLayout();
            auto* cover = new ThumbView(_controller, _previews, d._cover, media, body);
            cover->setObjectName(QStringLiteral("qvo-editor-cover-thumbnail"));
            row->addWidget(cover);
            auto* coverButton = new QPushButton(t("Image de couverture obligatoire"), body);
            coverButton->setObjectName(QStringLiteral("qvo-editor-cover"));
            coverButton->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
            coverButton->setEnabled(!lock && media);
            connect(coverButton, &QPushButton::clicked, this, [this] { spawn(_chooseCover(false)); });
            row->addWidget(coverButton);
            auto* galleryButton = new QPushButton(t("Ajouter une image à la galerie"), body);
            galleryButton->setObjectName(QStringLiteral("qvo-editor-gallery-add"));
            galleryButton->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
            // The gallery holds up to 12 pictures; the size counts repeated ids as well, although
            // they get one chip.
            galleryButton->setEnabled(!lock && media && d._gallery.size() < 12);
            connect(galleryButton, &QPushButton::clicked, this, [this] { spawn(_chooseCover(true)); });
            row->addWidget(galleryButton);
            row->addStretch();
            column->addLayout(row);
            auto* chips = new QHBoxLayout();
            std::vector<std::int64_t> seen;
            for (const std::int64_t id : d._gallery) {
                // A repeated id gets one chip, numbered by its first place. A gallery of 5, 9, 5,
                // 7 shows chips 1, 2 and 4, since the third picture is passed over and 7 stands
                // fourth.
                if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
                    continue;
                }
                seen.push_back(id);
                const auto position = std::find(d._gallery.begin(), d._gallery.end(), id) - d._gallery.begin() + 1;
                chips->addWidget(chip(body, QStringLiteral("qvo-gallery-chip"),
                                      t("Image") + QLatin1Char(' ') + QString::number(position), id, [this, id] {
                                          auto& gallery = _draft->_gallery;
                                          // Removes all occurrences of the id, to match the single
                                          // chip that stands for them.
                                          gallery.erase(std::remove(gallery.begin(), gallery.end(), id), gallery.end());
                                      }));
            }
            chips->addStretch();
            column->addLayout(chips);
        }
    }

    // 10–11: reference and brand.
    if (section("brand", std::to_string(d.brandId.value_or(-1)))) {
        column->addWidget(_text(body, "sku", QString::fromUtf8(TLR_TR("Référence du produit"))));
        {
            std::vector<std::pair<QString, QString>> brands{
                {QStringLiteral("0"), QString::fromUtf8(TLR_TR("Aucune marque"))}};
            for (const json& brand : optionList("product_brands")) {
                brands.emplace_back(qvoTextForm(qvoMember(brand, "term_id")), qvoTextForm(qvoMember(brand, "name")));
            }
            column->addWidget(_choice(
                body, QStringLiteral("qvo-editor-brand"), QString::fromUtf8(TLR_TR("Marque")),
                QString::number(d.brandId.value_or(0)), brands,
                [this](const QString& value) { _draft->brandId = value.toLongLong(); }, lock));
        }
    }

    // 12–14: digital switch, files, video.
    if (section("digital", digitalKey(d))) {
        column->addWidget(toggle(body, "qvo-editor-digital",
                                 QString::fromUtf8(TLR_TR("Produit virtuel téléchargeable")), d.digital(), !lock,
                                 [this](bool on) {
                                     // One switch drives both fields, so a change made here leaves
                                     // them equal.
                                     _draft->virtual_ = on;
                                     _draft->downloadable = on;
                                 }));
        note("qvo-editor-digital-subtitle", QString::fromUtf8(TLR_TR("Fichiers à télécharger, sans expédition.")));
        // Files of a variable product are shown on its variation cards instead. The null variation
        // tells _downloadFiles to use the product's list.
        if (d.downloadable && d._type == "simple") {
            column->addWidget(_downloadFiles(body, nullptr, QStringLiteral("qvo-editor-files")));
        }
        {
            auto* row = new QHBoxLayout();
            auto* video = new QPushButton(t("Choisir une vidéo"), body);
            video->setObjectName(QStringLiteral("qvo-editor-video"));
            video->setEnabled(!lock && media);
            connect(video, &QPushButton::clicked, this, [this] { spawn(chooseVideo()); });
            row->addWidget(video);
            if (d.videoAttachmentId > 0) {
                row->addWidget(chip(body, QStringLiteral("qvo-editor-video-chip"), t("Vidéo sélectionnée"),
                                    std::nullopt, [this] { _draft->videoAttachmentId = 0; }));
            }
            row->addStretch();
            column->addLayout(row);
        }
    }

    // 15–16: prices and wholesale of a simple product.
    if (section("prices", flags({d.promoEnabled, d.lotDiscountEnabled}))) {
        if (d._type == "simple") {
            column->addWidget(
                _text(body, "vendor_regular_amount", QString::fromUtf8(TLR_TR("Montant vendeur (FCFA)")), 1, true));
            column->addWidget(toggle(body, "qvo-editor-promo", QString::fromUtf8(TLR_TR("Activer une promotion")),
                                     d.promoEnabled, !lock, [this](bool on) { _draft->promoEnabled = on; }));
            if (d.promoEnabled) {
                column->addWidget(_text(body, "vendor_sale_amount",
                                        QString::fromUtf8(TLR_TR("Montant vendeur promotionnel (FCFA)")), 1, true));
                column->addWidget(
                    _text(body, "sale_from", QString::fromUtf8(TLR_TR("Début de promotion (AAAA-MM-JJ)"))));
                column->addWidget(_text(body, "sale_to", QString::fromUtf8(TLR_TR("Fin de promotion (AAAA-MM-JJ)"))));
            }
            note("qvo-editor-price-note",
                 QString::fromUtf8(
                     TLR_TR("La plateforme calcule le prix client avec ses règles de commission. Le montant "
                            "vendeur correspond à ce que vous recevez.")));
            if (d.extended()) {
                column->addWidget(_wholesaleEditor(body));
            }
        }
    }

    // 17: attributes and variations.
    if (section("variations", variationsKey(d))) {
        if (d._type == "variable") {
            // Attributes can be edited on a new product, or on an existing one when the draft is
            // extended. The variation cards are shown either way.
            if (d._new() || d.extended()) {
                column->addWidget(_attributeEditor(body));
            }
            auto* count = plainTextLabel(t("Variantes") + labelColon() + QString::number(d._variations.size()) +
                                             QStringLiteral(" / 50"),
                                         body, 15, QFont::DemiBold);
            count->setObjectName(QStringLiteral("qvo-variation-count"));
            column->addWidget(count);
            for (std::size_t i = 0; i < d._variations.size(); ++i) {
                column->addWidget(_variationCard(body, d._variations[i], i));
            }
        }
    }

    // 18: stock.
    if (section("stock", flags({d.manageStock}) + d._stockStatus)) {
        column->addWidget(toggle(body, "qvo-editor-manage_stock", QString::fromUtf8(TLR_TR("Gérer le stock")),
                                 d.manageStock, !lock && stock, [this](bool on) { _draft->manageStock = on; }));
        if (d.manageStock) {
            auto* quantity = _text(body, "stock_quantity", QString::fromUtf8(TLR_TR("Quantité en stock")), 1, true);
            // _text looks at the lock alone, so the stock permission is applied to its line edit
            // afterwards, as on the variation cards.
            if (auto* edit = quantity->findChild<QLineEdit*>()) {
                edit->setEnabled(!lock && stock);
            }
            column->addWidget(quantity);
        }
        column->addWidget(_choice(
            body, QStringLiteral("qvo-editor-stock_status"), QString(), toQString(d._stockStatus), stockStatuses(),
            [this](const QString& value) { _draft->_stockStatus = toUtf8(value); }, lock || !stock));
        if (!stock) {
            note("qvo-editor-stock-note",
                 QString::fromUtf8(
                     TLR_TR("La modification du stock nécessite l’autorisation de publication du stock.")));
        }
    }

    // 19–20: descriptions.
    if (section("descriptions", descriptionKey())) {
        // The old field is on its way out and must no longer count as the description. _chipIds
        // has to be emptied as well: with the same images as before, refreshDescriptionChips would
        // otherwise return early and leave the new row empty.
        _description = nullptr;
        _descriptionChips = nullptr;
        _chipIds.clear();
        column->addWidget(_text(body, "short_description", QString::fromUtf8(TLR_TR("Description courte")), 3));
        column->addWidget(_descriptionEditor(body));
    }

    // 21: shipping.
    if (section("shipping", flags({d.digital()}) + std::to_string(d.shippingClass))) {
        {
            auto* heading = plainTextLabel(t("Expédition"), body, 15, QFont::DemiBold);
            column->addWidget(heading);
            // A digital product gets a note in place of the fields. The digital state is in the
            // key, so the switch in the earlier section exchanges the two.
            if (d.digital()) {
                note("qvo-editor-no-shipping",
                     QString::fromUtf8(TLR_TR("Aucune expédition pour un produit virtuel téléchargeable.")));
            } else {
                // The null variation selects the product's own class and measures; the index is
                // then unused.
                column->addWidget(_shippingFields(body, nullptr, 0));
            }
        }
    }

    // 22: more information, closed at first.
    if (section("more", flags({_moreOpen, d.enableReviews}) + d.visibility + "|" + d.taxStatus + "|" + d.taxClass)) {
        {
            auto* more = new QToolButton(body);
            more->setObjectName(QStringLiteral("qvo-editor-more"));
            more->setText(t("Informations complémentaires"));
            more->setCheckable(true);
            more->setChecked(_moreOpen);
            more->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            more->setArrowType(_moreOpen ? Qt::DownArrow : Qt::RightArrow);
            // Whether the part is open is state of the editor and not of the product, so it is
            // kept outside the draft. It is in the section key, which is what makes the fields
            // below appear or go.
            connect(more, &QToolButton::toggled, this, [this](bool open) {
                _moreOpen = open;
                changed();
            });
            column->addWidget(more, 0, Qt::AlignLeading);
            if (_moreOpen) {
                column->addWidget(_choice(
                    body, QStringLiteral("qvo-editor-visibility"), QString::fromUtf8(TLR_TR("Visibilité")),
                    toQString(d.visibility),
                    {{QStringLiteral("visible"), QString::fromUtf8(TLR_TR("Visible"))},
                     {QStringLiteral("catalog"), QString::fromUtf8(TLR_TR("Catalogue"))},
                     {QStringLiteral("search"), QString::fromUtf8(TLR_TR("Recherche"))},
                     {QStringLiteral("hidden"), QString::fromUtf8(TLR_TR("Masqué"))}},
                    [this](const QString& value) { _draft->visibility = toUtf8(value); }, lock));
                column->addWidget(_choice(
                    body, QStringLiteral("qvo-editor-tax_status"), QString::fromUtf8(TLR_TR("Régime de taxe")),
                    toQString(d.taxStatus),
                    {{QStringLiteral("taxable"), QString::fromUtf8(TLR_TR("Taxable"))},
                     {QStringLiteral("shipping"), QString::fromUtf8(TLR_TR("Livraison uniquement"))},
                     {QStringLiteral("none"), QString::fromUtf8(TLR_TR("Non taxable"))}},
                    [this](const QString& value) { _draft->taxStatus = toUtf8(value); }, lock));
                std::vector<std::pair<QString, QString>> taxClasses;
                for (const json& entry : optionList("tax_classes")) {
                    taxClasses.emplace_back(qvoTextForm(qvoMember(entry, "slug")),
                                            qvoTextForm(qvoMember(entry, "label")));
                }
                // A stored class that the options do not list still shows, because _choice adds
                // the current value as an entry.
                column->addWidget(_choice(
                    body, QStringLiteral("qvo-editor-tax_class"), QString::fromUtf8(TLR_TR("Classe de taxe")),
                    toQString(d.taxClass), taxClasses,
                    [this](const QString& value) { _draft->taxClass = toUtf8(value); }, lock));
                column->addWidget(toggle(body, "qvo-editor-enable_reviews",
                                         QString::fromUtf8(TLR_TR("Autoriser les avis")), d.enableReviews, !lock,
                                         [this](bool on) { _draft->enableReviews = on; }));
                column->addWidget(
                    _text(body, "tags_text", QString::fromUtf8(TLR_TR("Étiquettes séparées par des virgules"))));
                column->addWidget(_text(body, "purchase_note", QString::fromUtf8(TLR_TR("Note d’achat")), 2));
            }
        }
    }
    // The stretch is added once and stays last: sections renewed in place take over their old
    // position in the layout, so a second one is not needed.
    if (all) {
        root->addStretch();
    }
}

} // namespace tlr
