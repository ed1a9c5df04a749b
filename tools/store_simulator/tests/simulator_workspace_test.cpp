// The demo vendor's marketplace workspace through the simulator process: pages and their cursors, filters and
// thumbnail references accepted by the register's page validator, the product form, commands applied once per
// operation id, undecided commands listed and settled, uploads answered late and resumed, and the start options.

#include "simulator_fixture.h"

#include "test_support/await_task.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_contracts/qvo_workspace_page.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

#include <QBuffer>

#include <SQLiteCpp/SQLiteCpp.h>

namespace tlr::test {
namespace {

using nlohmann::json;

// Prefix that get(), command() and resume() put before their page name. A path outside the
// workspace, such as `/bootstrap`, has to go through the client directly.
const QString kWorkspace = QStringLiteral("/integrations/solbury/workspace/");

// Gives the code of a DomainError, or `none` when the call succeeds, so an unexpected success
// shows up as a readable mismatch. Other exceptions are left to fail the test.
std::string failureCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const DomainError& e) {
        return e.code();
    }
    return "none";
}

// A test calls run() before anything else, since `sim` and `client` are null until then. After
// that it reads pages with get() and changes data with command(), building each request on
// identity(). The simulator recognises a repeat by its operation id, so sending the same JSON
// again is a replay, while a new identity() makes a new operation. operations() shows what is
// still undecided.
class SimulatorWorkspaceTest : public SimulatorTest {
protected:
    // Starts the process with the extra options, pairs a new device, then logs the user in. The
    // order matters: the device token comes from the pairing answer and is set before the login is
    // sent, and the session token from the login is set last, so later calls carry both.
    void run(std::vector<std::string> extra = {}, const std::string& username = "awa") {
        sim = start(std::move(extra));
        client = std::make_unique<StoreClient>(toQString(sim->url()), toQString(sim->pin()));
        // Shrinks the transfer limits to 0.5 percent, so that a limit of 60 s would become 300 ms.
        // The late upload test relies on this to run out of time within its 1500 ms delay.
        client->setTransferTimeouts(client->transferTimeouts().scaled(0.005));
        const DeviceKeys keys = DeviceKeys::generate();
        const json pairing = awaitTask(client->post(
            "/devices/pair/confirm",
            {{"pairing_code", sim->pairingCode()}, {"name", "Caisse 01"}, {"public_key", keys.publicKey()}}));
        client->setDeviceToken(pairing.at("device_token").get<std::string>());
        const json session =
            awaitTask(client->post("/auth/login", {{"username", username}, {"password", sim->password(username)}}));
        client->setEmployeeSession(session.at("session_token").get<std::string>());
    }

    json get(const QString& path) { return awaitTask(client->get(kWorkspace + path)); }
    // Returns the receipt whatever its state. A stale revision comes back as a receipt with a
    // `code`, while an operation id reused for a different request is thrown, so the tests check
    // the first with at() and the second with failureCode().
    json command(const std::string& action, json request) {
        return awaitTask(client->post(kWorkspace + QStringLiteral("command"),
                                      {{"action", action}, {"request", std::move(request)}}));
    }
    // Settles an undecided operation. The operation id alone asks for it to be carried out; adding
    // `dismiss_after_verification` drops it instead.
    json resume(json body) { return awaitTask(client->post(kWorkspace + QStringLiteral("resume"), std::move(body))); }
    json operations() { return get(QStringLiteral("operations")).at("items"); }
    // The id is new on every call and the date is fixed. Keep the returned object to replay an
    // operation; call again, or replace `operation_id`, to start another.
    static json identity() { return {{"operation_id", newId()}, {"created_at", "2026-12-18T10:00:00.000Z"}}; }
    // The buffer is a local that the transfer reads through a pointer, so the call must be awaited
    // before returning. The data is set before open() because QBuffer ignores setData() on an open
    // buffer.
    json upload(const QByteArray& bytes, const json& request) {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        return awaitTask(client->uploadWorkspaceFile(QStringLiteral("photo du riz.png"), QPointer<QIODevice>(&buffer),
                                                     bytes.size(), request));
    }
    // Reads the simulator's database directly, and read-only since the process is still using it,
    // because a receipt cannot show whether a file was stored twice. The count query yields one
    // row even when nothing matches, so the step's result needs no check.
    std::int64_t storedMediaOf(const std::string& operationId) {
        SQLite::Database db(dataDir() + "/store.sqlite", SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT count(*) FROM qvo_media WHERE operation_id=?");
        q.bind(1, operationId);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    // Declared before the client, so it is destroyed after it: the client goes away while its
    // server object still exists.
    std::unique_ptr<SimulatorProcess> sim;
    std::unique_ptr<StoreClient> client;
};

TEST_F(SimulatorWorkspaceTest, PagesFollowTheirCursorsFiltersAndSearch) {
    run();
    const json capabilities = get(QStringLiteral("capabilities"));
    EXPECT_EQ(capabilities.at("scopes").at("media_write"), true);
    // 50 × 1024 × 1024 bytes, the limit when `--workspace-max-upload` is not given.
    EXPECT_EQ(capabilities.at("max_upload_bytes"), 52'428'800);
    // Each name is used to build two keys, for example `badges_read` among the scopes and
    // `badges_service` at the top level.
    for (const char* feature : {"verification", "badges", "followers", "reviews"}) {
        EXPECT_EQ(capabilities.at("scopes").at(std::string(feature) + "_read"), true) << feature;
        EXPECT_EQ(capabilities.at(std::string(feature) + "_service"), true) << feature;
    }
    EXPECT_EQ(capabilities.at("reviews_cache_protocol"), 1);
    const json context = get(QStringLiteral("reviews-context"));
    EXPECT_EQ(context.at("authorized"), true);
    EXPECT_EQ(context.at("sync_protocol"), 1);
    EXPECT_EQ(context.at("cache_binding").get<std::string>().size(), 64u);
    EXPECT_GE(context.at("vendor_id").get<std::int64_t>(), 1);

    const json first = qvoWorkspacePage(get(QStringLiteral("media?q=")), true);
    ASSERT_EQ(first.at("items").size(), 25u);
    ASSERT_TRUE(first.contains("next_before"));
    EXPECT_EQ(first.at("media_thumbnail_protocol"), 1);
    EXPECT_GT(first.at("stats").at("count_all").get<int>(), 25);
    // The cursor is sent back exactly as received, together with the same `q`. The last page
    // leaves `next_before` out altogether, unlike the coupon pages, which set it to null.
    const json second = qvoWorkspacePage(
        get(QStringLiteral("media?q=&before=") + QString::fromStdString(first.at("next_before").get<std::string>())),
        true);
    EXPECT_FALSE(second.at("items").empty());
    EXPECT_FALSE(second.contains("next_before"));
    // Media run from the highest id down, so the second page must start below the last id of the
    // first.
    EXPECT_LT(second.at("items").at(0).at("id").get<int>(), first.at("items").back().at("id").get<int>());

    // The flags gather over both pages, so the demo media may hold the row without a preview and
    // the unavailable one anywhere.
    bool withoutPreview = false;
    bool unavailable = false;
    for (const auto& page : {first, second}) {
        for (const auto& row : page.at("items")) {
            withoutPreview = withoutPreview || row.at("preview") == false;
            unavailable = unavailable || row.at("available") == false;
        }
    }
    EXPECT_TRUE(withoutPreview);
    EXPECT_TRUE(unavailable);

    for (const char* kind : {"image", "video", "document", "archive"}) {
        const json page = get(QStringLiteral("media?q=&filter=") + QString::fromLatin1(kind));
        EXPECT_FALSE(page.at("items").empty()) << kind;
    }
    const json searched = get(QStringLiteral("media?q=demo-0"));
    EXPECT_EQ(searched.at("items").size(), 9u);
    // `q` is required even when nothing is searched: `media?q=` lists everything, while `media`
    // alone is refused.
    EXPECT_EQ(failureCode([&] { get(QStringLiteral("media")); }), "invalid_request");

    const json products = qvoWorkspacePage(get(QStringLiteral("products?q=")), false);
    EXPECT_EQ(products.at("thumbnail_protocol"), 1);
    EXPECT_EQ(products.at("items").size(), 25u);
    EXPECT_EQ(products.at("subscription").at("has_module"), true);
    const json paused = get(QStringLiteral("products?q=&status=pause")).at("items");
    ASSERT_EQ(paused.size(), 2u);
    // With exactly two paused rows, a set holding both values proves that one can be published and
    // the other cannot.
    std::set<bool> publishable;
    for (const auto& row : paused) {
        publishable.insert(row.at("actions").at("can_publish").get<bool>());
    }
    EXPECT_EQ(publishable, (std::set<bool>{true, false}));
}

TEST_F(SimulatorWorkspaceTest, CommandsApplyOncePerOperation) {
    run();
    const json first = get(QStringLiteral("media?q=")).at("items").at(0);
    // This object is sent twice unchanged. The second answer must equal the first receipt,
    // although the media item is already gone by then.
    json request = identity();
    request["id"] = first.at("id");
    request["confirmation"] = "delete_my_media";
    const json receipt = command("media.delete", request);
    EXPECT_EQ(receipt.at("state"), "applied");
    EXPECT_EQ(command("media.delete", request), receipt);
    EXPECT_NE(get(QStringLiteral("media?q=")).at("items").at(0).at("id"), first.at("id"));
    // Same operation id, other content. The id is bound to the request it first came with, so this
    // is refused rather than answered with the stored receipt.
    json changed = request;
    changed["id"] = 1;
    EXPECT_EQ(failureCode([&] { command("media.delete", changed); }), "operation_conflict");

    // Publishing a paused product needs its current revision.
    json pausedRow;
    // Kept in a local because at() returns a reference into the page. Looping over at() on the
    // temporary would leave the loop reading a destroyed object.
    const json pausedPage = get(QStringLiteral("products?q=&status=pause"));
    for (const auto& row : pausedPage.at("items")) {
        if (row.at("actions").at("can_publish") == true) {
            pausedRow = row;
        }
    }
    // The list row supplies the product id; the form supplies the revision that a publish must
    // quote.
    const json form = get(QStringLiteral("product-form?product_id=") + QString::number(pausedRow.at("id").get<int>()));
    EXPECT_EQ(form.at("product").at("status"), "pause");
    // The refused attempt must leave the product as it was, because the publish below succeeds
    // with the revision read before it.
    json stale = identity();
    stale["product_id"] = pausedRow.at("id");
    stale["expected_revision"] = "r0";
    EXPECT_EQ(command("product.publish_paused", stale).at("code"), "product_conflict");
    json publish = identity();
    publish["product_id"] = pausedRow.at("id");
    publish["expected_revision"] = form.at("revision");
    EXPECT_EQ(command("product.publish_paused", publish).at("state"), "applied");

    // This command records a request and does not remove the product: the form read afterwards
    // still answers, with the `publish` status left by the previous command.
    json deletion = identity();
    deletion["product_id"] = pausedRow.at("id");
    deletion["confirmation"] = "request_my_product_deletion";
    EXPECT_EQ(command("product.delete_request", deletion).at("state"), "applied");
    const json after = get(QStringLiteral("product-form?product_id=") + QString::number(pausedRow.at("id").get<int>()));
    EXPECT_EQ(after.at("product").at("status"), "publish");
    // Neither the applied commands nor the two refused ones may remain in the list of undecided
    // operations.
    EXPECT_TRUE(operations().empty());
}

TEST_F(SimulatorWorkspaceTest, ScriptedUncertainReceiptsStayPendingUntilSettled) {
    // The option is repeated once per receipt, so both deletions below are left undecided.
    run({"--workspace-receipt", "uncertain", "--workspace-receipt", "uncertain"});
    const json row = get(QStringLiteral("media?q=")).at("items").at(0);
    json request = identity();
    request["id"] = row.at("id");
    request["confirmation"] = "delete_my_media";
    EXPECT_EQ(command("media.delete", request).at("state"), "uncertain");
    json other = identity();
    // Row 1 is read after the first deletion was left uncertain. The last check finds this row at
    // index 0, which holds only if the first deletion had not run before its resume: otherwise
    // this read would already have been shifted by one.
    other["id"] = get(QStringLiteral("media?q=")).at("items").at(1).at("id");
    other["confirmation"] = "delete_my_media";
    EXPECT_EQ(command("media.delete", other).at("state"), "uncertain");
    ASSERT_EQ(operations().size(), 2u);
    // The list keeps the order in which the commands were sent.
    EXPECT_EQ(operations().at(0).at("request").at("id"), request.at("id"));

    // Without the dismiss flag, resuming carries the stored request out, so row 0 disappears here.
    EXPECT_EQ(resume({{"operation_id", request.at("operation_id")}}).at("state"), "applied");
    EXPECT_EQ(resume({{"operation_id", other.at("operation_id")}, {"dismiss_after_verification", true}}),
              json({{"state", "dismissed"}}));
    EXPECT_TRUE(operations().empty());
    // The dismissed deletion never ran.
    EXPECT_EQ(get(QStringLiteral("media?q=")).at("items").at(0).at("id"), other.at("id"));
}

TEST_F(SimulatorWorkspaceTest, ALateUploadIsListedAndItsResumptionKeepsOneFile) {
    // The 1500 ms delay outlasts the scaled transfer limit, and the second option makes a resume
    // ask for the file instead of settling the operation.
    run({"--workspace-upload-delay-ms", "1500", "--workspace-resume-need-file"});
    // Both uploads use this one identity, which is what ties the second file to the first attempt.
    const json request = identity();
    // The client gives up waiting and reports the outcome as pending rather than failed, since the
    // simulator may still have taken the file.
    EXPECT_EQ(failureCode([&] { upload(QByteArray("image", 5), request); }), "qvo_request_pending");
    const json listed = operations();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.at(0).at("action"), "media.upload");
    EXPECT_EQ(listed.at(0).at("operation_id"), request.at("operation_id"));
    EXPECT_EQ(resume({{"operation_id", request.at("operation_id")}}), json({{"need_file", true}}));
    // The file sent again under the same operation settles it and is not stored twice.
    EXPECT_EQ(upload(QByteArray("image", 5), request).at("state"), "applied");
    // Two uploads were sent, so a count of 2 would mean that the repeat was stored as a new file.
    EXPECT_EQ(storedMediaOf(request.at("operation_id").get<std::string>()), 1);
    EXPECT_TRUE(operations().empty());
}

TEST_F(SimulatorWorkspaceTest, StartOptionsScriptStalePagesFailingOperationsAndAFullPack) {
    // Each option bends a different answer, or a different field of one, so a single process can
    // show all four.
    run({"--workspace-stale", "--workspace-operations-fail", "--workspace-pack-full", "--workspace-max-upload",
         "1000"});
    const json media = get(QStringLiteral("media?q="));
    // A stale page still lists its items but drops both the thumbnail protocol and the thumbnail
    // of its rows, so a reader must not expect either.
    EXPECT_EQ(media.at("stale"), true);
    EXPECT_FALSE(media.contains("media_thumbnail_protocol"));
    EXPECT_FALSE(media.at("items").at(0).contains("thumbnail"));
    // Only the operations page is made to fail; the form and the capabilities read below still
    // answer.
    EXPECT_EQ(failureCode([&] { operations(); }), "qvo_unavailable");
    // Product id 0 asks for the form of a new product, which is where a full pack shows: creation
    // is denied with a message.
    const json form = get(QStringLiteral("product-form?product_id=0"));
    EXPECT_EQ(form.at("stale"), true);
    EXPECT_EQ(form.at("subscription").at("can_create_product"), false);
    EXPECT_TRUE(form.at("subscription").at("error_message").is_string());
    EXPECT_EQ(get(QStringLiteral("capabilities")).at("max_upload_bytes"), 1000);
}

TEST_F(SimulatorWorkspaceTest, OnlyACatalogManagerReachesTheWorkspace) {
    // run() awaits the login, so this user does get a session; the refusal below comes from the
    // workspace and not from the password.
    run({}, "moussa");
    EXPECT_EQ(failureCode([&] { get(QStringLiteral("capabilities")); }), "forbidden");
}

TEST_F(SimulatorWorkspaceTest, ProductSaveAppliesThePatchOnceAndRefusesAStaleRevision) {
    // Scripted receipts are used up in order: the first save takes an `applied`, the new product
    // takes `pending` and the last command takes `rejected`. Resending the pending save takes
    // none, since it is applied while `rejected` is still waiting. Adding a command with a new
    // operation id in between would shift the outcomes after it.
    run({"--workspace-receipt", "applied", "--workspace-receipt", "applied", "--workspace-receipt", "pending",
         "--workspace-receipt", "rejected"});
    // The demo's variable product comes with its two attributes, variations, gallery and prices, and the form
    // with its choice lists and editor version.
    json variableRow;
    const json page = get(QStringLiteral("products?q="));
    for (const auto& row : page.at("items")) {
        // The null check keeps the first variable product and ignores later ones.
        if (row.at("type") == "variable" && variableRow.is_null()) {
            variableRow = row;
        }
    }
    ASSERT_FALSE(variableRow.is_null());
    const QString formPath = QStringLiteral("product-form?product_id=") + QString::number(variableRow.at("id").get<int>());
    const json form = get(formPath);
    EXPECT_EQ(form.at("editor_version"), 2);
    EXPECT_EQ(form.at("options").at("attribute_taxonomies").size(), 3u);
    EXPECT_TRUE(form.at("options").at("product_types").contains("variable"));
    // A reference into `form`, which must stay alive and unchanged while the request below picks
    // variation ids from it.
    const json& product = form.at("product");
    EXPECT_EQ(product.at("attributes").size(), 2u);
    EXPECT_EQ(product.at("variations").size(), 4u);
    EXPECT_FALSE(product.at("gallery_ids").empty());

    json save = identity();
    // The save is a patch. Of the four variations, index 3 is deleted, index 0 gets a new price,
    // and id 0 asks for a new one; indexes 1 and 2 are not mentioned and must survive, giving 4 -
    // 1 + 1 = 4.
    save["product"] = {{"product_id", variableRow.at("id")},
                       {"expected_revision", form.at("revision")},
                       {"product_type", "variable"},
                       {"post_status", "pending"},
                       {"title", "Coupe-vent wax"},
                       {"deleted_variation_ids", {product.at("variations").at(3).at("variation_id")}},
                       {"variations",
                        {{{"variation_id", product.at("variations").at(0).at("variation_id")},
                          {"vendor_regular_amount", "4000"},
                          {"promo_enabled", false},
                          {"vendor_sale_amount", ""},
                          {"sale_from", ""},
                          {"sale_to", ""}},
                         {{"variation_id", 0}, {"attributes", {{"attribute_pa_couleur", "vert"}}}}}}};
    EXPECT_EQ(command("product.save", save).at("state"), "applied");
    EXPECT_EQ(command("product.save", save).at("state"), "applied"); // the stored receipt, not a second save
    const json after = get(formPath);
    // A save moves the revision, which is what makes the copy sent further down stale.
    EXPECT_NE(after.at("revision"), form.at("revision"));
    EXPECT_EQ(after.at("product").at("title"), "Coupe-vent wax");
    const json& variations = after.at("product").at("variations");
    ASSERT_EQ(variations.size(), 4u); // two sent (one new), two kept, one deleted
    EXPECT_EQ(variations.at(0).at("price_calc").at("regular_amount"), "4000");
    // The variations sent come back first, in the order sent. The one sent with id 0 is therefore
    // second, and has received an id of its own.
    EXPECT_GT(variations.at(1).at("variation_id").get<std::int64_t>(), 30'004);
    bool listed = false;
    // The new title must be found by the list search too, not just shown by the form.
    const json found = get(QStringLiteral("products?q=wax"));
    for (const auto& row : found.at("items")) {
        listed = listed || row.at("title") == "Coupe-vent wax";
    }
    EXPECT_TRUE(listed);

    // The revision read before the save is stale now.
    json stale = save;
    // A new id is needed to reach the revision check; with the old one the stored receipt would be
    // returned.
    stale["operation_id"] = newId();
    const json refused = command("product.save", stale);
    EXPECT_EQ(refused.at("code"), "product_conflict");

    // A pending save is listed, and carried out once when it comes again.
    json create = identity();
    // Id 0 creates a product, so there is no earlier revision to quote.
    create["product"] = {{"product_id", 0}, {"product_type", "simple"}, {"post_status", "draft"}, {"title", "Bissap"}};
    EXPECT_EQ(command("product.save", create).at("state"), "pending");
    ASSERT_EQ(operations().size(), 1u);
    EXPECT_EQ(command("product.save", create).at("state"), "applied");
    EXPECT_EQ(command("product.save", create).at("state"), "applied");
    EXPECT_TRUE(operations().empty());
    // The request was sent three times, as pending, carried out and replayed, yet one product
    // exists. The search finds `Bissap` from lower case.
    EXPECT_EQ(get(QStringLiteral("products?q=bissap")).at("items").size(), 1u);

    // A scripted bare refusal.
    json other = create;
    other["operation_id"] = newId();
    // The whole receipt is compared, so it must hold nothing but its state: no code and no message
    // to show.
    EXPECT_EQ(command("product.save", other), json({{"state", "rejected"}}));
}

TEST_F(SimulatorWorkspaceTest, TheEditorVersionIsAStartOption) {
    // Without this option the form reports version 2, as the product save test expects.
    run({"--workspace-editor-version", "1"});
    EXPECT_EQ(get(QStringLiteral("product-form?product_id=0")).at("editor_version"), 1);
}

TEST_F(SimulatorWorkspaceTest, StoreSettingsAreSavedByPatchAndStatesReadPerCountry) {
    run();
    const json capabilities = get(QStringLiteral("capabilities?refresh=1"));
    EXPECT_EQ(capabilities.at("store_service"), true);
    EXPECT_EQ(capabilities.at("scopes").at("store_write"), true);
    // The settings pass through the register's own form validator before their fields are checked,
    // as does the copy returned by the save.
    const json settings = qvoStoreSettingsForm(get(QStringLiteral("store-settings")));
    EXPECT_EQ(settings.at("store").at("options").at("live_chat"), false);
    EXPECT_EQ(settings.at("selectors").at("states").size(), 3u);

    json save = identity();
    save["revision"] = settings.at("revision");
    // Names one option, one address line and the avatar. The city is left out and must still be
    // there afterwards, so nested objects are merged and not replaced.
    save["patch"] = {{"options", {{"live_chat", true}}}, {"address", {{"street_1", "Rue 15"}}}, {"avatar_id", 7001}};
    const json receipt = command("store.save", save);
    ASSERT_EQ(receipt.at("state"), "applied");
    // The receipt carries the saved form with its new revision, so the result is checked without
    // another read.
    const json saved = qvoStoreSettingsForm(receipt.at("data"));
    EXPECT_EQ(saved.at("store").at("options").at("live_chat"), true);
    EXPECT_EQ(saved.at("store").at("address").at("street_1"), "Rue 15");
    EXPECT_EQ(saved.at("store").at("address").at("city"), "Ouagadougou");
    EXPECT_EQ(saved.at("store").at("avatar").at("id"), 7001);
    EXPECT_NE(saved.at("revision"), settings.at("revision"));
    EXPECT_EQ(command("store.save", save), receipt);

    // The patch is still valid and only the revision is out of date, so a new operation id brings
    // out the conflict.
    json stale = save;
    stale["operation_id"] = newId();
    EXPECT_EQ(command("store.save", stale).at("code"), "store_conflict");

    // A country without listed states gives an empty list, not an error.
    EXPECT_EQ(get(QStringLiteral("store-states?country=CI")).at("items").size(), 2u);
    EXPECT_TRUE(get(QStringLiteral("store-states?country=GH")).at("items").empty());
}

TEST_F(SimulatorWorkspaceTest, CouponsPageSearchAndAreDeletedOnce) {
    run();
    const json first = get(QStringLiteral("coupons?q="));
    // 14 coupons in all: 10 on this page and 4 on the next, whose cursor is present but null.
    ASSERT_EQ(first.at("items").size(), 10u);
    ASSERT_TRUE(first.at("next_before").is_string());
    const json second =
        get(QStringLiteral("coupons?q=&before=") + QString::fromStdString(first.at("next_before").get<std::string>()));
    EXPECT_EQ(second.at("items").size(), 4u);
    EXPECT_TRUE(second.at("next_before").is_null());
    const json found = get(QStringLiteral("coupons?q=remise"));
    ASSERT_FALSE(found.at("items").empty());
    // The loop would pass on an empty list, which is why the search result is first asserted to
    // hold something.
    for (const auto& item : found.at("items")) {
        EXPECT_EQ(item.at("discount_type"), "fixed_product");
    }
    json request = identity();
    // The list row gives both the id and the revision, so a coupon can be deleted without opening
    // its form.
    request["coupon_id"] = first.at("items").at(0).at("id");
    request["revision"] = first.at("items").at(0).at("revision");
    request["confirm"] = true;
    const json receipt = command("coupon.delete", request);
    EXPECT_EQ(receipt.at("state"), "applied");
    EXPECT_EQ(command("coupon.delete", request), receipt);
    EXPECT_NE(get(QStringLiteral("coupons?q=")).at("items").at(0).at("id"), request.at("coupon_id"));
}

TEST_F(SimulatorWorkspaceTest, CouponFormProductsAndSavesKeepTheirTexts) {
    run();
    // Id 0 gives an empty form that still has a revision, and the save of a new coupon sends that
    // revision back.
    const json blank = get(QStringLiteral("coupon-form?coupon_id=0&refresh=1"));
    EXPECT_EQ(blank.at("coupon").at("title"), "");
    EXPECT_EQ(blank.at("categories").size(), 3u);
    // Over 200 products, 20 a page, searched by title.
    const json page = get(QStringLiteral("coupon-products?q="));
    ASSERT_EQ(page.at("items").size(), 20u);
    const json bags = get(QStringLiteral("coupon-products?q=sac"));
    ASSERT_EQ(bags.at("items").size(), 20u);
    // The search text is repeated with the cursor. `sac` matches 23 products: 20 on the first page
    // and 3 here.
    const json rest = get(QStringLiteral("coupon-products?q=sac&before=") +
                          QString::fromStdString(bags.at("next_before").get<std::string>()));
    EXPECT_EQ(rest.at("items").size(), 3u);
    EXPECT_TRUE(rest.at("next_before").is_null());

    json request = identity();
    request["coupon_id"] = 0;
    request["revision"] = blank.at("revision");
    // Starts from the blank coupon so that every field of the form is sent, unlike the store
    // settings, where only the changes are.
    json coupon = blank.at("coupon");
    coupon["title"] = "SACS";
    coupon["amount"] = "12.5";
    // Not a whole number on purpose: the listing must return `3,5` as typed, which would fail if
    // the text were converted on the way.
    coupon["usage_limit"] = "3,5";
    coupon["product_ids"] = {bags.at("items").at(0).at("id")};
    request["coupon"] = coupon;
    const json receipt = command("coupon.save", request);
    ASSERT_EQ(receipt.at("state"), "applied");
    EXPECT_EQ(command("coupon.save", request), receipt);
    const json listed = get(QStringLiteral("coupons?q=SACS"));
    ASSERT_EQ(listed.at("items").size(), 1u);
    EXPECT_EQ(listed.at("items").at(0).at("usage_limit"), "3,5");
    const std::int64_t id = listed.at("items").at(0).at("id").get<std::int64_t>();
    const json held = get(QStringLiteral("coupon-form?coupon_id=") + QString::number(id) + QStringLiteral("&refresh=1"));
    // rfind() with position 0 tests a prefix. The save sent only a product id, so the title here
    // was looked up for the form.
    EXPECT_EQ(held.at("selected_products").at(0).at("title").get<std::string>().rfind("Sac", 0), 0u);
    // A save against an older revision is refused.
    json stale = identity();
    stale["coupon_id"] = id;
    // The coupon itself is sent unchanged, leaving the made-up revision as the reason for the
    // refusal.
    stale["revision"] = "c0";
    stale["coupon"] = held.at("coupon");
    EXPECT_EQ(command("coupon.save", stale).at("code"), "coupon_conflict");
}

TEST_F(SimulatorWorkspaceTest, CommunityAnswersPassTheirValidatorAndCommandsApply) {
    run();
    // The bootstrap lies outside the workspace prefix, so get() cannot reach it.
    const json bootstrap = awaitTask(client->get(QStringLiteral("/bootstrap")));
    EXPECT_EQ(bootstrap.at("capabilities").at("platform_community"), true);
    EXPECT_EQ(bootstrap.at("capabilities").at("platform_reviews_cache"), true);
    // The same name serves as the page path and as the kind that selects the validator's rules.
    // The document page stands apart below because it needs a query.
    for (const char* kind : {"verification", "badges", "followers", "follower-products", "reviews", "reviews-history",
                             "reviews-notifications"}) {
        EXPECT_NO_THROW(qvoCommunityData(get(QString::fromLatin1(kind)), kind)) << kind;
    }
    EXPECT_NO_THROW(
        qvoCommunityData(get(QStringLiteral("verification-document?media_id=61")), "verification-document"));
    const json followers = get(QStringLiteral("followers?page=2&sort=recent"));
    // Page 2 is the last one. It fits the 40 followers counted by the suggestion below: 25 on page
    // 1 and 15 here.
    EXPECT_EQ(followers.at("items").size(), 15u);
    EXPECT_EQ(followers.at("pagination").at("has_more"), false);

    // A first synchronisation, then the same page with its etag and ids: unchanged; an unknown id is deleted.
    const json first = qvoCommunityData(get(QStringLiteral("reviews-sync?page=1&rating=0")), "reviews-sync");
    EXPECT_EQ(first.at("unchanged"), false);
    EXPECT_EQ(first.at("items").size(), 25u);
    // Joins the ids with commas and no leading one, as in `3001,3002`, the form in which the next
    // two requests list what they already hold.
    QString ids;
    for (const auto& item : first.at("items")) {
        ids += (ids.isEmpty() ? QString() : QStringLiteral(",")) + QString::number(item.at("id").get<std::int64_t>());
    }
    const QString etag = QString::fromStdString(first.at("etag").get<std::string>());
    // Both values go into one arg() call, which fills the markers in a single pass, so a percent
    // sign inside the etag is not taken for a marker.
    const json again = qvoCommunityData(
        get(QStringLiteral("reviews-sync?page=1&rating=0&if_none_match=%1&known_ids=%2").arg(etag, ids)),
        "reviews-sync");
    EXPECT_EQ(again.at("unchanged"), true);
    // The etag still matches, but the extra id must be reported as deleted, so the answer cannot
    // be `unchanged`.
    const json gone = qvoCommunityData(
        get(QStringLiteral("reviews-sync?page=1&rating=0&if_none_match=%1&known_ids=%2,99999").arg(etag, ids)),
        "reviews-sync");
    EXPECT_EQ(gone.at("unchanged"), false);
    EXPECT_EQ(gone.at("deleted_ids"), json::array({99999}));

    // The five commands.
    json request = identity();
    request["product_id"] = 9101;
    request["message"] = "";
    // With this flag the empty id list does not mean nobody: the receipt counts all 40 followers.
    request["all_followers"] = true;
    request["follower_ids"] = json::array();
    const json suggested = command("followers.suggest", request);
    ASSERT_EQ(suggested.at("state"), "applied") << suggested.dump();
    EXPECT_EQ(suggested.at("data").at("requested_count"), 40);
    const std::string campaign = suggested.at("data").at("campaign_id").get<std::string>();
    const json progress = qvoCommunityData(
        get(QStringLiteral("followers-campaign?campaign_id=") + QString::fromStdString(campaign)), "followers-campaign");
    // The first reading finds the campaign halfway, 20 of 40, hence still `processing`.
    EXPECT_EQ(progress.at("sent_count"), 20);
    EXPECT_EQ(progress.at("status"), "processing");
    json seen = identity();
    seen["review_ids"] = json::array({3003});
    EXPECT_EQ(command("reviews.seen", seen).at("state"), "applied");
    json report = identity();
    report["comment_id"] = 3001;
    EXPECT_EQ(command("reviews.report", report).at("state"), "applied");
    json read = identity();
    read["notification_ids"] = json::array({"n1"});
    EXPECT_EQ(command("reviews.notifications_read", read).at("state"), "applied");
    // Read for its revision, which the save must quote; the sections sent below hold the phone
    // alone.
    const json verification = get(QStringLiteral("verification"));
    json save = identity();
    save["revision"] = verification.at("revision");
    save["submit_for_review"] = true;
    save["sections"] = {{"phone", {{"number", "70 11 22 33"}, {"country_code", "+226"}}}};
    EXPECT_EQ(command("verification.save", save).at("state"), "applied");
    const json after = get(QStringLiteral("verification"));
    EXPECT_EQ(after.at("methods").at("phone").at("number"), "70 11 22 33");
    // One later read shows the effect of two commands: review 3001 is now reported and review 3003
    // is no longer new.
    const json reviews = get(QStringLiteral("reviews?page=1"));
    for (const auto& item : reviews.at("items")) {
        if (item.at("id") == 3001) {
            EXPECT_EQ(item.at("reported"), true);
        }
        if (item.at("id") == 3003) {
            EXPECT_EQ(item.at("is_new"), false);
        }
    }
    EXPECT_TRUE(operations().empty());
}

TEST_F(SimulatorWorkspaceTest, CommunityStartOptionsBendTheAnswers) {
    run({"--reviews-forbidden", "--community-reject"});
    // Written out instead of using failureCode() because the HTTP status is what counts here. An
    // answer without an exception is recorded as a failure.
    try {
        (void)get(QStringLiteral("reviews-sync?page=1"));
        ADD_FAILURE() << "the synchronisation was answered";
    } catch (const ApiFailure& failure) {
        EXPECT_EQ(failure.statusCode(), 403);
    }
    json seen = identity();
    seen["review_ids"] = json::array({3003});
    // The rejection arrives as an ordinary receipt with a message for the user, not as an
    // exception, so the command call itself succeeds.
    const json receipt = command("reviews.seen", seen);
    EXPECT_EQ(receipt.at("state"), "rejected");
    EXPECT_EQ(receipt.at("message"), "La plateforme a refusé cette demande.");
}

} // namespace
} // namespace tlr::test
