// A verification document uploaded to the store simulator process, signed in as "awa": placed once under its
// name, the same request again answering the same document.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tlr_workspace/qvo_review_binding.h"
#include "tlr_workspace/qvo_verification_upload.h"

#include <QBuffer>

namespace tlr::test {
namespace {

// Adds nothing to the sign-in fixture; TEST_F takes the suite's name from the class, so these
// tests are listed under their own.
class VerificationUploadSimulatorTest : public SignInTest {};

TEST_F(VerificationUploadSimulatorTest, AnUploadIsPlacedOnceAndTheSameRequestAnswersTheSameDocument) {
    // The simulator must outlive the controller's requests, so it is a local of the whole test.
    // The order below matters too: initialise, pair with its code and pin, then log in, since the
    // uploads need the session.
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());

    QvoPickedFile file;
    file.path = QStringLiteral("C:/Users/caisse/carte identité.pdf");
    file.name = QStringLiteral("carte identité.pdf");
    // This must equal the number of bytes the stream gives: "%PDF-1" is 6.
    file.length = 6;
    // Opens a new buffer on each call. The same file is uploaded three times below, and a shared
    // device would already be at its end for the second.
    file.stream = []() -> std::unique_ptr<QIODevice> {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData("%PDF-1");
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    };
    // The request is kept in a variable because repeating it is the point: sent again it answers
    // the first document, while a new request with the same bytes makes another one.
    const nlohmann::json request = qvoUploadRequest(QDateTime::currentDateTimeUtc());
    const std::int64_t first = awaitTask(qvoUploadVerificationFile(c.client(), file, request));
    EXPECT_GT(first, 0);
    EXPECT_EQ(awaitTask(qvoUploadVerificationFile(c.client(), file, request)), first);
    EXPECT_NE(awaitTask(qvoUploadVerificationFile(c.client(), file, qvoUploadRequest(QDateTime::currentDateTimeUtc()))),
              first);
}

TEST_F(VerificationUploadSimulatorTest, TheCommunityGatesAndTheReviewsContextPass) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    const nlohmann::json capabilities =
        awaitTask(c.client()->get(QStringLiteral("/integrations/solbury/workspace/capabilities?refresh=1")));
    // These are the features whose scope and service the simulator must both grant; one that is
    // lacking shows up by its name in the failure.
    for (const char* feature : {"verification", "badges", "followers", "reviews"}) {
        EXPECT_NO_THROW(qvoRequireCommunityScope(capabilities, feature)) << feature;
    }
    // Reading the context already checks it, as a bad authorisation, protocol, binding or vendor
    // would throw here.
    const auto context =
        qvoReviewContext(awaitTask(c.client()->get(QStringLiteral("/integrations/solbury/workspace/reviews-context"))));
    EXPECT_EQ(context.binding.size(), 64u);
    EXPECT_TRUE(qvoReviewCacheNeeded(std::nullopt, "identity", context));
}

} // namespace
} // namespace tlr::test
