/*
 * Keeps the texts and attached documents of a verification form by section and builds the save
 * request from them. draft() fills both maps from a server answer by walking
 * verificationFieldLimits, and saveRequest() walks the same table to write them back, so a field
 * missing from the table is neither loaded nor sent. The editing methods in between change the
 * maps and set the dirty mark, which draft() clears.
 */
#include "tlr_workspace/qvo_verification_form.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

#include <algorithm>

namespace tlr {

namespace {

constexpr const char* kSectionFull = TLR_TR("Cette section contient déjà le maximum de justificatifs.");

bool sameId(const nlohmann::json& document, std::int64_t id) {
    const auto& value = member(document, "id");
    return value.is_number_integer() && value.get<std::int64_t>() == id;
}

} // namespace

// Joins both names into one map key, so equal field names in two sections stay apart: "a" and "b"
// give "a.b".
std::string QvoVerificationForm::key(std::string_view section, std::string_view name) {
    return std::string(section) + "." + std::string(name);
}

// Overwrites the fields and file lists of the sections in the table, so unsaved edits to them are
// lost. A value that is not a string becomes an empty text.
void QvoVerificationForm::draft(const nlohmann::json& answer) {
    const auto& methods = member(answer, "methods");
    for (const auto& section : verificationFieldLimits) {
        const auto& object = member(methods, section.key);
        for (const auto& entry : section.fields) {
            const auto& value = member(object, entry.name);
            _fields[key(section.key, entry.name)] =
                value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
        }
        std::vector<nlohmann::json> files;
        const auto& attachments = member(object, "attachments");
        if (attachments.is_array()) {
            for (const auto& attachment : attachments) {
                files.push_back(attachment);
            }
        }
        _files[std::string(section.key)] = std::move(files);
    }
    _dirty = false;
}

QString QvoVerificationForm::field(std::string_view section, std::string_view name) const {
    const auto found = _fields.find(key(section, name));
    return found == _fields.end() ? QString() : found->second;
}

void QvoVerificationForm::setField(std::string_view section, std::string_view name, const QString& value) {
    _fields[key(section, name)] = value;
    _dirty = true;
}

const std::vector<nlohmann::json>& QvoVerificationForm::files(std::string_view section) const {
    // The method returns a reference, so an unknown section needs an empty list that outlives the
    // call.
    static const std::vector<nlohmann::json> none;
    const auto found = _files.find(std::string(section));
    return found == _files.end() ? none : found->second;
}

void QvoVerificationForm::removeFile(std::string_view section, std::int64_t id) {
    auto& list = _files[std::string(section)];
    list.erase(std::remove_if(list.begin(), list.end(), [id](const nlohmann::json& d) { return sameId(d, id); }),
               list.end());
    _dirty = true;
}

// Tells whether the document still has to be added. The limit is tested first, so a full section
// throws even for a document it already holds: with a limit of 3 and 3 files the id is not looked
// at.
bool QvoVerificationForm::needsDocument(std::string_view section, std::int64_t id, int limit) const {
    const auto& list = files(section);
    if (int(list.size()) >= limit) {
        throw DomainError("qvo_documents_limit", kSectionFull);
    }
    return std::none_of(list.begin(), list.end(), [id](const nlohmann::json& d) { return sameId(d, id); });
}

void QvoVerificationForm::placeDocument(std::string_view section, nlohmann::json document) {
    auto& list = _files[std::string(section)];
    // This reference points into document, so the search for a duplicate has to finish before
    // document is moved into the list below.
    const auto& id = member(document, "id");
    const bool held = id.is_number_integer() && std::any_of(list.begin(), list.end(), [&](const nlohmann::json& d) {
                          return sameId(d, id.get<std::int64_t>());
                      });
    // A document already held is not added twice; one without an integer id cannot be compared and
    // is appended each time. The kept copy loses its url member.
    if (!held) {
        if (document.is_object()) {
            document.erase("url");
        }
        list.push_back(std::move(document));
    }
    _dirty = true;
}

// Whether a section is enabled and which revision is sent come from the answer passed in, the
// texts and files from the form. Disabled sections are left out, even when they hold edits.
nlohmann::json QvoVerificationForm::saveRequest(const nlohmann::json& answer, bool submit) const {
    nlohmann::json sections = nlohmann::json::object();
    const auto& methods = member(answer, "methods");
    for (const auto& section : verificationFieldLimits) {
        if (member(member(methods, section.key), "enabled") != true) {
            continue;
        }
        nlohmann::json object = nlohmann::json::object();
        for (const auto& entry : section.fields) {
            object[std::string(entry.name)] = field(section.key, entry.name).trimmed().toStdString();
        }
        // The phone section is sent without attachment_ids; the others carry the list even when it
        // is empty.
        if (section.key != "phone") {
            nlohmann::json ids = nlohmann::json::array();
            for (const auto& document : files(section.key)) {
                ids.push_back(member(document, "id"));
            }
            object["attachment_ids"] = std::move(ids);
        }
        sections[std::string(section.key)] = std::move(object);
    }
    return {{"revision", member(answer, "revision")}, {"submit_for_review", submit}, {"sections", sections}};
}

// Gives 0 when the table has no such section or field.
int QvoVerificationForm::typingLimit(std::string_view section, std::string_view name) {
    for (const auto& candidate : verificationFieldLimits) {
        if (candidate.key != section) {
            continue;
        }
        for (const auto& entry : candidate.fields) {
            if (entry.name == name) {
                return entry.formLimit;
            }
        }
    }
    return 0;
}

} // namespace tlr
