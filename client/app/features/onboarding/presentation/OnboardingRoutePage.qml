import QtQuick
import Quellmark.UiKit

// Placeholder of the onboarding and sign-in page until its owner builds it:
// the route's name and its sign-in actions. When the route asks for the
// automatic development sign-in, it runs once at once.
Rectangle {
    id: onboarding
    property QtObject page: null
    property var l10n: null
    readonly property bool russian: l10n !== null && l10n.isRussian
    color: CalyraTheme.background

    Component.onCompleted: {
        if (page && page.details.runAutomaticDevSignIn) page.runAction("devAutoSignIn")
    }

    Column {
        anchors.centerIn: parent
        spacing: 14
        width: Math.min(parent.width - 40, 480)

        CalyraBrandMark {
            size: 56
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            objectName: "placeholder.name"
            anchors.horizontalCenter: parent.horizontalCenter
            text: onboarding.page ? onboarding.page.screen : ""
            color: CalyraTheme.textPrimary
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: onboarding.russian ? "Вход и экраны появятся позже."
                                     : "Sign-in and the screens come later."
            color: CalyraTheme.textSecondary
            font.pixelSize: 14
        }
        Flow {
            width: parent.width
            spacing: 8
            Repeater {
                model: onboarding.page ? onboarding.page.actionNames : []
                delegate: Rectangle {
                    required property string modelData
                    objectName: "placeholder.action." + modelData
                    width: label.implicitWidth + 28
                    height: 36
                    radius: 18
                    color: "transparent"
                    border.color: CalyraTheme.accent
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData
                    Text {
                        id: label
                        anchors.centerIn: parent
                        text: parent.modelData === "devSignIn" && onboarding.page
                            ? onboarding.page.details.devSignInCaption : parent.modelData
                        color: CalyraTheme.accent
                        font.pixelSize: 14
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: onboarding.page.runAction(parent.modelData)
                    }
                }
            }
        }
    }
}
