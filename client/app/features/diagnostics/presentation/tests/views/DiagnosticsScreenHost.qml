import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The diagnostics page in the desktop frame over the screen object the test
// hands in as "diagnosticsScreen" and the frame's model "diagnosticsScaffold".
Rectangle {
    width: 1040
    height: 720
    color: CalyraTheme.background
    DiagnosticsScreen {
        objectName: "screen"
        anchors.fill: parent
        screen: diagnosticsScreen
        model: diagnosticsScaffold
        l10n: appLocalizations
    }
}
