#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace tlr {

// The payout methods and social profiles editor of the finance screen ("payment" and "social"): one text or
// choice field per value the marketplace lets the seller edit, the card of the withdrawal code and the save
// button. It keeps the edited texts (by field key: "bank.iban", or the profile key) and builds the request of
// "payment.save" or "social.save"; the screen sends it.
//
// The editor is one long-lived widget that the screen moves into each new frame, so what the user typed, the
// cursor and the focus stay as they were when the frame is drawn again. Its form is drawn again only when the
// fields are replaced from a newly loaded answer or the language changes.
class QvoFinanceEditor : public QWidget {
    Q_OBJECT

public:
    // Typing limits of the text fields (a loaded value longer than that is kept whole).
    static constexpr int kPaymentLimit = 250;
    static constexpr int kSocialLimit = 500;

    explicit QvoFinanceEditor(std::string feature, QWidget* parent = nullptr);
    ~QvoFinanceEditor() override;

    // Replaces the fields from a validated answer: fields that went away are wiped and their widgets released,
    // the others take the marketplace's values. Throws DomainError "invalid_json" for a field description or
    // list member that is not an object (then nothing changes).
    void replaceFields(const nlohmann::json& answer);
    // Whether writes may start now, and whether a command runs (the save button's icon).
    void setState(bool write, bool saving);
    // The request of the feature's save: the answer's "revision" and the trimmed texts.
    nlohmann::json request() const;
    // Wipes every text and releases the form (the screen closes).
    void wipe();

    const std::string& feature() const { return _feature; }
    const std::map<std::string, QString>& fields() const { return _fields; }
    int fieldRevision() const { return _fieldRevision; }

Q_SIGNALS:
    // The user changed a field's text.
    void edited();
    void saveRequested();
    void pinRequested();

private:
    void build();
    void addMethod(QVBoxLayout* column, const std::string& method, const nlohmann::json& entry);
    void addField(QVBoxLayout* column, QWidget* parent, const std::string& key, const QString& label,
                  const QString& hint, const std::string& type, const nlohmann::json& options);
    void applyState();
    void setText(const std::string& key, const QString& text);

    std::string _feature;
    nlohmann::json _data = nlohmann::json::object();
    std::map<std::string, QString> _fields;
    int _fieldRevision = 0;
    bool _write = false;
    bool _saving = false;
    int _language = -1;

    QVBoxLayout* _column = nullptr;
    QPointer<QWidget> _form;
    std::vector<QPointer<QWidget>> _inputs;
    QPointer<QPushButton> _pin;
    QPointer<QPushButton> _save;
};

} // namespace tlr
