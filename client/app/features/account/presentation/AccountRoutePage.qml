import QtQuick

// Placeholder of the AccountRoutePage until its owner builds it: the route's name and
// the actions the route table hands it, on the desktop scaffold.
PlaceholderRoutePage {
}
