import QtQuick
import Quellmark.UiKit

// An on/off switch with a padded target: white thumb, `accent` track when on
// and `surfaceHigh` when off. Without a `toggleAction` it is disabled and
// offers no action; a press calls it with the opposite of `value`.
Item {
    id: toggle
    property bool value: false
    property var toggleAction: null
    property string semanticLabel: ""
    enabled: !!toggleAction
    readonly property bool interactive: enabled

    implicitWidth: 60
    implicitHeight: 48
    activeFocusOnTab: interactive

    function flip() {
        if (interactive)
            toggleAction(!value);
    }
    Keys.onSpacePressed: flip()
    Keys.onReturnPressed: flip()
    Keys.onEnterPressed: flip()

    Accessible.role: Accessible.CheckBox
    Accessible.name: semanticLabel
    Accessible.focusable: interactive
    Accessible.focused: activeFocus
    Accessible.checkable: true
    Accessible.checked: value
    Accessible.onToggleAction: flip()
    Accessible.onPressAction: flip()

    // Keyboard focus: the theme's focus colour around the track.
    Rectangle {
        objectName: "focusHalo"
        anchors.centerIn: track
        width: track.width + 8
        height: track.height + 8
        radius: height / 2
        visible: toggle.activeFocus && CalyraInputMode.keyboard
        color: CalyraTheme.alpha(CalyraTheme.accent, CalyraTheme.dark ? 72 : 56)
    }
    Rectangle {
        id: track
        objectName: "track"
        anchors.centerIn: parent
        width: 52
        height: 32
        radius: 16
        color: {
            const c = toggle.value ? CalyraTheme.accent : CalyraTheme.surfaceHigh;
            return toggle.interactive ? c : CalyraTheme.alpha(c, 110);
        }
        Rectangle {
            objectName: "thumb"
            width: 24
            height: 24
            radius: 12
            anchors.verticalCenter: parent.verticalCenter
            x: toggle.value ? parent.width - width - 4 : 4
            color: !toggle.interactive && CalyraTheme.dark ? "#8A90A0" : "#FFFFFF"
            Behavior on x {
                enabled: !CalyraTheme.motionReduced
                NumberAnimation { duration: 120 }
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: toggle.interactive
        onClicked: {
            toggle.forceActiveFocus();
            toggle.flip();
        }
    }
}
