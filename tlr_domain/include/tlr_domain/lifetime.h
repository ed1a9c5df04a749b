#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tlr {

// The rule for every coroutine that belongs to an object (a screen, a dialog, a card, a state object): after a
// wait it goes on only while its owner lives, and, when the wait names a Generation, only while that generation
// is the one the wait began in. The owner holds a Lifetime as its LAST member (so it ends before any other member
// is destroyed) and writes every wait as
//
//     const nlohmann::json answer = co_await _lifetime.wait(client->get(path));            // owner alive
//     const nlohmann::json page = co_await _lifetime.wait(client->get(path), _generation); // and same generation
//
// The awaited value is handed back only once the check has passed; otherwise the wait throws Stopped, which
// unwinds the coroutine without touching the owner. An exception of the awaited work arrives unchanged while the
// owner lives, and becomes Stopped when it does not (so a catch block never reports into a freed screen).
//
// - Stopped derives from nothing, so `catch (const std::exception&)` lets it through. A `catch (...)` begins with
//   rethrowIfStopped().
// - A task nobody awaits ends quietly on Stopped: QCoro drops the exception of a task whose handle was let go.
//   A task that is awaited passes Stopped on to its caller, which ends too (the work it waited for was
//   abandoned).
// - Anything QCoro can await is accepted: QCoro::Task<T> (a named one is passed with std::move), a QFuture,
//   qCoro(object, &Class::signal), qCoro(timer).waitForTimeout(), a QNetworkReply*.
// - A destructor that aborts its pending work (which resumes waits at once) calls _lifetime.end() first; so does
//   a close that must stop the screen's coroutines before the object is deleted.
// - A coroutine that belongs to no object (a free function, a prompt seam reading only its own locals) writes
//   `co_await unowned(...)`, so that every wait says which of the two it is.
// - Nothing whose destructor touches the owner may be a local living across a wait.
struct Stopped final {};

// Rethrows the exception being handled when it is Stopped; otherwise returns. Only valid inside a catch block.
inline void rethrowIfStopped() {
    try {
        throw;
    } catch (const Stopped&) {
        throw;
    } catch (...) {
    }
}

// A counter its owner moves on when what a pending answer was asked for is no longer on screen (the session, the
// page, the language). Waits begun before the move end in Stopped. Copies share the same counter.
class Generation {
public:
    Generation() : _count(std::make_shared<std::uint64_t>(0)) {}

    void advance() noexcept { ++*_count; }

private:
    friend class Lifetime;
    std::shared_ptr<std::uint64_t> _count;
};

namespace detail {

struct LifetimeState {
    bool alive = true;
};

template <typename A>
using TransformedAwaitable =
    decltype(std::declval<QCoro::detail::TaskPromiseBase&>().await_transform(std::declval<A>()));

template <typename A>
using AwaitedValue = typename QCoro::detail::awaitable_return_type<std::remove_cvref_t<TransformedAwaitable<A>>>::type;

inline void checkStillWanted(const LifetimeState& state, const std::shared_ptr<const std::uint64_t>& generation,
                             std::uint64_t mark) {
    if (!state.alive || (generation && *generation != mark)) {
        throw Stopped{};
    }
}

// A free coroutine holding shared state only: the Lifetime itself may be gone when it resumes.
template <typename T, typename A>
QCoro::Task<T> waitWhileWanted(std::shared_ptr<const LifetimeState> state, A awaitable,
                               std::shared_ptr<const std::uint64_t> generation, std::uint64_t mark) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(awaitable);
        } catch (...) {
            failure = std::current_exception();
        }
        checkStillWanted(*state, generation, mark);
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(awaitable));
        } catch (...) {
            failure = std::current_exception();
        }
        checkStillWanted(*state, generation, mark);
        if (failure) {
            std::rethrow_exception(failure);
        }
        T result = std::move(*value);
        co_return result;
    }
}

} // namespace detail

class Lifetime {
public:
    Lifetime() : _state(std::make_shared<detail::LifetimeState>()) {}
    ~Lifetime() { end(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // Every wait begun or pending from now on ends in Stopped.
    void end() noexcept { _state->alive = false; }
    bool ended() const noexcept { return !_state->alive; }

    template <typename A> auto wait(A&& awaitable) const -> QCoro::Task<detail::AwaitedValue<A>> {
        return detail::waitWhileWanted<detail::AwaitedValue<A>, std::remove_cvref_t<A>>(
            _state, std::forward<A>(awaitable), nullptr, 0);
    }

    template <typename A>
    auto wait(A&& awaitable, const Generation& generation) const -> QCoro::Task<detail::AwaitedValue<A>> {
        return detail::waitWhileWanted<detail::AwaitedValue<A>, std::remove_cvref_t<A>>(
            _state, std::forward<A>(awaitable), generation._count, *generation._count);
    }

private:
    std::shared_ptr<detail::LifetimeState> _state;
};

// Marks a wait that belongs to no object: the coroutine reads nothing but its own locals after it.
template <typename A> std::remove_cvref_t<A> unowned(A&& awaitable) {
    return std::forward<A>(awaitable);
}

} // namespace tlr
