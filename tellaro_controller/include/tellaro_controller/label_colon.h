#pragma once

#include <QString>

namespace tlr {

// What goes between a label and its value in the language shown: " : " in French (Dioula and Mooré fall back
// to it), ": " in English and Arabic, whose typography puts no space before a colon.
QString labelColon();

} // namespace tlr
