#pragma once
// The kit's font families, "Inter" and "JetBrainsMono", from the files copied
// into its resources at build time. A family whose files are missing falls
// back to the system's sans-serif or monospaced font.

namespace qm::client::ui_kit {

// Adds the bundled font files once per process; the count of families that
// loaded (0 to 2). Needs the GUI application.
int loadCalyraFonts();

}  // namespace qm::client::ui_kit
