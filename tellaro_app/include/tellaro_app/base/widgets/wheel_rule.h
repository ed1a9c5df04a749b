#pragma once

class QObject;

namespace tlr {

// Every combo box and spin box of the application takes the mouse wheel only while it has the keyboard focus:
// a wheel turned over one on the way down a page scrolls the page and leaves the value alone, and the wheel
// never gives it the focus. Installed once on the running application; later calls do nothing.
void installFocusedWheelRule();

// Whether the rule is on for this application (it goes with the application object).
bool focusedWheelRuleInstalled();

} // namespace tlr
