#pragma once

#include <Qt>

namespace tlr {

// Every label and text field of the application places its text by the interface's direction, not by the
// script of the text it shows: in the Arabic interface a French plan title, a price or a server description
// sits against the right edge like the Arabic labels around it (Qt alone aligns a text by its own first
// letter). A text set to the leading or trailing edge follows the widget's direction (its surroundings' for a
// field written in a direction of its own: a phone number, an amount), and again after each change of direction; a
// centred or justified text, or one placed on an absolute edge by its screen, is left as it is. Installed once on the
// running application; later calls do nothing.
void installInterfaceDirectionRule();

// Whether the rule is on for this application (it goes with the application object).
bool interfaceDirectionRuleInstalled();

// The absolute alignment a leading/trailing `alignment` takes under `direction` (its vertical part kept); an
// absolute, centred or justified one unchanged.
Qt::Alignment placedByInterface(Qt::Alignment alignment, Qt::LayoutDirection direction);

} // namespace tlr
