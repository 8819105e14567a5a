import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The TV pairing panel over `panelModel`, on the page background.
Rectangle {
    width: 520
    height: 280
    color: CalyraTheme.background
    TvPairingPanel {
        objectName: "panel"
        x: 20
        y: 20
        width: parent.width - 40
        model: panelModel
    }
}
