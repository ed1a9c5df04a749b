/*
 * Shows the verification methods enabled in the community answer as cards with text fields and
 * document lists, and hands each user action to the community screen, whose form holds the draft.
 * refresh() is the entry point: it builds a key from the answer and the current language, rebuilds
 * the page when that key differs from the last one, then lets update() copy draft values, files
 * and write access into the existing widgets. The member lists of fields and documents point into
 * the current page, so clear() empties them before that page goes away. A save or a submit reads
 * nothing from the widgets here, since edits have already reached the form.
 */
#include "tellaro_app/workspace/community/qvo_verification_editor.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/community/qvo_limited_text.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

using nlohmann::json;

// Height in pixels that fitRows() reserves for one document. It has to agree with the height the
// card delegate gives a row: the lists have no scroll bars, so a smaller value would cut off the
// last rows.
constexpr int kRowHeight = 96;

// A member that is not a string gives an empty text, so callers test isEmpty() and need no type
// check of their own.
QString textOf(const json& object, const char* key) {
    const json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// The label of a field, the same in every section.
QString fieldLabel(std::string_view name) {
    // The table keeps the French source text and the translation happens at each call, so a
    // rebuild after a language change gets the new wording. A name that is not in the table gives
    // an empty label.
    static const std::map<std::string_view, const char*> labels{
        {"number", TLR_TR("Numéro de téléphone")},
        {"country_code", TLR_TR("Indicatif du pays")},
        {"document_type", TLR_TR("Type de document")},
        {"document_number", TLR_TR("Numéro du document")},
        {"notes", TLR_TR("Notes")},
        {"line_1", TLR_TR("Adresse")},
        {"line_2", TLR_TR("Complément d’adresse")},
        {"city", TLR_TR("Secteur / quartier")},
        {"state", TLR_TR("Ville / région")},
        {"zip", TLR_TR("Code postal")},
        {"country", TLR_TR("Code du pays")},
        {"company_name", TLR_TR("Nom de l’entreprise")},
        {"registration_number", TLR_TR("Numéro RCCM")},
        {"tax_number", TLR_TR("Numéro IFU")},
    };
    const auto found = labels.find(name);
    return found == labels.end() ? QString() : AppStrings::text(QString::fromUtf8(found->second));
}

// Returns a reference, not a copy, so the result must not be kept after the data it was read from
// changes.
const json& sectionOf(const json& data, std::string_view key) {
    return qvoMember(qvoMember(data, "methods"), key);
}

// The comparison is with the JSON value true: 1, "true" or null all count as not enabled.
bool enabled(const json& data, std::string_view key) {
    return qvoMember(sectionOf(data, key), "enabled") == true;
}

// Entries that are not objects are dropped, so positions count the kept rows: an object, a number
// and an object give rows 0 and 1. Anything but an array gives no rows.
std::vector<json> rowsOf(const json& list) {
    std::vector<json> rows;
    if (list.is_array()) {
        for (const auto& row : list) {
            if (row.is_object()) {
                rows.push_back(row);
            }
        }
    }
    return rows;
}

// Labels, help texts and reasons come from the answer. Plain text format shows a "<b>" in them as
// typed, where QLabel's automatic detection could render it as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The view does not take ownership of the model, so callers give the model a parent of its own.
// Scroll bars are off because fitRows() makes the list as tall as its rows and the outer scroll
// area does the scrolling.
QListView* documentView(QvoCommunityListModel* model, QWidget* parent) {
    auto* view = new QListView(parent);
    view->setModel(model);
    view->setUniformItemSizes(true);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setFrameShape(QFrame::NoFrame);
    return view;
}

// Three rows give 3 * 96 + 4 = 292 pixels. With no rows the list is hidden, so the card shows no
// empty strip.
void fitRows(QListView* view, int rows) {
    view->setFixedHeight(rows * kRowHeight + 4);
    view->setVisible(rows > 0);
}

} // namespace

QvoVerificationEditor::QvoVerificationEditor(QvoCommunityScreen& screen, QWidget* parent)
    : QScrollArea(parent), _screen(screen) {
    setObjectName(QStringLiteral("qvo-verification-editor"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// Drops the pointers into the page together with the page itself, so update() and the click
// handlers find empty lists or null and never a deleted widget. It leaves the key alone; refresh()
// manages that.
void QvoVerificationEditor::clear() {
    _fields.clear();
    _documents.clear();
    _shown.clear();
    _availableModel = nullptr;
    _availableView = nullptr;
    _save = nullptr;
    _submit = nullptr;
    // takeWidget() passes ownership of the page to this code. Deletion is deferred because a
    // signal from one of the page's own widgets may still be running further up the call stack.
    if (QWidget* old = takeWidget()) {
        old->deleteLater();
    }
    _page = nullptr;
    _column = nullptr;
}

void QvoVerificationEditor::refresh() {
    const auto& shownData = _screen.data();
    if (!shownData || _screen.kind() != "verification") {
        // An empty key means that no page is built, so repeated calls for another kind of screen
        // do no work. Clearing the key also forces a rebuild when the verification screen comes
        // back, even with an identical answer.
        if (!_key.empty()) {
            _key.clear();
            clear();
        }
        return;
    }
    // A language change makes the cards again too; the values come back from the form.
    const std::string key = shownData->dump() + t("Enregistrer").toStdString();
    if (key != _key) {
        _key = key;
        rebuild();
    }
    // Runs with an unchanged key too: draft values, attached files, write access and the busy
    // state are not part of the key.
    update();
}

// Needs data to be present, which refresh() has checked. It creates the widgets and connections;
// enabled states, file rows and upload captions are left to the update() that follows.
void QvoVerificationEditor::rebuild() {
    clear();
    const json& answer = *_screen.data();
    _page = new QWidget();
    _column = new QVBoxLayout(_page);
    _column->setContentsMargins(0, 0, 0, 0);
    const QString overall = textOf(qvoMember(answer, "overview"), "overall_status_label");
    _column->addWidget(new QvoNotice(overall.isEmpty()
                                         ? QString::fromUtf8(TLR_TR("Envoyez les justificatifs demandés par la "
                                                                    "plateforme."))
                                         : overall,
                                     _page));
    bool any = false;
    // Looks through the sections of the limits table, the same ones that get a card below. A
    // method outside that table gets no card and does not suppress the notice.
    for (const auto& section : verificationFieldLimits) {
        any = any || enabled(answer, section.key);
    }
    if (!any) {
        auto* none =
            new QvoNotice(QString::fromUtf8(TLR_TR("Aucune méthode de vérification active sur la plateforme.")), _page);
        none->setObjectName(QStringLiteral("qvo-verification-none"));
        _column->addWidget(none);
    }
    // A missing or malformed flag counts as unprotected. update() makes the same test before it
    // enables the upload buttons, so the notice and the buttons agree.
    if (qvoMember(answer, "protected_uploads") != true) {
        auto* unprotected = new QvoNotice(
            QString::fromUtf8(TLR_TR("La protection des justificatifs est indisponible. Aucun fichier envoyé.")),
            _page);
        unprotected->setObjectName(QStringLiteral("qvo-verification-unprotected"));
        _column->addWidget(unprotected);
    }
    const json& maxBytes = qvoMember(answer, "max_upload_bytes");
    // Bytes to megabytes of 1024 * 1024: 5242880 is shown as 5.0. Without a whole number the label
    // reads 0.0, and update() keeps uploads disabled in that case.
    const double megabytes = maxBytes.is_number_integer() ? maxBytes.get<double>() / 1048576.0 : 0.0;
    // The sections in the form's own order: the decoded answer keeps no key order.
    for (const auto& section : verificationFieldLimits) {
        if (!enabled(answer, section.key)) {
            continue;
        }
        const std::string key(section.key);
        const json& object = sectionOf(answer, section.key);
        // Remembers that a card exists; update() keeps save and submit disabled while this list is
        // empty.
        _shown.push_back(key);
        auto* card = new QFrame(_page);
        card->setObjectName(QStringLiteral("qvo-verification-section-") + QString::fromStdString(key));
        card->setFrameShape(QFrame::StyledPanel);
        auto* column = new QVBoxLayout(card);
        auto* title = plainLabel(AppStrings::text(textOf(object, "label")), card);
        QFont font = title->font();
        font.setPixelSize(16);
        font.setWeight(QFont::DemiBold);
        title->setFont(font);
        column->addWidget(title);
        QStringList chips;
        const QString status = textOf(object, "status_label");
        if (!status.isEmpty()) {
            chips << AppStrings::text(status);
        }
        // The required and badge marks are independent of the status, so a card can carry up to
        // three chips on one line, or no chip line at all.
        if (qvoMember(object, "required") == true) {
            chips << t("Obligatoire");
        }
        if (qvoMember(object, "badge_required") == true) {
            chips << QStringLiteral("✔ ") + t("Pour le badge vérifié");
        }
        if (!chips.isEmpty()) {
            auto* chipLabel = plainLabel(chips.join(QStringLiteral("  ·  ")), card);
            chipLabel->setObjectName(QStringLiteral("qvo-verification-chips-") + QString::fromStdString(key));
            column->addWidget(chipLabel);
        }
        const QString help = textOf(object, "help_text");
        if (!help.isEmpty()) {
            column->addWidget(plainLabel(AppStrings::text(help), card));
        }
        const QString reason = textOf(object, "rejected_reason");
        if (!reason.isEmpty()) {
            auto* refused = new QvoNotice(AppStrings::text(t("Motif du refus") + labelColon() + reason), card,
                                          QvoNotice::Text::translated);
            refused->setObjectName(QStringLiteral("qvo-verification-reason-") + QString::fromStdString(key));
            column->addWidget(refused);
        }
        for (const auto& entry : section.fields) {
            const std::string name(entry.name);
            column->addWidget(plainLabel(fieldLabel(entry.name), card));
            // One of the two widget pointers is set below, text for the notes and line for the
            // rest. update() tells the kinds apart by which pointer is not null.
            Field field{key, name};
            const QString objectName = QStringLiteral("qvo-verification-") + QString::fromStdString(key + "-" + name);
            const QString value = _screen.form().field(key, name);
            if (name == "notes") {
                field.text = new QvoLimitedTextEdit(entry.formLimit, card);
                field.text->setObjectName(objectName);
                // The box is sized from the font, two to three lines plus 12 pixels: a line
                // spacing of 20 gives a height between 52 and 72.
                const int line = field.text->fontMetrics().lineSpacing();
                field.text->setMinimumHeight(2 * line + 12);
                field.text->setMaximumHeight(3 * line + 12);
                // Loaded before the signal is connected, so filling the box cannot come back as an
                // edit of the draft.
                field.text->load(value);
                connect(field.text, &QvoLimitedTextEdit::edited, this,
                        [this, key, name](const QString& text) { _screen.editField(key, name, text); });
                column->addWidget(field.text);
            } else {
                field.line = new QvoLimitedLineEdit(entry.formLimit, card);
                field.line->setObjectName(objectName);
                field.line->load(value);
                QvoLimitedLineEdit* line = field.line;
                // Read back from the field: a refused keystroke has already been undone when this runs.
                connect(field.line, &QLineEdit::textEdited, this, [this, key, name, line](const QString&) {
                    // Text equal to the form's value means that the keystroke had no effect, so no
                    // edit is reported.
                    if (line->text() != _screen.form().field(key, name)) {
                        _screen.editField(key, name, line->text());
                    }
                });
                column->addWidget(field.line);
            }
            _fields.push_back(field);
        }
        // The phone section has fields but no documents; the other sections get a file list and an
        // upload button.
        if (key != "phone") {
            Documents documents{key};
            documents.model = new QvoCommunityListModel(
                [this](const json& row) {
                    QvoCommunityCard c;
                    c.title = textOf(row, "filename");
                    // The initial comes from the trimmed name, so " facture.pdf" gives "F"; an
                    // empty name gives an empty initial.
                    c.initial = c.title.trimmed().left(1).toUpper();
                    c.buttons.push_back(t("Ouvrir"));
                    if (_screen.write()) {
                        c.buttons.push_back(t("Retirer du formulaire"));
                    }
                    return c;
                },
                card);
            documents.view = documentView(documents.model, card);
            documents.view->setObjectName(QStringLiteral("qvo-verification-files-") + QString::fromStdString(key));
            auto* delegate = new QvoCommunityCardDelegate(documents.view);
            documents.view->setItemDelegate(delegate);
            // The section key is captured by value because the loop variable is gone by the time a
            // click arrives.
            connect(delegate, &QvoCommunityCardDelegate::clicked, this,
                    [this, key](int row, int button) { fileClicked(key, row, button); });
            column->addWidget(documents.view);
            documents.upload = new QPushButton(card);
            documents.upload->setObjectName(QStringLiteral("qvo-verification-upload-") + QString::fromStdString(key));
            connect(documents.upload, &QPushButton::clicked, this, [this, key] { (void)_screen.upload(key); });
            auto* row = new QHBoxLayout();
            row->addWidget(documents.upload);
            auto* size = plainLabel(t("Taille maximale par fichier") + labelColon() +
                                        QString::number(megabytes, 'f', 1) + QStringLiteral(" Mo"),
                                    card);
            size->setObjectName(QStringLiteral("qvo-verification-size-") + QString::fromStdString(key));
            row->addWidget(size, 1);
            column->addLayout(row);
            // The entry is copied into the list, so it is added after its model, view and button
            // have been set.
            _documents.push_back(documents);
        }
        _column->addWidget(card);
    }
    const std::vector<json> available = rowsOf(qvoMember(answer, "available_documents"));
    // The list and its model exist only when there are unassociated documents, so a null
    // _availableModel is a normal state that later code has to test for.
    if (!available.empty()) {
        _column->addWidget(plainLabel(t("Justificatifs envoyés non associés"), _page));
        _availableModel = new QvoCommunityListModel(
            [this](const json& row) {
                QvoCommunityCard c;
                c.title = textOf(row, "filename");
                c.initial = c.title.trimmed().left(1).toUpper();
                if (_screen.write()) {
                    c.buttons.push_back(t("Associer"));
                }
                return c;
            },
            _page);
        _availableView = documentView(_availableModel, _page);
        _availableView->setObjectName(QStringLiteral("qvo-verification-available"));
        auto* delegate = new QvoCommunityCardDelegate(_availableView);
        _availableView->setItemDelegate(delegate);
        connect(delegate, &QvoCommunityCardDelegate::clicked, this, &QvoVerificationEditor::availableClicked);
        // The rows are set once here. Another list of available documents comes with another
        // answer, which changes the key and rebuilds the page.
        _availableModel->setRows(available);
        fitRows(_availableView, static_cast<int>(available.size()));
        _column->addWidget(_availableView);
    }
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _save = new QPushButton(t("Enregistrer"), _page);
    _save->setObjectName(QStringLiteral("qvo-verification-save"));
    // Save and submit share one call; the flag alone tells the screen whether the form should also
    // go into verification.
    connect(_save, &QPushButton::clicked, this, [this] { (void)_screen.saveVerification(false); });
    _submit = new QPushButton(t("Envoyer en vérification"), _page);
    _submit->setObjectName(QStringLiteral("qvo-verification-submit"));
    connect(_submit, &QPushButton::clicked, this, [this] { (void)_screen.saveVerification(true); });
    buttons->addWidget(_save);
    buttons->addWidget(_submit);
    _column->addLayout(buttons);
    _column->addStretch(1);
    // The scroll area takes ownership of the page here. Qt requires the page's layout to be in
    // place before this call, otherwise the content would not show.
    setWidget(_page);
}

// This name hides QWidget::update(), so calling it inside this class synchronises the widgets with
// the form and does not schedule a paint.
void QvoVerificationEditor::update() {
    const json& answer = *_screen.data();
    const bool write = _screen.write();
    for (const Field& field : _fields) {
        // Only a new draft differs from what the field shows: edits reach the form as they are typed.
        const QString value = _screen.form().field(field.section, field.name);
        if (field.line != nullptr) {
            // Equal text is not loaded again, which leaves the cursor where it is while the user
            // types.
            if (field.line->text() != value) {
                field.line->load(value);
            }
            field.line->setEnabled(write);
        } else if (field.text != nullptr) {
            if (field.text->toPlainText() != value) {
                field.text->load(value);
            }
            field.text->setEnabled(write);
        }
    }
    const json& maxBytes = qvoMember(answer, "max_upload_bytes");
    // Uploading needs write access, confirmed protection and a positive whole size limit; a limit
    // that is missing, zero or given as text disables the buttons.
    const bool uploads = write && qvoMember(answer, "protected_uploads") == true && maxBytes.is_number_integer() &&
                         maxBytes.get<std::int64_t>() > 0;
    for (const Documents& documents : _documents) {
        const auto& files = _screen.form().files(documents.section);
        documents.model->setRows(files);
        // The buttons on a card depend on write access, which can change while the files stay the
        // same, so the cards are drawn again in either case.
        documents.model->repaint();
        fitRows(documents.view, static_cast<int>(files.size()));
        documents.upload->setText((_screen.busy() ? QStringLiteral("⏳ ") : QString()) + t("Ajouter des justificatifs"));
        documents.upload->setEnabled(uploads);
    }
    if (_availableModel != nullptr) {
        _availableModel->repaint();
    }
    const bool any = !_shown.empty();
    // rebuild() creates both buttons and clear() resets both, so testing one pointer covers the
    // other.
    if (_save != nullptr) {
        _save->setEnabled(write && any);
        _submit->setEnabled(write && any);
    }
}

void QvoVerificationEditor::fileClicked(const std::string& section, int row, int button) {
    // Works on a copy, since the id below is a reference into it and the calls that follow may
    // change the form's own list.
    const auto files = _screen.form().files(section);
    // The row number comes from the view and may no longer exist in the form's current list.
    if (row < 0 || row >= static_cast<int>(files.size())) {
        return;
    }
    const json& id = qvoMember(files[static_cast<std::size_t>(row)], "id");
    if (!id.is_number_integer()) {
        return;
    }
    if (button == 0) {
        (void)_screen.openDocument(id.get<std::int64_t>());
    } else if (button == 1) {
        _screen.removeFile(section, id.get<std::int64_t>());
    }
}

void QvoVerificationEditor::availableClicked(int row, int button) {
    // These cards have a single button, number 0, and none without write access. The row is
    // checked against the model that was drawn, because these documents do not belong to the
    // form's lists.
    if (_availableModel == nullptr || button != 0 || row < 0 ||
        row >= static_cast<int>(_availableModel->rows().size())) {
        return;
    }
    const json& id = qvoMember(_availableModel->rows()[static_cast<std::size_t>(row)], "id");
    if (id.is_number_integer()) {
        (void)_screen.associate(id.get<std::int64_t>());
    }
}

} // namespace tlr
