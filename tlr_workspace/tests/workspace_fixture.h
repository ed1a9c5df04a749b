/*
 * Puts a store controller in front of a fake server, so that workspace tests run without a screen
 * or a network service. Set-up signs in, then gives the session its permissions and turns the
 * workspace capability on. Dialog questions go to scripted queues, which a test fills before the
 * action that asks. Afterwards the test reads the recorded questions, and picks the server's
 * recorded requests by method and path to check their query.
 */
#pragma once

// A signed-in register on the fake store server with the marketplace workspace: the permissions and the
// bootstrap capability the workspace needs, scripted dialogs, and helpers to answer and read the workspace
// routes.

#include "controller_fixture.h"

#include "tlr_workspace/qvo_prompts.h"

#include <deque>
#include <mutex>

namespace tlr::test {

// Answers the workspace's dialogs from the test: a queue of answers per kind (an empty queue answers
// "cancel"), and the questions asked.
class ScriptedPrompts final : public QvoPrompts {
public:
    // The question is recorded before the queue is looked at, so a test sees it even with no
    // answer ready. With confirmAnswers holding one true, the first call gives true and the second
    // false.
    QCoro::Task<bool> confirm(QvoConfirmation confirmation) override {
        confirmations.push_back(confirmation);
        bool answer = false;
        if (!confirmAnswers.empty()) {
            answer = confirmAnswers.front();
            confirmAnswers.pop_front();
        }
        co_return answer;
    }
    // A queued entry may itself be an empty optional: it cancels one dialog and uses up its place,
    // so a test can cancel the first and answer the second. Group labels pile up, but the
    // extensions are those of the last call.
    QCoro::Task<std::optional<QString>> openFile(QString groupLabel, QStringList extensions) override {
        openGroups.push_back(groupLabel);
        openExtensions = extensions;
        std::optional<QString> answer;
        if (!openAnswers.empty()) {
            answer = openAnswers.front();
            openAnswers.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> saveFile(QString suggestedName) override {
        suggestedNames.push_back(suggestedName);
        std::optional<QString> answer;
        if (!saveAnswers.empty()) {
            answer = saveAnswers.front();
            saveAnswers.pop_front();
        }
        co_return answer;
    }

    std::deque<bool> confirmAnswers;
    std::deque<std::optional<QString>> openAnswers;
    std::deque<std::optional<QString>> saveAnswers;
    std::vector<QvoConfirmation> confirmations;
    std::vector<QString> openGroups;
    QStringList openExtensions;
    std::vector<QString> suggestedNames;
};

class WorkspaceTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        // A failed assertion leaves SetUp here with prompts still null; gtest then skips the test
        // body.
        ASSERT_TRUE(controller->serverOk());
        setPermissions({"devices.pair", "catalog.manage"});
        StoreControllerTestAccess::setBootstrap(*controller, bootstrapValue());
        // The route serves the same value as the one set in the controller, so reading it again
        // keeps the capability on.
        server->route("GET", "/test/bootstrap", Reply::ok(bootstrapValue()));
        prompts = std::make_shared<ScriptedPrompts>();
    }

    static nlohmann::json bootstrapValue() {
        return {{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", {{"platform_workspace", true}}}};
    }
    void setPermissions(nlohmann::json permissions) {
        StoreControllerTestAccess::setSession(
            *controller,
            {{"session_token", "session-1"}, {"employee_id", "employee-1"}, {"permissions", std::move(permissions)}});
    }

    std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (auto& request : server->requests()) {
            if (request.method == method && request.path == path) {
                found.push_back(request);
            }
        }
        return found;
    }
    std::size_t countOf(const std::string& method, const std::string& path) const {
        return requestsTo(method, path).size();
    }

    std::shared_ptr<ScriptedPrompts> prompts;
};

// The query parameters of a recorded request, decoded, in their order.
inline std::vector<std::pair<std::string, std::string>> queryOf(const RecordedRequest& request) {
    std::vector<std::pair<std::string, std::string>> parameters;
    const QString query = QString::fromStdString(request.query);
    // Splitting comes before decoding, so an encoded separator stays inside its value:
    // "search=a%26b&area=client" gives search "a&b" and area "client".
    for (const QString& part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const auto equal = part.indexOf(QLatin1Char('='));
        const QString name = equal < 0 ? part : part.left(equal);
        const QString value = equal < 0 ? QString() : part.mid(equal + 1);
        parameters.emplace_back(QUrl::fromPercentEncoding(name.toUtf8()).toStdString(),
                                QUrl::fromPercentEncoding(value.toUtf8()).toStdString());
    }
    return parameters;
}

// The first match wins when a name is repeated. A parameter present without a value gives an empty
// string, which differs from nullopt for an absent one.
inline std::optional<std::string> parameter(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : queryOf(request)) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace tlr::test
