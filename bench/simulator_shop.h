#pragma once

// What the benchmarks that run against the store simulator process share: the shop's set-up (the simulator started
// in the scratch folder, a controller beside it paired with it, the sign-in), the interface thread's CPU clock, and
// a wait on a task that wakes the event loop for nothing else.
#include "tellaro_controller/store_controller.h"
#include "test_support/await_task.h"
#include "test_support/simulator_process.h"

#include <QDir>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QTimer>

#include <time.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tlr::bench {

// Starts the simulator in the shop's scratch folder with these arguments, and a controller (its support folder
// beside the simulator's, its timers off, its secrets in the shop's storage) paired with it as "Caisse 01". The
// shop has `temp` (a QTemporaryDir), `sim`, `storage` and `controller`.
template <class Shop> void pairWithSimulator(Shop& shop, std::vector<std::string> simulatorArguments) {
    shop.sim = std::make_unique<test::SimulatorProcess>(shop.temp.filePath("simulator").toStdString(),
                                                        std::move(simulatorArguments));
    const QString support = shop.temp.filePath("support");
    QDir().mkpath(support);
    StoreControllerServices services;
    services.secureStorage = shop.storage;
    services.supportDirectory = [support] {
        return support;
    };
    services.startTimers = false;
    shop.controller = std::make_unique<StoreController>(std::move(services));
    StoreController& c = *shop.controller;
    test::awaitTask(c.initialize());
    test::awaitTask(c.pair(QString::fromStdString(shop.sim->pairingCode()), QStringLiteral("Caisse 01"),
                           QString::fromStdString(shop.sim->pin()), QString::fromStdString(shop.sim->url())),
                    std::chrono::seconds(60));
}

// The user name of the simulator's first employee.
inline std::string firstEmployee(test::SimulatorProcess& sim) {
    return sim.info().at("employees").at(0).at("username").get<std::string>();
}

// Signs the employee in with the password the simulator gave them.
inline void signIn(StoreController& c, test::SimulatorProcess& sim, const std::string& user,
                   std::chrono::milliseconds limit) {
    test::awaitTask(c.login(QString::fromStdString(user), QString::fromStdString(sim.password(user))), limit);
}

// The CPU time of the calling thread so far, in milliseconds.
inline double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

namespace detail {

struct QuietRun {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
};

inline QCoro::Task<> driveQuietly(QCoro::Task<> task, std::shared_ptr<QuietRun> run) {
    try {
        co_await task;
    } catch (...) {
        run->failure = std::current_exception();
    }
    run->done = true;
    run->loop.quit();
}

} // namespace detail

// Runs the event loop until the task ends, waking for nothing else: awaitTask's 10 ms tick (400 wake-ups in a
// round of 4 s) would be counted as the round's own interface time. Throws when the limit passes first, or what
// the task threw.
inline void awaitQuietly(QCoro::Task<> task, std::chrono::milliseconds limit) {
    auto run = std::make_shared<detail::QuietRun>();
    auto driver = detail::driveQuietly(std::move(task), run);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &run->loop, &QEventLoop::quit);
    deadline.start(limit);
    if (!run->done) {
        run->loop.exec();
    }
    if (!run->done) {
        throw std::runtime_error("the round did not end in time");
    }
    if (run->failure) {
        std::rethrow_exception(run->failure);
    }
}

} // namespace tlr::bench
