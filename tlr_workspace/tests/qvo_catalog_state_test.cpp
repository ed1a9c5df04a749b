// The catalog lists' state against the fake store server: the gates, paging by cursors, the search delay,
// refreshes, the pending operations that close the writes (a silent reload included), the operation runner and
// its closing reload, the row operations with their dialogs, uploads and downloads, stale pages, the lifecycle
// and picker mode.

#include "workspace_fixture.h"

#include "tlr_workspace/qvo_catalog_state.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/document_archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>

namespace tlr {
namespace {

using test::awaitTask;
using test::RecordedRequest;
using test::Reply;

// Shared by the routes and the request counts. Routes are patterns, as the media and download ones
// show, while requestsTo and countOf are given plain paths.
const std::string kBase = "/integrations/solbury/workspace";

// A media row as the server lists it, with the same text as name and filename, so a test that
// passes an awkward name sets both.
nlohmann::json mediaRow(std::int64_t id, std::string name = "riz.png") {
    return {{"id", id},         {"name", name},
            {"filename", name}, {"mime", "image/png"},
            {"size", 2048},     {"date_gmt", "2026-11-02 08:30:00"},
            {"preview", false}, {"available", true}};
}

// A product row whose publish actions are on only for the status "pause": productRow(119, "pause")
// can be published, productRow(120) cannot.
nlohmann::json productRow(std::int64_t id, std::string status = "publish") {
    return {{"id", id},
            {"title", "Riz parfumé " + std::to_string(id)},
            {"type", "simple"},
            {"status", status},
            {"sku", "RIZ-" + std::to_string(id)},
            {"manage_stock", true},
            {"stock_quantity", 12},
            {"actions", {{"show_publish_button", status == "pause"}, {"can_publish", status == "pause"}}}};
}

// A task that is already complete, for callbacks that must return one. The co_return is what makes
// the function a coroutine.
QCoro::Task<> finished() {
    co_return;
}

// Puts the catalog routes on the fake server and drives one QvoCatalogState against them. Each
// route returns a copy of a reply member, so a test changes the server's behaviour with set() at
// any moment, then acts on the state, calls settle() and looks at the requests recorded.
class QvoCatalogStateTest : public test::WorkspaceTest {
protected:
    void SetUp() override {
        // First, because the server that receives the routes comes from the base fixture.
        WorkspaceTest::SetUp();
        // The handler reads the member at each request, not when the route is made, so a later
        // set() takes effect. The lock keeps it from copying a reply that set() is replacing.
        server->route("GET", kBase + "/capabilities", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return capabilitiesReply;
        });
        // One route serves both lists and the end of the path tells them apart. For products, a
        // "before" cursor selects the second page.
        server->route("GET", kBase + "/(media|products)", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            if (request.path.ends_with("/media")) {
                return mediaReply;
            }
            const auto before = test::parameter(request, "before");
            return before ? secondProductReply : productReply;
        });
        server->route("GET", kBase + "/operations", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return operationsReply;
        });
        server->route("POST", kBase + "/command", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return commandReply;
        });
        server->route("POST", kBase + "/resume", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return resumeReply;
        });
        server->route("GET", kBase + "/product-form", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return formReply;
        });
        server->route("GET", kBase + "/media/([0-9]+)/download", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return downloadReply;
        });
        server->route("POST", kBase + "/upload", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return uploadReply;
        });
    }

    void TearDown() override {
        // The state goes before the base fixture is taken down, because it holds a reference to
        // the controller. Objects given to deleteLater() are freed only by their deferred delete
        // event, so those events are sent here and not left for later.
        state.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WorkspaceTest::TearDown();
    }

    // The product_id of the latest form request. It is empty both when no form was asked and when
    // the request had no such parameter.
    std::string parameterOfLastForm() const {
        const auto forms = requestsTo("GET", kBase + "/product-form");
        return forms.empty() ? std::string() : test::parameter(forms.back(), "product_id").value_or("");
    }
    // Replaces a reply under the same lock as the handlers. A request already answered keeps the
    // old reply.
    void set(Reply& target, Reply reply) {
        std::lock_guard lock(mutex);
        target = std::move(reply);
    }

    // Makes the state, opens it and waits until its first loads are done. Picker mode is limited
    // to images. The new state is built before the pointer lets go of the old one, so tests that
    // open twice reset it first. The reference returned is valid until the next open() or reset.
    QvoCatalogState& open(bool media, bool picker = false, QvoCatalogTimings timings = {}) {
        state = std::make_unique<QvoCatalogState>(
            *controller, media, picker, picker ? std::optional<std::string>("image") : std::nullopt, prompts, timings);
        state->open();
        settle();
        return *state;
    }
    // Waits until no list is loading, no operation is running and the pending operations are not
    // being read. The short spin afterwards runs events posted by the last step. Without a state
    // it succeeds at once.
    void settle() {
        EXPECT_TRUE(test::waitUntil([this] {
            return !state ||
                   (!state->loading() && !state->operations().busy() && !state->operations().operationsLoading());
        }));
        test::spinEventLoop(std::chrono::milliseconds(5));
    }
    // The recorded list requests, in order of arrival, so back() is the latest. The result is a
    // copy, and a test calls it again to see new requests.
    std::vector<RecordedRequest> lists(bool media) const {
        return requestsTo("GET", kBase + (media ? "/media" : "/products"));
    }

    // Guards the reply members below, which the server's handlers read and set() writes.
    std::mutex mutex;
    // The upload limit of 1000 bytes is the border that UploadLimitIsCheckedBeforeAnythingIsSent
    // tests from both sides.
    Reply capabilitiesReply =
        Reply::ok({{"scopes", {{"media_read", true}, {"media_write", true}, {"catalog_write", true}}},
                   {"max_upload_bytes", 1000}});
    // The name of the second row holds a slash, a backslash and a tab, which the download test
    // expects to see replaced.
    Reply mediaReply = Reply::ok({{"items", {mediaRow(31), mediaRow(30, "a/b\\c\td")}},
                                  {"stats", {{"count_all", 2}, {"limit", 200}, {"remaining", 198}}}});
    // The cursor is a string holding the id of the last row of the page, and it comes back as
    // "before" in the request for the next one.
    Reply productReply = Reply::ok({{"items", {productRow(120), productRow(119, "pause")}}, {"next_before", "119"}});
    // Has no next_before, which makes it the last page.
    Reply secondProductReply = Reply::ok({{"items", {productRow(80)}}});
    Reply operationsReply = Reply::ok({{"items", nlohmann::json::array()}});
    Reply commandReply = Reply::ok({{"state", "applied"}});
    Reply resumeReply = Reply::ok({{"state", "dismissed"}});
    Reply formReply = Reply::ok({{"stale", false},
                                 {"product", {{"type", "simple"}, {"status", "pause"}, {"title", "Riz parfumé"}}},
                                 {"revision", "r7"},
                                 {"subscription", {{"has_module", true}, {"can_create_product", true}}}});
    // The length is given because the data holds a zero byte, at which a string built from the
    // literal alone would stop: 12 bytes, counting the last two.
    Reply downloadReply = Reply::raw(200, std::string("\x89PNG-bytes\x00\x01", 12), "application/octet-stream");
    Reply uploadReply = Reply::ok({{"state", "applied"}, {"data", {{"media", {{"id", 40}}}}}});
    std::unique_ptr<QvoCatalogState> state;
};

// The permission gate comes before any request: without it the state does not start, and not even
// the capabilities are asked.
TEST_F(QvoCatalogStateTest, WithoutCatalogManagementNothingIsAsked) {
    setPermissions({"devices.pair"});
    auto& s = open(true);
    EXPECT_FALSE(s.allowed());
    EXPECT_FALSE(s.started());
    EXPECT_EQ(countOf("GET", kBase + "/capabilities"), 0u);
    EXPECT_TRUE(lists(true).empty());
}

// The server gives only a cursor to the following page, so going back relies on what the state
// remembers: page 2 was asked with 119, and page 1 is asked again with no cursor at all.
TEST_F(QvoCatalogStateTest, PagesFollowTheCursorsAndComeBackWithout) {
    auto& s = open(false);
    ASSERT_TRUE(s.page());
    EXPECT_EQ(s.pageNumber(), 1);
    EXPECT_FALSE(s.previousEnabled());
    EXPECT_TRUE(s.nextEnabled());
    ASSERT_EQ(lists(false).size(), 1u);
    // An empty search is sent as an empty q, while the cursor is left out entirely on the first
    // page.
    EXPECT_EQ(test::parameter(lists(false)[0], "q"), "");
    EXPECT_FALSE(test::parameter(lists(false)[0], "before"));

    s.next();
    settle();
    EXPECT_EQ(s.pageNumber(), 2);
    EXPECT_EQ(test::parameter(lists(false).back(), "before"), "119");
    EXPECT_FALSE(s.nextEnabled());
    EXPECT_TRUE(s.previousEnabled());

    s.previous();
    settle();
    EXPECT_EQ(s.pageNumber(), 1);
    EXPECT_FALSE(test::parameter(lists(false).back(), "before"));
    // The capabilities are asked once.
    EXPECT_EQ(countOf("GET", kBase + "/capabilities"), 1u);
}

TEST_F(QvoCatalogStateTest, QuickTypingSendsOneSearchFromTheFirstPage) {
    // Search waits 150 ms after typing. The other two times are a minute each, far longer than
    // this test runs.
    auto& s = open(false, false, {std::chrono::milliseconds(150), std::chrono::minutes(1), std::chrono::minutes(1)});
    // Starts from page 2, so that the return to page 1 with the search can be seen.
    s.next();
    settle();
    const std::size_t before = lists(false).size();
    s.setSearchText(QStringLiteral("r"));
    s.setSearchText(QStringLiteral("ri+"));
    ASSERT_TRUE(test::waitUntil([&] { return lists(false).size() > before; }));
    settle();
    // Twice the search delay, long enough for a second search to show up if each key had sent its
    // own.
    test::spinEventLoop(std::chrono::milliseconds(300));
    ASSERT_EQ(lists(false).size(), before + 1);
    EXPECT_EQ(test::parameter(lists(false).back(), "q"), "ri+");
    // "+" travels encoded, never as a space.
    EXPECT_NE(lists(false).back().query.find("q=ri%2B"), std::string::npos);
    EXPECT_FALSE(test::parameter(lists(false).back(), "before"));
    EXPECT_EQ(s.pageNumber(), 1);
}

// An ordinary load reuses the capabilities already read. A refresh asks for them again and puts
// refresh=1 on both that request and the list, while the chosen filter stays.
TEST_F(QvoCatalogStateTest, RefreshAsksTheServerToReadTheSiteAgain) {
    auto& s = open(true);
    s.chooseFilter("video");
    settle();
    EXPECT_EQ(test::parameter(lists(true).back(), "filter"), "video");
    s.refresh();
    settle();
    const auto capabilities = requestsTo("GET", kBase + "/capabilities");
    ASSERT_EQ(capabilities.size(), 2u);
    EXPECT_EQ(capabilities.back().query, "refresh=1");
    EXPECT_EQ(test::parameter(lists(true).back(), "refresh"), "1");
    // Built from the stats of the reply: 2 files of 200 leave 198.
    EXPECT_EQ(s.statsLine(), QStringLiteral("Fichiers : 2 / 200 · Places disponibles : 198"));
}

// Writes may open only when it is known which operations are pending. A failed reading therefore
// closes them although the page itself loaded, and only a successful reading opens them again.
TEST_F(QvoCatalogStateTest, UnreadPendingOperationsKeepWritesClosedThroughSilentReloads) {
    set(operationsReply, Reply::error(503, "qvo_unavailable", "La plateforme ne répond pas."));
    auto& s = open(false);
    ASSERT_TRUE(s.page());
    EXPECT_EQ(s.operations().pendingError(), QStringLiteral("Demandes à vérifier : La plateforme ne répond pas."));
    EXPECT_FALSE(s.write());

    // Reading them works again, but a silent reload does not read them: what is pending is still unknown.
    set(operationsReply, Reply::ok({{"items", nlohmann::json::array()}}));
    // The second argument makes the load silent. The list is read, the operations are not, so the
    // earlier error must stand. The count of one request below confirms it.
    awaitTask(s.load(false, true));
    EXPECT_TRUE(s.page());
    EXPECT_TRUE(s.operations().pendingError());
    EXPECT_FALSE(s.write());
    EXPECT_EQ(countOf("GET", kBase + "/operations"), 1u);

    // A load that is not silent reads the operations again, which clears the error and opens the
    // writes.
    awaitTask(s.load());
    EXPECT_FALSE(s.operations().pendingError());
    EXPECT_TRUE(s.write());

    // While they are being read, writes stay closed too.
    set(operationsReply, Reply::ok({{"items", nlohmann::json::array()}}).delayed(std::chrono::milliseconds(400)));
    s.refresh();
    // The reply takes 400 ms, which gives the test time to catch the state in the middle of the
    // reading.
    ASSERT_TRUE(test::waitUntil([&] { return s.operations().operationsLoading(); }));
    EXPECT_FALSE(s.write());
    settle();
    EXPECT_TRUE(s.write());
}

// Follows one deletion from a refusal in the dialog to an uncertain result and its settling. An
// uncertain command may have been applied on the site, so it is neither reported as done nor
// dropped: it stays listed until the user decides.
TEST_F(QvoCatalogStateTest, AnUndecidedDeletionStaysVisibleAndIsListedAfterTheReload) {
    auto& s = open(true);
    // One answer for each call of remove(): the first is declined and sends nothing, the second is
    // confirmed.
    prompts->confirmAnswers = {false, true};
    awaitTask(s.remove(mediaRow(31)));
    EXPECT_EQ(countOf("POST", kBase + "/command"), 0u);
    ASSERT_EQ(prompts->confirmations.size(), 1u);
    EXPECT_EQ(prompts->confirmations[0].title, QStringLiteral("Supprimer ce fichier ?"));

    set(commandReply, Reply::ok({{"state", "uncertain"}}));
    set(operationsReply, Reply::ok({{"items",
                                     {{{"operation_id", "op-1"},
                                       {"action", "media.delete"},
                                       {"state", "uncertain"},
                                       {"created_at", "2026-12-18T10:00:00.000Z"},
                                       {"request", {{"id", 31}}}}}}}));
    awaitTask(s.remove(mediaRow(31)));
    settle();
    const auto commands = requestsTo("POST", kBase + "/command");
    ASSERT_EQ(commands.size(), 1u);
    const nlohmann::json body = commands[0].json();
    // Writing the parsed body canonically must give the very bytes that were sent, so key order
    // and spacing matter here.
    EXPECT_EQ(commands[0].body, canonicalJson(body));
    EXPECT_EQ(body["action"], "media.delete");
    const nlohmann::json request = body["request"];
    // The four fields are the id, the confirmation word, the operation id and the creation time.
    // The exact count catches a field added by mistake.
    EXPECT_EQ(request.size(), 4u);
    EXPECT_EQ(request["id"], 31);
    EXPECT_EQ(request["confirmation"], "delete_my_media");
    EXPECT_TRUE(request["operation_id"].is_string());
    // The time comes from the fixture's clock, so it can be compared exactly.
    EXPECT_EQ(request["created_at"], isoUtcText(clock->nowUtcMicros()));
    // The closing reload keeps the banner and reads the pending operations.
    EXPECT_EQ(s.operations().error(), QStringLiteral("Résultat à vérifier dans les demandes en attente."));
    ASSERT_EQ(s.operations().pending().size(), 1u);
    EXPECT_FALSE(s.operations().busy());

    // Settling it after checking the site: confirmed, dismissed, no notice.
    prompts->confirmAnswers = {true};
    // The second argument says that the user has checked the site. It asks for a confirmation
    // first and is sent as dismiss_after_verification.
    awaitTask(s.resume(s.operations().pending()[0], true));
    settle();
    const auto resumes = requestsTo("POST", kBase + "/resume");
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0].json(), nlohmann::json({{"operation_id", "op-1"}, {"dismiss_after_verification", true}}));
    EXPECT_FALSE(s.operations().error());
    EXPECT_FALSE(s.operations().info());
}

// When the server answers need_file, the state opens the file dialog and uploads the choice. The
// upload must carry the operation id and creation time of the pending entry, not new ones, or it
// would count as a second operation.
TEST_F(QvoCatalogStateTest, AResumedUploadAsksForTheFileAndSendsItUnderTheSameOperation) {
    const QString file = path("photo.png");
    {
        // The inner block closes the file, and so flushes it, before the upload reads it.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("12345");
    }
    auto& s = open(true);
    set(resumeReply, Reply::ok({{"need_file", true}}));
    prompts->openAnswers = {file};
    const nlohmann::json pending{{"operation_id", "op-9"},
                                 {"action", "media.upload"},
                                 {"state", "pending"},
                                 {"created_at", "2026-12-01T08:00:00.000Z"},
                                 {"request", {{"operation_id", "op-9"}, {"created_at", "2026-12-01T08:00:00.000Z"}}}};
    awaitTask(s.resume(pending, false));
    settle();
    ASSERT_EQ(prompts->openGroups.size(), 1u);
    EXPECT_EQ(prompts->openGroups[0], QStringLiteral("Médias"));
    EXPECT_EQ(prompts->openExtensions.size(), 24);
    const auto uploads = requestsTo("POST", kBase + "/upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("x-qvo-operation"), "op-9");
    EXPECT_EQ(uploads[0].header("x-qvo-created-at"), "2026-12-01T08:00:00.000Z");
    EXPECT_EQ(uploads[0].body, "12345");
    EXPECT_EQ(s.operations().info(), QStringLiteral("Opération enregistrée."));
}

// The limit is inclusive: with max_upload_bytes at 1000, a file of 1001 bytes is refused before
// any request and one of exactly 1000 is sent.
TEST_F(QvoCatalogStateTest, UploadLimitIsCheckedBeforeAnythingIsSent) {
    auto& s = open(true);
    const QString over = path("over.bin");
    const QString exact = path("exact.bin");
    for (const auto& [name, size] : {std::pair{over, 1001}, std::pair{exact, 1000}}) {
        QFile out(name);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(size, 'x'));
    }
    prompts->openAnswers = {over};
    awaitTask(s.upload(std::nullopt));
    EXPECT_EQ(s.operations().error(),
              QStringLiteral("Le fichier dépasse la limite de téléversement de la plateforme."));
    EXPECT_EQ(countOf("POST", kBase + "/upload"), 0u);
    const std::size_t loads = lists(true).size();
    EXPECT_EQ(lists(true).size(), loads);

    prompts->openAnswers = {exact};
    awaitTask(s.upload(std::nullopt));
    settle();
    ASSERT_EQ(countOf("POST", kBase + "/upload"), 1u);
    EXPECT_EQ(requestsTo("POST", kBase + "/upload")[0].body.size(), 1000u);
    // The successful upload has also cleared the error left by the refused one.
    EXPECT_FALSE(s.operations().error());
}

// The row in the list may be old, so publishing first reads the product's form and goes by that.
// It needs a form that is not stale and whose status is still "pause".
TEST_F(QvoCatalogStateTest, PublishingNeedsAFreshPausedForm) {
    auto& s = open(false);
    const nlohmann::json row = productRow(119, "pause");
    // Each form fails one condition only: the first is paused but stale, the second is fresh but
    // already published. The row given says "pause" both times and does not help.
    for (const Reply& form :
         {Reply::ok({{"stale", true}, {"product", {{"type", "simple"}, {"status", "pause"}}}, {"revision", "r7"}}),
          Reply::ok(
              {{"stale", false}, {"product", {{"type", "simple"}, {"status", "publish"}}}, {"revision", "r8"}})}) {
        set(formReply, form);
        awaitTask(s.publishPaused(row));
        settle();
        EXPECT_EQ(s.operations().error(), QStringLiteral("Le produit a changé. Actualisez avant de le publier."));
    }
    EXPECT_EQ(countOf("POST", kBase + "/command"), 0u);
    EXPECT_TRUE(prompts->confirmations.empty());

    set(formReply, Reply::ok({{"stale", false},
                              {"product", {{"type", "simple"}, {"status", "pause"}, {"title", "Riz du site"}}},
                              {"revision", "r9"}}));
    set(commandReply, Reply::ok({{"state", "applied"}, {"data", {{"message", "Produit remis en ligne."}}}}));
    prompts->confirmAnswers = {true};
    awaitTask(s.publishPaused(row));
    settle();
    ASSERT_EQ(prompts->confirmations.size(), 1u);
    // The title comes from the form just read, not from the row, which says "Riz parfumé 119".
    EXPECT_EQ(prompts->confirmations[0].lead, QStringLiteral("Riz du site\n"));
    const auto commands = requestsTo("POST", kBase + "/command");
    ASSERT_EQ(commands.size(), 1u);
    // The revision of the form goes with the command, tying it to the version of the product that
    // the user confirmed.
    EXPECT_EQ(commands[0].json()["request"]["expected_revision"], "r9");
    EXPECT_EQ(commands[0].json()["request"]["product_id"], 119);
    EXPECT_EQ(s.operations().info(), QStringLiteral("Produit remis en ligne."));
}

TEST_F(QvoCatalogStateTest, AFullPackRefusesANewProductButNotAnExistingOne) {
    auto& s = open(false);
    std::vector<nlohmann::json> opened;
    // Stands in for the editor window: keeps the form it is given and finishes at once, so edit()
    // can complete.
    s.setEditorOpener([&opened](nlohmann::json form, nlohmann::json) {
        opened.push_back(std::move(form));
        return finished();
    });
    set(formReply, Reply::ok({{"stale", false},
                              {"revision", ""},
                              {"subscription",
                               {{"has_module", true},
                                {"can_create_product", false},
                                {"error_message", "Pack complet : 10 produits sur 10."}}}}));
    // Set by hand, to see below that opening the editor does not clear it.
    s.operations().setInfo(QStringLiteral("Notice gardée"));
    // No id means a new product, which is asked from the server as product_id 0.
    awaitTask(s.edit(std::nullopt));
    settle();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(s.operations().error(), QStringLiteral("Pack complet : 10 produits sur 10."));
    EXPECT_EQ(parameterOfLastForm(), "0");
    // The editor's opening neither checks the server first nor clears the notice.
    EXPECT_EQ(s.operations().info(), QStringLiteral("Notice gardée"));

    set(formReply, Reply::ok({{"stale", false},
                              {"product", {{"type", "variable"}, {"status", "publish"}}},
                              {"revision", "r2"},
                              {"subscription", {{"has_module", true}, {"can_create_product", false}}}}));
    // The pack is still full here, but the product exists, so can_create_product does not matter
    // and the editor opens.
    awaitTask(s.edit(120));
    settle();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(parameterOfLastForm(), "120");
    EXPECT_FALSE(s.operations().error());

    set(formReply, Reply::ok({{"stale", false}, {"product", {{"type", "grouped"}}}}));
    // Variable products open in the editor, grouped ones do not. Neither this form nor the stale
    // one after it reaches the opener, which is why the count stays at 1.
    awaitTask(s.edit(121));
    EXPECT_EQ(s.operations().error(),
              QStringLiteral("Ce type de produit se gère depuis votre compte vendeur sur le site."));
    set(formReply, Reply::ok({{"stale", true}}));
    awaitTask(s.edit(121));
    EXPECT_EQ(s.operations().error(), QStringLiteral("Reconnectez Internet pour modifier les produits."));
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(QvoCatalogStateTest, DownloadReplacesTheFileWholeOrNotAtAll) {
    auto& s = open(true);
    const QString target = path("saved.png");
    prompts->saveAnswers = {target};
    // Starts as true, so the check fails if the replacer is never called. It is atomic because the
    // replacer runs on another thread.
    std::atomic<bool> wroteOnInterfaceThread{true};
    // Notes the thread and then does the real replacement, so the saved file can be checked as
    // well.
    s.setFileReplacer([&wroteOnInterfaceThread](const QString& from, const QString& to) {
        wroteOnInterfaceThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        replaceFile(from, to);
    });
    awaitTask(s.download(mediaRow(30, "a/b\\c\td")));
    settle();
    EXPECT_FALSE(wroteOnInterfaceThread) << "up to 50 MiB is written on a worker thread";
    ASSERT_EQ(prompts->suggestedNames.size(), 1u);
    // The slash, the backslash and the tab each become an underscore.
    EXPECT_EQ(prompts->suggestedNames[0], QStringLiteral("a_b_c_d"));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("\x89PNG-bytes\x00\x01", 12));
    // Closed so that the same object can open the file again after the second download.
    saved.close();
    EXPECT_EQ(s.operations().info(), QStringLiteral("Fichier enregistré."));
    EXPECT_FALSE(test::parameter(requestsTo("GET", kBase + "/media/30/download")[0], "preview"));

    // A write that fails leaves the file that was there, and no temporary file beside it.
    s.setFileReplacer([](const QString&, const QString&) { throw std::runtime_error("disk full"); });
    set(downloadReply, Reply::raw(200, "other bytes", "application/octet-stream"));
    prompts->saveAnswers = {target};
    awaitTask(s.download(mediaRow(30)));
    settle();
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Still the 12 bytes of the first download, not "other bytes".
    EXPECT_EQ(saved.readAll(), QByteArray("\x89PNG-bytes\x00\x01", 12));
    EXPECT_EQ(QDir(path("")).entryList({QStringLiteral("saved.png.*")}, QDir::Files), QStringList());
    EXPECT_TRUE(s.operations().error());
    EXPECT_FALSE(s.operations().info());

    // Cancelling the dialog sends nothing.
    const std::size_t downloads = requestsTo("GET", kBase + "/media/30/download").size();
    // The single save answer was used by the download before, so this dialog returns no path.
    awaitTask(s.download(mediaRow(30)));
    EXPECT_EQ(requestsTo("GET", kBase + "/media/30/download").size(), downloads);
}

// These texts come from static functions, so the test needs neither a server nor a state.
TEST(QvoCatalogTexts, SuggestedNamesAndSizes) {
    EXPECT_EQ(QvoCatalogState::suggestedFileName({{"filename", "a/b\\c\td"}}), QStringLiteral("a_b_c_d"));
    EXPECT_EQ(QvoCatalogState::suggestedFileName({{"name", "facture.pdf"}}), QStringLiteral("facture.pdf"));
    EXPECT_EQ(QvoCatalogState::suggestedFileName(nlohmann::json::object()), QStringLiteral("fichier"));
    // An empty filename is treated like an absent one and gives way to the name.
    EXPECT_EQ(QvoCatalogState::suggestedFileName({{"filename", ""}, {"name", "x"}}), QStringLiteral("x"));
    EXPECT_EQ(QvoCatalogState::sizeText(1'048'576), QStringLiteral("1.0 Mo"));
    // One byte below a mebibyte is still shown in Ko: 1048575 / 1024 is 1023.999, which one
    // decimal rounds to 1024.0.
    EXPECT_EQ(QvoCatalogState::sizeText(1'048'575), QStringLiteral("1024.0 Ko"));
    EXPECT_EQ(QvoCatalogState::sizeText(nullptr), QStringLiteral("0.0 Ko"));
    EXPECT_EQ(QvoCatalogState::statusLabel("not-approved"), QStringLiteral("Rejeté"));
    // A status without a label is shown as it came, so a new one from the server stays visible.
    // Null gives an empty text.
    EXPECT_EQ(QvoCatalogState::statusLabel("future"), QStringLiteral("future"));
    EXPECT_EQ(QvoCatalogState::statusLabel(nullptr), QString());
    EXPECT_EQ(QvoCatalogState::deletionLabel({{"delete_request", {{"status", "pending"}}}}),
              QStringLiteral("\nDemande de suppression en attente"));
    // Only the pending state of a deletion request adds a line.
    EXPECT_EQ(QvoCatalogState::deletionLabel({{"delete_request", {{"status", "other"}}}}), QString());
}

// Both lists close their writes on a stale page but show it differently: the media list hides its
// rows, the product list keeps them.
TEST_F(QvoCatalogStateTest, AStalePageSuspendsWrites) {
    set(mediaReply, Reply::ok({{"items", {mediaRow(31)}}, {"stale", true}}));
    set(productReply, Reply::ok({{"items", {productRow(120)}}, {"stale", true}}));
    auto& media = open(true);
    EXPECT_TRUE(media.stale());
    EXPECT_TRUE(media.items().empty());
    EXPECT_FALSE(media.write());
    // Lets the media state go before the product state is made, because open() would otherwise
    // hold both for a moment.
    state.reset();
    auto& products = open(false);
    EXPECT_EQ(products.items().size(), 1u);
    EXPECT_FALSE(products.write());
    EXPECT_EQ(products.subtitle(products.items()[0]), QStringLiteral("Produit simple · Publié · RIZ-120\nStock : 12"));
}

// A stale page is accepted in the test above. Here the same kind of page also carries the
// thumbnail protocol fields, and that combination is refused whole: there is no page, only an
// error. Media and products name the protocol field differently and have their own messages.
TEST_F(QvoCatalogStateTest, AStalePageWithThumbnailsIsRefusedByTheCache) {
    const nlohmann::json thumbnails{{"vendor_id", 501},
                                    {"cache_binding", std::string(64, 'a')},
                                    {"checked_ids", nlohmann::json::array()},
                                    {"deleted_ids", nlohmann::json::array()},
                                    {"stale", true}};
    nlohmann::json media{{"items", {mediaRow(31)}}, {"media_thumbnail_protocol", 1}};
    media.update(thumbnails);
    set(mediaReply, Reply::ok(media));
    auto& s = open(true);
    EXPECT_FALSE(s.page());
    EXPECT_EQ(s.operations().error(), QStringLiteral("Miniature de média invalide."));
    state.reset();
    nlohmann::json products{{"items", {productRow(120)}}, {"thumbnail_protocol", 1}};
    products.update(thumbnails);
    set(productReply, Reply::ok(products));
    auto& p = open(false);
    EXPECT_FALSE(p.page());
    EXPECT_EQ(p.operations().error(), QStringLiteral("Image produit invalide."));
}

TEST_F(QvoCatalogStateTest, ComingBackToTheForegroundLoadsOnceSilently) {
    auto& s = open(false);
    const std::size_t loads = lists(false).size();
    // Going to the background, even twice, loads nothing. Only the return does, and once.
    s.setActive(false);
    s.setActive(false);
    test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(lists(false).size(), loads);
    s.setActive(true);
    settle();
    EXPECT_EQ(lists(false).size(), loads + 1);
    // A silent load leaves the pending operations alone.
    EXPECT_EQ(countOf("GET", kBase + "/operations"), 1u);
}

// In picker mode the rows are there to be chosen, so the pending operations are not read. A tap
// stores the row and then tells the listener through pickedRow.
TEST_F(QvoCatalogStateTest, PickerModeReadsNoPendingOperationsAndReturnsTheRow) {
    auto& s = open(true, true);
    // The filter comes from the "image" that open() passes in picker mode, without a call to
    // chooseFilter().
    EXPECT_EQ(test::parameter(lists(true).back(), "filter"), "image");
    EXPECT_EQ(countOf("GET", kBase + "/operations"), 0u);
    int picked = 0;
    QObject::connect(&s, &QvoCatalogState::pickedRow, &s, [&picked] { ++picked; });
    s.tap(mediaRow(31));
    EXPECT_EQ(picked, 1);
    ASSERT_TRUE(s.picked());
    EXPECT_EQ((*s.picked())["id"], 31);
}

} // namespace
} // namespace tlr
