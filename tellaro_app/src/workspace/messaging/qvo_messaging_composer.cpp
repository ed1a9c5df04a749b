// The writing side of the messaging screen: the composer row with its draft and attachment, the send, the
// panel of chat operations to verify, their verification and the deletion of a message.

#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/messaging/qvo_message_media.h"
#include "tellaro_app/workspace/messaging/qvo_message_timeline.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_messaging_data.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/qvo_message_audio.h"
#include "tlr_workspace/qvo_message_hub.h"
#include "tlr_workspace/workspace_url.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {
namespace {

// Four mebibytes, 4 * 1024 * 1024. _choose compares with a strict "greater than", so a file of
// exactly 4,194,304 bytes is still accepted.
constexpr std::int64_t kAttachmentLimit = 4'194'304;
// Counted in QString units, which are UTF-16 code units and not visible characters: an emoji
// outside the basic plane uses up two of the 4000.
constexpr int kDraftLimit = 4000;

// Reads a field without ever throwing on shape: a non-object, a missing key, a null or a value of
// another type all come back as an empty string. Callers therefore can't tell "absent" from
// "empty" and treat both alike.
std::string textOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a real JSON true counts. A thread that isn't loaded, a missing key, the number 1 or the
// text "true" all give false, so a permission has to be stated explicitly before anything is
// unlocked.
bool flagOf(const std::optional<nlohmann::json>& object, const char* key) {
    if (!object || !object->is_object()) {
        return false;
    }
    const auto found = object->find(key);
    return found != object->end() && found->is_boolean() && found->get<bool>();
}

// Zero stands for "no usable integer", and that includes a number stored as floating point such as
// 5.0. Messages without an integer id therefore all compare equal to id 0.
std::int64_t integerOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Works only inside a catch block, because it reads the exception being handled at that moment;
// once the handler is left there is none to translate.
QString failureText() {
    return AppStrings::text(friendlyError(std::current_exception()));
}

// Thrown rather than returned so that a missing client takes the same road as a network error: the
// caller's catch block turns it into the text shown on screen.
[[noreturn]] void throwOffline() {
    throw DomainError("qvo_chat_offline", "Reconnectez le serveur local pour accéder à cette rubrique.");
}

[[noreturn]] void throwInvalidAnswer() {
    throw DomainError("qvo_chat_response",
                      "Les données de messagerie reçues sont invalides. Actualisez pour réessayer.");
}

// A receipt other than "applied": its own code and message, or the given fallback.
[[noreturn]] void throwUnconfirmed(const nlohmann::json& answer, const char* fallback) {
    // Code and message fall back separately. An answer with a message but no code keeps its own
    // message under "qvo_chat_pending"; one with a code but no message keeps its code and shows
    // the fallback text.
    const std::string code = textOf(answer, "code");
    const std::string message = textOf(answer, "message");
    throw DomainError(code.empty() ? "qvo_chat_pending" : code, message.empty() ? fallback : message);
}

// The action and the request are taken by value because this is a coroutine: its frame has to own
// them while it is suspended, and a reference to a caller's temporary would dangle by then.
QCoro::Task<nlohmann::json> postCommand(StoreClient* client, std::string action, nlohmann::json request) {
    nlohmann::json answer = co_await unowned(client->post(_url("command"), qvoCommandBody(action, std::move(request))));
    co_return answer;
}

// The shared pointer is a by-value parameter on purpose: the coroutine frame holds it until the
// answer arrives, which keeps the device open for the whole transfer. The QPointer handed to the
// client only observes the device and would not keep it alive.
QCoro::Task<nlohmann::json> upload(StoreClient* client, QString name, std::shared_ptr<QIODevice> stream,
                                   std::int64_t length, nlohmann::ordered_json metadata) {
    QPointer<QIODevice> device(stream.get());
    nlohmann::json answer =
        co_await unowned(client->uploadChatFile(std::move(name), device, length, std::move(metadata)));
    co_return answer;
}

// The picked file carries a function that opens it, not an open device, so a retry after a failed
// send asks for a stream again. A missing function and a function that returns null end in the
// same error.
std::shared_ptr<QIODevice> openStream(const QvoPickedFile& file) {
    std::unique_ptr<QIODevice> stream = file.stream ? file.stream() : nullptr;
    if (!stream) {
        throw DomainError("qvo_chat_file", "La pièce jointe ne peut plus être lue. Choisissez-la de nouveau.");
    }
    return std::shared_ptr<QIODevice>(std::move(stream));
}

// A small ring in place of the send icon while a send runs.
QIcon busyIcon() {
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(currentTheme().primary, 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree. The start, 90 * 16 = 1440, is twelve
    // o'clock, and the span, -270 * 16 = -4320, runs clockwise to nine o'clock, which leaves the
    // upper left quarter open.
    painter.drawArc(QRectF(2, 2, 14, 14), 90 * 16, -270 * 16);
    return QIcon(pixmap);
}

} // namespace

// ---- Keys, drafts and the gate ----

std::string QvoMessagingScreen::_key(const std::string& area, const _AreaState& state) const {
    // Drafts, attachments and attachment kinds are all filed under this key, here and in the hub.
    // applyVerifiedSend builds the same key from a stored request, so both must keep going through
    // chatKey.
    return QvoMessageHub::chatKey(area, state.kind(), state.peer());
}

// Returns the live entry, creating it on first use, so callers may write through the reference.
// The hub's copy only seeds a new entry: once one exists here, even an empty one, the hub is not
// asked again.
QString& QvoMessagingScreen::_draft(const std::string& area, const _AreaState& state) {
    const std::string key = _key(area, state);
    auto found = _drafts.find(key);
    if (found == _drafts.end()) {
        QString first;
        if (_hub) {
            if (const auto saved = _hub->drafts().find(key); saved != _hub->drafts().end()) {
                first = saved->second;
            }
        }
        found = _drafts.emplace(key, first).first;
    }
    return found->second;
}

// The single gate for sending and deleting, judged for the current area only. One unverified
// operation closes it for every conversation, and so does a list of operations that is still
// loading or failed to load, because an earlier send might be in it. A missing "stale" flag counts
// as fresh, but a missing "can_send" counts as a refusal.
bool QvoMessagingScreen::_canSend() const {
    if (!_hub) {
        return false;
    }
    const std::string area = currentArea();
    const _AreaState& s = _areas.at(area);
    return _hub->canSend(area) && !_busy && !_pendingLoading && !_pendingError && _pending.empty() &&
           !flagOf(s.thread, "stale") && flagOf(s.thread, "can_send");
}

// Any kind other than "image" is treated as audio. The delivery area accepts everything the others
// do, plus gif for images and wav, amr, 3gp, 3gpp and mp4 for audio.
QStringList QvoMessagingScreen::_attachmentExtensions(const std::string& area, const std::string& kind) {
    const bool delivery = area == "delivery";
    if (kind == "image") {
        QStringList images{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                           QStringLiteral("webp")};
        if (delivery) {
            images << QStringLiteral("gif");
        }
        return images;
    }
    if (delivery) {
        return {QStringLiteral("m4a"), QStringLiteral("mp3"), QStringLiteral("aac"),  QStringLiteral("wav"),
                QStringLiteral("ogg"), QStringLiteral("oga"), QStringLiteral("webm"), QStringLiteral("opus"),
                QStringLiteral("amr"), QStringLiteral("3gp"), QStringLiteral("3gpp"), QStringLiteral("mp4")};
    }
    return {QStringLiteral("m4a"), QStringLiteral("mp3"),  QStringLiteral("aac"), QStringLiteral("ogg"),
            QStringLiteral("oga"), QStringLiteral("webm"), QStringLiteral("opus")};
}

// A Windows path, or Qt's own form with "/", travels only as its last segment: the register's folders are
// nobody else's business.
QString QvoMessagingScreen::uploadName(const QString& path) {
    // Both separators are searched and the later one wins, so "C:\photos/a.png" becomes "a.png".
    // With no separator both searches give -1, the cut starts at 0 and the name passes through
    // whole.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

// Uses find and not the index operator, so asking about an area without widgets gives null instead
// of creating an empty entry.
QvoMessageMediaStore* QvoMessagingScreen::mediaStore(const std::string& area) const {
    const auto found = _widgets.find(area);
    return found == _widgets.end() ? nullptr : found->second.media.data();
}

void QvoMessagingScreen::reportError(const QString& text) {
    if (!_closed) {
        setStatus(text);
    }
}

// ---- Composer ----

void QvoMessagingScreen::buildComposer(const std::string& area, QWidget* open, QVBoxLayout* layout) {
    // The area's entry in _widgets must exist already, since at() throws otherwise. Only the
    // widgets and their connections are made here; what they show and whether they are enabled is
    // set by rebuildComposer.
    AreaWidgets& w = _widgets.at(area);
    const CorvelTheme& theme = currentTheme();
    w.attachmentLine = new QWidget(open);
    w.attachmentLine->setObjectName(QStringLiteral("chat-attachment-") + QString::fromStdString(area));
    auto* line = new QHBoxLayout(w.attachmentLine);
    line->setContentsMargins(12, 4, 12, 0);
    w.attachmentIcon = new QLabel(w.attachmentLine);
    line->addWidget(w.attachmentIcon);
    w.attachmentName = new QLabel(w.attachmentLine);
    w.attachmentName->setObjectName(QStringLiteral("chat-attachment-name"));
    // A file name is arbitrary text; as plain text, any markup in it is shown literally instead of
    // being rendered.
    w.attachmentName->setTextFormat(Qt::PlainText);
    w.attachmentName->setMinimumWidth(40);
    // With the horizontal hint ignored, a long file name can't widen the pane. The label takes
    // whatever room the row leaves, and rebuildComposer shortens the name to that width.
    w.attachmentName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(w.attachmentName, 1);
    w.attachmentRemove = new QToolButton(w.attachmentLine);
    w.attachmentRemove->setObjectName(QStringLiteral("chat-attachment-remove"));
    w.attachmentRemove->setIcon(appIcon(AppIcon::close, theme.onSurface));
    w.attachmentRemove->setToolTip(t("Retirer la pièce jointe"));
    w.attachmentRemove->setAccessibleName(w.attachmentRemove->toolTip());
    connect(w.attachmentRemove, &QToolButton::clicked, this, &QvoMessagingScreen::removeAttachment);
    line->addWidget(w.attachmentRemove);
    w.attachmentLine->hide();
    layout->addWidget(w.attachmentLine);

    w.composer = new QWidget(open);
    w.composer->setObjectName(QStringLiteral("chat-composer-") + QString::fromStdString(area));
    auto* row = new QHBoxLayout(w.composer);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(0);
    w.attach = new QToolButton(w.composer);
    w.attach->setObjectName(QStringLiteral("chat-attach"));
    w.attach->setIcon(appIcon(AppIcon::link, theme.onSurface));
    w.attach->setToolTip(t("Joindre un fichier"));
    w.attach->setAccessibleName(w.attach->toolTip());
    w.attach->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(w.attach);
    menu->setObjectName(QStringLiteral("chat-attach-menu"));
    QAction* image = menu->addAction(t("Image"));
    image->setObjectName(QStringLiteral("chat-attach-image"));
    QAction* audio = menu->addAction(t("Fichier audio"));
    audio->setObjectName(QStringLiteral("chat-attach-audio"));
    connect(image, &QAction::triggered, this, [this] { (void)_choose("image"); });
    connect(audio, &QAction::triggered, this, [this] { (void)_choose("audio"); });
    w.attach->setMenu(menu);
    row->addWidget(w.attach, 0, Qt::AlignBottom);
    row->addSpacing(6);
    w.draft = new QPlainTextEdit(w.composer);
    w.draft->setAccessibleName(t("Votre message"));
    w.draft->setPlaceholderText(t("Écrire un message…"));
    // Tab leaves the field for the next control, which keeps the composer usable from the
    // keyboard; a tab character can't be typed as a result.
    w.draft->setTabChangesFocus(true);
    w.draft->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    const int lineHeight = w.draft->fontMetrics().lineSpacing();
    w.draft->setFixedHeight(lineHeight + 16);
    // Runs on every edit, in this order: cut the text to the limit, fit the height, then store the
    // draft. Changes made by rebuildComposer don't arrive here because it blocks the field's
    // signals.
    connect(w.draft, &QPlainTextEdit::textChanged, this, [this, area] {
        AreaWidgets& aw = _widgets.at(area);
        QPlainTextEdit* field = aw.draft;
        QString text = field->toPlainText();
        if (text.size() > kDraftLimit) {
            // Further input is refused: the text stays at the limit and the cursor where the typing was.
            QTextCursor cursor = field->textCursor();
            // The cursor has to be brought inside the shortened text before it is restored.
            // Pasting 10 characters at the end of 3995 puts it at 4005; the text is cut to 4000
            // and the cursor goes to 4000.
            const int position = std::min(cursor.position(), kDraftLimit);
            text.truncate(kDraftLimit);
            // setPlainText would emit textChanged and enter this handler again from within itself.
            const QSignalBlocker block(field);
            field->setPlainText(text);
            cursor = field->textCursor();
            cursor.setPosition(position);
            field->setTextCursor(cursor);
        }
        // The field grows with its content from one line to five and scrolls beyond that. With a
        // line spacing of 15 pixels, one line gives 31, three give 61, and five or more give 91.
        const int lines = std::clamp(field->document()->lineCount(), 1, 5);
        field->setFixedHeight(field->fontMetrics().lineSpacing() * lines + 16);
        // typeDraft writes to the conversation open in the current area, so an edit in another
        // area's field must not reach it, or it would overwrite the wrong draft.
        if (area == currentArea()) {
            typeDraft(text);
        }
    });
    row->addWidget(w.draft, 1, Qt::AlignBottom);
    row->addSpacing(10);
    w.send = new QPushButton(t("Envoyer"), w.composer);
    w.send->setObjectName(QStringLiteral("chat-send"));
    w.send->setIcon(appIcon(AppIcon::message, theme.onPrimary));
    connect(w.send, &QPushButton::clicked, this, [this] { (void)_send(); });
    row->addWidget(w.send, 0, Qt::AlignBottom);
    layout->addWidget(w.composer);
}

void QvoMessagingScreen::typeDraft(const QString& text) {
    const std::string area = currentArea();
    const _AreaState& s = _areas.at(area);
    if (!s.selected || !_hub) {
        return;
    }
    const std::string key = _key(area, s);
    QString& draft = _draft(area, s);
    // Stops here when nothing changed, which spares a rebuild and leaves the hub's copy alone.
    if (draft == text) {
        return;
    }
    // The stored draft has to change before rebuildComposer runs: that method compares the field
    // with the draft and would otherwise put the old text back and throw the cursor to the end.
    draft = text;
    // The hub's copy is what _draft reads when this screen has no entry for the conversation yet,
    // so both copies are written together.
    _hub->drafts()[key] = text;
    rebuildComposer(area);
}

void QvoMessagingScreen::removeAttachment() {
    // While an operation runs the attachment may be the one being uploaded, so it stays as it is
    // until finishSend lowers _busy.
    if (_busy) {
        return;
    }
    const std::string area = currentArea();
    const _AreaState& s = _areas.at(area);
    const std::string key = _key(area, s);
    // The file and its kind live in two maps under one key and must be removed together, otherwise
    // a kind would outlast its file.
    _attachments.erase(key);
    _attachmentKinds.erase(key);
    rebuild();
}

// Copies the current state into the widgets and can be called at any time: before the composer is
// built it does nothing, and with no conversation selected it only hides the attachment line.
void QvoMessagingScreen::rebuildComposer(const std::string& area) {
    AreaWidgets& w = _widgets.at(area);
    if (w.composer == nullptr) {
        return;
    }
    const _AreaState& s = _areas.at(area);
    if (!s.selected) {
        w.attachmentLine->hide();
        return;
    }
    const std::string key = _key(area, s);
    const QString qkey = QString::fromStdString(key);
    // _canSend judges the current area, so its answer may not be used for another one; the
    // composers of other areas are simply disabled.
    const bool canSend = area == currentArea() && _canSend();
    const QString& draft = _draft(area, s);
    if (w.draftKey != qkey) {
        // Another conversation: the field is bound to that conversation's draft.
        w.draftKey = qkey;
        w.draft->setObjectName(QStringLiteral("chat-draft-") + qkey);
        // Without the blocker, setting the text would come back through textChanged and typeDraft
        // into this very method.
        const QSignalBlocker block(w.draft);
        w.draft->setPlainText(draft);
        w.draft->moveCursor(QTextCursor::End);
    } else if (w.draft->toPlainText() != draft) {
        // The text is replaced only when it really differs. Doing it on each rebuild would move
        // the cursor to the end while the user is typing in the middle.
        const QSignalBlocker block(w.draft);
        w.draft->setPlainText(draft);
        w.draft->moveCursor(QTextCursor::End);
    }
    w.draft->setEnabled(canSend);
    // Two separate questions: the thread decides whether attachments exist at all for this
    // conversation, and the gate decides whether one may be added right now.
    w.attach->setVisible(flagOf(s.thread, "can_upload"));
    w.attach->setEnabled(canSend);
    const auto attachment = _attachments.find(key);
    const bool attached = attachment != _attachments.end();
    w.attachmentLine->setVisible(attached);
    if (attached) {
        const bool image = _attachmentKinds[key] == "image";
        if (image) {
            w.attachmentIcon->setPixmap(appIcon(AppIcon::image, currentTheme().onSurface).pixmap(20, 20));
        } else {
            w.attachmentIcon->setText(QStringLiteral("♪"));
        }
        const QString name =
            uploadName(attachment->second.path.isEmpty() ? attachment->second.name : attachment->second.path);
        // Tooltips guess whether their text is rich text, so the name is escaped here, while the
        // label beside it is fixed to plain text and takes it as it is.
        w.attachmentName->setToolTip(name.toHtmlEscaped());
        // Before the first layout the label's width says little, so the room never drops below 40
        // pixels, the minimum width given in buildComposer.
        const int room = std::max(40, w.attachmentName->width());
        w.attachmentName->setText(w.attachmentName->fontMetrics().elidedText(name, Qt::ElideRight, room));
        w.attachmentName->setAccessibleName(name);
        w.attachmentRemove->setEnabled(!_busy);
    }
    // A draft of spaces alone doesn't count as a message, but an attachment may travel without
    // text. _send checks the same condition again after trimming.
    w.send->setEnabled(canSend && (!draft.trimmed().isEmpty() || attached));
    w.send->setIcon(_busy ? busyIcon() : appIcon(AppIcon::message, currentTheme().onPrimary));
}

// Lets the user pick a file and files it under the conversation that was open when the picker
// appeared. The key is computed before the wait, so switching conversations meanwhile doesn't move
// the attachment to the new one.
QCoro::Task<> QvoMessagingScreen::_choose(std::string kind) {
    QPointer<QvoMessagingScreen> self(this);
    const std::string area = currentArea();
    const _AreaState& s = _areas.at(area);
    if (!s.selected || !_services.dialogs) {
        co_return;
    }
    const std::string key = _key(area, s);
    const bool image = kind == "image";
    QvoFileGroup group{image ? QStringLiteral("Images") : QStringLiteral("Fichiers audio"),
                       _attachmentExtensions(area, image ? "image" : "audio")};
    std::shared_ptr<QvoChatDialogs> dialogs = _services.dialogs;
    std::vector<QvoPickedFile> files = co_await _lifetime.wait(dialogs->openFiles(std::move(group), false));
    // The screen may have been destroyed or closed while the dialog was open, so from here on
    // members are reached only through self. An empty list means nothing was picked and leaves any
    // earlier attachment in place.
    if (!self || self->_closed || files.empty()) {
        co_return;
    }
    const QvoPickedFile& file = files.front();
    if (file.length > kAttachmentLimit) {
        self->setStatus(t("La pièce jointe dépasse 4 Mo."));
        co_return;
    }
    // Replaces an earlier attachment of the same conversation, since each key holds one file.
    self->_attachments[key] = file;
    self->_attachmentKinds[key] = image ? "image" : "audio";
    self->rebuild();
}

// ---- Sending ----

QCoro::Task<> QvoMessagingScreen::_send() {
    // Captures the conversation and its content, marks the screen busy, sends, and then applies
    // the answer only if it still fits what is shown. Success and failure both end in finishSend,
    // which lowers _busy again; the early returns before _busy is raised need no such cleanup.
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    const std::string area = currentArea();
    const _AreaState& s = _areas.at(area);
    if (!hub || !_canSend() || !s.selected) {
        co_return;
    }
    // Copies, not references into the area state: the user can open another conversation during
    // the waits, and the answer must be compared with the one this message was written in.
    const std::string kind = s.kind();
    const std::int64_t peer = s.peer();
    const std::string key = _key(area, s);
    const QString text = _draft(area, s).trimmed();
    std::optional<QvoPickedFile> attachment;
    std::string mediaKind;
    if (const auto found = _attachments.find(key); found != _attachments.end()) {
        attachment = found->second;
        mediaKind = _attachmentKinds[key];
    }
    if (text.isEmpty() && !attachment) {
        co_return;
    }
    // The operation id and time are fixed before the first wait, and the same object serves as
    // command body or as upload metadata, so both routes describe the send identically.
    nlohmann::ordered_json request;
    request["operation_id"] = newId();
    request["created_at"] = qvoOperationTime(_controller.clock().nowUtcMicros());
    request["area"] = area;
    request["kind"] = kind;
    request["peer_id"] = peer;
    request["message"] = text.toStdString();
    if (attachment) {
        request["media_kind"] = mediaKind;
    }
    // Compared after the answer to notice that the hub's session changed in between, even if the
    // same conversation is open again.
    const std::int64_t stamp = hub->sessionStamp();
    // Raised before the first wait: from here _canSend is false, so a second click on the button
    // returns at once instead of sending the message twice.
    _busy = true;
    _status.reset();
    rebuild();
    std::optional<QString> failure;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        // Waiting for the local server may outlast the screen, so self is tested before the
        // controller is touched; a null client is then reported as offline.
        StoreClient* client = self ? self->_controller.client() : nullptr;
        if (client == nullptr) {
            throwOffline();
        }
        nlohmann::json answer;
        if (attachment) {
            const QString name = uploadName(attachment->path.isEmpty() ? attachment->name : attachment->path);
            std::shared_ptr<QIODevice> stream = openStream(*attachment);
            answer = co_await _lifetime.wait(upload(client, name, stream, attachment->length, request));
        } else {
            answer = co_await _lifetime.wait(postCommand(client, "chat.send", nlohmann::json(request)));
        }
        // Any state but "applied" is an error here, thrown before the draft or the attachment is
        // cleared, so the user loses nothing. The reload in finishSend then shows the operation if
        // the server lists it.
        if (textOf(answer, "state") != "applied") {
            throwUnconfirmed(answer, "Envoi non confirmé. Vérifiez la même demande avant de réessayer.");
        }
        const nlohmann::json& sent = qvoOptionalObject(qvoMember(answer, "data"));
        const nlohmann::json message = qvoChatMessage(qvoMember(sent, "message"));
        if (!self || self->_closed) {
            co_return;
        }
        const nlohmann::json& sentPeer = qvoMember(sent, "peer_id");
        // An answer naming another area, kind or peer is rejected before anything is stored, so a
        // message can't be filed in the wrong conversation.
        if (textOf(sent, "area") != area || textOf(sent, "kind") != kind || !sentPeer.is_number_integer() ||
            sentPeer.get<std::int64_t>() != peer) {
            throwInvalidAnswer();
        }
        // Only into the conversation it was sent from, of the same session: after a reset the answer belongs
        // to no conversation shown, and its media to no session.
        _AreaState& now = self->_areas.at(area);
        if (hub && hub->sessionStamp() == stamp && now.selected && now.kind() == kind && now.peer() == peer) {
            const std::int64_t id = integerOf(message, "id");
            // A refresh during the wait may already have brought the message in; adding it again
            // would show it twice.
            const bool known = std::any_of(now.messages.begin(), now.messages.end(),
                                           [id](const nlohmann::json& m) { return integerOf(m, "id") == id; });
            if (!known) {
                now.messages.push_back(message);
                // The timeline is kept in ascending id order. If 4 and 9 are present and 7 was
                // just sent, the push gives 4, 9, 7 and the sort 4, 7, 9.
                std::stable_sort(now.messages.begin(), now.messages.end(),
                                 [](const nlohmann::json& a, const nlohmann::json& b) {
                                     return integerOf(a, "id") < integerOf(b, "id");
                                 });
            }
            self->_attachments.erase(key);
            self->_attachmentKinds.erase(key);
            self->_drafts[key].clear();
            // Clearing the local draft alone is not enough: the hub's copy would offer the sent
            // text again as soon as _draft had to create a new entry.
            hub->drafts().erase(key);
            // The timeline is rebuilt before scrolling, since the new message must be in it for
            // the scroll to reach it.
            self->rebuildTimeline(area, false);
            if (QvoMessageTimeline* line = self->_widgets.at(area).timeline) {
                line->scrollToNewest();
            }
            (void)self->rememberThread(area);
            hub->preloadMedia(area, kind, peer, {message});
        } else {
            // The message was confirmed, but its conversation or session is no longer the one
            // shown. What was sent is still removed under its own key, so that it isn't offered
            // again, and no timeline is touched.
            self->_attachments.erase(key);
            self->_attachmentKinds.erase(key);
            self->_drafts.erase(key);
            if (hub) {
                hub->drafts().erase(key);
            }
        }
    } catch (...) {
        // Comes before the failure text is made: if it rethrows, the coroutine ends here and
        // neither the status nor finishSend is reached.
        rethrowIfStopped();
        failure = failureText();
    }
    finishSend(self, failure);
}

// ---- Pending operations ----

void QvoMessagingScreen::finishSend(const QPointer<QvoMessagingScreen>& self, const std::optional<QString>& failure) {
    // The common end of sending, verifying and deleting. Everything is reached through self, which
    // is tested first because the screen may be gone after the waits.
    if (!self || self->_closed) {
        return;
    }
    // The status is overwritten only on failure, so a success text that _resume has just set
    // survives.
    if (failure) {
        self->_status = *failure;
    }
    self->_busy = false;
    self->rebuild();
    // The list is fetched again after success as well as failure, because the operation may have
    // left it or joined it. _canSend stays false until that load is done.
    self->startHistory();
}

// A plain function around the coroutine, so that the retry button can connect to it directly.
void QvoMessagingScreen::startHistory() {
    (void)_history();
}

QCoro::Task<> QvoMessagingScreen::_history() {
    // Loads the chat operations awaiting verification. Several loads may overlap, and only the
    // newest may change the state.
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    if (!hub || !hub->canShow() || !hub->supported() || _closed) {
        co_return;
    }
    // Each load takes a number and compares it after the wait. If load 1 is still running when
    // load 2 starts, the counter is 2, so the answer to load 1 is dropped and load 2 alone lowers
    // _pendingLoading.
    const std::int64_t request = ++_pendingRequest;
    _pendingLoading = true;
    _pendingError.reset();
    rebuild();
    const auto current = [&] {
        return self && !self->_closed && self->_pendingRequest == request;
    };
    std::optional<QString> failure;
    // Filled locally and moved into _pending only at the end, so an error halfway through the
    // answer can't leave a partial list behind.
    std::vector<nlohmann::json> kept;
    try {
        StoreClient* client = _controller.client();
        if (client == nullptr) {
            throwOffline();
        }
        const nlohmann::json answer = co_await _lifetime.wait(client->get(_url("operations")));
        for (const nlohmann::json& item : QvoMessageHub::chatRows(qvoMember(answer, "items"))) {
            // The answer can hold operations of other kinds; those don't belong in this panel and
            // must not close the sending gate.
            if (textOf(item, "action").starts_with("chat.")) {
                kept.push_back(item);
            }
        }
    } catch (...) {
        rethrowIfStopped();
        failure = failureText();
    }
    if (!current()) {
        co_return;
    }
    if (failure) {
        // The previous list is kept beside the error. The error alone is enough to hold _canSend
        // closed until a later load succeeds.
        self->_pendingError = *failure;
    } else {
        self->_pending = std::move(kept);
    }
    self->_pendingLoading = false;
    self->rebuild();
}

// Builds the panel once, with the error row and the card both hidden; rebuildPendingPanel decides
// what appears. The card opens unfolded.
void QvoMessagingScreen::buildPendingPanel(QVBoxLayout* column) {
    _pendingPanel = new QWidget(this);
    _pendingPanel->setObjectName(QStringLiteral("chat-pending"));
    auto* layout = new QVBoxLayout(_pendingPanel);
    layout->setContentsMargins(12, 0, 12, 4);
    _pendingErrorRow = new QWidget(_pendingPanel);
    auto* errorRow = new QHBoxLayout(_pendingErrorRow);
    errorRow->setContentsMargins(0, 0, 0, 0);
    _pendingErrorText = new QLabel(_pendingErrorRow);
    _pendingErrorText->setObjectName(QStringLiteral("chat-pending-error"));
    _pendingErrorText->setTextFormat(Qt::PlainText);
    _pendingErrorText->setWordWrap(true);
    _pendingErrorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _pendingErrorText->setContentsMargins(14, 14, 14, 14);
    _pendingErrorText->setFrameShape(QFrame::StyledPanel);
    errorRow->addWidget(_pendingErrorText, 1);
    auto* retry = new QPushButton(t("Réessayer"), _pendingErrorRow);
    retry->setObjectName(QStringLiteral("chat-pending-retry"));
    connect(retry, &QPushButton::clicked, this, &QvoMessagingScreen::startHistory);
    errorRow->addWidget(retry);
    _pendingErrorRow->hide();
    layout->addWidget(_pendingErrorRow);
    _pendingCard = new QFrame(_pendingPanel);
    _pendingCard->setObjectName(QStringLiteral("chat-pending-card"));
    static_cast<QFrame*>(_pendingCard)->setFrameShape(QFrame::StyledPanel);
    auto* card = new QVBoxLayout(_pendingCard);
    _pendingToggle = new QToolButton(_pendingCard);
    _pendingToggle->setObjectName(QStringLiteral("chat-pending-toggle"));
    _pendingToggle->setText(t("Envois et demandes à vérifier"));
    _pendingToggle->setCheckable(true);
    _pendingToggle->setChecked(true);
    _pendingToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _pendingToggle->setArrowType(Qt::DownArrow);
    _pendingToggle->setAutoRaise(true);
    card->addWidget(_pendingToggle);
    _pendingLines = new QWidget(_pendingCard);
    _pendingLinesLayout = new QVBoxLayout(_pendingLines);
    _pendingLinesLayout->setContentsMargins(0, 0, 0, 0);
    card->addWidget(_pendingLines);
    // Connected after the initial setChecked, so the handler answers only to later changes.
    // Folding hides the lines without destroying them.
    connect(_pendingToggle, &QToolButton::toggled, this, [this](bool open) {
        _pendingLines->setVisible(open);
        _pendingToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    _pendingCard->hide();
    layout->addWidget(_pendingCard);
    column->addWidget(_pendingPanel);
}

void QvoMessagingScreen::rebuildPendingPanel() {
    if (_pendingPanel == nullptr) {
        return;
    }
    _pendingErrorRow->setVisible(_pendingError.has_value());
    if (_pendingError) {
        _pendingErrorText->setText(*_pendingError);
    }
    _pendingCard->setVisible(!_pending.empty());
    // Rebuilds are frequent, but the lines are recreated only when the list differs from the one
    // last drawn; otherwise the existing buttons and any text selection stay intact.
    if (_pending != _pendingShown) {
        _pendingShown = _pending;
        while (QLayoutItem* item = _pendingLinesLayout->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                // takeAt hands over the layout item but not its widget, so the two are released
                // separately. The widget goes once control is back in the event loop, which allows
                // for events still on their way to it.
                widget->deleteLater();
            }
            delete item;
        }
        for (const nlohmann::json& operation : _pending) {
            const QString id = QString::fromStdString(textOf(operation, "operation_id"));
            auto* line = new QWidget(_pendingLines);
            line->setObjectName(QStringLiteral("chat-pending-") + id);
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 4, 0, 4);
            auto* texts = new QVBoxLayout();
            auto* title =
                new QLabel(textOf(operation, "action") == "chat.delete" ? t("Suppression de message à vérifier")
                                                                        : t("Envoi à vérifier"),
                           line);
            title->setObjectName(QStringLiteral("chat-pending-title"));
            title->setTextFormat(Qt::PlainText);
            QFont font = title->font();
            font.setBold(true);
            title->setFont(font);
            texts->addWidget(title);
            auto* operationId = new QLabel(id, line);
            operationId->setTextFormat(Qt::PlainText);
            operationId->setTextInteractionFlags(Qt::TextSelectableByMouse);
            texts->addWidget(operationId);
            row->addLayout(texts, 1);
            auto* verify = new QPushButton(t("Vérifier"), line);
            verify->setObjectName(QStringLiteral("chat-pending-verify"));
            // The handler captures its own copy of the operation, so it stays valid when _history
            // replaces _pending.
            connect(verify, &QPushButton::clicked, this, [this, operation] { (void)_resume(operation); });
            row->addWidget(verify);
            // Closing a request by hand is offered only when its state is "uncertain"; the others
            // can only be verified.
            if (textOf(operation, "state") == "uncertain") {
                auto* dismiss = new QPushButton(t("Résultat vérifié"), line);
                dismiss->setObjectName(QStringLiteral("chat-pending-dismiss"));
                connect(dismiss, &QPushButton::clicked, this, [this, operation] { (void)_resume(operation, true); });
                row->addWidget(dismiss);
            }
            _pendingLinesLayout->addWidget(line);
        }
    }
    // Done on every rebuild, outside the comparison above, because _busy changes while the list
    // stays the same.
    for (auto* button : _pendingLines->findChildren<QPushButton*>()) {
        button->setEnabled(!_busy);
    }
}

// Clears what the verified request had sent. The key comes from the request itself, since the user
// may be in another conversation by now, whose draft must not be touched.
void QvoMessagingScreen::applyVerifiedSend(const nlohmann::json& request) {
    const std::string key =
        QvoMessageHub::chatKey(textOf(request, "area"), textOf(request, "kind"), integerOf(request, "peer_id"));
    if (auto found = _drafts.find(key); found != _drafts.end()) {
        found->second.clear();
    }
    if (_hub) {
        _hub->drafts().erase(key);
    }
    _attachments.erase(key);
    _attachmentKinds.erase(key);
}

QCoro::Task<> QvoMessagingScreen::_resume(nlohmann::json operation, bool dismiss) {
    QPointer<QvoMessagingScreen> self(this);
    // Tests _busy and not _canSend: a pending operation closes that gate, so asking it here would
    // block the very step that can open it again.
    if (_busy || _closed) {
        co_return;
    }
    std::shared_ptr<QvoChatDialogs> dialogs = _services.dialogs;
    if (dismiss) {
        QvoConfirmation confirmation{QStringLiteral("Résultat vérifié"), QString(),
                                     QStringLiteral("Vérifiez le résultat sur le site avant de fermer cette demande."),
                                     QStringLiteral("Annuler"), QStringLiteral("Résultat vérifié")};
        // Starts as "no", so without a dialog service the request can't be dismissed unconfirmed.
        bool yes = false;
        if (dialogs) {
            yes = co_await _lifetime.wait(dialogs->confirm(std::move(confirmation)));
        }
        if (!yes) {
            co_return;
        }
    }
    if (!self || self->_closed) {
        co_return;
    }
    self->_busy = true;
    self->_status.reset();
    self->rebuild();
    std::optional<QString> failure;
    try {
        co_await _lifetime.wait(self->_controller.requireLocalServer());
        StoreClient* client = self ? self->_controller.client() : nullptr;
        if (client == nullptr) {
            throwOffline();
        }
        const std::string operationId = textOf(operation, "operation_id");
        // Sends the original operation id again rather than a new request, so the server is asked
        // about the same operation and no second one is created.
        nlohmann::json answer =
            co_await _lifetime.wait(client->post(_url("resume"), qvoResumeRequest(operationId, dismiss)));
        bool cancelled = false;
        const nlohmann::json& request = qvoOptionalObject(qvoMember(operation, "request"));
        const nlohmann::json& needFile = qvoMember(answer, "need_file");
        // The server may ask for the file again before it can finish. The user then picks it, and
        // the upload's answer replaces the first one for the state checks below.
        if (needFile.is_boolean() && needFile.get<bool>()) {
            std::string mediaKind = textOf(request, "media_kind");
            if (mediaKind.empty()) {
                mediaKind = "image";
            }
            const bool image = mediaKind == "image";
            QvoFileGroup group{image ? QStringLiteral("Images") : QStringLiteral("Fichiers audio"),
                               _attachmentExtensions(textOf(request, "area"), image ? "image" : "audio")};
            std::vector<QvoPickedFile> files;
            if (dialogs) {
                files = co_await _lifetime.wait(dialogs->openFiles(std::move(group), false));
            }
            if (!self || self->_closed) {
                co_return;
            }
            // Picking nothing is not an error: no status is set, the operation stays unresolved,
            // and finishSend still lowers _busy and reloads the list.
            if (files.empty()) {
                cancelled = true;
            } else {
                nlohmann::ordered_json metadata;
                // These fields are copied from the stored request, above all the operation id and
                // creation time, so that the upload continues the earlier operation instead of
                // starting another.
                for (const char* key :
                     {"operation_id", "created_at", "area", "kind", "peer_id", "media_kind", "message"}) {
                    metadata[key] = qvoMember(request, key);
                }
                const QvoPickedFile& file = files.front();
                std::shared_ptr<QIODevice> stream = openStream(file);
                // The file goes out under the name recorded in the request, even if the newly
                // picked one is called something else.
                const QString name = QString::fromStdString(textOf(request, "name"));
                answer = co_await _lifetime.wait(upload(client, name, stream, file.length, metadata));
            }
        }
        if (!self || self->_closed) {
            co_return;
        }
        if (!cancelled) {
            const std::string state = textOf(answer, "state");
            const std::string message = textOf(answer, "message");
            if (state == "applied") {
                self->_status = t("Message envoyé.");
            } else if (state == "dismissed") {
                self->_status = t("Vérification effectuée.");
            } else {
                self->_status = message.empty() ? t("Résultat à vérifier dans les demandes en attente.")
                                                : AppStrings::text(QString::fromStdString(message));
            }
            if (state == "applied") {
                // A verified deletion has nothing to do with the text being written, so the draft
                // and attachment are cleared only for the other actions.
                if (textOf(operation, "action") != "chat.delete") {
                    self->applyVerifiedSend(request);
                }
                const std::string area = self->currentArea();
                // Refreshes whatever conversation is open now, which needn't be the one the
                // operation belonged to; with none selected there is nothing to refresh.
                if (self->_areas.at(area).selected) {
                    self->startThread(area, true, false, true);
                }
            }
        }
    } catch (...) {
        rethrowIfStopped();
        failure = failureText();
    }
    finishSend(self, failure);
}

// ---- Deleting ----

QCoro::Task<> QvoMessagingScreen::_delete(nlohmann::json message) {
    QPointer<QvoMessagingScreen> self(this);
    QPointer<QvoMessageHub> hub = _hub;
    // Deleting needs everything sending needs, plus the thread's own "can_delete", so it is
    // refused while another operation is unverified.
    if (!hub || !_canSend() || !flagOf(_areas.at(currentArea()).thread, "can_delete")) {
        co_return;
    }
    std::shared_ptr<QvoChatDialogs> dialogs = _services.dialogs;
    QvoConfirmation confirmation{QStringLiteral("Supprimer le message"), QString(),
                                 QStringLiteral("Supprimer ce message de cette conversation ?"),
                                 QStringLiteral("Annuler"), QStringLiteral("Supprimer")};
    bool yes = false;
    if (dialogs) {
        yes = co_await _lifetime.wait(dialogs->confirm(std::move(confirmation)));
    }
    if (!yes || !self || self->_closed) {
        co_return;
    }
    const std::string area = self->currentArea();
    const _AreaState& s = self->_areas.at(area);
    const std::string kind = s.kind();
    const std::int64_t peer = s.peer();
    const std::int64_t id = integerOf(message, "id");
    // The server takes a list of ids even though one message is deleted at a time. The confirm
    // flag is true because the code is reached only after the user agreed.
    nlohmann::json request = {{"operation_id", newId()},
                              {"created_at", qvoOperationTime(self->_controller.clock().nowUtcMicros())},
                              {"area", area},
                              {"kind", kind},
                              {"peer_id", peer},
                              {"message_ids", nlohmann::json::array({id})},
                              {"confirm", true}};
    self->_busy = true;
    self->rebuild();
    std::optional<QString> failure;
    try {
        StoreClient* client = self->_controller.client();
        if (client == nullptr) {
            throwOffline();
        }
        const nlohmann::json answer = co_await _lifetime.wait(postCommand(client, "chat.delete", std::move(request)));
        if (textOf(answer, "state") != "applied") {
            throwUnconfirmed(answer, "Résultat à vérifier dans les demandes en attente.");
        }
        if (self && !self->_closed) {
            _AreaState& now = self->_areas.at(area);
            // The message leaves the list only after the server has answered "applied"; after any
            // other answer it stays visible and the error is shown.
            std::erase_if(now.messages, [id](const nlohmann::json& m) { return integerOf(m, "id") == id; });
            self->rebuildTimeline(area, false);
            (void)self->rememberThread(area);
            if (hub) {
                hub->invalidateMedia(area, kind, peer);
            }
        }
    } catch (...) {
        rethrowIfStopped();
        failure = failureText();
    }
    finishSend(self, failure);
}

// ---- Voice messages ----

QCoro::Task<> QvoMessagingScreen::toggleVoice(std::string area, std::int64_t messageId) {
    // Starts or stops playback of one message through the shared audio object. It leaves _busy
    // alone, so listening doesn't block the composer.
    QPointer<QvoMessagingScreen> self(this);
    const _AreaState& s = _areas.at(area);
    QPointer<QvoMessageAudio> audio = _audio;
    if (!audio || !s.selected) {
        co_return;
    }
    nlohmann::json message;
    for (const auto& m : s.messages) {
        if (integerOf(m, "id") == messageId) {
            // A copy is taken because the message list can be changed while playback is awaited.
            // If no id matches, the value stays null and the next test ends the call.
            message = m;
        }
    }
    if (!message.is_object()) {
        co_return;
    }
    std::optional<QString> failure;
    try {
        co_await _lifetime.wait(audio->toggle(area, s.kind(), s.peer(), message));
    } catch (...) {
        rethrowIfStopped();
        failure = failureText();
    }
    // Goes through reportError and not finishSend: no operation was sent, so there is no busy
    // state to lower and no pending list to reload.
    if (self && failure) {
        self->reportError(*failure);
    }
}

} // namespace tlr
