#pragma once

#include "tellaro_app/base/documents/pdf_layout.h"

namespace tlr {

// The bundled Noto Sans and Noto Sans Arabic files (regular and bold), read from the application's assets.
// A missing asset fails with a FormatError naming it.
pdf::FontFiles documentFonts();

} // namespace tlr
