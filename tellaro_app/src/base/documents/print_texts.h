#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "tellaro_controller/app_strings.h"

namespace tlr::documents {

// The catalogue of the print language: printed documents translate by exact key only.
class PrintTexts {
public:
    PrintTexts() = default;
    explicit PrintTexts(QHash<QString, QString> catalog) : _catalog(std::move(catalog)) {}

    // The catalogue's entry for the French text, else the text itself.
    QString tr(const char* french) const { return tr(QString::fromUtf8(french)); }
    QString tr(const QString& french) const { return _catalog.value(french, french); }
    // tr, then every "{N}" replaced by argument N.
    QString trf(const char* french, const QList<QString>& args) const {
        QString out = tr(french);
        for (qsizetype i = 0; i < args.size(); ++i) {
            out.replace(QLatin1Char('{') + QString::number(i) + QLatin1Char('}'), args[i]);
        }
        return out;
    }

    // The label followed by its colon as the print language writes it: a space before it in French (and in
    // the languages that print in French), none in English or Arabic. The catalogue's own "Téléphone :" tells.
    QString labelled(const char* french) const {
        const QString translated = tr(french);
        if (translated.trimmed().endsWith(QLatin1Char(':'))) {
            return translated;
        }
        const bool spaced = tr("Téléphone :").endsWith(QStringLiteral(" :"));
        return translated + (spaced ? QStringLiteral(" :") : QStringLiteral(":"));
    }

private:
    QHash<QString, QString> _catalog;
};

} // namespace tlr::documents
