#pragma once

#include <QString>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tlr {

// The verification form as the seller edits it: one text per field of every section of
// verificationFieldLimits and the documents placed on each section, filled from a verification answer and
// turned back into the "verification.save" request. Values are kept whole: a loaded text longer than the
// form's typing limit is saved unchanged.
class QvoVerificationForm {
public:
    // Replaces every field and every section's documents from the answer's "methods"; not dirty after.
    void draft(const nlohmann::json& answer);

    QString field(std::string_view section, std::string_view name) const;
    void setField(std::string_view section, std::string_view name, const QString& value);
    const std::vector<nlohmann::json>& files(std::string_view section) const;
    // Takes a document off the section's list (the server drops it at the next save).
    void removeFile(std::string_view section, std::int64_t id);
    // Whether the document must be read before it is placed: false when the section already holds it. A full
    // section fails "qvo_documents_limit" first, even for a document it holds.
    bool needsDocument(std::string_view section, std::int64_t id, int limit) const;
    // Places the read document (its "url" left out) unless the section already holds it; dirty in any case.
    void placeDocument(std::string_view section, nlohmann::json document);
    bool dirty() const { return _dirty; }

    // {"revision", "submit_for_review", "sections"}: every enabled section in table order, its fields trimmed,
    // and "attachment_ids" of its documents for every section but "phone".
    nlohmann::json saveRequest(const nlohmann::json& answer, bool submit) const;

    // The longest value typing may reach in that field (0 for an unknown field).
    static int typingLimit(std::string_view section, std::string_view name);

private:
    static std::string key(std::string_view section, std::string_view name);

    std::map<std::string, QString> _fields;
    std::map<std::string, std::vector<nlohmann::json>> _files;
    bool _dirty = false;
};

} // namespace tlr
