#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/qvo_prompts.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tlr {

class StoreController;

// The operation state of one marketplace screen: one operation at a time under the busy flag, its failure
// banner and success notice, and the server's pending operations with the card that settles them. A screen
// owns one, gives it the load that ends every operation, and draws what it holds on `changed`.
//
// Writes stay closed while the pending operations are being read or could not be read: a screen never offers
// a new write while it does not know what is still pending (`writesOpen`).
class QvoOperations : public QObject {
    Q_OBJECT

public:
    // One asynchronous step of an operation. Pass a plain lambda that calls a coroutine with value parameters
    // (never a capturing coroutine lambda).
    using Step = std::function<QCoro::Task<>()>;

    QvoOperations(StoreController& controller, std::shared_ptr<QvoPrompts> prompts, QObject* parent = nullptr);
    ~QvoOperations() override;

    // The screen's normal load, run at the end of every operation; it keeps the operation's failure banner.
    void setReload(Step reload) { _reload = std::move(reload); }

    // `_run`: nothing while busy; otherwise busy, banners cleared, the local server checked, the step awaited;
    // a failure becomes the error banner; at the end busy is cleared and the reload runs. Never throws.
    QCoro::Task<> run(Step step);
    // The same without the local-server check, keeping the success notice (the editor's opening).
    QCoro::Task<> runUnchecked(Step step);

    // POSTs the command {"action", "request"} through the controller's client and applies its receipt.
    QCoro::Task<> sendCommand(std::string action, nlohmann::json request);
    // Applies a receipt (see qvoReceipt): sets the notice, or throws.
    void applyReceipt(const nlohmann::json& answer);

    // `_resume`: with `dismiss` the user is asked first ("J’ai vérifié sur le site"); then, inside `run`, the
    // resume request is sent and a receipt applied. Returns the pending operation when the server asked for
    // its file again (the screen then uploads it under the operation's own request), else none.
    QCoro::Task<std::optional<nlohmann::json>> resume(nlohmann::json operation, bool dismiss = false);

    // Reads the pending operations (`_operationsLoading` must already be set by the load); the result is
    // applied only while `current()` still holds, and the flag is the load's to clear.
    QCoro::Task<> readPending(std::function<bool()> current);

    // Load bookkeeping: a load that starts clears the banners it owns.
    void startLoad(bool keepError, bool readsPending);
    void setOperationsLoading(bool loading);
    void setError(std::optional<QString> error);
    void setInfo(std::optional<QString> info);

    bool busy() const { return _busy; }
    // The failure banner in French (the screen translates it when shown); the notice and the pending error
    // are already in the language of the moment they were made.
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& info() const { return _info; }
    const std::vector<nlohmann::json>& pending() const { return _pending; }
    const std::optional<QString>& pendingError() const { return _pendingError; }
    bool operationsLoading() const { return _operationsLoading; }
    // No operation reading under way and the pending operations known.
    bool writesOpen() const { return !_operationsLoading && !_pendingError; }

    // Ends the screen's work: later answers are dropped and nothing notifies.
    void close();
    bool closed() const { return _closed; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> runStep(std::shared_ptr<Step> step, bool checkServer, bool clearInfo);
    QCoro::Task<> readPendingStep(std::shared_ptr<std::function<bool()>> stillCurrent);
    QCoro::Task<> resumeStep(nlohmann::json request, std::shared_ptr<std::optional<nlohmann::json>> answer);
    void notify();

    StoreController& _controller;
    std::shared_ptr<QvoPrompts> _prompts;
    Step _reload;
    bool _closed = false;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<QString> _info;
    std::vector<nlohmann::json> _pending;
    std::optional<QString> _pendingError;
    bool _operationsLoading = false;
    Lifetime _lifetime;
};

} // namespace tlr
