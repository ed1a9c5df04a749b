// The product editor's operations: generating variations, removing one, inserting a description image, choosing
// the cover, category, video and files, and product.save with its receipt.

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

// Asked before variations leave the product, whether one is removed or a new combination drops some.
QvoConfirmation droppingVariations() {
    // The values are positional, so their order must follow the fields of QvoConfirmation; the
    // empty second one is deliberate padding before the longer text.
    return {QString::fromUtf8(TLR_TR("Retirer des variantes ?")), QString(),
            QString::fromUtf8(TLR_TR("Les variantes retirées ne seront plus proposées après l’enregistrement. Les "
                                     "combinaisons conservées gardent leurs prix, images et stocks.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Retirer"))};
}

} // namespace

// ---- Operations ----

QCoro::Task<> QvoProductEditor::_generate() {
    if (!_draft || locked()) {
        co_return;
    }
    QvoPreparation plan;
    try {
        // Planning is separate from applying so that the user can still refuse: until
        // applyPreparation runs, the draft keeps its variations. A DomainError becomes the form's
        // message, and other exceptions go on to guarded().
        plan = _draft->planPreparation();
    } catch (const DomainError& failure) {
        _message = QString::fromStdString(failure.message());
        changed();
        co_return;
    }
    // The question is asked only when the plan loses variations; a plan that merely adds some is
    // applied straight away.
    if (plan.dropsSome) {
        const auto dialogs = _dialogs;
        const bool yes = co_await _lifetime.wait(dialogs->confirm(this, droppingVariations()));
        if (!yes) {
            co_return;
        }
    }
    _draft->applyPreparation(plan);
    // Clears an earlier message, such as the request to prepare the variations that _save shows.
    _message.reset();
    changed();
}

QCoro::Task<> QvoProductEditor::_removeVariation(QvoVariationPtr variation) {
    if (!_draft || locked()) {
        co_return;
    }
    const auto dialogs = _dialogs;
    const bool yes = co_await _lifetime.wait(dialogs->confirm(this, droppingVariations()));
    if (!yes) {
        co_return;
    }
    _draft->removeVariation(variation);
    changed();
}

// Shared by the image, video and file choices. An empty result covers a missing draft, a locked
// editor and a cancelled picker alike, so callers simply stop. A value implies that the draft was
// there, which is why they use _draft without testing it.
QCoro::Task<std::optional<json>> QvoProductEditor::pickedMedia(std::string filter) {
    if (!_draft || locked()) {
        co_return std::nullopt;
    }
    const auto dialogs = _dialogs;
    std::optional<json> entry = co_await _lifetime.wait(dialogs->pickMedia(this, &_controller, std::move(filter)));
    // Tested again because the editor may have become locked while the picker was open.
    if (!entry || locked()) {
        co_return std::nullopt;
    }
    co_return entry;
}

QCoro::Task<> QvoProductEditor::_insertDescriptionImage() {
    const std::optional<json> entry = co_await _lifetime.wait(pickedMedia("image"));
    if (!entry) {
        co_return;
    }
    const std::int64_t id = idOf(*entry);
    QString text = _draft->text("description");
    const auto ids = qvoDescriptionImageIds(text);
    // An image already present in the description is skipped without a message. This precedes the
    // limit test, so choosing a duplicate in a full description does not report the limit.
    if (id < 1 || std::find(ids.begin(), ids.end(), id) != ids.end()) {
        co_return;
    }
    if (ids.size() >= kQvoDescriptionImageLimit) {
        _message = QString::fromUtf8(TLR_TR("Vingt-quatre images de description maximum."));
        changed();
        co_return;
    }
    const int length = int(text.size());
    // Without a known cursor the image is appended at the end of the text.
    int start = length;
    int end = length;
    if (_descriptionFocused) {
        // A selection can run backwards, and its stored positions can exceed the present text.
        // With a length of 10, a selection from 8 to 3 replaces characters 3 to 8, and one from 15
        // to 15 becomes an insertion at 10.
        start = std::clamp(std::min(_selectionStart, _selectionEnd), 0, length);
        end = std::clamp(std::max(_selectionStart, _selectionEnd), 0, length);
    }
    const QString inserted = QStringLiteral("\n") + qvoDescriptionImageHtml(id) + QStringLiteral("\n");
    text.replace(start, end - start, inserted);
    _draft->setText("description", text);
    // The cursor goes right after the inserted markup, collapsed.
    _descriptionFocused = true;
    // With start 3 and 40 inserted characters the cursor lands at 43. Since the focus flag is now
    // set even after an append, a second image goes behind this one unless the cursor moves.
    _selectionStart = _selectionEnd = start + int(inserted.size());
    changed();
}

QCoro::Task<> QvoProductEditor::_chooseCover(bool gallery) {
    const std::optional<json> entry = co_await _lifetime.wait(pickedMedia("image"));
    if (!entry) {
        co_return;
    }
    const std::int64_t id = idOf(*entry);
    if (gallery) {
        auto& list = _draft->_gallery;
        // The gallery keeps an id once, in the order of choice; a repeated choice leaves the list
        // as it was.
        if (std::find(list.begin(), list.end(), id) == list.end()) {
            list.push_back(id);
        }
    } else {
        _draft->_cover = id;
    }
    changed();
}

QCoro::Task<> QvoProductEditor::_chooseCategory() {
    if (!_draft || locked()) {
        co_return;
    }
    std::vector<json> list = optionList("product_categories");
    const auto selected = _draft->categoryId;
    // The product's category may be absent from the received list. It is then added under its
    // number, such as "#42" for 42, so that the picker can still show the current choice. The list
    // is a copy, so the form's options stay unchanged.
    if (selected && std::none_of(list.begin(), list.end(),
                                 [&](const json& option) { return qvoMember(option, "term_id") == json(*selected); })) {
        list.push_back({{"term_id", *selected}, {"name", "#" + std::to_string(*selected)}});
    }
    const auto dialogs = _dialogs;
    const std::optional<std::int64_t> chosen =
        co_await _lifetime.wait(dialogs->pickTerm(this, std::move(list), selected));
    // A cancelled picker keeps the present category.
    if (!chosen || locked()) {
        co_return;
    }
    _draft->categoryId = *chosen;
    changed();
}

QCoro::Task<> QvoProductEditor::chooseVideo() {
    const std::optional<json> entry = co_await _lifetime.wait(pickedMedia("video"));
    if (!entry) {
        co_return;
    }
    _draft->videoAttachmentId = idOf(*entry);
    changed();
}

QCoro::Task<> QvoProductEditor::chooseVariationImage(QvoVariationPtr variation) {
    const std::optional<json> entry = co_await _lifetime.wait(pickedMedia("image"));
    if (!entry) {
        co_return;
    }
    // The variation is dereferenced without a test, so callers must pass one; addFile, in
    // contrast, accepts null.
    variation->imageId = idOf(*entry);
    changed();
}

QCoro::Task<> QvoProductEditor::addFile(QvoVariationPtr variation) {
    const std::optional<json> entry = co_await _lifetime.wait(pickedMedia("all"));
    if (!entry) {
        co_return;
    }
    json file{{"attachment_id", idOf(*entry)}, {"name", qvoMember(*entry, "name")}};
    // A null variation means the product's own files. A JSON null has size 0 and becomes an array
    // on push_back, so a list that was never filled works too.
    json& list = variation ? variation->downloads : _draft->downloads;
    // Twelve files is the ceiling: with eleven present one more is added, with twelve the choice
    // is dropped without a message.
    if (list.size() >= 12) {
        co_return;
    }
    list.push_back(std::move(file));
    // The flag follows the list that was changed, and both are part of the state compared on
    // closing.
    if (variation) {
        variation->downloadsChanged = true;
    } else {
        _draft->_downloadsChanged = true;
    }
    changed();
}

// Sends product.save and closes the dialog once the answer is "applied". The request is built once
// and kept in _request until it is rejected, so saving again after a lost or unclear answer
// repeats the same request instead of creating another.
QCoro::Task<> QvoProductEditor::_save() {
    if (_saving || !_draft || _closed) {
        co_return;
    }
    QvoProductDraft& d = *_draft;
    // A kept request goes out as it stands, so the form's checks apply only when a new one will be
    // built.
    if (!_request) {
        _problems.clear();
        for (const auto& problem : d.problems(stockAllowed())) {
            _problems.emplace(problem.field, problem.message);
        }
        if (!_problems.empty()) {
            changed();
            co_return;
        }
        // Variations are required for a variable product that is new or extended: its attributes
        // must have been prepared and at least one variation must exist.
        if (d._type == "variable" && (d._new() || d.extended()) && (!d.attributesPrepared() || d._variations.empty())) {
            _message = QString::fromUtf8(TLR_TR("Préparez les variantes après avoir modifié les attributs."));
            changed();
            co_return;
        }
        if (d._cover < 1) {
            _message = QString::fromUtf8(TLR_TR("Sélectionnez une image de couverture."));
            changed();
            co_return;
        }
    }
    // Set before the first wait: from here a second click returns at once and the dialog refuses
    // to close.
    _saving = true;
    _message.reset();
    changed();
    // Becomes null if the controller is destroyed during the wait, which is tested before
    // _controller is used again.
    QPointer<StoreController> controller(&_controller);
    std::exception_ptr failure;
    bool applied = false;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        if (!controller) {
            co_return;
        }
        if (!_request) {
            json request = qvoOperation(_controller.clock());
            // Takes the same stock permission as the checks above, so that what was checked and
            // what is sent follow one rule.
            request["product"] = _draft->_patch(stockAllowed());
            _request = std::move(request);
        }
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        json body = qvoCommandBody("product.save", *_request);
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kCommandPath), std::move(body)));
        const json& state = qvoMember(answer, "state");
        if (state == "rejected") {
            // A rejection is final, so the request is dropped and the next save checks the form
            // and builds a new one. The exception is caught below and becomes the message.
            _request.reset();
            const json& code = qvoMember(answer, "code");
            const json& message = qvoMember(answer, "message");
            throw DomainError(code.is_string() ? code.get<std::string>() : "qvo_rejected",
                              message.is_string() ? message.get<std::string>() : TLR_TR("Produit refusé."));
        }
        // With another state the outcome is unknown. _request is kept, so a new attempt repeats
        // it, and unsavedChanges() no longer asks before closing.
        if (state != "applied") {
            throw DomainError("qvo_unconfirmed", TLR_TR("Résultat à vérifier dans les demandes en attente."));
        }
        applied = true;
    } catch (...) {
        rethrowIfStopped();
        // Stored rather than handled here, so that success and failure share the release of
        // _saving below, which must precede the redraw.
        failure = std::current_exception();
    }
    _saving = false;
    if (applied) {
        done(QDialog::Accepted);
        co_return;
    }
    if (failure) {
        _message = friendlyError(failure);
    }
    changed();
}

} // namespace tlr
