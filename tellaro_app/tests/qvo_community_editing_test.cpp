// The community screen's editing on the fake store server, with virtual timers and scripted dialogs: the
// verification form (fields, limits, save request, uploads and their refusals, a receipt left undecided), the
// document viewer, the followers' filters, picks, suggestions and campaigns, and the suggestion dialog.

#include "../../tlr_workspace/tests/hub_fixture.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/community/qvo_document_dialog.h"
#include "tellaro_app/workspace/community/qvo_followers_area.h"
#include "tellaro_app/workspace/community/qvo_limited_text.h"
#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_app/workspace/community/qvo_suggestion_dialog.h"
#include "tellaro_app/workspace/community/qvo_verification_editor.h"
#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_app/workspace/qvo_notice.h"

#include <QBuffer>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include <deque>

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The revision the loaded form carries and the save must send back unchanged.
const std::string kRevision(64, 'f');

// Stands between the screen and the real dialogs: an override records what it was asked, then
// answers from a field the test sets. Answers are not used up, so they hold for later questions
// until the test changes them.
class ScriptedDialogs : public QvoCommunityDialogs {
public:
    // The question is recorded before the answer is given, so a refused one can be checked as
    // well.
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString text) override {
        asked.push_back(text);
        co_return confirmAnswer;
    }
    QCoro::Task<std::vector<QvoPickedFile>> openFiles(QPointer<QWidget>, QvoFileGroup group) override {
        groups.push_back(group);
        // A copy: co_return of a member would move it out.
        auto copy = files;
        co_return copy;
    }
    // Records the sections offered, which lets a test check that sections unable to take a
    // document were left out.
    QCoro::Task<std::optional<std::string>> chooseSection(QPointer<QWidget>,
                                                          std::vector<std::pair<std::string, QString>> list) override {
        sectionLists.push_back(list);
        auto copy = section;
        co_return copy;
    }
    QCoro::Task<> showDocument(QPointer<QWidget>, QPointer<StoreController>, std::int64_t id) override {
        shown.push_back(id);
        co_return;
    }
    // Records who the suggestion is meant for: everyone or not, and the number of recipients
    // shown.
    QCoro::Task<std::optional<json>> suggest(QPointer<QWidget>, QPointer<StoreController>, bool all,
                                             int recipients) override {
        suggestions.emplace_back(all, recipients);
        auto copy = suggestion;
        co_return copy;
    }

    // Yes by default, so tests that are not about confirmation go straight through.
    bool confirmAnswer = true;
    std::vector<QString> asked;
    std::vector<QvoPickedFile> files;
    std::vector<QvoFileGroup> groups;
    std::optional<std::string> section;
    std::vector<std::vector<std::pair<std::string, QString>>> sectionLists;
    std::vector<std::int64_t> shown;
    // Empty means the dialog was cancelled, and the screen must then send nothing.
    std::optional<json> suggestion;
    std::vector<std::pair<bool, int>> suggestions;
};

// Builds a picked file that needs no disk. The name is what follows the last slash, so
// "C:/Users/caisse/a b.pdf" gives "a b.pdf", and "nom.pdf", which has no slash, stays whole.
QvoPickedFile picked(const QString& path, std::int64_t length) {
    QvoPickedFile file;
    file.path = path;
    file.name = path.section(QLatin1Char('/'), -1);
    file.length = length;
    // A call makes a new buffer, so the content can be read again from its start. The data is set
    // before open() because QBuffer ignores setData() while it is open.
    file.stream = [length]() -> std::unique_ptr<QIODevice> {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(QByteArray(static_cast<qsizetype>(length), 'd'));
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    };
    return file;
}

// The loaded form most tests start from, with values chosen to test the save: a number padded with
// blanks, a document number of blanks alone, notes longer than their field allows, and a disabled
// address section that still holds a line. The upload size limit is 1000 bytes.
json verificationAnswer(int placed = 1, json limits = nullptr) {
    json attachments = json::array();
    json ids = json::array();
    // Both lists grow together so that they name the same documents: placed = 6 gives ids 60 to 65
    // in each.
    for (int i = 0; i < placed; ++i) {
        attachments.push_back({{"id", 60 + i}, {"filename", "piece-" + std::to_string(i) + ".jpg"}});
        ids.push_back(60 + i);
    }
    json answer{{"vendor_id", 501},
                {"revision", kRevision},
                {"max_upload_bytes", 1000},
                {"protected_uploads", true},
                {"methods",
                 {{"phone",
                   {{"enabled", true},
                    {"label", "Téléphone"},
                    {"status", "approved"},
                    {"number", "  70 00 00 00 "},
                    {"country_code", "+226"}}},
                  {"id_card",
                   {{"enabled", true},
                    {"label", "Pièce d’identité"},
                    {"status", "rejected"},
                    {"document_type", "CNI"},
                    {"document_number", "   "},
                    {"notes", std::string(700, 'n')},
                    {"attachment_ids", ids},
                    {"attachments", attachments}}},
                  {"address", {{"enabled", false}, {"label", "Adresse"}, {"status", "none"}, {"line_1", "Rue 12"}}}}},
                {"available_documents", json::array({{{"id", 90}, {"filename", "libre.pdf"}}})}};
    // Without limits the key is left out altogether, which is how the tests reach the screen's own
    // default.
    if (!limits.is_null()) {
        answer["limits"] = limits;
    }
    return answer;
}

// By default a document that is available, is no picture and has no link. The viewer's cases
// change one or more of these.
json documentAnswer(std::int64_t id, bool available = true, bool image = false, const std::string& url = "") {
    return {{"vendor_id", 501},
            {"document",
             {{"id", id},
              {"filename", "doc-" + std::to_string(id) + ".pdf"},
              {"is_image", image},
              {"available", available},
              {"url", url}}}};
}

json follower(int id) {
    return {{"id", id},     {"name", "Abonné " + std::to_string(id)}, {"email_masked", "a***@exemple.bf"},
            {"avatar", ""}, {"location_label", "Ouagadougou"},        {"followed_at", {{"date", "01/12/2026"}}}};
}

// A picture fetch that fails. The co_return after the throw is not reached, but it makes the
// function a coroutine, so the exception travels in the task and surfaces where it is awaited
// instead of at the call. The size limit handed over must be 8 MiB, 8388608 bytes.
QCoro::Task<QByteArray> expiredPicture(int* fetched, std::string, std::int64_t maxBytes) {
    ++*fetched;
    EXPECT_EQ(maxBytes, 8 * 1024 * 1024);
    throw std::runtime_error("expired");
    co_return QByteArray();
}

// A free coroutine taking pointers, because its parameters are kept in the coroutine frame, while
// the captures of a coroutine lambda live in the lambda object and may be gone on resumption. The
// answer is read through its pointer when the question is put, so a test can change it between two
// questions.
QCoro::Task<bool> recordedAnswer(std::vector<QString>* asked, const bool* answer, QString text) {
    asked->push_back(text);
    co_return *answer;
}

// Splits first and decodes afterwards, so an encoded "&" or "=" inside a value does not cut it. A
// key without a value gives an empty string, as in "search=", and a repeated key keeps its last
// value.
std::map<std::string, std::string> queryOf(const RecordedRequest& request) {
    std::map<std::string, std::string> values;
    for (const auto& part : QString::fromStdString(request.query).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const auto pair = part.split(QLatin1Char('='));
        values[QUrl::fromPercentEncoding(pair.value(0).toUtf8()).toStdString()] =
            QUrl::fromPercentEncoding(pair.value(1).toUtf8()).toStdString();
    }
    return values;
}

// Serves the community screen from two maps keyed by the last part of the path: standing answers,
// and queued replies that are used once and come first. A test sets the answers, opens a screen,
// runs its actions through run(), then reads what the server recorded. Opening a screen already
// loads the area, so answers that matter to the first load must be set before that.
class CommunityEditingTest : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // Grants the platform community capability in the controller's own shell data, apart from
        // the capabilities answer served below.
        StoreControllerTestAccess::shellBootstrap(
            *controller, {{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", {{"platform_community", true}}}});
        json scopes = json::object();
        // Switches on grouped sending. Without it, the button that suggests to everyone is
        // disabled.
        json capabilities = {{"follower_campaign_service", true}};
        // Gives both areas their read and write scopes and their service, for example
        // "verification_read", "verification_write" and "verification_service".
        for (const char* feature : {"verification", "followers"}) {
            scopes[std::string(feature) + "_read"] = true;
            scopes[std::string(feature) + "_write"] = true;
            capabilities[std::string(feature) + "_service"] = true;
        }
        capabilities["scopes"] = scopes;
        answers["capabilities"] = Reply::ok(capabilities);
        answers["operations"] = Reply::ok({{"items", json::array()}});
        // The default command is applied with empty data, so a suggestion that relies on it starts
        // no campaign card.
        answers["command"] = Reply::ok({{"state", "applied"}, {"data", json::object()}});
        answers["verification"] = Reply::ok(verificationAnswer());
        json followers = json::array();
        for (int i = 1; i <= 3; ++i) {
            followers.push_back(follower(7000 + i));
        }
        answers["followers"] =
            Reply::ok({{"vendor_id", 501},
                       {"items", followers},
                       {"pagination", {{"has_more", false}}},
                       {"summary", {{"followers_count", 3}}},
                       {"filters", {{"city_options", json::array({{{"value", "ouaga"}, {"label", "Ouagadougou"}}})}}}});
        // There is a further page whichever one is asked for, which lets the dialog test walk up
        // to its own page limit.
        answers["follower-products"] = Reply::ok(
            {{"vendor_id", 501},
             {"items", json::array({{{"id", 9101}, {"title", "Riz 5 kg"}, {"price_text", "<b>2&nbsp;500 FCFA</b>"}}})},
             {"pagination", {{"has_more", true}}}});
        // The handler looks the answer up when a request arrives, so a test can replace or queue
        // answers after the routes are set.
        for (const char* path :
             {"capabilities", "verification", "operations", "followers", "follower-products", "followers-campaign"}) {
            server->route("GET", std::string("/integrations/solbury/workspace/") + path,
                          [this, path](const RecordedRequest&) { return nextOf(path); });
        }
        // Gives back a document with the very id asked for, so uploaded and associated documents
        // can be read without preparing an answer for them.
        server->route("GET", "/integrations/solbury/workspace/verification-document", [](const RecordedRequest& r) {
            return Reply::ok(documentAnswer(std::stoll(queryOf(r)["media_id"])));
        });
        // Cannot use nextOf() because the default answer changes: uploads get the ids 101, 102 and
        // so on. The counter runs through the whole test, even across several screens. A queued
        // reply is taken first and does not move it.
        server->route("POST", "/integrations/solbury/workspace/verification-upload", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            auto& list = queued["verification-upload"];
            if (!list.empty()) {
                Reply reply = std::move(list.front());
                list.pop_front();
                return reply;
            }
            return Reply::ok({{"state", "applied"}, {"data", {{"document_id", 100 + ++uploads}}}});
        });
        server->route("POST", "/integrations/solbury/workspace/command",
                      [this](const RecordedRequest&) { return nextOf("command"); });
        lifecycle = std::make_unique<AppLifecycle>(true);
    }
    // The window goes first and takes the screen with it, then deferred deletions run, and only
    // then does the lifecycle go, since the screen was given a plain pointer to it.
    void TearDown() override {
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinEventLoop(20ms);
        lifecycle.reset();
        HubTest::TearDown();
    }

    // Queued replies come first, in the order they were added, then the standing answer, which is
    // copied and stays. The lock covers both maps against queue(). Tests write the standing
    // answers without the lock, so change them only while no request is under way.
    Reply nextOf(const std::string& path) {
        std::lock_guard lock(mutex);
        auto& list = queued[path];
        if (!list.empty()) {
            Reply reply = std::move(list.front());
            list.pop_front();
            return reply;
        }
        return answers[path];
    }
    // The reply serves one request to that path, after which the standing answer applies again.
    void queue(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex);
        queued[path].push_back(std::move(reply));
    }
    // Assigning the new window destroys the previous one together with its screen, so references
    // from an earlier call must not be used after this one. Returns once the first load is over.
    QvoCommunityScreen& openScreen(const std::string& feature) {
        host = std::make_unique<QWidget>();
        host->resize(1000, 800);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoCommunityScreen(*controller, feature, host.get(), dialogs, timers, lifecycle.get());
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // A null screen counts as settled, so waiting does not touch a screen that was closed
    // meanwhile. The short spin afterwards lets events already queued reach the widgets.
    void settle() {
        ASSERT_TRUE(waitUntil([&] { return !screen || (!screen->loading() && !screen->busy()); }, 20s));
        spinEventLoop(10ms);
    }
    // Runs one of the screen's actions to its end, then lets the screen settle.
    void run(QCoro::Task<> task) {
        // Awaiting the action is not enough, because the screen may still be loading or busy when
        // its task ends.
        awaitTask(std::move(task));
        settle();
    }
    // Compares the whole path, so "verification" does not match "verification-upload". The list is
    // a copy in the order received and covers the whole test, across screens.
    std::vector<RecordedRequest> requestsTo(const std::string& tail) const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == "/integrations/solbury/workspace/" + tail) {
                found.push_back(request);
            }
        }
        return found;
    }
    // The command bodies in the order received; resumptions go to another path and are not among
    // them.
    std::vector<json> commands() const {
        std::vector<json> bodies;
        for (const auto& request : requestsTo("command")) {
            bodies.push_back(request.json());
        }
        return bodies;
    }
    // Searches the window's descendants by type and object name, and gives null when there is
    // none. Dialogs built by a test are not under this window and need their own findChild().
    template <typename T> T* find(const QString& name) const { return host->findChild<T*>(name); }

    std::map<std::string, Reply> answers;
    std::map<std::string, std::deque<Reply>> queued;
    int uploads = 0;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<AppLifecycle> lifecycle;
    std::unique_ptr<QWidget> host;
    // Turns null when the window deletes the screen, which the test that closes during an upload
    // checks.
    QPointer<QvoCommunityScreen> screen;
};

// Sends key presses instead of setting the text, so that the field's own handling of typing,
// including its length limit, is exercised. The events are delivered directly, one per character,
// so their effect can be checked on return.
void typeInto(QWidget* field, const QString& text) {
    field->setFocus();
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &press);
    }
}

TEST_F(CommunityEditingTest, TheSaveHoldsEnabledSectionsInOrderTrimmedAndLoadedValuesWhole) {
    auto& s = openScreen("verification");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    auto* editor = find<QvoVerificationEditor>(QStringLiteral("qvo-verification-editor"));
    ASSERT_NE(editor, nullptr);
    // The address section is missing because it is disabled, although it has a stored line.
    EXPECT_EQ(editor->sections(), (std::vector<std::string>{"phone", "id_card"}));
    EXPECT_EQ(find<QWidget>(QStringLiteral("qvo-verification-upload-phone")), nullptr);
    EXPECT_EQ(find<QWidget>(QStringLiteral("qvo-verification-address-line_1")), nullptr);
    // 700 units in a field limited to 600: shown whole, and typing more is refused.
    auto* notes = find<QvoLimitedTextEdit>(QStringLiteral("qvo-verification-id_card-notes"));
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->toPlainText().size(), 700);
    // One more character would make 701. The limit refuses typing but does not cut what was
    // loaded.
    typeInto(notes, QStringLiteral("x"));
    EXPECT_EQ(notes->toPlainText().size(), 700);
    auto* type = find<QvoLimitedLineEdit>(QStringLiteral("qvo-verification-id_card-document_type"));
    ASSERT_NE(type, nullptr);
    // The cursor goes behind the three letters of "CNI", so the typed text gives "CNI B".
    type->setCursorPosition(3);
    typeInto(type, QStringLiteral(" B"));
    EXPECT_TRUE(s.form().dirty());

    auto* save = find<QPushButton>(QStringLiteral("qvo-verification-save"));
    ASSERT_TRUE(save->isEnabled());
    // A click gives no task to await, so settle() has to wait for the save and the reload after
    // it.
    save->click();
    settle();
    ASSERT_EQ(commands().size(), 1u);
    const json body = commands()[0];
    EXPECT_EQ(body.at("action"), "verification.save");
    const json request = body.at("request");
    EXPECT_EQ(request.at("revision"), kRevision);
    EXPECT_EQ(request.at("submit_for_review"), false);
    const json sections = request.at("sections");
    EXPECT_EQ(sections.size(), 2u);
    // The comparison is exact: the number is trimmed, and the label and status from the answer are
    // not sent back.
    EXPECT_EQ(sections.at("phone"), json({{"number", "70 00 00 00"}, {"country_code", "+226"}}));
    EXPECT_EQ(sections.at("id_card").at("document_type"), "CNI B");
    // A value of blanks is sent as an empty string and not left out.
    EXPECT_EQ(sections.at("id_card").at("document_number"), "");
    // All 700 characters go back although the field is limited to 600, so saving does not shorten
    // text that was already stored.
    EXPECT_EQ(sections.at("id_card").at("notes"), std::string(700, 'n'));
    EXPECT_EQ(sections.at("id_card").at("attachment_ids"), json::array({60}));
    EXPECT_TRUE(request.contains("operation_id"));
    // The applied save reloads: the form is drafted again and nothing is left to confirm.
    EXPECT_FALSE(s.form().dirty());
    // One read for the opening and one for the reload after the save.
    EXPECT_EQ(requestsTo("verification").size(), 2u);
}

TEST_F(CommunityEditingTest, ARefreshWithUnsavedEditsAsksFirstAndSubmittingConfirms) {
    auto& s = openScreen("verification");
    // Makes the form differ from what was loaded, which is what brings up the question on refresh.
    s.editField("phone", "number", QStringLiteral("71"));
    dialogs->confirmAnswer = false;
    run(s.load(true, true));
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0], "Abandonner les modifications non enregistrées ?");
    // Refusing keeps the edit and sends no second read; the single one is from the opening.
    EXPECT_EQ(requestsTo("verification").size(), 1u);
    EXPECT_EQ(s.form().field("phone", "number"), "71");
    // Submitting for review asks its own question. Refused, it sends no command; accepted below,
    // it sends exactly one.
    run(s.saveVerification(true));
    EXPECT_EQ(dialogs->asked.back(), "Envoyer ces informations et justificatifs à la plateforme pour vérification ?");
    EXPECT_TRUE(commands().empty());
    dialogs->confirmAnswer = true;
    run(s.saveVerification(true));
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0].at("request").at("submit_for_review"), true);
}

// The whole choice is checked before the first byte goes out: with a refusal there is no upload at
// all and the section keeps what it had. A case without a refusal expects all its files to be sent
// and placed.
TEST_F(CommunityEditingTest, AChoiceOfFilesIsCheckedWholeBeforeAnyUpload) {
    struct Case {
        const char* name;
        json limits;
        int placed;
        std::vector<std::int64_t> lengths;
        std::optional<std::string> refusal;
    };
    // The section limit is 8 when absent: 6 + 3 = 9 is refused and 6 + 2 = 8 just fits. A limit of
    // 20 is brought down to 8, so 9 files are refused again, and 0 is raised to 1, so one file
    // passes. In the last case 1001 bytes exceed the 1000 allowed, and the two small files are
    // held back as well.
    const std::vector<Case> cases{
        {"absent limit, 6 + 3", nullptr, 6, {10, 10, 10}, "Trop de justificatifs pour cette section."},
        {"absent limit, 6 + 2", nullptr, 6, {10, 10}, std::nullopt},
        {"20 counts as 8",
         json::object({{"max_files_per_section", 20}}),
         6,
         {10, 10, 10},
         "Trop de justificatifs pour cette section."},
        {"0 counts as 1", json::object({{"max_files_per_section", 0}}), 0, {10}, std::nullopt},
        {"one oversized file", nullptr, 0, {10, 1001, 10}, "Un justificatif dépasse la taille autorisée."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the screen opens, because the limits come with the loaded form.
        answers["verification"] = Reply::ok(verificationAnswer(c.placed, c.limits));
        auto& s = openScreen("verification");
        dialogs->files.clear();
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            dialogs->files.push_back(picked(QStringLiteral("C:/Users/caisse/f%1.pdf").arg(i), c.lengths[i]));
        }
        // The server's record keeps growing over the cases, so only the difference belongs to this
        // one.
        const auto before = requestsTo("verification-upload").size();
        run(s.upload("id_card"));
        const auto sent = requestsTo("verification-upload").size() - before;
        if (c.refusal) {
            EXPECT_EQ(sent, 0u);
            EXPECT_EQ(s.message().value_or(QString()), QString::fromStdString(*c.refusal));
            EXPECT_EQ(s.form().files("id_card").size(), static_cast<std::size_t>(c.placed));
        } else {
            EXPECT_EQ(sent, c.lengths.size());
            EXPECT_EQ(s.message().value_or(QString()),
                      "Justificatifs ajoutés. Enregistrez le formulaire pour les associer à la vérification.");
            // Earlier documents stay and the new ones are added, for example 6 + 2 = 8.
            EXPECT_EQ(s.form().files("id_card").size(), c.placed + c.lengths.size());
            EXPECT_TRUE(s.write());
        }
    }
    ASSERT_FALSE(dialogs->groups.empty());
    EXPECT_EQ(dialogs->groups[0].label, "Documents");
    EXPECT_EQ(dialogs->groups[0].extensions.join(QLatin1Char(',')), "jpg,jpeg,png,webp,gif,pdf,doc,docx");
}

TEST_F(CommunityEditingTest, AnUploadGoesUnderItsOwnNameAndIsPlacedThenSaved) {
    auto& s = openScreen("verification");
    // One path with folders and a blank in the name, one bare name. The server gives the two
    // uploads the ids 101 and 102.
    dialogs->files = {picked(QStringLiteral("C:/Users/caisse/a b.pdf"), 12), picked(QStringLiteral("nom.pdf"), 5)};
    run(s.upload("id_card"));
    const auto uploadsSent = requestsTo("verification-upload");
    ASSERT_EQ(uploadsSent.size(), 2u);
    // The name alone (the recorded header is decoded: "a%20b.pdf" on the wire), each with its own operation.
    EXPECT_EQ(uploadsSent[0].header("x-qvo-file-name"), "a b.pdf");
    EXPECT_EQ(uploadsSent[1].header("x-qvo-file-name"), "nom.pdf");
    EXPECT_NE(uploadsSent[0].header("x-qvo-operation"), uploadsSent[1].header("x-qvo-operation"));
    const auto reads = requestsTo("verification-document");
    ASSERT_EQ(reads.size(), 2u);
    // The map is compared whole, so the read that places a document carries its id and nothing
    // else, unlike the viewer's read, which adds a refresh.
    EXPECT_EQ(queryOf(reads[0]), (std::map<std::string, std::string>{{"media_id", "101"}}));
    // Placed without their links; the save lists them after the earlier document.
    for (const auto& document : s.form().files("id_card")) {
        EXPECT_FALSE(document.contains("url"));
    }
    run(s.saveVerification(false));
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0].at("request").at("sections").at("id_card").at("attachment_ids"),
              json::array({60, 101, 102}));
}

// Even a plain rejection counts as undecided here when it brings no message: the screen shows its
// own text, and writing stays blocked until the area is loaded in full.
TEST_F(CommunityEditingTest, ARejectedUploadWithoutMessageBlocksWritesUntilAFullLoad) {
    auto& s = openScreen("verification");
    queue("verification-upload", Reply::ok({{"state", "rejected"}, {"message", ""}}));
    dialogs->files = {picked(QStringLiteral("/home/caisse/scan.png"), 10), picked(QStringLiteral("b.png"), 10)};
    run(s.upload("id_card"));
    // The first failure ends the run, so the second file is not sent.
    EXPECT_EQ(requestsTo("verification-upload").size(), 1u);
    EXPECT_EQ(s.message().value_or(QString()), "Téléversement à vérifier.");
    EXPECT_TRUE(s.uncertain());
    EXPECT_FALSE(s.write());
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("qvo-verification-save"))->isEnabled());
    // The pending operations were read again after the failure, and a full load lifts the block.
    EXPECT_EQ(requestsTo("operations").size(), 2u);
    run(s.load());
    EXPECT_TRUE(s.write());
}

TEST_F(CommunityEditingTest, DocumentsArePlacedOnceAndAFullSectionRefusesEvenAHeldOne) {
    // One document is already placed and the limit is two, so there is room for exactly one more.
    answers["verification"] = Reply::ok(verificationAnswer(1, json::object({{"max_files_per_section", 2}})));
    auto& s = openScreen("verification");
    dialogs->section = "id_card";
    run(s.associate(90));
    ASSERT_EQ(dialogs->sectionLists.size(), 1u);
    // One section is offered: phone takes no files and address is disabled.
    ASSERT_EQ(dialogs->sectionLists[0].size(), 1u);
    EXPECT_EQ(dialogs->sectionLists[0][0].first, "id_card");
    EXPECT_EQ(s.form().files("id_card").size(), 2u);
    // Full now: even the document it holds is refused, and nothing is read.
    const auto reads = requestsTo("verification-document").size();
    run(s.associate(90));
    EXPECT_EQ(s.message().value_or(QString()), "Cette section contient déjà le maximum de justificatifs.");
    EXPECT_EQ(requestsTo("verification-document").size(), reads);
    // Removing document 60 frees a place, and the save then lists document 90 alone.
    s.removeFile("id_card", 60);
    EXPECT_EQ(s.form().files("id_card").size(), 1u);
    run(s.saveVerification(false));
    EXPECT_EQ(commands().back().at("request").at("sections").at("id_card").at("attachment_ids"), json::array({90}));
}

// Runs the viewer on its own, without a screen. A case gives the server's answer, the text
// expected in the body, and whether the button to open the document is offered.
TEST_F(CommunityEditingTest, TheDocumentViewerAsksAFreshLinkAndOpensOnlyWhatItMay) {
    struct Case {
        const char* name;
        json answer;
        const char* body;
        bool open;
    };
    const std::vector<Case> cases{
        {"pdf", documentAnswer(61, true, false, "https://docs.example.com/a.pdf"),
         "Ce document s’ouvre avec votre navigateur ou votre lecteur de documents.", true},
        {"unavailable", documentAnswer(62, false), "Justificatif indisponible.", false},
        {"picture that cannot be fetched", documentAnswer(63, true, true, "https://docs.example.com/a.png"),
         "Rouvrez le document pour renouveler son lien.", true},
    };
    RecordingSystemOpener opener;
    int fetched = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the fixture's route, because these answers need their own link and
        // flags. The answer is captured by copy, so the handler does not depend on the loop's
        // reference.
        server->route("GET", "/integrations/solbury/workspace/verification-document",
                      [answer = c.answer](const RecordedRequest&) { return Reply::ok(answer); });
        // Not a coroutine itself: it only passes the call on, with the counter as a pointer, and
        // returns the task of expiredPicture().
        auto fetch = [&fetched](std::string link, std::int64_t maxBytes) {
            return expiredPicture(&fetched, std::move(link), maxBytes);
        };
        QvoDocumentDialog dialog(controller.get(), c.answer.at("document").at("id").get<std::int64_t>(), opener, fetch);
        ASSERT_TRUE(waitUntil([&] { return !dialog.loading(); }, 10s));
        spinEventLoop(10ms);
        EXPECT_EQ(dialog.bodyText(), QString::fromUtf8(c.body));
        // The dialog is not shown, so isVisible() would be false in all cases. isVisibleTo() tells
        // whether the button would appear if the dialog did.
        EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("qvo-document-open"))->isVisibleTo(&dialog), c.open);
        const auto query = queryOf(requestsTo("verification-document").back());
        // The viewer asks for a fresh link on opening.
        EXPECT_EQ(query.at("refresh"), "1");
        EXPECT_EQ(query.at("media_id"), std::to_string(c.answer.at("document").at("id").get<std::int64_t>()));
    }
    // Only the picture is fetched. The PDF is left to an outside program, and the unavailable
    // document has nothing to fetch.
    EXPECT_EQ(fetched, 1);

    // "Ouvrir" hands the link over; a link the opener refuses becomes the dialog's text.
    server->route("GET", "/integrations/solbury/workspace/verification-document", [](const RecordedRequest&) {
        return Reply::ok(documentAnswer(64, true, false, "https://docs.example.com/a.pdf"));
    });
    QvoDocumentDialog good(controller.get(), 64, opener);
    ASSERT_TRUE(waitUntil([&] { return !good.loading(); }, 10s));
    good.openDocument();
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0].target, "https://docs.example.com/a.pdf");
    // The same link as before but over plain http, which is enough for the answer to be refused.
    server->route("GET", "/integrations/solbury/workspace/verification-document", [](const RecordedRequest&) {
        return Reply::ok(documentAnswer(65, true, false, "http://docs.example.com/a.pdf"));
    });
    QvoDocumentDialog refused(controller.get(), 65, opener);
    ASSERT_TRUE(waitUntil([&] { return !refused.loading(); }, 10s));
    // A link outside the community rule fails the answer's check before anything can open it.
    EXPECT_TRUE(refused.error().has_value());
    // With the answer refused, opening does nothing: the count stays at the one link handed over
    // before.
    refused.openDocument();
    EXPECT_EQ(opener.opened.size(), 1u);
}

TEST_F(CommunityEditingTest, FollowerFiltersGoInTheQueryAndRestartWithoutPicks) {
    auto& s = openScreen("followers");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    EXPECT_EQ(queryOf(requestsTo("followers").at(0)).at("sort"), "recent");
    // Without a chosen city the parameter is left out, not sent empty.
    EXPECT_FALSE(queryOf(requestsTo("followers").at(0)).contains("city"));
    s.toggleFollower(7001);
    s.setSort("az");
    settle();
    // A changed filter lists other followers, so the pick made before it is dropped.
    EXPECT_TRUE(s.selected().empty());
    s.setCity("ouaga");
    settle();
    const auto last = queryOf(requestsTo("followers").back());
    EXPECT_EQ(last.at("sort"), "az");
    EXPECT_EQ(last.at("city"), "ouaga");
    // Changing a filter goes back to the first page.
    EXPECT_EQ(last.at("page"), "1");
    EXPECT_EQ(find<QLabel>(QStringLiteral("qvo-followers-count"))->text(), "Abonnés : 3");
    // A city kept from an earlier page stays offered under its own name.
    const auto choices = QvoFollowersArea::cityChoices(
        json{{"filters",
              {{"city_options", json::array({{{"value", "a"}, {"label", "A"}}, {{"value", "a"}, {"label", "B"}}})}}}},
        "bobo");
    // Three entries: the one for all cities, "a" once although it is listed twice, with its later
    // label "B", and the kept "bobo", which the list does not offer.
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].second, "Toutes les villes");
    EXPECT_EQ(choices[1], (std::pair<std::string, QString>{"a", QStringLiteral("B")}));
    EXPECT_EQ(choices[2], (std::pair<std::string, QString>{"bobo", QStringLiteral("bobo")}));
}

TEST_F(CommunityEditingTest, SuggestionsGoToPicksOneFollowerOrEveryoneAndStartCampaigns) {
    auto& s = openScreen("followers");
    auto* selection = find<QPushButton>(QStringLiteral("qvo-followers-suggest-selection"));
    EXPECT_EQ(selection->text(), "Proposer à la sélection (0)");
    EXPECT_FALSE(selection->isEnabled());
    s.toggleFollower(7002);
    // Picked in the opposite order of the ids on purpose, since both the selection and the request
    // must keep the order of picking.
    s.toggleFollower(7001);
    EXPECT_EQ(selection->text(), "Proposer à la sélection (2)");
    // Cancelled: nothing sent, the picks stay.
    dialogs->suggestion.reset();
    run(s.suggest());
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(s.selected(), (std::vector<std::int64_t>{7002, 7001}));
    // Applied without a campaign id: no card, picks cleared.
    dialogs->suggestion = json{{"product_id", 9101}, {"message", "  "}};
    queue("command", Reply::ok({{"state", "applied"}, {"data", {{"sent", true}}}}));
    run(s.suggest());
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0].at("request").at("follower_ids"), json::array({7002, 7001}));
    // A message of blanks is trimmed to an empty string and still sent.
    EXPECT_EQ(commands()[0].at("request").at("message"), "");
    EXPECT_EQ(commands()[0].at("request").at("all_followers"), false);
    EXPECT_EQ(s.message().value_or(QString()), "Proposition envoyée.");
    EXPECT_TRUE(s.campaigns().empty());
    EXPECT_TRUE(s.selected().empty());
    // The applied suggestion did not reload the area.
    EXPECT_EQ(requestsTo("followers").size(), 1u);

    // To everyone, whatever is picked: true and an empty list; a queued campaign gets its card.
    s.toggleFollower(7003);
    queue("command", Reply::ok({{"state", "applied"},
                                {"data", {{"queued", true}, {"campaign_id", "c-1"}, {"requested_count", 40}}}}));
    run(s.suggest(true));
    EXPECT_EQ(dialogs->suggestions.back().first, true);
    EXPECT_EQ(commands()[1].at("request").at("all_followers"), true);
    EXPECT_EQ(commands()[1].at("request").at("follower_ids"), json::array());
    EXPECT_EQ(s.message().value_or(QString()), "Proposition mise en file. Consultez l’avancement de la campagne.");
    EXPECT_TRUE(s.selected().empty());
    ASSERT_EQ(s.campaigns().size(), 1u);
    auto* campaigns = find<QvoCampaignList>(QStringLiteral("qvo-followers-campaigns"));
    ASSERT_NE(campaigns, nullptr);
    ASSERT_EQ(campaigns->model()->rowCount(), 1);
    const QvoCommunityCard card = campaigns->model()->card(0);
    EXPECT_EQ(card.title, "Proposition de produit");
    // The answer gives no status and no counts, so the card shows the waiting state, zeros, and
    // the requested 40 as the total.
    EXPECT_EQ(card.subtitle, "En attente · Envoyés : 0 / 40");
    EXPECT_EQ(card.detail, "Ignorés : 0 · Échecs : 0");

    // One follower's own button works without picking; the progress read replaces the campaign.
    queue("command", Reply::ok({{"state", "rejected"}, {"message", "Refusé par la plateforme."}}));
    // No one is picked at this point, so the single id can only come from the call itself.
    run(s.suggest(false, 7001));
    EXPECT_EQ(commands()[2].at("request").at("follower_ids"), json::array({7001}));
    EXPECT_EQ(s.message().value_or(QString()), "Refusé par la plateforme.");
    // The offset of 20 covers all followers handled: 18 sent, 1 skipped and 1 failed. The card
    // must show the 18 sent and not the offset.
    queue("followers-campaign", Reply::ok({{"vendor_id", 501},
                                           {"campaign_id", "c-1"},
                                           {"status", "processing"},
                                           {"total", 40},
                                           {"offset", 20},
                                           {"sent_count", 18},
                                           {"skipped_count", 1},
                                           {"failed_count", 1}}));
    run(s.campaign("c-1"));
    EXPECT_EQ(queryOf(requestsTo("followers-campaign").at(0)),
              (std::map<std::string, std::string>{{"campaign_id", "c-1"}, {"refresh", "1"}}));
    EXPECT_EQ(campaigns->model()->card(0).subtitle, "En cours · Envoyés : 18 / 40");
    EXPECT_EQ(campaigns->model()->card(0).detail, "Ignorés : 1 · Échecs : 1");
    // A status the screen does not know is shown as waiting.
    EXPECT_EQ(QvoCommunityScreen::campaignStatus("paused"), "En attente");
}

TEST_F(CommunityEditingTest, WithoutGroupedSendingEveryoneIsOffButPicksStayOn) {
    // Replaces the fixture's capabilities before the screen opens, with the same rights for
    // followers but no grouped sending.
    answers["capabilities"] =
        Reply::ok({{"scopes", {{"followers_read", true}, {"followers_write", true}}}, {"followers_service", true}});
    auto& s = openScreen("followers");
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("qvo-followers-suggest-all"))->isEnabled());
    auto* grouped = find<QvoNotice>(QStringLiteral("qvo-followers-grouped"));
    EXPECT_TRUE(grouped->isVisible());
    EXPECT_EQ(grouped->given(),
              "Le traitement groupé doit être actif sur la plateforme pour envoyer à plusieurs abonnés.");
    // A single pick needs no grouped sending, so its button comes on while the one for everyone
    // stays off.
    s.toggleFollower(7001);
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("qvo-followers-suggest-selection"))->isEnabled());
}

// Adds nothing to the fixture; it groups the dialog's tests under their own name while using the
// same routes.
class SuggestionDialogTest : public CommunityEditingTest {};

TEST_F(SuggestionDialogTest, TypingReadsOnceAndTheChoiceGoesWithATrimmedMessage) {
    // Declared before the dialog, so both outlive it: the confirmation lambda refers to them.
    std::vector<QString> asked;
    bool answer = false;
    auto confirm = [&asked, &answer](QString text) {
        return recordedAnswer(&asked, &answer, std::move(text));
    };
    QvoSuggestionDialog dialog(controller.get(), false, 2, timers, confirm);
    ASSERT_TRUE(waitUntil([&] { return !dialog.loading(); }, 10s));
    // The first page is read as soon as the dialog exists, without advancing the timers.
    ASSERT_EQ(requestsTo("follower-products").size(), 1u);
    EXPECT_EQ(queryOf(requestsTo("follower-products")[0]),
              (std::map<std::string, std::string>{{"page", "1"}, {"search", ""}}));
    // Moves to page 2 first, so that the search below has a page to return from.
    dialog.nextPage();
    ASSERT_TRUE(waitUntil([&] { return !dialog.loading(); }, 10s));
    EXPECT_EQ(dialog.page(), 2);
    // The product is chosen before the search and must survive it: the button to send stays
    // enabled, and the result still holds 9101.
    dialog.choose(0);
    // Three keystrokes within 400 ms: one read, from page 1.
    for (const char* text : {"r", "ri", "riz"}) {
        dialog.typeSearch(QString::fromLatin1(text));
        timers->advance(150ms);
    }
    EXPECT_EQ(requestsTo("follower-products").size(), 2u);
    // Brings the time since the last key to 150 + 300 = 450 ms, past the 400 needed.
    timers->advance(300ms);
    // Waits for the third request as well, since not loading alone is also true before the read
    // has begun.
    ASSERT_TRUE(waitUntil([&] { return !dialog.loading() && requestsTo("follower-products").size() == 3u; }, 10s));
    spinEventLoop(10ms);
    EXPECT_EQ(requestsTo("follower-products").size(), 3u);
    EXPECT_EQ(queryOf(requestsTo("follower-products")[2]),
              (std::map<std::string, std::string>{{"page", "1"}, {"search", "riz"}}));
    auto* send = dialog.findChild<QPushButton*>(QStringLiteral("qvo-suggestion-send"));
    EXPECT_TRUE(send->isEnabled());
    dialog.findChild<QvoLimitedTextEdit*>(QStringLiteral("qvo-suggestion-message"))
        ->setPlainText(QStringLiteral("   "));
    // Refused confirmation: the dialog stays as it was.
    awaitTask(dialog.submit());
    ASSERT_EQ(asked.size(), 1u);
    // The text ends with a line break because the message, trimmed to nothing, would follow it.
    EXPECT_EQ(asked[0], "Confirmer la proposition de produit\nRiz 5 kg\nAbonnés sélectionnés : 2\n");
    EXPECT_FALSE(dialog.result().has_value());
    answer = true;
    // The same dialog is submitted again after the refusal, so a refused confirmation must not use
    // it up.
    awaitTask(dialog.submit());
    ASSERT_TRUE(dialog.result().has_value());
    EXPECT_EQ(*dialog.result(), (json{{"product_id", 9101}, {"message", ""}}));
}

TEST_F(SuggestionDialogTest, OnlyItsButtonsCloseItAndPageHundredHasNoNext) {
    // A coroutine lambda is fine here because it captures nothing.
    auto confirm = [](QString) -> QCoro::Task<bool> {
        co_return true;
    };
    QvoSuggestionDialog dialog(controller.get(), true, 0, timers, confirm);
    dialog.show();
    ASSERT_TRUE(waitUntil([&] { return !dialog.loading(); }, 10s));
    EXPECT_TRUE(dialog.findChild<QvoNotice*>(QStringLiteral("qvo-suggestion-audience"))->isVisible());
    // QDialog calls reject() for the Escape key, so this stands for a user trying to leave by
    // keyboard.
    dialog.reject();
    EXPECT_TRUE(dialog.isVisible());
    // 99 steps lead from page 1 to page 100.
    for (int page = 1; page < 100; ++page) {
        dialog.nextPage();
        ASSERT_TRUE(waitUntil([&] { return !dialog.loading(); }, 10s));
    }
    EXPECT_EQ(dialog.page(), 100);
    // The server still announces more pages, so it is the dialog's own limit that disables the
    // button.
    EXPECT_FALSE(dialog.findChild<QPushButton*>(QStringLiteral("qvo-suggestion-next"))->isEnabled());
    dialog.findChild<QPushButton*>(QStringLiteral("qvo-suggestion-cancel"))->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(dialog.result().has_value());
}

// Each product card draws its thumbnail in a 42 px box, asked through the dialog's own fetcher; a product
// without a loadable link draws the box icon and asks nothing.
TEST_F(SuggestionDialogTest, EachProductShowsItsThumbnailInAFortyTwoPixelBox) {
    const std::string link = "https://cdn.review.test/riz.png";
    // One https link, one empty link, and one plain http link to a numeric address; the last two
    // must not be asked for.
    answers["follower-products"] =
        Reply::ok({{"vendor_id", 501},
                   {"items", json::array({{{"id", 9101}, {"title", "Riz 5 kg"}, {"thumbnail", link}},
                                          {{"id", 9102}, {"title", "Huile"}, {"thumbnail", ""}},
                                          {{"id", 9103}, {"title", "Sucre"}, {"thumbnail", "http://10.0.0.1/s.png"}}})},
                   {"pagination", {{"has_more", false}}}});
    auto confirm = [](QString) -> QCoro::Task<bool> {
        co_return true;
    };
    QvoSuggestionDialog dialog(controller.get(), false, 1, timers, confirm);
    dialog.show();
    ASSERT_TRUE(waitUntil([&] { return !dialog.loading(); }, 10s));
    auto* list = dialog.findChild<QListView*>(QStringLiteral("qvo-suggestion-products"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->model()->rowCount(), 3);
    (void)list->viewport()->grab();
    // The grab above paints the list, so the cards have had to draw their thumbnails before the
    // requests are counted.
    ASSERT_EQ(dialog.images()->size(), 1u) << "only the loadable link is asked for";
    // The picture asked is that link's thumbnail at 42 × 42: asking for the same one finds it.
    QvoReviewImage::Parameters same;
    same.media = {{"url", link}, {"thumbnail", link}};
    same.thumbnail = true;
    same.size = QSize(QvoSuggestionDialog::kThumbnail, QvoSuggestionDialog::kThumbnail);
    same.fit = QvoReviewImage::Fit::cover;
    same.fallback = AppIcon::inbox;
    EXPECT_EQ(dialog.images()->image(same).link(), QString::fromStdString(link));
    // Still one entry: had a parameter differed from what the card asked for, a second picture
    // would have been added.
    EXPECT_EQ(dialog.images()->size(), 1u);
    EXPECT_EQ(QvoSuggestionDialog::kThumbnail, 42);
}

} // namespace
} // namespace tlr::test

namespace tlr::test {
namespace {

// When an interrupted operation turns out to be applied, its result is used as if it had just been
// sent: a document goes into a section and a campaign gets its card. If the result lacks what is
// needed, the area is loaded again.
TEST_F(CommunityEditingTest, AnAppliedResumptionPlacesTheUploadOrKeepsTheCampaign) {
    const json upload{{"operation_id", "op-u"},
                      {"action", "verification.upload"},
                      {"state", "pending"},
                      {"created_at", "2026-12-18T10:00:00.000Z"}};
    // Registered here because the fixture has no route for resumptions.
    server->route("POST", "/integrations/solbury/workspace/resume",
                  [this](const RecordedRequest&) { return nextOf("resume"); });
    auto& v = openScreen("verification");
    dialogs->section = "id_card";
    queue("resume", Reply::ok({{"state", "applied"}, {"data", {{"document_id", 77}}}}));
    run(v.resume(upload));
    ASSERT_EQ(dialogs->sectionLists.size(), 1u);
    // The document that was loaded with the form, then the resumed one.
    ASSERT_EQ(v.form().files("id_card").size(), 2u);
    EXPECT_EQ(v.form().files("id_card")[1].at("id"), 77);
    const auto loads = requestsTo("verification").size();
    // Without an integer document id the area is read again instead.
    queue("resume", Reply::ok({{"state", "applied"}, {"data", {{"document_id", "77"}}}}));
    run(v.resume(upload));
    EXPECT_EQ(dialogs->sectionLists.size(), 1u);
    EXPECT_EQ(requestsTo("verification").size(), loads + 1);

    // Replaces the verification screen, so v must not be used from here on.
    auto& f = openScreen("followers");
    const json suggestion{{"operation_id", "op-s"},
                          {"action", "followers.suggest"},
                          {"state", "uncertain"},
                          {"created_at", "2026-12-18T10:00:00.000Z"}};
    // The answer has no status, so the campaign is kept as queued.
    queue("resume", Reply::ok({{"state", "applied"}, {"data", {{"campaign_id", "c-9"}, {"total", 12}}}}));
    const auto followerLoads = requestsTo("followers").size();
    run(f.resume(suggestion));
    ASSERT_EQ(f.campaigns().size(), 1u);
    EXPECT_EQ(f.campaigns()[0].second.at("status"), "queued");
    // The campaign is added without reading the followers again.
    EXPECT_EQ(requestsTo("followers").size(), followerLoads);
}

TEST_F(CommunityEditingTest, ClosingDuringAnUploadAppliesNothing) {
    auto& s = openScreen("verification");
    // The delay of 300 ms leaves time to close the window while the upload is still waiting for
    // its reply.
    queue("verification-upload", Reply::ok({{"state", "applied"}, {"data", {{"document_id", 5}}}}).delayed(300ms));
    dialogs->files = {picked(QStringLiteral("a.pdf"), 10), picked(QStringLiteral("b.pdf"), 10)};
    (void)s.upload("id_card");
    ASSERT_TRUE(waitUntil([&] { return s.busy(); }, 5s));
    // Destroys the screen along with the window, so from here on only the QPointer may be looked
    // at, not s.
    host.reset();
    EXPECT_TRUE(screen.isNull());
    // What is under way finishes without the screen: no second file, no placing read.
    spinEventLoop(800ms);
    // At most one, since the window may close before the first request has reached the server. The
    // 800 ms waited are well past the delayed reply, so a second file or a placing read would have
    // shown up by now.
    EXPECT_LE(requestsTo("verification-upload").size(), 1u);
    EXPECT_TRUE(requestsTo("verification-document").empty());
}

} // namespace
} // namespace tlr::test

namespace tlr::test {
namespace {

// Uploading and saving depend on different things: an upload size of zero or unprotected uploads
// take away the uploads alone, while a form without methods takes away both.
TEST_F(CommunityEditingTest, UploadsAndSavesAreOfferedOnlyWhenTheAnswerAllowsThem) {
    struct Case {
        const char* name;
        json change;
        bool upload;
        bool save;
        const char* notice;
    };
    const std::vector<Case> cases{
        {"no upload size", json::object({{"max_upload_bytes", 0}}), false, true, nullptr},
        {"unprotected uploads", json::object({{"protected_uploads", false}}), false, true,
         "qvo-verification-unprotected"},
        {"no method", json::object({{"methods", json::object()}}), false, false, "qvo-verification-none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json answer = verificationAnswer();
        // Merges at the top level only, so an empty methods object replaces all the sections
        // instead of being merged into them.
        answer.update(c.change);
        answers["verification"] = Reply::ok(answer);
        openScreen("verification");
        auto* upload = find<QPushButton>(QStringLiteral("qvo-verification-upload-id_card"));
        // A button that is missing and one that is disabled both count as not offered; without
        // methods the section itself is gone.
        EXPECT_EQ(upload != nullptr && upload->isEnabled(), c.upload);
        EXPECT_EQ(find<QPushButton>(QStringLiteral("qvo-verification-save"))->isEnabled(), c.save);
        EXPECT_EQ(find<QPushButton>(QStringLiteral("qvo-verification-submit"))->isEnabled(), c.save);
        if (c.notice != nullptr) {
            EXPECT_NE(find<QvoNotice>(QString::fromLatin1(c.notice)), nullptr);
        }
        if (c.change.contains("max_upload_bytes")) {
            // A size of zero is still shown as a figure, which explains why uploading is off.
            EXPECT_EQ(find<QLabel>(QStringLiteral("qvo-verification-size-id_card"))->text(),
                      "Taille maximale par fichier : 0.0 Mo");
        }
    }
}

} // namespace
} // namespace tlr::test
