import QtQuick

// Placeholder of the SettingsRoutePage until its owner builds it: the route's name and
// the actions the route table hands it, on the desktop scaffold.
PlaceholderRoutePage {
}
