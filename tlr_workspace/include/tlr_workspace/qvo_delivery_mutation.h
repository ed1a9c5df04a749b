#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tlr {

class StoreController;

// The command behaviour the delivery editors share: a change leaves as one workspace command whose request
// ("operation_id", "created_at" and the editor's fields) is built at the first send and kept, byte for byte,
// while its outcome is not final, so that "Réessayer" asks the server about the same operation.
//
// States: idle (no request), sending (`busy`), held (a request whose outcome is unknown: a time-out, a lost
// answer, a receipt neither applied nor rejected, an applied receipt without data). A rejection and an applied
// receipt end the operation; a failed server check before the first build holds nothing.
class _Mutation : public QObject {
    Q_OBJECT

public:
    _Mutation(StoreController& controller, std::string action, QObject* parent = nullptr);
    ~_Mutation() override;

    // The applied receipt's "data", or none (already busy, a failure, a rejection, an unconfirmed outcome).
    // Never throws: a failure's text, already translated, lands in `message`. While a request is held the
    // fields are ignored and the held request is sent again unchanged.
    QCoro::Task<std::optional<nlohmann::json>> submit(nlohmann::json fields);

    bool busy() const { return _busy; }
    const std::optional<nlohmann::json>& request() const { return _request; }
    const std::optional<QString>& message() const { return _message; }
    // Inputs lock while sending, while a request is held, and while the local server is not reachable; save
    // buttons follow their own rules so that a held request stays retryable.
    bool blocked() const;

    // The editor's own message (a refused input), shown in the same place.
    void setMessage(std::optional<QString> message);
    // The editor was refilled from new data: the held request and the message are dropped.
    void reset();
    // The editor is gone: later answers change nothing and nothing notifies.
    void close();
    const std::string& action() const { return _action; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<nlohmann::json> send(nlohmann::json request);

    StoreController& _controller;
    std::string _action;
    bool _busy = false;
    std::optional<nlohmann::json> _request;
    std::optional<QString> _message;
    Lifetime _lifetime;
};

} // namespace tlr
