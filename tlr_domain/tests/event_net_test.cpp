/*
 * Checks what happens when a handler throws during Qt event delivery. One test calls
 * deliverCatching directly and inspects the failure it reports; the other sends events through the
 * running application and expects a recorded test failure, then a normal delivery. Thrower is the
 * receiver in both, and throws whatever its fault function throws.
 */
#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/event_net.h"

#include <QCoreApplication>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace tlr;

namespace {

// Q_OBJECT gives the class its own meta-object name, which the receiver check relies on, and is
// why the generated moc file is included at the end.
class Thrower : public QObject {
    Q_OBJECT
public:
    std::function<void()> fault;
    int handled = 0;

protected:
    void customEvent(QEvent*) override {
        // Counted before the fault runs, so a delivery that throws is counted too.
        ++handled;
        if (fault) {
            fault();
        }
    }
};

TEST(EventNet, TellsTheEventTheReceiverAndTheExceptionTypeButNeverItsText) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        QString failure;
    };
    const Case cases[] = {
        {"standard", [] { throw std::runtime_error("secret-token"); }, QStringLiteral("std::runtime_error")},
        {"domain", [] { throw DomainError("invalid_json", "secret-token"); }, QStringLiteral("tlr::DomainError")},
        {"other", [] { throw 7; }, QStringLiteral("int")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Thrower receiver;
        receiver.fault = c.fault;
        QEvent event(QEvent::User);
        EventFailure seen;
        // The qualified notify call bypasses any override in the application class, so the
        // exception reaches deliverCatching first.
        const bool handled = deliverCatching(
            &receiver, &event,
            [&] { return QCoreApplication::instance()->QCoreApplication::notify(&receiver, &event); },
            [&](const EventFailure& f) { seen = f; });
        EXPECT_FALSE(handled);
        EXPECT_EQ(seen.event, QStringLiteral("User"));
        EXPECT_TRUE(seen.receiverClass.endsWith(QStringLiteral("Thrower"))) << seen.receiverClass.toStdString();
        EXPECT_EQ(seen.failure, c.failure);
        EXPECT_FALSE(seen.failure.contains(QStringLiteral("secret")));
    }
}

TEST(EventNet, InTestsAnEscapedExceptionFailsTheTestAndTheLoopGoesOn) {
    Thrower receiver;
    receiver.fault = [] {
        throw std::runtime_error("boom");
    };
    // Passes only if the block records exactly one non-fatal failure containing this text.
    EXPECT_NONFATAL_FAILURE(
        {
            QEvent event(QEvent::User);
            QCoreApplication::sendEvent(&receiver, &event);
        },
        "std::runtime_error from User sent to");
    receiver.fault = nullptr;
    QEvent next(QEvent::User);
    QCoreApplication::sendEvent(&receiver, &next);
    // One delivery threw and one did not; a count of 2 shows that the second still arrived.
    EXPECT_EQ(receiver.handled, 2);
}

} // namespace

#include "event_net_test.moc"
