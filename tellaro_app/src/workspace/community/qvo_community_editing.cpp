// The community screen's editing: the verification form (fields, documents, uploads, save), the followers'
// filters, picks and product suggestions with their campaigns, and the dialogs these open.

#include "../turn_wait.h"
#include "base/dialog_wait.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/community/qvo_document_dialog.h"
#include "tellaro_app/workspace/community/qvo_followers_area.h"
#include "tellaro_app/workspace/community/qvo_suggestion_dialog.h"
#include "tellaro_app/workspace/community/qvo_verification_editor.h"
#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/process_launcher.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/qvo_verification_upload.h"
#include "tlr_workspace/workspace_url.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QInputDialog>
#include <QListView>
#include <QTimer>

namespace tlr {

namespace {

using nlohmann::json;

// A member that is not a string gives an empty text instead of an exception, so callers can test
// isEmpty() alone; a label of 5 reads as empty.
QString textOf(const json& object, const char* key) {
    const json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Limits what upload() offers in the file picker. The extensions stand without a dot.
QvoFileGroup documentsGroup() {
    return {QStringLiteral("Documents"),
            {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp"),
             QStringLiteral("gif"), QStringLiteral("pdf"), QStringLiteral("doc"), QStringLiteral("docx")}};
}

QString documentPath(std::int64_t id) {
    return _url("verification-document", {{"media_id", std::to_string(id)}});
}

QString campaignPath(const std::string& id) {
    return _url("followers-campaign", {{"campaign_id", id}, {"refresh", "1"}});
}

// The sections a document may be placed in: the enabled ones but "phone", in the form's order.
std::vector<std::pair<std::string, QString>> placeableSections(const json& data) {
    std::vector<std::pair<std::string, QString>> sections;
    // The walk goes over the fixed table of limits and not over the "methods" object, so the order
    // shown does not depend on the server's answer.
    for (const auto& section : verificationFieldLimits) {
        const json& object = qvoMember(qvoMember(data, "methods"), section.key);
        // The comparison is with the JSON value true itself: an absent "enabled", a 1 or the text
        // "true" leaves the section out.
        if (section.key != "phone" && qvoMember(object, "enabled") == true) {
            sections.emplace_back(std::string(section.key), textOf(object, "label"));
        }
    }
    return sections;
}

// Gives 0 when the member is absent or no whole number, for example 10.5 or "10"; upload() hands
// that 0 on as the size limit.
std::int64_t maxUploadBytes(const json& data) {
    const json& value = qvoMember(data, "max_upload_bytes");
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// Keeps one length per file in the order picked, so the size of the list also tells how many files
// are about to be added.
std::vector<std::int64_t> lengthsOf(const std::vector<QvoPickedFile>& files) {
    std::vector<std::int64_t> lengths;
    for (const auto& file : files) {
        lengths.push_back(file.length);
    }
    return lengths;
}

// Builds the body that suggest() posts. With all false and recipients 7 and 9, follower_ids is [7,
// 9]; with all true it stays [] even if some followers are picked, and all_followers alone says
// whom to reach.
json suggestRequest(const json& choice, bool all, const std::vector<std::int64_t>& recipients) {
    // Made an array from the start: a plain json value would be null, and with no ids added it
    // would be sent as null instead of [].
    json ids = json::array();
    if (!all) {
        for (const auto id : recipients) {
            ids.push_back(id);
        }
    }
    const QString message = textOf(choice, "message").trimmed();
    // product_id is passed on with the JSON type it has in the dialog's answer, while the message
    // is trimmed first.
    return {{"product_id", qvoMember(choice, "product_id")},
            {"message", message.toStdString()},
            {"all_followers", all},
            {"follower_ids", ids}};
}

// Lets callers set members on the result without a type check: indexing a JSON text, number or
// array by a key would throw.
json objectOrEmpty(const json& value) {
    return value.is_object() ? value : json::object();
}

// "queued" is looked at first, so an answer with both flags true is reported as queued. With
// neither flag true the text says that nothing new was sent.
QString suggestedMessage(const json& data) {
    if (qvoMember(data, "queued") == true) {
        return t("Proposition mise en file. Consultez l’avancement de la campagne.");
    }
    if (qvoMember(data, "sent") == true) {
        return t("Proposition envoyée.");
    }
    return t("Aucun nouvel envoi. Consultez le résultat sur le site.");
}

// The returned function holds a plain pointer to the dialogs, which must therefore outlive whoever
// keeps it. The parent is guarded and is handed on as null once its widget is deleted.
QvoSuggestionDialog::Confirm confirmThrough(QvoCommunityDialogs* dialogs, QPointer<QWidget> parent) {
    return [dialogs, parent](QString text) {
        return dialogs->confirm(parent, std::move(text));
    };
}

} // namespace

// ---- The dialogs the editing opens ----

QCoro::Task<std::vector<QvoPickedFile>> QvoCommunityDialogs::openFiles(QPointer<QWidget> parent, QvoFileGroup group) {
    // Lives in the coroutine's frame, so it still exists while the picker is being waited for.
    QvoWidgetPrompts prompts(parent.data());
    std::vector<QvoPickedFile> files = co_await unowned(prompts.openFiles(std::move(group), true));
    co_return files;
}

// Shows the labels and returns the key of the accepted one. The result is empty after a cancel,
// when no text was reported, or when the text matches no label.
QCoro::Task<std::optional<std::string>>
QvoCommunityDialogs::chooseSection(QPointer<QWidget> parent, std::vector<std::pair<std::string, QString>> sections) {
    QPointer<QInputDialog> dialog = new QInputDialog(parent);
    dialog->setObjectName(QStringLiteral("qvo-verification-section-choice"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(t("Associer le justificatif à une section"));
    dialog->setLabelText(t("Associer le justificatif à une section"));
    // Filled in the order of the sections, so that a position in one list is the same position in
    // the other; the search after the wait relies on it.
    QStringList labels;
    for (const auto& [key, label] : sections) {
        labels << AppStrings::text(label);
    }
    dialog->setComboBoxItems(labels);
    dialog->setComboBoxEditable(false);
    dialog->setOkButtonText(t("Associer"));
    dialog->setCancelButtonText(t("Annuler"));
    // Read as it is accepted, so that the choice holds even when the window goes before the waiter resumes.
    auto text = std::make_shared<std::optional<QString>>();
    // The handler shares ownership of the text, which therefore lives on whichever of the dialog
    // and this coroutine ends first.
    QObject::connect(dialog, &QInputDialog::textValueSelected, dialog, [text](const QString& value) { *text = value; });
    // The wait is prepared before open(), so that an end reported at once is not missed.
    DialogWait doneWait(dialog.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    dialog->open();
    // The outcome is taken from the wait and not from the dialog, which deletes itself on close
    // and may be gone here.
    const int result = co_await unowned(std::move(done));
    std::optional<std::string> chosen;
    if (result == QDialog::Accepted && text->has_value()) {
        // The text is searched among the labels as they were shown. If two sections share a label,
        // the first one's key is returned.
        const auto index = labels.indexOf(**text);
        if (index >= 0 && index < static_cast<qsizetype>(sections.size())) {
            chosen = sections[static_cast<std::size_t>(index)].first;
        }
    }
    co_await unowned(nextTurn());
    co_return chosen;
}

// Completes when the dialog has ended, not when it has opened. Nothing is reported back, so a
// caller cannot tell how it was closed.
QCoro::Task<> QvoCommunityDialogs::showDocument(QPointer<QWidget> parent, QPointer<StoreController> controller,
                                                std::int64_t documentId) {
    QPointer<QvoDocumentDialog> dialog = new QvoDocumentDialog(controller, documentId, opener(), {}, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    DialogWait doneWait(dialog.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    dialog->open();
    co_await unowned(std::move(done));
    co_await unowned(nextTurn());
}

// The dialog learns how many recipients there are but not which ones; the caller keeps the ids and
// joins them to the answer. The result is empty if the dialog gave none or was destroyed without
// finishing.
QCoro::Task<std::optional<json>>
QvoCommunityDialogs::suggest(QPointer<QWidget> parent, QPointer<StoreController> controller, bool all, int recipients) {
    auto timers = std::make_shared<ClockTimerService>(SystemClock::shared());
    QvoSuggestionDialog::Confirm confirm = confirmThrough(this, parent);
    QPointer<QvoSuggestionDialog> dialog =
        new QvoSuggestionDialog(controller, all, recipients, timers, std::move(confirm), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Read as it finishes, so that the answer holds even when the window goes before the waiter resumes.
    auto result = std::make_shared<std::optional<json>>();
    // The dialog is also the connection's context, so the handler is dropped with it and cannot
    // run on a deleted window.
    QObject::connect(dialog, &QDialog::finished, dialog, [result, dialog] {
        if (dialog) {
            *result = dialog->result();
        }
    });
    DialogWait doneWait(dialog.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    dialog->open();
    co_await unowned(std::move(done));
    co_await unowned(nextTurn());
    auto copy = *result;
    co_return copy;
}

// Both objects are made at the first use and kept for later dialogs. The launcher is stored in a
// member before the opener is built from a reference to it, so that reference does not end with
// this call.
SystemOpener& QvoCommunityDialogs::opener() {
    if (!_opener) {
        _launcher = std::make_shared<SystemProcessLauncher>();
        _opener = makeSystemOpener(*_launcher);
    }
    return *_opener;
}

// ---- Verification ----

bool QvoCommunityScreen::serverOk() const {
    return _controller.serverOk();
}

// Changes the form alone: no request is sent and no rebuild follows, unlike after a change of
// files. An equal value returns early, so setting a field to what it already holds has no effect.
void QvoCommunityScreen::editField(const std::string& section, const std::string& field, const QString& value) {
    if (_closed || _form.field(section, field) == value) {
        return;
    }
    _form.setField(section, field, value);
}

// Takes the document out of the form and not off the server. The change leaves the screen when
// saveVerification() builds its request from the form.
void QvoCommunityScreen::removeFile(const std::string& section, std::int64_t documentId) {
    if (_closed || !write()) {
        return;
    }
    _form.removeFile(section, documentId);
    rebuild();
}

// Saves the form as it stands, or submits it for verification after a confirmation. Both ways use
// the same command and differ by the submit flag given to saveRequest().
QCoro::Task<> QvoCommunityScreen::saveVerification(bool submit) {
    // The screen may be destroyed while a coroutine waits. After a wait the guard has to be tested
    // first, before any member is read.
    QPointer<QvoCommunityScreen> self(this);
    if (_closed || !_data || kind() != "verification" || !write()) {
        co_return;
    }
    if (submit) {
        const bool yes = co_await _lifetime.wait(
            qvoCommunityConfirm(*_dialogs, self.data(),
                                QString::fromUtf8(TLR_TR(
                                    "Envoyer ces informations et justificatifs à la plateforme pour vérification ?"))));
        if (!yes) {
            co_return;
        }
    }
    // All conditions are tested again, since the screen may have closed, lost its data or stopped
    // accepting writes while the question was open.
    if (!self || _closed || !_data || !write()) {
        co_return;
    }
    // Built after the confirmation, so that the request carries the form as it is at sending time.
    const json request = _form.saveRequest(*_data, submit);
    co_await _lifetime.wait(post("verification.save", request));
}

// upload() passes the section it was started for; associate() and settleResumed() pass none, and
// the user is asked. Errors are not caught here: those three callers turn them into the screen's
// message.
QCoro::Task<> QvoCommunityScreen::placeDocument(std::int64_t documentId, std::optional<std::string> section) {
    QPointer<QvoCommunityScreen> self(this);
    if (_closed || !_data) {
        co_return;
    }
    std::string chosen;
    if (section) {
        chosen = *section;
    } else {
        auto sections = placeableSections(*_data);
        const std::optional<std::string> picked =
            co_await _lifetime.wait(_dialogs->chooseSection(self.data(), std::move(sections)));
        // Cancelling the choice ends the method without a message and leaves the form as it was.
        if (!picked || !self || _closed || !_data) {
            co_return;
        }
        chosen = *picked;
    }
    // A full section refuses first, even a document it already holds.
    if (!_form.needsDocument(chosen, documentId, qvoFilesPerSection(*_data))) {
        co_return;
    }
    // Just the id is known so far, and the form stores the document's data, so it is fetched
    // before being placed.
    const QString path = documentPath(documentId);
    const json answer = co_await _lifetime.wait(get(path));
    if (!self || _closed) {
        co_return;
    }
    // Comes before anything is read from the answer: if this call throws, the form stays
    // untouched.
    qvoCommunityData(answer, "verification-document");
    json document = qvoOptionalObject(qvoMember(answer, "document"));
    _form.placeDocument(chosen, std::move(document));
    rebuild();
}

QCoro::Task<> QvoCommunityScreen::associate(std::int64_t documentId) {
    QPointer<QvoCommunityScreen> self(this);
    if (_closed || !write()) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(placeDocument(documentId));
    } catch (...) {
        // Called first in the handler, so that an exception it rethrows leaves the method and is
        // not shown as a message.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure && self && !_closed) {
        _message = AppStrings::text(friendlyError(failure));
        rebuild();
    }
}

QCoro::Task<> QvoCommunityScreen::upload(std::string section) {
    QPointer<QvoCommunityScreen> self(this);
    // "phone" takes no documents; placeableSections() leaves it out for the same reason.
    if (_closed || !_data || section == "phone") {
        co_return;
    }
    std::vector<QvoPickedFile> files = co_await _lifetime.wait(_dialogs->openFiles(self.data(), documentsGroup()));
    if (files.empty() || !self || _closed || !_data || !write()) {
        co_return;
    }
    const int placed = static_cast<int>(_form.files(section).size());
    // Checked before anything is sent. With 3 files already in the section and 2 picked, the rules
    // get 3 and a list of two lengths, and one problem refuses the whole choice.
    const std::optional<QString> problem =
        qvoUploadChoiceProblem(qvoFilesPerSection(*_data), placed, lengthsOf(files), maxUploadBytes(*_data));
    if (problem) {
        _message = AppStrings::text(*problem);
        rebuild();
        co_return;
    }
    // Set after the checks, so a refused choice has nothing to undo. The returns further down
    // leave it set, but they are taken when the screen is gone or closed.
    _busy = true;
    _message.reset();
    rebuild();
    // The failure is carried out of the handler because C++ allows no co_await inside a catch
    // block, and the pending list must still be read after an error.
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        // Files go one after the other, each uploaded and placed before the next. If the second of
        // three fails, the first stays in the form and the third is not sent.
        for (const QvoPickedFile& file : files) {
            if (!self || _closed) {
                co_return;
            }
            // Asked for anew in each round and held by a guarded pointer, since the controller's
            // client may change or go while a file is under way.
            QPointer<StoreClient> client(_controller.client());
            const json request = qvoUploadRequest(QDateTime::currentDateTimeUtc());
            const std::int64_t id = co_await _lifetime.wait(qvoUploadVerificationFile(client, file, request));
            if (!self || _closed) {
                co_return;
            }
            // The section is given, so no choice dialog opens between two files.
            co_await _lifetime.wait(placeDocument(id, section));
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || _closed) {
        co_return;
    }
    if (failure) {
        // The outcome of the interrupted upload is not known: writes wait for a full load.
        _message = AppStrings::text(friendlyError(failure));
        _uncertain = true;
    } else {
        _message = t("Justificatifs ajoutés. Enregistrez le formulaire pour les associer à la vérification.");
    }
    // Read after success and failure alike. It has its own handler, so that an error here goes to
    // _pendingError and does not replace the message about the upload.
    std::exception_ptr pendingFailure;
    try {
        co_await _lifetime.wait(readPending(false));
    } catch (...) {
        rethrowIfStopped();
        pendingFailure = std::current_exception();
    }
    if (!self || _closed) {
        co_return;
    }
    if (pendingFailure) {
        _pendingError = AppStrings::text(friendlyError(pendingFailure));
    }
    _busy = false;
    rebuild();
}

// Just shows the document, so write() is not asked and it also opens while changes are held back.
QCoro::Task<> QvoCommunityScreen::openDocument(std::int64_t documentId) {
    QPointer<QvoCommunityScreen> self(this);
    if (_closed) {
        co_return;
    }
    QPointer<StoreController> controller(&_controller);
    co_await _lifetime.wait(_dialogs->showDocument(self.data(), controller, documentId));
}

// Finishes an operation that was resumed: an uploaded document is placed in a section, a
// suggestion has its campaign remembered, and anything else reloads the screen. The arguments are
// taken by value because the references below point into them and are used across a wait.
QCoro::Task<> QvoCommunityScreen::settleResumed(json operation, json data) {
    QPointer<QvoCommunityScreen> self(this);
    const json& action = qvoMember(operation, "action");
    const json& document = qvoMember(data, "document_id");
    // An upload whose answer has no whole-number document_id does not enter this branch and ends
    // in the reload at the bottom.
    if (action == "verification.upload" && document.is_number_integer()) {
        std::exception_ptr failure;
        try {
            co_await _lifetime.wait(placeDocument(document.get<std::int64_t>()));
        } catch (...) {
            rethrowIfStopped();
            failure = std::current_exception();
        }
        if (failure && self && !_closed) {
            _message = AppStrings::text(friendlyError(failure));
            rebuild();
        }
        co_return;
    }
    if (action == "followers.suggest") {
        rememberCampaign(data);
        co_return;
    }
    co_await _lifetime.wait(load(false, true));
}

// ---- Followers ----

void QvoCommunityScreen::setSort(const std::string& sort) {
    // A change made while a load is running is dropped, not kept for later; _sort still names the
    // order last accepted.
    if (_closed || _loading || sort == _sort) {
        return;
    }
    _sort = sort;
    filter();
}

// Follows the same rules as setSort(): an equal city or a running load changes nothing.
void QvoCommunityScreen::setCity(const std::string& city) {
    if (_closed || _loading || city == _city) {
        return;
    }
    _city = city;
    filter();
}

void QvoCommunityScreen::toggleFollower(std::int64_t id) {
    if (_closed || !write()) {
        return;
    }
    // Picking a follower twice removes it again, so an id is held at most once and the list keeps
    // the order of picking.
    const auto found = std::find(_selected.begin(), _selected.end(), id);
    if (found != _selected.end()) {
        _selected.erase(found);
    } else {
        _selected.push_back(id);
    }
    // The rows themselves have not changed, and setRows() signals nothing for equal rows, so the
    // cards must be told to redraw.
    _model->repaint();
    rebuild();
}

// Serves three cases: all followers, one given follower, or the picked ones. The picks are cleared
// only when the receipt says "applied"; after a cancel or another state they remain for a new try.
QCoro::Task<> QvoCommunityScreen::suggest(bool all, std::optional<std::int64_t> follower) {
    QPointer<QvoCommunityScreen> self(this);
    if (_closed || !write()) {
        co_return;
    }
    // A copy taken before the dialog opens, so that later picks do not alter whom this suggestion
    // goes to.
    std::vector<std::int64_t> recipients = _selected;
    if (follower) {
        // The given follower replaces the picks: with 4 and 9 picked and 7 given, the recipients
        // are 7 alone.
        recipients.assign(1, *follower);
    }
    if (!all && recipients.empty()) {
        co_return;
    }
    QPointer<StoreController> controller(&_controller);
    const std::optional<json> choice =
        co_await _lifetime.wait(_dialogs->suggest(self.data(), controller, all, static_cast<int>(recipients.size())));
    if (!choice || !self || _closed) {
        co_return;
    }
    const json request = suggestRequest(*choice, all, recipients);
    const std::optional<json> receipt = co_await _lifetime.wait(post("followers.suggest", request, false));
    if (!receipt || !self || _closed || qvoMember(*receipt, "state") != "applied") {
        co_return;
    }
    const json data = objectOrEmpty(qvoMember(*receipt, "data"));
    rememberCampaign(data);
    _selected.clear();
    _message = suggestedMessage(data);
    _model->repaint();
    rebuild();
}

// Stores the campaign under its id, or does nothing when the answer names none. An entry already
// known is replaced where it stands, and a new one goes to the end.
void QvoCommunityScreen::rememberCampaign(const json& data) {
    const QString id = textOf(data, "campaign_id");
    if (_closed || id.isEmpty()) {
        return;
    }
    json campaign = objectOrEmpty(data);
    // Whatever status the answer holds is overwritten with "queued"; campaign() later replaces the
    // entry with what the server reports.
    campaign["status"] = "queued";
    const std::string key = id.toStdString();
    const auto found =
        std::find_if(_campaigns.begin(), _campaigns.end(), [&](const auto& entry) { return entry.first == key; });
    if (found != _campaigns.end()) {
        found->second = std::move(campaign);
    } else {
        _campaigns.emplace_back(key, std::move(campaign));
    }
    rebuild();
}

QCoro::Task<> QvoCommunityScreen::campaign(std::string campaignId) {
    QPointer<QvoCommunityScreen> self(this);
    if (_closed || campaignId.empty()) {
        co_return;
    }
    std::exception_ptr failure;
    // Declared outside the try block, since it is moved into the list after the handler.
    json answer;
    try {
        const QString path = campaignPath(campaignId);
        answer = co_await _lifetime.wait(get(path));
        qvoCommunityData(answer, "followers-campaign");
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || _closed) {
        co_return;
    }
    if (failure) {
        // An error changes the message alone: the entry stored earlier for this campaign stays as
        // it was.
        _message = AppStrings::text(friendlyError(failure));
    } else {
        // Searched after the wait, because entries may have been added meanwhile and an iterator
        // taken before could be invalid.
        const auto found = std::find_if(_campaigns.begin(), _campaigns.end(),
                                        [&](const auto& entry) { return entry.first == campaignId; });
        if (found != _campaigns.end()) {
            found->second = std::move(answer);
        } else {
            _campaigns.emplace_back(campaignId, std::move(answer));
        }
    }
    rebuild();
}

// "done" and "completed" share one label. An unknown text, or a status that is no text at all,
// reads like "queued".
QString QvoCommunityScreen::campaignStatus(const json& status) {
    static const std::vector<std::pair<std::string, const char*>> labels{
        {"queued", TLR_TR("En attente")}, {"processing", TLR_TR("En cours")}, {"done", TLR_TR("Terminé")},
        {"completed", TLR_TR("Terminé")}, {"failed", TLR_TR("Échec")},        {"cancelled", TLR_TR("Annulé")},
    };
    if (status.is_string()) {
        for (const auto& [key, label] : labels) {
            if (status == key) {
                return QString::fromUtf8(label);
            }
        }
    }
    return QString::fromUtf8(TLR_TR("En attente"));
}

} // namespace tlr
