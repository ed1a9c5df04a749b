/*
 * Runs store operations one at a time and keeps the state a screen shows about them: the busy
 * flag, the last error, the receipt text and the list of pending operations. run and runUnchecked
 * both end in runStep, which takes the busy flag, awaits the step, records a failure, announces
 * the change and then awaits the reload callback. sendCommand and resumeStep post to the client
 * and pass a receipt on to applyReceipt. Awaits go through _lifetime.wait, and _closed is tested
 * again after them before any shown state is written.
 */
#include "tlr_workspace/qvo_operations.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/domain_error.h"

#include <QLoggingCategory>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(workspaceLog, "tlr.workspace")

constexpr const char* kServerRequired = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");

QvoConfirmation dismissConfirmation() {
    return {QString::fromUtf8(TLR_TR("Résultat vérifié sur le site ?")), QString(),
            QString::fromUtf8(TLR_TR("Vérifiez le produit ou le fichier dans votre compte vendeur avant de fermer "
                                     "cette demande. Aucune opération ne sera relancée.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("J’ai vérifié sur le site"))};
}

QString pendingErrorText(const std::exception_ptr& failure) {
    return AppStrings::text("Demandes à vérifier") + labelColon() + AppStrings::text(friendlyError(failure));
}

} // namespace

QvoOperations::QvoOperations(StoreController& controller, std::shared_ptr<QvoPrompts> prompts, QObject* parent)
    : QObject(parent), _controller(controller), _prompts(std::move(prompts)) {}

QvoOperations::~QvoOperations() {
    _closed = true;
}

// After this, new operations return at once and notify stays silent. A step already under way is
// not interrupted here, but its outcome is no longer stored.
void QvoOperations::close() {
    _closed = true;
}

void QvoOperations::notify() {
    if (!_closed) {
        Q_EMIT changed();
    }
}

// A plain function rather than a coroutine: it moves the step to the heap, so the frame of runStep
// holds a pointer and the callable stays alive while its task is awaited.
QCoro::Task<> QvoOperations::run(Step step) {
    return runStep(std::make_shared<Step>(std::move(step)), true, true);
}

// Skips the server check and leaves the previous _info in place, so an earlier receipt stays
// visible while this step runs.
QCoro::Task<> QvoOperations::runUnchecked(Step step) {
    return runStep(std::make_shared<Step>(std::move(step)), false, false);
}

QCoro::Task<> QvoOperations::runStep(std::shared_ptr<Step> step, bool checkServer, bool clearInfo) {
    // A call made while another step runs is ignored, not queued. It returns normally, so the
    // caller cannot tell from the task that nothing was done.
    if (_busy || _closed) {
        co_return;
    }
    // Must be set before the first await: a second call arriving while this one is suspended has
    // to meet the guard above.
    _busy = true;
    _error.reset();
    if (clearInfo) {
        _info.reset();
    }
    notify();
    std::exception_ptr failure;
    try {
        if (checkServer) {
            co_await _lifetime.wait(_controller.requireLocalServer());
        }
        // The object may have been closed while the server check was awaited, and the step must
        // not start then.
        if (!_closed) {
            co_await _lifetime.wait((*step)());
        }
    } catch (...) {
        // Looks at the exception before it is stored. Whatever it rethrows leaves the coroutine
        // here and is not shown as an operation error.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (_closed) {
        co_return;
    }
    if (failure) {
        _error = friendlyError(failure);
        // Rethrown just to reach what() for the log. The user sees the text from friendlyError
        // instead, and an exception outside std::exception is not logged.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            qCInfo(workspaceLog) << "workspace operation failed:" << e.what();
        } catch (...) {
        }
    }
    // Released before the reload, so a new operation can start while the reload is awaited. The
    // reload runs after a failed step too, and its own failure does not replace _error.
    _busy = false;
    notify();
    if (_reload) {
        try {
            co_await _lifetime.wait(_reload());
        } catch (const std::exception& e) {
            // The screen's load reports its own failures; this only keeps them out of the event loop.
            qCWarning(workspaceLog) << "reload after an operation failed:" << e.what();
        } catch (...) {
        }
    }
}

void QvoOperations::applyReceipt(const nlohmann::json& answer) {
    QString notice = qvoReceipt(answer);
    if (!_closed) {
        _info = std::move(notice);
    }
}

// Failures are thrown to the caller, not stored. Inside a step, runStep catches them and turns
// them into _error.
QCoro::Task<> QvoOperations::sendCommand(std::string action, nlohmann::json request) {
    QPointer<StoreClient> client(_controller.client());
    if (!client) {
        throw DomainError("server_required", kServerRequired);
    }
    const QString path = QString::fromLatin1(qvo::kCommandPath);
    nlohmann::json body = qvoCommandBody(action, std::move(request));
    const nlohmann::json answer = co_await _lifetime.wait(client->post(path, std::move(body)));
    applyReceipt(answer);
}

// A step returns no value, so the reply leaves through the shared answer. It is written before its
// kind is examined, because resume must also see a reply that is not a receipt.
QCoro::Task<> QvoOperations::resumeStep(nlohmann::json request, std::shared_ptr<std::optional<nlohmann::json>> answer) {
    QPointer<StoreClient> client(_controller.client());
    if (!client) {
        throw DomainError("server_required", kServerRequired);
    }
    const QString path = QString::fromLatin1(qvo::kResumePath);
    nlohmann::json reply = co_await _lifetime.wait(client->post(path, std::move(request)));
    *answer = reply;
    if (qvoResumeKind(reply) == QvoResumeKind::receipt) {
        applyReceipt(reply);
    }
}

// Gives the operation back in one case: the reply asks for a file. Busy, closed, declined, failed
// and completed calls all give nullopt.
QCoro::Task<std::optional<nlohmann::json>> QvoOperations::resume(nlohmann::json operation, bool dismiss) {
    if (_busy || _closed) {
        co_return std::nullopt;
    }
    if (dismiss) {
        // The local copy keeps the prompts object alive during the await. Without prompts the
        // answer counts as no, so nothing is dismissed unconfirmed.
        const auto prompts = _prompts;
        QvoConfirmation question = dismissConfirmation();
        const bool yes = prompts ? co_await _lifetime.wait(prompts->confirm(std::move(question))) : false;
        if (!yes || _closed) {
            co_return std::nullopt;
        }
    }
    auto answer = std::make_shared<std::optional<nlohmann::json>>();
    const nlohmann::json request = qvoResumeRequest(qvoText(operation, "operation_id"), dismiss);
    Step step = [this, request, answer] {
        return resumeStep(request, answer);
    };
    co_await _lifetime.wait(run(std::move(step)));
    if (_closed) {
        co_return std::nullopt;
    }
    if (*answer && qvoResumeKind(**answer) == QvoResumeKind::needFile) {
        co_return operation;
    }
    co_return std::nullopt;
}

void QvoOperations::startLoad(bool keepError, bool readsPending) {
    if (!keepError) {
        _error.reset();
    }
    _operationsLoading = false;
    // Only a load that reads the pending operations again may forget that reading them failed: otherwise a
    // silent reload would reopen every write while what is pending is still unknown.
    if (readsPending) {
        _pendingError.reset();
    }
}

void QvoOperations::setOperationsLoading(bool loading) {
    _operationsLoading = loading;
}

void QvoOperations::setError(std::optional<QString> error) {
    _error = std::move(error);
}

void QvoOperations::setInfo(std::optional<QString> info) {
    _info = std::move(info);
}

QCoro::Task<> QvoOperations::readPending(std::function<bool()> current) {
    // The test is kept behind a pointer: a coroutine taking a callable by value frees its captures twice
    // (GCC 12).
    return readPendingStep(std::make_shared<std::function<bool()>>(std::move(current)));
}

// A failed read keeps the previous _pending list and sets _pendingError. A successful read
// replaces the list but does not clear that error, which is the job of startLoad.
QCoro::Task<> QvoOperations::readPendingStep(std::shared_ptr<std::function<bool()>> stillCurrent) {
    QPointer<StoreClient> client(_controller.client());
    std::exception_ptr failure;
    std::vector<nlohmann::json> operations;
    try {
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        const QString path = QString::fromLatin1(qvo::kOperationsPath);
        const nlohmann::json answer = co_await _lifetime.wait(client->get(path));
        operations = qvoPendingOperations(answer);
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Asked after the await, because a newer load may have begun meanwhile, and this older answer
    // must then change nothing.
    if (_closed || !(*stillCurrent)()) {
        co_return;
    }
    if (failure) {
        _pendingError = pendingErrorText(failure);
    } else {
        _pending = std::move(operations);
    }
    notify();
}

} // namespace tlr
