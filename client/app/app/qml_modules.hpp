#pragma once
// Every QML module the client program links: the client module's views
// (Quellmark.Client) and the design system's modules they draw with. The
// program calls this once at start-up, before its engine is made, and so do
// the test programs that load the views: none of the registrations rests on
// the linker keeping an otherwise unused symbol.

namespace qm::client::app {

// Registers the client module and the design system's modules; later calls
// do nothing.
void registerClientQmlModules();

}  // namespace qm::client::app
