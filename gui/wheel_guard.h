// Keeps the mouse wheel from changing choices by accident: over a combo
// box, spin box or slider that has no keyboard focus and sits in a
// scrolling form, the wheel scrolls the form instead (a form that scrolls
// under the pointer would otherwise hand the wheel to whatever control
// passes below it). Controls get the focus by a click or Tab, never by the
// wheel.
#pragma once

namespace tw {

// Installs the guard on the application once; later calls do nothing.
void wheel_guard_install();

} // namespace tw
