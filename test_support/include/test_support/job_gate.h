#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace tlr::test {

// Holds a job on its own thread (a journal reading or write) until the test opens the gate: the job calls the
// function `holder()` gives, which says the job is running and then waits. The test waits for `reached()`,
// does what must happen meanwhile, then `open()`s. A gate dropped unopened (a failed assertion) lets the job go,
// so a failing test does not hang its store's thread.
class JobGate {
public:
    JobGate() : _entered(std::make_shared<std::promise<void>>()), _enteredSeen(_entered->get_future()) {}
    JobGate(const JobGate&) = delete;
    JobGate& operator=(const JobGate&) = delete;

    // For one job only.
    std::function<void()> holder() const {
        return [entered = _entered, released = _released] {
            entered->set_value();
            released.wait();
        };
    }

    bool reached(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return _enteredSeen.wait_for(limit) == std::future_status::ready;
    }

    void open() { _release.set_value(); }

private:
    std::promise<void> _release;
    std::shared_future<void> _released = _release.get_future().share();
    std::shared_ptr<std::promise<void>> _entered;
    std::future<void> _enteredSeen;
};

} // namespace tlr::test
