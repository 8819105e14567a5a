#pragma once
// The design system's QML modules, linked statically: the kit's types
// (Quellmark.UiKit) and its controls style (Quellmark.CalyraStyle). A static
// library's registration object is linked only when something calls into it,
// and an optimised build drops a reference that nothing uses, so the program
// and every test program call this before their first engine loads.

namespace qm::client::ui_kit {

// Registers both modules with the QML type system; later calls do nothing.
void registerUiKitQmlModules();

}  // namespace qm::client::ui_kit
