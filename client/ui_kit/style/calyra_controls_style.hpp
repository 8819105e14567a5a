#pragma once
// The kit's Qt Quick Controls style (the QML module Quellmark.CalyraStyle):
// stock buttons, switches and tooltips drawn from the theme's component
// colours; every other stock control is the Basic style's in the theme's
// palette.

namespace qm::client::ui_kit {

// The style's name as the toolkit knows it.
inline constexpr char kCalyraControlsStyle[] = "Quellmark.CalyraStyle";

// Chooses the kit's style; takes effect only for engines made afterwards.
void useCalyraControlsStyle();

}  // namespace qm::client::ui_kit
