import QtQuick
import Quellmark.UiKit

// A selectable pill: one segment of a small segmented choice, or a chip that
// toggles an option or applies a preset. Checked, it takes the accent's soft
// tone with an accent outline.
CalyraShape {
    id: chip
    property string label
    property bool checked: false
    property var pressAction: null
    // An icon before the label; none when empty.
    property string icon: ""

    function activate() {
        if (enabled && pressAction)
            pressAction();
    }

    implicitWidth: chipText.implicitWidth + (icon !== "" ? 26 : 0) + 24
    implicitHeight: 36
    radius: height / 2
    opacity: enabled ? 1 : 0.45
    color: checked ? CalyraTheme.accentSoft : CalyraTheme.surfaceHigh
    // The focus ring, while the person works with the keyboard.
    readonly property bool ringShown: activeFocus && CalyraInputMode.keyboard
    borderWidth: ringShown ? 2 : 1
    borderColor: checked || ringShown ? CalyraTheme.accent : CalyraTheme.outline
    activeFocusOnTab: enabled
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onPressAction: activate()
    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()
    Keys.onSpacePressed: activate()

    Row {
        anchors.centerIn: parent
        spacing: 8
        CalyraIcon {
            visible: chip.icon !== ""
            anchors.verticalCenter: parent.verticalCenter
            width: visible ? 18 : 0
            height: 18
            name: chip.icon
            color: chipText.color
        }
        CalyraText {
            id: chipText
            anchors.verticalCenter: parent.verticalCenter
            role: "labelLarge"
            text: chip.label
            wrapMode: Text.NoWrap
            color: chip.checked ? CalyraTheme.accent : CalyraTheme.textPrimary
            exposed: false
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: chip.enabled
        onClicked: chip.activate()
    }
}
