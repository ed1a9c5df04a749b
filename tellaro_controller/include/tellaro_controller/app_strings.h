#pragma once

#include "tellaro_controller/app_language.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QVariant>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// How a shown text reaches the catalogues
// ---------------------------------------
// Every text the register shows is written in French in the code; the French text is the catalogue key.
// A test (app_strings_catalog_test) reads every source and header under the src/ and include/ folders of
// tellaro_controller and tellaro_app and fails when a French text it finds lacks its entry in the French, English or
// Arabic catalogue (assets/i18n/{fr,en,ar}.json). So that the test can find them, shown texts are written
// in exactly one of these forms, the first argument being a plain string literal (adjacent literals are
// joined; no variable, no QStringLiteral, no u"" prefix, no raw string, no "+" inside the argument):
//
//     AppStrings::text("Serveur local joignable.")          translated now
//     AppStrings::format("Version {0}", {version})          translated now, then "{0}", "{1}"... filled
//     t("Annuler")                                           same as AppStrings::text
//     tn("…")                                                same as t, for optional texts
//     TLR_TR("Reconnectez le serveur local…")               a marker: the literal itself, unchanged; for a
//                                                           text translated later, where it is shown
//                                                           (a DomainError message that friendlyError
//                                                           shows, a label kept in a table, a default…)
//
// A text composed with values at run time is written as its template with "{0}"-style placeholders: give
// the template to AppStrings::format, or mark it with TLR_TR when the composed text is translated later
// (text() recognises a composed text through the French catalogue's templates). A call whose argument is
// not a literal (t(error.message())) is fine when that value came from a marked literal or from the server.
// A DomainError message stays French (friendlyError translates it when shown); one composed with values is
// made with fillPlaceholders(TLR_TR("Le programme « {0} » n’a pas pu être lancé."), {program}).
// Dioula and Mooré entries are added only where the translation is faithful; a missing one shows French.
#define TLR_TR(frenchText) frenchText

namespace tlr {

// A value inserted into a template: its text form, or none (inserted as the empty text).
class FormatValue {
public:
    FormatValue(std::nullopt_t) {}
    FormatValue(const QString& text) : _text(text) {}
    FormatValue(const char* utf8) {
        if (utf8 != nullptr) {
            _text = QString::fromUtf8(utf8);
        }
    }
    FormatValue(const std::string& utf8) : _text(QString::fromUtf8(utf8.data(), qsizetype(utf8.size()))) {}
    FormatValue(std::string_view utf8) : _text(QString::fromUtf8(utf8.data(), qsizetype(utf8.size()))) {}
    FormatValue(const QVariant& value) {
        if (!value.isNull()) {
            _text = value.toString();
        }
    }
    FormatValue(bool value) : _text(value ? QStringLiteral("true") : QStringLiteral("false")) {}
    FormatValue(double value) : _text(QString::number(value, 'g', 15)) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FormatValue(T value) {
        if constexpr (std::is_signed_v<T>) {
            _text = QString::number(static_cast<qlonglong>(value));
        } else {
            _text = QString::number(static_cast<qulonglong>(value));
        }
    }
    template <typename T> FormatValue(const std::optional<T>& value) {
        if (value) {
            _text = FormatValue(*value).text();
        }
    }

    const std::optional<QString>& text() const { return _text; }

private:
    std::optional<QString> _text;
};

// The template with each "{N}" replaced by value N's text (none: the empty text); nothing is translated or
// isolated, and a placeholder beyond the values stays as written.
QString fillPlaceholders(const QString& templ, const QList<FormatValue>& values);

// One language's catalogue: French text → translated text.
using LanguageCatalog = QHash<QString, QString>;

// Decodes one catalogue file: a JSON object whose every value is a text. Throws a DomainError otherwise.
LanguageCatalog parseLanguageCatalog(const QByteArray& json, const QString& fileName);
// Reads the five catalogues "<folder>/<code>.json", in the order of allAppLanguages. Any fault throws.
std::array<LanguageCatalog, 5> readLanguageCatalogs(const QString& folder = QStringLiteral(":/assets/i18n"));

// The translation rules over a set of catalogues. AppStrings holds the process-wide one; tests make their
// own with the catalogues each case needs.
class StringCatalogs {
public:
    static constexpr int cacheLimit = 512;

    // Replaces every catalogue; the current language stays, the cache and the fallback templates restart.
    void install(std::array<LanguageCatalog, 5> catalogs);
    bool installed() const { return _installed; }

    void select(AppLanguage language);
    AppLanguage language() const { return _language; }

    QString text(const QString& french);
    QString format(const QString& french, const QList<FormatValue>& values) const;
    QString ltr(const QString& text) const;
    LanguageCatalog catalog(AppLanguage language) const;

    qsizetype cacheSize() const { return _cache.size(); }

private:
    struct Fallback {
        QRegularExpression pattern;
        QString key;
        qsizetype literalLength = 0;
    };

    const LanguageCatalog& current() const;
    void buildFallbacks();
    QString isolated(const QString& inserted) const;

    std::array<LanguageCatalog, 5> _catalogs;
    bool _installed = false;
    AppLanguage _language = AppLanguage::fr;
    QHash<QString, QString> _cache;
    std::optional<std::vector<Fallback>> _fallbacks;
};

// The language catalogues of the process: the French text is the key, see the convention above.
// Used from the interface thread only.
class AppStrings {
public:
    // Loads the five catalogues once; every call shares that one load and its outcome (a failed load keeps
    // failing with the same error).
    static QCoro::Task<> load();
    // The same load, for callers outside a coroutine (the network window's entry, tests).
    static void loadNow();

    static void select(AppLanguage language);
    static AppLanguage language();

    static QString text(const QString& french);
    static QString format(const QString& french, const QList<FormatValue>& values = {});
    // In Arabic the text isolated left to right (barcodes, identifiers, amounts); otherwise unchanged.
    static QString ltr(const QString& text);
    // A copy of that language's catalogue; empty while it is not loaded.
    static LanguageCatalog catalog(AppLanguage language);

private:
    static StringCatalogs& strings();
};

inline QString t(const QString& french) {
    return AppStrings::text(french);
}
inline std::optional<QString> tn(const std::optional<QString>& french) {
    if (!french) {
        return std::nullopt;
    }
    return AppStrings::text(*french);
}

} // namespace tlr
