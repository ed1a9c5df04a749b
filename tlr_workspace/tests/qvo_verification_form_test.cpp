// The verification form: filled from an answer, saved as enabled sections with trimmed fields and their
// documents (none for the phone), long loaded values kept whole, and the placing of documents.

#include "tlr_domain/domain_error.h"
#include "tlr_workspace/qvo_verification_form.h"

#include "test_support/printers.h"

#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;

// The sections cover the cases checked below: a number where text is expected, notes longer than
// the typing limit, a section switched off, one without attachments, and no address section at
// all.
json answer() {
    return {{"revision", std::string(64, 'a')},
            {"methods",
             {{"phone", {{"enabled", true}, {"number", " 70 00 00 00 "}, {"country_code", "+226"}}},
              {"id_card",
               {{"enabled", true},
                {"document_type", "CNIB"},
                {"document_number", 12},
                {"notes", std::string(700, 'n')},
                {"attachments", json::array({{{"id", 5}, {"filename", "cnib.pdf"}}})}}},
              {"trader_card", {{"enabled", false}, {"document_number", "RC-1"}}},
              {"company", {{"enabled", true}, {"company_name", "Awa SARL"}}}}}};
}

TEST(QvoVerificationForm, SavesEnabledSectionsTrimmedWithTheirDocumentsAndLongValuesWhole) {
    QvoVerificationForm form;
    form.draft(answer());
    // The phone number is loaded with spaces around it, yet the form is clean: trimming happens in
    // the request and does not count as an edit.
    EXPECT_FALSE(form.dirty());
    // The answer holds the number 12 here, and a value that is not text reads as empty.
    EXPECT_EQ(form.field("id_card", "document_number"), QString());
    EXPECT_EQ(form.field("id_card", "notes").size(), 700);
    // The limit of 600 is for typing. Applied to loaded values it would cut 100 characters from
    // these notes at the next save.
    EXPECT_EQ(QvoVerificationForm::typingLimit("id_card", "notes"), 600);

    const json request = form.saveRequest(answer(), false);
    EXPECT_EQ(request.at("revision"), std::string(64, 'a'));
    EXPECT_EQ(request.at("submit_for_review"), false);
    const json& sections = request.at("sections");
    EXPECT_EQ(sections.size(), 3u);
    EXPECT_FALSE(sections.contains("trader_card"));
    EXPECT_FALSE(sections.contains("address"));
    // Comparing the whole object also proves that the phone section carries no attachment_ids key.
    EXPECT_EQ(sections.at("phone"), json({{"number", "70 00 00 00"}, {"country_code", "+226"}}));
    EXPECT_EQ(sections.at("id_card").at("notes"), std::string(700, 'n'));
    EXPECT_EQ(sections.at("id_card").at("attachment_ids"), json::array({5}));
    // An enabled section with no attachments in the answer still sends an empty list, and a field
    // it lacked goes out as empty text.
    EXPECT_EQ(sections.at("company").at("attachment_ids"), json::array());
    EXPECT_EQ(sections.at("company").at("tax_number"), "");

    // Removing the last document leaves the section in the request with an empty list.
    form.removeFile("id_card", 5);
    EXPECT_TRUE(form.dirty());
    EXPECT_EQ(form.saveRequest(answer(), true).at("sections").at("id_card").at("attachment_ids"), json::array());
}

TEST(QvoVerificationForm, PlacingADocumentRespectsTheLimitAndKeepsOneCopy) {
    QvoVerificationForm form;
    form.draft(answer());
    // Document 5 is already in the section, so there is nothing to add; 6 is new and one held
    // document is below the limit of 8.
    EXPECT_FALSE(form.needsDocument("id_card", 5, 8));
    EXPECT_TRUE(form.needsDocument("id_card", 6, 8));
    // The url given here is dropped when the document is placed, so it does not stay in the form's
    // list.
    form.placeDocument("id_card", {{"id", 6}, {"filename", "b.png"}, {"url", "https://x.example/b.png"}});
    EXPECT_TRUE(form.dirty());
    ASSERT_EQ(form.files("id_card").size(), 2u);
    EXPECT_FALSE(form.files("id_card")[1].contains("url"));
    // The same id placed twice leaves the count at two.
    form.placeDocument("id_card", {{"id", 6}, {"filename", "b.png"}});
    EXPECT_EQ(form.files("id_card").size(), 2u);
    // A full section refuses even a document it already holds.
    try {
        (void)form.needsDocument("id_card", 5, 2);
        ADD_FAILURE() << "no failure";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), "qvo_documents_limit");
    }
    // A new answer replaces every edit.
    form.draft(answer());
    // Document 6 is gone and the section holds just document 5 again, as loaded.
    EXPECT_EQ(form.files("id_card").size(), 1u);
    EXPECT_FALSE(form.dirty());
}

} // namespace
} // namespace tlr
