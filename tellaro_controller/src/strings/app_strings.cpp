/*
 * Translates the application's French texts, which are themselves the catalogue keys. AppStrings
 * forwards to one shared StringCatalogs, which loadNow fills from five JSON files. format looks up
 * a template and then fills it; text receives a finished French sentence and, when no key equals
 * it, recognises the template it was made from and refills the translation. The cache of text
 * depends on the selected language and on the catalogues, so a change of either clears it.
 */
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QFile>
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

namespace tlr {

namespace {

const QChar firstStrongIsolate(0x2068);
const QChar leftToRightIsolate(0x2066);
const QChar popDirectionalIsolate(0x2069);

// Compiled once and shared by the filling and by buildFallbacks. Group 1 holds the digits: "{12}"
// gives "12", while "{a}" does not match.
const QRegularExpression& placeholderPattern() {
    static const QRegularExpression pattern(QStringLiteral("\\{(\\d+)\\}"));
    return pattern;
}

// The enumerator's value is the position in the arrays of five, so the values have to stay within
// 0 to 4.
std::size_t languageIndex(AppLanguage language) {
    return static_cast<std::size_t>(language);
}

// Replaces each "{N}" of the template with what `valueAt(N)` gives; a placeholder it gives nothing for
// (an index beyond the values, a number too large to read) stays as written.
template <typename ValueAt> QString fillWith(const QString& templ, ValueAt valueAt) {
    QString result;
    result.reserve(templ.size());
    qsizetype position = 0;
    // The matches run over the template, not over the result, so a value that itself contains
    // "{1}" is inserted as it is and never filled again.
    auto matches = placeholderPattern().globalMatch(templ);
    while (matches.hasNext()) {
        const auto match = matches.next();
        result += QStringView(templ).mid(position, match.capturedStart() - position);
        bool ok = false;
        const qlonglong index = match.capturedView(1).toLongLong(&ok);
        std::optional<QString> value;
        if (ok) {
            value = valueAt(index);
        }
        result += value ? *value : match.captured(0);
        position = match.capturedEnd();
    }
    result += QStringView(templ).mid(position);
    return result;
}

// Filled directly in French without a catalogue lookup, so the message can be made before any
// catalogue is installed.
QString catalogError(const QString& fileName) {
    return fillWith(QString::fromUtf8(TLR_TR("Le catalogue de langue « {0} » est illisible.")),
                    [&](qlonglong index) -> std::optional<QString> {
                        if (index == 0) {
                            return fileName;
                        }
                        return std::nullopt;
                    });
}

} // namespace

// Neither translates nor isolates. A value whose text is absent becomes an empty string; only an
// index outside the list leaves its placeholder visible.
QString fillPlaceholders(const QString& templ, const QList<FormatValue>& values) {
    return fillWith(templ, [&](qlonglong index) -> std::optional<QString> {
        if (index < 0 || index >= values.size()) {
            return std::nullopt;
        }
        return values[qsizetype(index)].text().value_or(QString());
    });
}

// All or nothing: bad JSON (an empty file included), a root that is not an object, or one value
// that is not a string ends in the same error, and no partial catalogue is returned.
LanguageCatalog parseLanguageCatalog(const QByteArray& json, const QString& fileName) {
    const auto fail = [&]() {
        return DomainError("language_catalog", toUtf8(catalogError(fileName)));
    };
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json.constData(), json.constData() + json.size());
    } catch (const nlohmann::json::exception&) {
        throw fail();
    }
    if (!document.is_object()) {
        throw fail();
    }
    LanguageCatalog catalog;
    catalog.reserve(qsizetype(document.size()));
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) {
            throw fail();
        }
        catalog.insert(toQString(key), toQString(value.get_ref<const std::string&>()));
    }
    return catalog;
}

// The first file that cannot be opened or parsed stops the whole read, so a caller gets all the
// catalogues or an exception.
std::array<LanguageCatalog, 5> readLanguageCatalogs(const QString& folder) {
    std::array<LanguageCatalog, 5> catalogs;
    for (AppLanguage language : allAppLanguages) {
        const QString fileName = appLanguageCode(language) + QStringLiteral(".json");
        QFile file(folder + QLatin1Char('/') + fileName);
        if (!file.open(QIODevice::ReadOnly)) {
            throw DomainError("language_catalog", toUtf8(catalogError(fileName)));
        }
        catalogs[languageIndex(language)] = parseLanguageCatalog(file.readAll(), fileName);
    }
    return catalogs;
}

void StringCatalogs::install(std::array<LanguageCatalog, 5> catalogs) {
    _catalogs = std::move(catalogs);
    _installed = true;
    // Results and templates made before the catalogues arrived would otherwise outlive them.
    _cache.clear();
    _fallbacks.reset();
}

// The cached results belong to the language that was selected before. The fallback patterns stay,
// since they are built from the French keys alone.
void StringCatalogs::select(AppLanguage language) {
    _language = language;
    _cache.clear();
}

const LanguageCatalog& StringCatalogs::current() const {
    return _catalogs[languageIndex(_language)];
}

// In Arabic, the isolate lets the inserted value take its direction from its own first strong
// character, so that a Latin name or a number does not reorder the sentence around it.
QString StringCatalogs::isolated(const QString& inserted) const {
    if (_language != AppLanguage::ar) {
        return inserted;
    }
    return firstStrongIsolate + inserted + popDirectionalIsolate;
}

// Turns each French key with placeholders into a pattern that recognises its filled form. "Version
// {0}" splits into the literals "Version " and "", which become an anchored "Version (.*?)".
void StringCatalogs::buildFallbacks() {
    std::vector<Fallback> fallbacks;
    const LanguageCatalog& french = _catalogs[languageIndex(AppLanguage::fr)];
    for (auto it = french.cbegin(); it != french.cend(); ++it) {
        const QString& key = it.key();
        QStringList literals;
        qsizetype position = 0;
        auto matches = placeholderPattern().globalMatch(key);
        while (matches.hasNext()) {
            const auto match = matches.next();
            literals << key.mid(position, match.capturedStart() - position);
            position = match.capturedEnd();
        }
        if (literals.isEmpty()) {
            continue; // no placeholder: exact lookups cover it
        }
        literals << key.mid(position);
        const QString literalText = literals.join(QString());
        // For example "{0} / {1}" keeps only " / ", which trims to 1 character, and is dropped;
        // "Version {0}" keeps 7 and stays.
        if (literalText.trimmed().size() < 5) {
            continue; // too little fixed text to recognise it safely
        }
        QString pattern;
        for (qsizetype i = 0; i < literals.size(); ++i) {
            if (i > 0) {
                // One group per placeholder, in order of appearance. text reads group N+1 as the
                // value of {N}, so keys have to number their placeholders from {0} in that order.
                pattern += QStringLiteral("(.*?)");
            }
            pattern += QRegularExpression::escape(literals[i]);
        }
        // Anchoring demands that the whole text fits, and the option lets a value span several
        // lines.
        Fallback fallback{QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                             QRegularExpression::DotMatchesEverythingOption),
                          key, literalText.size()};
        fallback.pattern.optimize();
        fallbacks.push_back(std::move(fallback));
    }
    // The most specific template comes first: "Erreur réseau 5" fits both "Erreur {0}" (7 fixed
    // characters) and "Erreur réseau {0}" (14), and the longer one has to win. Equal lengths keep
    // their catalogue order.
    std::stable_sort(fallbacks.begin(), fallbacks.end(),
                     [](const Fallback& a, const Fallback& b) { return a.literalLength > b.literalLength; });
    _fallbacks = std::move(fallbacks);
}

// Tries the cheap answers first: the exact key, then the cache, then the patterns one by one. A
// text that nothing recognises comes back in French.
QString StringCatalogs::text(const QString& french) {
    if (_language == AppLanguage::fr || french.isEmpty()) {
        return french;
    }
    const LanguageCatalog& catalog = current();
    if (auto exact = catalog.constFind(french); exact != catalog.cend()) {
        return exact.value();
    }
    if (auto cached = _cache.constFind(french); cached != _cache.cend()) {
        return cached.value();
    }
    // Built on the first text that needs it, then kept until install resets it.
    if (!_fallbacks) {
        buildFallbacks();
    }
    QString result = french;
    for (const Fallback& fallback : *_fallbacks) {
        const auto translation = catalog.constFind(fallback.key);
        // A template without a real translation is passed over, so a later, more general one may
        // still match.
        if (translation == catalog.cend() || translation.value() == fallback.key) {
            continue;
        }
        const auto match = fallback.pattern.match(french);
        if (!match.hasMatch()) {
            continue;
        }
        const qlonglong groups = fallback.pattern.captureCount();
        // With the key "Version {0}", the text "Version 2.1" captures "2.1" in group 1, which goes
        // wherever the translation has its {0}.
        result = fillWith(translation.value(), [&](qlonglong index) -> std::optional<QString> {
            if (index < 0 || index >= groups) {
                return std::nullopt;
            }
            return isolated(match.captured(int(index + 1)));
        });
        break;
    }
    // Texts with changing values would make the cache grow without end, so it is emptied in full
    // once it is over the limit. Unrecognised texts are stored too, which spares them a new pass
    // over the patterns.
    if (_cache.size() > cacheLimit) {
        _cache.clear();
    }
    _cache.insert(french, result);
    return result;
}

// The lookup uses the unfilled template, so no pattern is needed. French goes through its
// catalogue here too, whereas text returns it untouched. A missing key is filled in French.
QString StringCatalogs::format(const QString& french, const QList<FormatValue>& values) const {
    const LanguageCatalog& catalog = current();
    const auto entry = catalog.constFind(french);
    const QString templ = entry == catalog.cend() ? french : entry.value();
    return fillWith(templ, [&](qlonglong index) -> std::optional<QString> {
        if (index < 0 || index >= values.size()) {
            return std::nullopt;
        }
        return isolated(values[qsizetype(index)].text().value_or(QString()));
    });
}

// Forces left to right whatever the text contains, where isolated lets the content decide.
QString StringCatalogs::ltr(const QString& text) const {
    if (_language != AppLanguage::ar) {
        return text;
    }
    return leftToRightIsolate + text + popDirectionalIsolate;
}

LanguageCatalog StringCatalogs::catalog(AppLanguage language) const {
    return _catalogs[languageIndex(language)];
}

namespace {

// The one load of the process: none until it ran, then its outcome (a null pointer for success).
std::optional<std::exception_ptr>& loadOutcome() {
    static std::optional<std::exception_ptr> outcome;
    return outcome;
}

} // namespace

StringCatalogs& AppStrings::strings() {
    static StringCatalogs instance;
    return instance;
}

// Reads the files at most once. A failure is kept as well: later calls throw the same exception
// again instead of retrying.
void AppStrings::loadNow() {
    auto& outcome = loadOutcome();
    if (!outcome) {
        try {
            strings().install(readLanguageCatalogs());
            // Set only after install has returned, so a recorded success means the catalogues are
            // in place.
            outcome = std::exception_ptr();
        } catch (...) {
            outcome = std::current_exception();
        }
    }
    if (*outcome) {
        std::rethrow_exception(*outcome);
    }
}

QCoro::Task<> AppStrings::load() {
    // The assets are compiled in, so reading them never waits on anything: the shared outcome is settled
    // before the first caller resumes.
    loadNow();
    co_return;
}

void AppStrings::select(AppLanguage language) {
    strings().select(language);
}
AppLanguage AppStrings::language() {
    return strings().language();
}
QString AppStrings::text(const QString& french) {
    return strings().text(french);
}
QString AppStrings::format(const QString& french, const QList<FormatValue>& values) {
    return strings().format(french, values);
}
QString AppStrings::ltr(const QString& text) {
    return strings().ltr(text);
}
// French typography puts a space before the colon; Dioula and Mooré follow it through the default
// branch.
QString labelColon() {
    switch (AppStrings::language()) {
    case AppLanguage::en:
    case AppLanguage::ar:
        return QStringLiteral(": ");
    default:
        return QStringLiteral(" : ");
    }
}
LanguageCatalog AppStrings::catalog(AppLanguage language) {
    return strings().catalog(language);
}

} // namespace tlr
