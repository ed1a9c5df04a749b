// Verification documents uploaded one by one: the name sent is the last part of the path whichever separator
// it uses, an applied receipt gives the document id, and a receipt not applied leaves its outcome to check.

#include "workspace_fixture.h"

#include "tlr_workspace/qvo_verification_upload.h"

#include <QBuffer>

namespace tlr::test {
namespace {

constexpr const char* kUpload = "/integrations/solbury/workspace/verification-upload";

// Cuts the name at a forward slash only. For a path with backslashes lastIndexOf gives -1, so
// mid(0) leaves the whole path as the name, and the upload itself has to shorten it.
QvoPickedFile memoryFile(QString path, QByteArray bytes) {
    QvoPickedFile file;
    file.path = path;
    file.name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    file.length = bytes.size();
    // The bytes are captured by value, so the stream can still be opened after this function has
    // returned, and each opening starts from the first byte.
    file.stream = [bytes]() -> std::unique_ptr<QIODevice> {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(bytes);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    };
    return file;
}

class VerificationUploadTest : public WorkspaceTest {};

TEST_F(VerificationUploadTest, EachFileGoesUnderItsOwnNameAndGivesItsDocument) {
    server->route("POST", kUpload, Reply::ok({{"state", "applied"}, {"data", {{"document_id", 41}}}}));
    // Kept in a variable so that its operation id can be compared with the header that was sent.
    const nlohmann::json request = qvoUploadRequest(QDateTime::currentDateTimeUtc());
    const auto id = awaitTask(qvoUploadVerificationFile(
        controller->client(), memoryFile(QStringLiteral("C:/Users/caisse/a b.pdf"), "%PDF-1"), request));
    EXPECT_EQ(id, 41);
    const auto sent = requestsTo("POST", kUpload);
    ASSERT_EQ(sent.size(), 1u);
    // The header travels URI-encoded ("a%20b.pdf"); the server reads it decoded.
    EXPECT_EQ(sent[0].header("x-qvo-file-name"), "a b.pdf");
    // The operation id travels as a header because the body is nothing but the file's bytes.
    EXPECT_EQ(sent[0].header("x-qvo-operation"), request.at("operation_id").get<std::string>());
    EXPECT_EQ(sent[0].body, "%PDF-1");

    awaitTask(qvoUploadVerificationFile(controller->client(),
                                        memoryFile(QStringLiteral("C:\\Users\\caisse\\scan.png"), "png"),
                                        qvoUploadRequest(QDateTime::currentDateTimeUtc())));
    // The fixture passed the full path as the name here, so "scan.png" shows that the upload cuts
    // at backslashes too. The last recorded request is the second upload; the first one is still
    // in the list.
    EXPECT_EQ(requestsTo("POST", kUpload).back().header("x-qvo-file-name"), "scan.png");
}

TEST_F(VerificationUploadTest, AReceiptNotAppliedIsAnOutcomeToCheck) {
    struct Case {
        nlohmann::json receipt;
        const char* code;
        // Null means that the text is not compared, for the cases where the code alone matters.
        const char* message;
    };
    // A receipt that is not applied keeps the shop's own message when there is one; an empty or
    // absent message gives the standard text. An applied receipt must hold a numeric document id:
    // "41" as text, or no data at all, is an answer that can't be read and not an upload to check.
    const std::vector<Case> cases{
        {{{"state", "rejected"}, {"message", ""}}, "qvo_upload_pending", "Téléversement à vérifier."},
        {{{"state", "undecided"}}, "qvo_upload_pending", "Téléversement à vérifier."},
        {{{"state", "rejected"}, {"message", "Fichier refusé."}}, "qvo_upload_pending", "Fichier refusé."},
        {{{"state", "applied"}, {"data", {{"document_id", "41"}}}}, "invalid_json", nullptr},
        {{{"state", "applied"}}, "invalid_json", nullptr},
    };
    // The receipts are given straight to the function that reads them, so these cases need no
    // request.
    for (const auto& c : cases) {
        try {
            (void)qvoUploadedDocument(c.receipt);
            ADD_FAILURE() << c.receipt.dump();
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), c.code) << c.receipt.dump();
            if (c.message != nullptr) {
                EXPECT_EQ(error.message(), c.message);
            }
        }
    }
    // Through the server: the rejected receipt fails the upload.
    server->route("POST", kUpload, Reply::ok({{"state", "rejected"}}));
    // The HTTP reply itself is a success, so the failure must come from the state inside the
    // receipt. The caller gets the same pending code as above and no document id.
    try {
        (void)awaitTask(qvoUploadVerificationFile(controller->client(), memoryFile(QStringLiteral("/tmp/x.pdf"), "x"),
                                                  qvoUploadRequest(QDateTime::currentDateTimeUtc())));
        ADD_FAILURE() << "no failure";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), "qvo_upload_pending");
    }
}

} // namespace
} // namespace tlr::test
