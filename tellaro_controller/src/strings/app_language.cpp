/*
 * Gives each application language its code, its own name for itself and its writing direction, and
 * turns a code back into a language. Parsing compares with the codes that appLanguageCode gives,
 * so both directions share one table. French is the answer whenever nothing else fits.
 */
#include "tellaro_controller/app_language.h"

namespace tlr {

QString appLanguageCode(AppLanguage language) {
    switch (language) {
    case AppLanguage::dyu:
        return QStringLiteral("dyu");
    case AppLanguage::mos:
        return QStringLiteral("mos");
    case AppLanguage::fr:
        return QStringLiteral("fr");
    case AppLanguage::en:
        return QStringLiteral("en");
    case AppLanguage::ar:
        return QStringLiteral("ar");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("fr");
}

QString appLanguageLabel(AppLanguage language) {
    switch (language) {
    case AppLanguage::dyu:
        return QStringLiteral("Dioula / Julakan");
    case AppLanguage::mos:
        return QString::fromUtf8("Mooré / Mòoré");
    case AppLanguage::fr:
        return QString::fromUtf8("Français");
    case AppLanguage::en:
        return QStringLiteral("English");
    case AppLanguage::ar:
        return QString::fromUtf8("العربية");
    }
    return QString::fromUtf8("Français");
}

bool isRightToLeft(AppLanguage language) {
    return language == AppLanguage::ar;
}

// The comparison is exact: "en" gives English, while "EN", an unknown code and no code at all give
// French.
AppLanguage parseAppLanguage(const std::optional<QString>& code) {
    if (code) {
        for (AppLanguage language : allAppLanguages) {
            if (*code == appLanguageCode(language)) {
                return language;
            }
        }
    }
    return AppLanguage::fr;
}

} // namespace tlr
