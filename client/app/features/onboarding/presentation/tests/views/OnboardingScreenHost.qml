import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The onboarding screen over `screenModel`, at the main window's width.
Rectangle {
    width: 520
    height: 900
    color: CalyraTheme.background
    OnboardingScreen {
        objectName: "screen"
        anchors.fill: parent
        model: screenModel
    }
}
