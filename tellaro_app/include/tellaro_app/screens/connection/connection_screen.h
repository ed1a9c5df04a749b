#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tlr {

class ErrorNotice;

// The pairing screen of a register that knows no server yet: address, certificate fingerprint, temporary
// pairing code and workstation name. Its submit hands the four texts, as typed, to the root.
class ConnectionScreen : public QWidget {
    Q_OBJECT

public:
    using Submit = std::function<void(QString address, QString fingerprint, QString code, QString name)>;

    ConnectionScreen(Submit submit, bool busy, std::optional<QString> error, QWidget* parent = nullptr);

    // The root's values of each notification; the fields keep what was typed.
    void setState(bool busy, std::optional<QString> error);

    // Validates the four fields ("Champ obligatoire" under each empty one) and submits only when all pass.
    void submitForm();

private:
    struct Field {
        QLineEdit* edit = nullptr;
        QLabel* error = nullptr;
    };
    Field addField(QWidget* card, const QString& objectName, const QString& label, const QString& hint,
                   const QString& initial, bool leftToRight);

    Submit _submit;
    bool _busy = false;
    Field _address;
    Field _fingerprint;
    Field _code;
    Field _name;
    QPushButton* _networkButton = nullptr;
    QPushButton* _submitButton = nullptr;
    ErrorNotice* _notice = nullptr;
};

// A page centred in a scroll area holding a card at most `maxWidth` wide; returns the card.
QWidget* centredCard(QWidget* page, int maxWidth);
// Keeps a notice's place in its card while it is hidden (three lines' worth), so that showing it moves nothing.
void reserveNoticePlace(QWidget* notice);

} // namespace tlr
