/*
 * Checks how DocumentArchive names PDF files, writes them through a temporary file, and keeps the
 * chosen folder and printer in a small JSON settings file. The archive tests share a fixture that
 * gives each test its own Documents and Support folders under a temporary directory and a test
 * clock. Write failures are produced by swapping the final move with setFileReplacer, after which
 * the tests look at the error code, the older file and any leftover temporary files. Coroutines
 * are run to their end with awaitTask.
 */
#include "tlr_pos_offline/document_archive.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "tlr_domain/domain_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

using namespace tlr;
using nlohmann::json;
using test::awaitTask;

namespace {

// Gives the code of the DomainError that was thrown, or "none" when nothing was, so a missing
// failure shows up as a plain mismatch. Exceptions of another type pass through and fail the test.
std::string errorCode(const std::function<void()>& run) {
    try {
        run();
    } catch (const DomainError& error) {
        return error.code();
    }
    return "none";
}

// --- file names ------------------------------------------------------------------------------------------

struct FileBaseRow {
    const char* name;
    json document;
    QString expected;
};

class DocumentFileBase : public ::testing::TestWithParam<FileBaseRow> {};

// The order of the steps matters as much as the steps. "NUL..." must lose its dots before the
// device check, or it would pass as an ordinary name and then end up as NUL. A device name also
// counts before a dot, so "lpt9.backup" gets the underscore, while CONSOLE, COM10 and COM0 stay as
// they are.
TEST_P(DocumentFileBase, IsSafeOnWindows) {
    EXPECT_EQ(DocumentArchive::documentFileBase(GetParam().document), GetParam().expected);
}

// Exactly at the limit, which counts UTF-16 units as QString does.
const QString hundredTwenty = QString(120, QLatin1Char('a'));

// The last rows work at the 120 limit. In CutNeverSplitsAPair, 119 letters are followed by an
// emoji of two units, numbers 120 and 121; a plain cut would keep half of it, so the result falls
// back to 119. In CutLeavesNoTrailingDot the dot is unit 120 and survives the cut, so trailing
// dots have to be removed after cutting as well. Forbidden characters become one hyphen each, even
// at the end: "A\tB\nC\x1f" gives "A-B-C-".
INSTANTIATE_TEST_SUITE_P(
    Rows, DocumentFileBase,
    ::testing::Values(
        FileBaseRow{"ProformaNumber", json{{"number", "PF-2026-0042"}, {"receipt_number", "TL-X"}}, "PF-2026-0042"},
        FileBaseRow{"ReceiptNumberWhenNoNumber", json{{"receipt_number", "TL-ABC-00000001"}}, "TL-ABC-00000001"},
        FileBaseRow{"NullNumberCountsAsAbsent", json{{"number", nullptr}, {"receipt_number", "FA-1"}}, "FA-1"},
        FileBaseRow{"NeitherGivesTellaro", json::object(), "Tellaro"},
        FileBaseRow{"IntegerNumber", json{{"number", 42}}, "42"},
        FileBaseRow{"SlashAndColon", json{{"number", "FA/2026:7"}}, "FA-2026-7"},
        FileBaseRow{"EveryForbiddenCharacter", json{{"number", "a<b>c:d\"e/f\\g|h?i*j"}}, "a-b-c-d-e-f-g-h-i-j"},
        FileBaseRow{"ControlCharacters", json{{"number", "A\tB\nC\x1f"}}, "A-B-C-"},
        FileBaseRow{"TrimmedThenTrailingDotsAndSpaces", json{{"number", "  FA-9 . .. "}}, "FA-9"},
        FileBaseRow{"OnlyDotsAndSpaces", json{{"number", ". . .."}}, "Tellaro"},
        FileBaseRow{"DotDot", json{{"number", ".."}}, "Tellaro"},
        FileBaseRow{"DeviceName", json{{"number", "CON"}}, "_CON"},
        FileBaseRow{"DeviceNameAnyCase", json{{"number", "cOm1"}}, "_cOm1"},
        FileBaseRow{"DeviceNameBeforeADot", json{{"number", "lpt9.backup"}}, "_lpt9.backup"},
        FileBaseRow{"DeviceNameAfterTrailingDotsGo", json{{"number", "NUL..."}}, "_NUL"},
        FileBaseRow{"LongerWordIsNotADevice", json{{"number", "CONSOLE"}}, "CONSOLE"},
        FileBaseRow{"Com10IsNotADevice", json{{"number", "COM10"}}, "COM10"},
        FileBaseRow{"Com0IsNotADevice", json{{"number", "COM0"}}, "COM0"},
        FileBaseRow{"CutAt120", json{{"number", (hundredTwenty + "b").toStdString()}}, hundredTwenty},
        FileBaseRow{"Exactly120Kept", json{{"number", hundredTwenty.toStdString()}}, hundredTwenty},
        FileBaseRow{"CutNeverSplitsAPair", json{{"number", (QString(119, 'a') + "😀z").toStdString()}},
                    QString(119, 'a')},
        FileBaseRow{"CutLeavesNoTrailingDot", json{{"number", (QString(119, 'a') + ".zz").toStdString()}},
                    QString(119, 'a')}),
    [](const auto& row) { return std::string(row.param.name); });

// Matching ignores case and runs of white space, as "PRINT  TO\tPDF" shows, and a virtual name
// wins even with a printer maker's name behind it. Part of a phrase is not enough: "Adobe" and
// "Print to printer" stay real printers, and so does an empty name.
TEST(VirtualPrinter, RecognisesPdfXpsFaxAndNotePrinters) {
    for (const char* name :
         {"Microsoft Print to PDF", "PRINT  TO\tPDF", "Microsoft XPS Document Writer", "Fax", "OneNote (Desktop)",
          "PDFCreator", "PDF24", "doPDF 11", "CutePDF Writer", "Adobe PDF", "Microsoft Print To PDF EPSON"}) {
        EXPECT_TRUE(DocumentArchive::virtualPrinter(name)) << name;
    }
    for (const char* name :
         {"EPSON TM-T20II Receipt", "HP LaserJet Pro M404", "Brother HL-L2350DW", "Adobe", "Print to printer", ""}) {
        EXPECT_FALSE(DocumentArchive::virtualPrinter(name)) << name;
    }
}

// --- the archive -----------------------------------------------------------------------------------------

class DocumentArchiveTest : public test::TempDirTest {
protected:
    // Only Documents is created. Support is left absent on purpose, because some tests check that
    // the archive makes it on the first settings write or that a refusal leaves no settings file.
    void SetUp() override {
        QDir().mkpath(documents());
        archive = makeArchive();
    }

    QString documents() const { return path("Documents"); }
    QString support() const { return path("Support"); }
    // Builds another archive over the same folders, which lets a test check what a fresh object
    // reads back from disk. The callbacks hold copies of the paths, not a reference to the
    // fixture.
    std::unique_ptr<DocumentArchive> makeArchive() {
        const QString docs = documents();
        const QString sup = support();
        return std::make_unique<DocumentArchive>([docs] { return docs; }, [sup] { return sup; }, clock);
    }
    QString sep(const QString& a, const QString& b) const { return a + QDir::separator() + b; }

    // Hidden files are listed too, so a temporary file whose name starts with a dot is not missed.
    QStringList temporaryFiles(const QString& folder) const {
        return QDir(folder).entryList({"*.tmp"}, QDir::Files | QDir::Hidden);
    }
    // The "<absent>" marker keeps a missing file apart from an empty one in comparisons.
    QByteArray readFile(const QString& file) const {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
    }
    // Creates Support itself, as no settings write has done so yet. A failed ASSERT here ends only
    // this helper, not the calling test.
    void writeSettings(const QByteArray& bytes) {
        QDir().mkpath(support());
        QFile f(archive->settingsPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    std::shared_ptr<test::TestClock> clock = std::make_shared<test::TestClock>();
    std::unique_ptr<DocumentArchive> archive;
    const QByteArray pdf = "%PDF-1.7\n% first\n%%EOF\n";
};

// Only the exact type "proforma" leads to Proformas. Other types, a missing type and even the
// number 3 fall back to Factures without an error.
TEST_F(DocumentArchiveTest, DefaultFoldersDependOnTheDocumentType) {
    EXPECT_EQ(awaitTask(archive->directoryFor(json{{"document_type", "proforma"}})),
              sep(sep(documents(), "Tellaro"), "Proformas"));
    for (const json& other : {json{{"document_type", "stock_sale"}}, json{{"document_type", "manual_invoice"}},
                              json::object(), json{{"document_type", 3}}}) {
        EXPECT_EQ(awaitTask(archive->directoryFor(other)), sep(sep(documents(), "Tellaro"), "Factures"));
    }
    EXPECT_FALSE(QDir(sep(documents(), "Tellaro")).exists()) << "directoryFor creates nothing";
}

TEST_F(DocumentArchiveTest, SavingWritesTheBytesAndSavingAgainReplacesThem) {
    const json receipt{{"receipt_number", "TL-0A1B-00000007"}, {"document_type", "stock_sale"}};
    const QString file = awaitTask(archive->savePdf(receipt, pdf));
    EXPECT_EQ(file, sep(sep(sep(documents(), "Tellaro"), "Factures"), "TL-0A1B-00000007.pdf"));
    EXPECT_EQ(readFile(file), pdf);

    const QByteArray second = "%PDF-1.4\nsecond version\n";
    // The same receipt number gives the same path, so the second save has to replace the file
    // rather than add a numbered copy.
    EXPECT_EQ(awaitTask(archive->savePdf(receipt, second)), file);
    EXPECT_EQ(readFile(file), second);
    // The whole folder is listed, not just *.tmp, so a leftover under any name would show.
    EXPECT_EQ(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"TL-0A1B-00000007.pdf"})
        << "no temporary file is left";
}

// The bytes must begin with "%PDF-". The bad samples miss the hyphen, miss the percent sign, are
// empty, or carry the marker further in; the last check shows that the five bytes alone are
// enough. The folder must still be absent after the refusals, so the check has to come before any
// directory is made.
TEST_F(DocumentArchiveTest, RefusesWhatIsNotAPdfAndWritesNothing) {
    for (const QByteArray& bad : {QByteArray("%PDF"), QByteArray("%PDF1.7 no hyphen"), QByteArray("PDF-1.7"),
                                  QByteArray(), QByteArray("<html>%PDF-")}) {
        try {
            awaitTask(archive->savePdf(json{{"number", "PF-1"}}, bad));
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "document_pdf");
            EXPECT_EQ(error.message(), "Le document PDF est invalide.");
            EXPECT_FALSE(error.retryable());
        }
    }
    EXPECT_FALSE(QDir(sep(documents(), "Tellaro")).exists());
    EXPECT_EQ(awaitTask(archive->savePdf(json{{"number", "PF-1"}}, "%PDF-")).isEmpty(), false);
}

TEST_F(DocumentArchiveTest, AFailedReplaceKeepsTheOlderFileAndLeavesNoTemporaryFile) {
    const json invoice{{"number", "FA-1"}};
    const QString file = awaitTask(archive->savePdf(invoice, pdf));
    const QString folder = QFileInfo(file).absolutePath();
    // This replacer throws without touching the temporary file, so removing it is left to the
    // archive. The older PDF can only survive if nothing writes to the final name before the move.
    archive->setFileReplacer([](const QString&, const QString& finalPath) {
        throw DomainError("document_write", ("injected for " + finalPath).toStdString());
    });
    EXPECT_EQ(errorCode([&] { awaitTask(archive->savePdf(invoice, "%PDF-2.0 new")); }), "document_write");
    EXPECT_EQ(readFile(file), pdf);
    EXPECT_EQ(temporaryFiles(folder), QStringList{});

    // The real move fails too when the final name is a folder in the way.
    archive->setFileReplacer({});
    // Puts a non-empty folder at the final name, so the built-in move, brought back by the empty
    // replacer, cannot succeed.
    QDir().mkpath(sep(folder, "FA-2.pdf") + "/inside");
    EXPECT_EQ(errorCode([&] { awaitTask(archive->savePdf(json{{"number", "FA-2"}}, pdf)); }), "document_write");
    EXPECT_EQ(temporaryFiles(folder), QStringList{});
}

TEST_F(DocumentArchiveTest, TheBackgroundSaveWritesOffTheCallingThreadAndReportsItsFailures) {
    // Atomic because the replacer stores it from the thread that writes and the test reads it from
    // its own.
    std::atomic<QThread*> writer{nullptr};
    archive->setFileReplacer([&writer](const QString& temporaryPath, const QString& finalPath) {
        writer = QThread::currentThread();
        // Does the real move after noting the thread; without it the final file would never appear
        // and the checks on its content would fail.
        replaceFile(temporaryPath, finalPath);
    });
    const json invoice{{"number", "FA-9"}, {"document_type", "stock_sale"}};
    const QString file = awaitTask(archive->savePdfInBackground(invoice, pdf));
    EXPECT_EQ(file, sep(sep(sep(documents(), "Tellaro"), "Factures"), "FA-9.pdf"));
    EXPECT_EQ(readFile(file), pdf);
    // Needed before the next check: if the replacer had never run, the null pointer would also
    // differ from the current thread and the test would pass for nothing.
    ASSERT_NE(writer.load(), nullptr);
    EXPECT_NE(writer.load(), QThread::currentThread()) << "the file was written on the interface thread";

    // The same refusals and failures as the direct save, as themselves.
    EXPECT_EQ(errorCode([&] { awaitTask(archive->savePdfInBackground(invoice, "not a pdf")); }), "document_pdf");
    archive->setFileReplacer([](const QString&, const QString&) { throw DomainError("document_write", "injected"); });
    // The exception has to travel from the writing thread back to the awaiting one with its type
    // and code intact, or errorCode would not catch it.
    EXPECT_EQ(errorCode([&] { awaitTask(archive->savePdfInBackground(invoice, "%PDF-2.0 new")); }), "document_write");
    EXPECT_EQ(readFile(file), pdf);
    EXPECT_EQ(temporaryFiles(QFileInfo(file).absolutePath()), QStringList{});
}

TEST_F(DocumentArchiveTest, EachWriteTakesATemporaryNameOfItsOwn) {
    const QString folder = awaitTask(archive->directoryFor(json{{"number", "FA-3"}}));
    // directoryFor only works out the path, so the folder has to be made before the competing file
    // can be put in it.
    QDir().mkpath(folder);
    const QString finalPath = sep(folder, "FA-3.pdf");
    // Another write of the same microsecond holds this name.
    const QString taken = finalPath + "." + QString::number(clock->nowUtcMicros()) + ".tmp";
    {
        QFile other(taken);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("someone else's bytes");
    }
    awaitTask(archive->savePdf(json{{"number", "FA-3"}}, pdf));
    EXPECT_EQ(readFile(finalPath), pdf);
    // The other write's file must be neither overwritten nor removed during cleanup, so the save
    // has to find a different name.
    EXPECT_EQ(readFile(taken), QByteArray("someone else's bytes"));
}

TEST_F(DocumentArchiveTest, ChosenFolderIsKeptInTheSettingsFile) {
    const QString chosen = path("Archives PDF");
    awaitTask(archive->setFolder(chosen));
    EXPECT_EQ(archive->folder(), chosen);
    // Compares the exact bytes: no white space, a fixed order of keys, and null for what is unset.
    // The path is inserted without JSON escaping, so it must hold no quote or backslash.
    EXPECT_EQ(readFile(archive->settingsPath()),
              QByteArray(R"({"folder":")") + chosen.toUtf8() + R"(","printer_url":null,"printer_name":null})");
    // A chosen folder is used as it is, even for a proforma; the Tellaro, Proformas and Factures
    // levels belong to the default alone.
    EXPECT_EQ(awaitTask(archive->directoryFor(json{{"document_type", "proforma"}})), chosen);
    EXPECT_EQ(temporaryFiles(support()), QStringList{});

    // A second object has nothing in memory, so the folder it reports after load can only come
    // from the file.
    auto reopened = makeArchive();
    awaitTask(reopened->load());
    EXPECT_EQ(reopened->folder(), chosen);

    awaitTask(archive->setFolder(std::nullopt));
    EXPECT_EQ(archive->folder(), std::nullopt);
    EXPECT_EQ(readFile(archive->settingsPath()),
              QByteArray(R"({"folder":null,"printer_url":null,"printer_name":null})"));
}

#ifndef Q_OS_WIN
// The register's folder and the settings file in it are its owner's alone; PDFs keep the usual rights.
TEST_F(DocumentArchiveTest, TheRegistersFolderAndSettingsAreTheOwnersAlone) {
    // Masks for the comparisons below. QFile::permissions also reports the rights of the current
    // user in separate flags, which would upset an exact comparison if they were not masked out.
    constexpr auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    constexpr auto ownerAll = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    // The first half is about a folder the archive creates itself, so one that already exists
    // would make it prove nothing.
    ASSERT_FALSE(QFileInfo::exists(support()));
    awaitTask(archive->setFolder(path("Archives PDF")));
    EXPECT_EQ(QFile::permissions(support()) & (others | ownerAll), ownerAll) << "a new folder";
    EXPECT_EQ(QFile::permissions(archive->settingsPath()) & (others | ownerAll),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // A folder an older version left open to every account is closed at the next write.
    ASSERT_TRUE(QFile::setPermissions(support(), ownerAll | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                                     QFileDevice::ReadOther | QFileDevice::ExeOther));
    // The folder was just opened to mode 0755, and this write has to bring it back to 0700 even
    // though it did not create it.
    awaitTask(archive->setFolder(std::nullopt));
    EXPECT_EQ(QFile::permissions(support()) & (others | ownerAll), ownerAll) << "an older folder";
    EXPECT_EQ(QFile::permissions(archive->settingsPath()) & others, 0);
}
#endif

TEST_F(DocumentArchiveTest, InvalidFoldersAreRefusedAndThePreviousOneStays) {
    awaitTask(archive->setFolder(path("kept")));
    // Covers a relative path, blanks, an empty text and a bare parent reference. The earlier
    // choice is checked after each one, so a refusal must come before the value in memory changes.
    for (const QString& bad : {QString("relative/folder"), QString("   "), QString(""), QString("..")}) {
        try {
            awaitTask(archive->setFolder(bad));
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "document_folder");
            EXPECT_EQ(error.message(), "Choisissez un dossier valide.");
        }
        EXPECT_EQ(archive->folder(), path("kept"));
    }
}

// Both setters must put back the old values when the write fails, or the archive would go on with
// a choice that the next load would not find. The snapshot is taken after both successful writes,
// so the file has to match it byte for byte.
TEST_F(DocumentArchiveTest, AFailedSettingsWriteRestoresMemoryAndFile) {
    awaitTask(archive->setFolder(path("first")));
    awaitTask(archive->setPrinter(QString("EPSON TM-T20II"), QString("ipp://127.0.0.1/printers/tm")));
    const QByteArray before = readFile(archive->settingsPath());
    archive->setFileReplacer(
        [](const QString&, const QString&) { throw DomainError("document_write", "injected failure"); });

    EXPECT_EQ(errorCode([&] { awaitTask(archive->setFolder(path("second"))); }), "document_write");
    EXPECT_EQ(archive->folder(), path("first"));
    EXPECT_EQ(errorCode([&] { awaitTask(archive->setPrinter(std::nullopt, std::nullopt)); }), "document_write");
    EXPECT_EQ(archive->printerName(), QString("EPSON TM-T20II"));
    EXPECT_EQ(archive->printerUrl(), QString("ipp://127.0.0.1/printers/tm"));
    EXPECT_EQ(readFile(archive->settingsPath()), before);
    EXPECT_EQ(temporaryFiles(support()), QStringList{});
}

TEST_F(DocumentArchiveTest, PrinterChoiceRefusesVirtualPrintersAndClearsWithNothing) {
    EXPECT_EQ(errorCode([&] { awaitTask(archive->setPrinter(QString("Microsoft Print to PDF"), QString("x"))); }),
              "printer_virtual");
    EXPECT_EQ(archive->printerName(), std::nullopt);
    EXPECT_FALSE(QFile::exists(archive->settingsPath())) << "a refusal writes nothing";

    // setPrinter takes the name first and the address second, while the file lists printer_url
    // before printer_name.
    awaitTask(archive->setPrinter(QString("HP LaserJet"), QString("ipp://127.0.0.1/hp")));
    EXPECT_EQ(readFile(archive->settingsPath()),
              QByteArray(R"({"folder":null,"printer_url":"ipp://127.0.0.1/hp","printer_name":"HP LaserJet"})"));
    awaitTask(archive->setPrinter(std::nullopt, std::nullopt));
    EXPECT_EQ(archive->printerUrl(), std::nullopt);
    EXPECT_EQ(archive->printerName(), std::nullopt);
}

// The content of a settings file and what load should make of it; nullopt means the value counts
// as unset.
struct SettingsRow {
    const char* name;
    QByteArray file;
    std::optional<QString> folder;
    std::optional<QString> printerUrl;
};

class DocumentSettingsFile : public DocumentArchiveTest, public ::testing::WithParamInterface<SettingsRow> {};

// Bad content must not make load throw: an exception here would fail the row, even where both
// values are expected to be unset.
TEST_P(DocumentSettingsFile, IsReadOnlyWhenItMakesSense) {
    writeSettings(GetParam().file);
    awaitTask(archive->load());
    EXPECT_EQ(archive->folder(), GetParam().folder);
    EXPECT_EQ(archive->printerUrl(), GetParam().printerUrl);
}

// Adds trailing spaces, which JSON allows, so that size is the only thing that changes. The
// 21-byte object padded to 16384 gets 16363 of them.
QByteArray padded(const QByteArray& object, qsizetype size) {
    return object + QByteArray(size - object.size(), ' ');
}

// Each value is judged on its own: a blank folder is dropped while the printer address beside it
// is kept. Accepted values are not trimmed, so the space in "/srv/pdf " stays. The last two rows
// fix the size limit, where 16384 bytes are still read and one more makes the whole file ignored.
INSTANTIATE_TEST_SUITE_P(
    Rows, DocumentSettingsFile,
    ::testing::Values(
        SettingsRow{"Full", R"({"folder":"/srv/pdf","printer_url":"ipp://p","printer_name":"P"})", "/srv/pdf",
                    "ipp://p"},
        SettingsRow{"UntrimmedValueKept", R"({"folder":"/srv/pdf ","printer_url":" ipp://p"})", "/srv/pdf ",
                    " ipp://p"},
        SettingsRow{"BlankFolderIsUnset", R"({"folder":"   ","printer_url":"ipp://p"})", std::nullopt, "ipp://p"},
        SettingsRow{"RelativeFolderIsUnset", R"({"folder":"pdf/here"})", std::nullopt, std::nullopt},
        SettingsRow{"NonTextValues", R"({"folder":7,"printer_url":["x"]})", std::nullopt, std::nullopt},
        SettingsRow{"NotAnObject", R"(["/srv/pdf"])", std::nullopt, std::nullopt},
        SettingsRow{"NotJson", R"({"folder":"/srv/pdf")", std::nullopt, std::nullopt},
        SettingsRow{"At16384Bytes", padded(R"({"folder":"/srv/pdf"})", 16384), "/srv/pdf", std::nullopt},
        SettingsRow{"At16385BytesIgnored", padded(R"({"folder":"/srv/pdf"})", 16385), std::nullopt, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// Unlike malformed content, a file that cannot be read is an error. The second call shows that the
// failure is not remembered as empty settings: directoryFor must throw too instead of quietly
// falling back to the default folder.
TEST_F(DocumentArchiveTest, AnUnreadableSettingsFileFailsEveryLoad) {
    QDir().mkpath(archive->settingsPath()); // a folder where the file should be
    EXPECT_EQ(errorCode([&] { awaitTask(archive->load()); }), "document_settings");
    EXPECT_EQ(errorCode([&] { awaitTask(archive->directoryFor(json::object())); }), "document_settings");
}

} // namespace
