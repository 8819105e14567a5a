import QtQuick
import Quellmark.UiKit

// An empty page the e-mail trial sheet opens over.
Rectangle {
    width: 480
    height: 720
    color: CalyraTheme.background
}
