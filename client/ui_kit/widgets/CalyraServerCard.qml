import QtQuick
import Quellmark.UiKit

// The chosen location: a leading tile (the given view or a globe), title and
// subtitle, and with a `tapAction` a chevron, a focus ring and a button node.
FocusScope {
    id: card
    property string title
    property string subtitle
    property Item leading: null
    property var tapAction: null
    // A Tab stop also while it has no tap action for a while (its place
    // changes hands, say): it keeps the focus and its ring meanwhile, and
    // presses on it do nothing, so the keyboard stays where the person left
    // it.
    property bool holdsFocus: false
    readonly property bool tappable: !!tapAction
    readonly property bool focusable: tappable || holdsFocus
    // The focus ring, while the person works with the keyboard.
    readonly property bool ringShown: activeFocus && focusable && CalyraInputMode.keyboard

    implicitWidth: 320
    implicitHeight: Math.max(64, Math.max(38, texts.implicitHeight) + 24)
    // A Tab stop while it acts or holds the focus; the page places the
    // focus a card that stops acting lets go.
    CalyraTabStop { target: card; when: card.focusable && card.enabled }

    function activate() {
        if (tappable && enabled)
            tapAction();
    }
    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()
    Keys.onSpacePressed: activate()
    onLeadingChanged: if (leading) {
        leading.parent = tile;
        leading.anchors.centerIn = tile;
    }

    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.focusable: focusable
    Accessible.onPressAction: activate()

    CalyraShape {
        objectName: "cardShape"
        anchors.fill: parent
        radius: 16
        color: ink.pressed ? Qt.tint(CalyraTheme.surface, CalyraTheme.alpha(CalyraTheme.textPrimary, CalyraTheme.dark ? 14 : 12)) : CalyraTheme.surface
        borderColor: card.ringShown ? CalyraTheme.accent : "transparent"
        borderWidth: card.ringShown ? 2 : 0
    }
    MouseArea {
        id: ink
        anchors.fill: parent
        enabled: card.tappable && card.enabled
        onClicked: {
            card.forceActiveFocus();
            card.activate();
        }
    }
    CalyraShape {
        id: tile
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 38
        height: 38
        radius: 10
        color: CalyraTheme.surfaceHigh
        CalyraIcon {
            objectName: "globe"
            anchors.centerIn: parent
            visible: !card.leading
            width: 20
            height: 20
            name: "globe"
            color: CalyraTheme.textSecondary
        }
    }
    Column {
        id: texts
        x: 66
        anchors.verticalCenter: parent.verticalCenter
        width: card.width - 66 - 14 - (card.tappable ? 22 + 8 : 0)
        spacing: 1
        CalyraText {
            width: parent.width
            role: "titleMedium"
            text: card.title
            exposed: false
        }
        CalyraText {
            width: parent.width
            role: "bodySmall"
            color: CalyraTheme.textSecondary
            text: card.subtitle
            exposed: false
        }
    }
    CalyraIcon {
        objectName: "chevron"
        visible: card.tappable
        x: card.width - 14 - width
        anchors.verticalCenter: parent.verticalCenter
        width: 22
        height: 22
        name: "chevronRight"
        color: CalyraTheme.textTertiary
    }
}
