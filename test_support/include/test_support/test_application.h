#pragma once

#include "tlr_domain/event_net.h"

#include <gtest/gtest.h>

namespace tlr::test {

// The test mains' application: the same net as the register's, except that a caught failure fails the running
// test with the event and the receiver's class, so that the net never hides a fault from a test.
template <typename Base> class TestApplication : public Base {
public:
    TestApplication(int& argc, char** argv) : Base(argc, argv) {}

    bool notify(QObject* receiver, QEvent* event) override {
        return deliverCatching(
            receiver, event, [&] { return Base::notify(receiver, event); },
            [](const EventFailure& failure) {
                ADD_FAILURE() << "an exception escaped an event handler: " << failure.failure.toStdString() << " from "
                              << failure.event.toStdString() << " sent to " << failure.receiverClass.toStdString();
            });
    }
};

} // namespace tlr::test
