import QtQuick
import Quellmark.UiKit

// An inline notice in its tone's tint: icon, message, an action when both
// `actionLabel` and `action` are given, a close button with `dismissAction`.
// With `announce` the message is a live region: a new message is read out.
Item {
    id: banner
    property string message
    property string actionLabel: ""
    property var action: null
    property var dismissAction: null
    property string icon: ""
    property string tone: "info"  // "info", "success", "warning", "danger"
    property bool announce: false

    readonly property bool showsAction: actionLabel !== "" && !!action
    readonly property bool dismissible: !!dismissAction
    readonly property color toneColor: tone === "success" ? CalyraTheme.success
        : tone === "warning" ? CalyraTheme.warning
        : tone === "danger" ? CalyraTheme.danger : CalyraTheme.textSecondary
    readonly property color fill: tone === "info" ? CalyraTheme.surface : CalyraTheme.toneSoft(toneColor)
    readonly property color actionColor: tone === "info" ? CalyraTheme.accent : toneColor
    readonly property real rightInset: dismissible ? 2 : 14
    readonly property real bottomInset: showsAction ? 4 : 12

    function runAction() {
        if (showsAction)
            action();
    }
    function dismiss() {
        if (dismissible)
            dismissAction();
    }

    implicitWidth: 360
    implicitHeight: Math.max(column.height, dismissible ? 48 : 0, 21) + 12 + bottomInset

    CalyraShape {
        anchors.fill: parent
        radius: 12
        color: banner.fill
    }
    CalyraIcon {
        x: 14
        y: 13
        width: 20
        height: 20
        name: banner.icon !== "" ? banner.icon
            : banner.tone === "success" ? "checkCircle"
            : banner.tone === "warning" ? "warning"
            : banner.tone === "danger" ? "error" : "info"
        color: banner.toneColor
    }
    Column {
        id: column
        x: 44
        y: 12
        width: banner.width - 44 - banner.rightInset - (banner.dismissible ? 48 : 0)
        CalyraText {
            id: messageText
            objectName: "message"
            width: parent.width
            role: "bodyMedium"
            text: banner.message
            exposed: !banner.announce
        }
        Item {
            id: actionButton
            objectName: "action"
            visible: banner.showsAction
            width: Math.max(48, actionText.implicitWidth)
            height: visible ? 48 : 0
            CalyraTabStop { target: actionButton; when: banner.showsAction }
            Keys.onReturnPressed: banner.runAction()
            Keys.onEnterPressed: banner.runAction()
            Keys.onSpacePressed: banner.runAction()
            Accessible.role: Accessible.Button
            Accessible.name: banner.actionLabel
            Accessible.ignored: !visible
            Accessible.focused: activeFocus
            Accessible.onPressAction: banner.runAction()
            Rectangle {
                anchors.fill: parent
                visible: actionButton.activeFocus && CalyraInputMode.keyboard
                color: CalyraTheme.alpha(CalyraTheme.accent, CalyraTheme.dark ? 72 : 56)
            }
            CalyraText {
                id: actionText
                anchors.verticalCenter: parent.verticalCenter
                role: "labelLarge"
                color: banner.actionColor
                text: banner.actionLabel
                wrapMode: Text.NoWrap
                exposed: false
            }
            MouseArea {
                anchors.fill: parent
                enabled: banner.showsAction
                onClicked: banner.runAction()
            }
        }
    }
    Item {
        id: closeButton
        objectName: "close"
        visible: banner.dismissible
        x: banner.width - banner.rightInset - 48
        y: 12
        width: 48
        height: 48
        CalyraTabStop { target: closeButton; when: banner.dismissible }
        Keys.onReturnPressed: banner.dismiss()
        Keys.onEnterPressed: banner.dismiss()
        Keys.onSpacePressed: banner.dismiss()
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Close")
        Accessible.ignored: !visible
        Accessible.focused: activeFocus
        Accessible.onPressAction: banner.dismiss()
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            visible: closeButton.activeFocus && CalyraInputMode.keyboard
            color: CalyraTheme.alpha(CalyraTheme.accent, CalyraTheme.dark ? 72 : 56)
        }
        CalyraIcon {
            anchors.centerIn: parent
            width: 18
            height: 18
            name: "close"
            color: CalyraTheme.textTertiary
        }
        MouseArea {
            anchors.fill: parent
            enabled: banner.dismissible
            onClicked: banner.dismiss()
        }
    }
    Item {
        objectName: "liveRegion"
        anchors.fill: column
        visible: banner.announce
        Accessible.role: Accessible.StaticText
        Accessible.name: banner.message
        Accessible.ignored: !banner.announce
    }
}
