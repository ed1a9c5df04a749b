#pragma once

#include <QString>
#include <array>
#include <optional>

namespace tlr {

// The interface languages, in the order of every language list and menu. French is the default;
// Arabic is the one right-to-left language.
enum class AppLanguage { dyu, mos, fr, en, ar };

inline constexpr std::array<AppLanguage, 5> allAppLanguages{AppLanguage::dyu, AppLanguage::mos, AppLanguage::fr,
                                                            AppLanguage::en, AppLanguage::ar};

// "dyu", "mos", "fr", "en", "ar".
QString appLanguageCode(AppLanguage language);
// The language's own name, shown as it is (never translated).
QString appLanguageLabel(AppLanguage language);
bool isRightToLeft(AppLanguage language);
// The language whose code is exactly the given one; French for anything else (none, empty, unknown).
AppLanguage parseAppLanguage(const std::optional<QString>& code);

} // namespace tlr
