#pragma once

// What the web view tests of this program share: the store simulator (its demo payment host and shop site on
// the site listener), two page servers (one under a key the view is told to accept, one under another key), the
// folders the process writes in, and why QtWebEngine could not start, when it could not.

#include "simulator_run.h"

#include "test_support/fake_store_server.h"

#include <QString>

#include <memory>
#include <optional>

namespace tlr::test {

struct WebEngineSite {
    // The run's own folder: "home" (HOME and the XDG folders), "tmp" (TMPDIR) and "servers" (the servers' data).
    QString root;
    std::unique_ptr<SimulatorRun> simulator;
    // "https://pages.tellaro.test/…": test pages under a key in the view's accepted list.
    std::unique_ptr<FakeStoreServer> pages;
    // "https://other.tellaro.test/…": a page under a key nobody accepted.
    std::unique_ptr<FakeStoreServer> other;
    // Set when QtWebEngine cannot start here: the tests skip, giving it.
    std::optional<QString> startFailure;

    QString home() const { return root + QStringLiteral("/home"); }
    QString tmp() const { return root + QStringLiteral("/tmp"); }
    QString servers() const { return root + QStringLiteral("/servers"); }
};

// The program's site (set up before the first test).
WebEngineSite& webEngineSite();

} // namespace tlr::test
