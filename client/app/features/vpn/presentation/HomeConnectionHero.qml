import QtQuick
import Quellmark.UiKit

// A plain stand-in for the home screen's connection hero: a disc as the
// orb (named `orbKey`, tappable with `primaryAction`), the title and the
// detail, and `trailing` under the texts when laid out horizontally.
Item {
    id: hero
    property string phase: "disconnected"
    property string title: ""
    property string detail: ""
    property string actionHint: ""
    property string detailOverride: ""
    property string maskedIp: ""
    property bool compact: false
    property string orbKey: ""
    property var primaryAction: null
    property bool orbAutofocus: false
    property bool horizontal: false
    property Component trailing: null

    readonly property real orbSize: horizontal ? 212 : compact ? 208 : 236
    readonly property string shownDetail: detailOverride !== "" ? detailOverride
        : phase === "disconnected" && actionHint !== "" ? actionHint
        : phase === "connected" && maskedIp !== "" ? "IP: " + maskedIp : detail

    implicitWidth: horizontal ? orbSize + 40 + 420 : Math.max(orbSize, texts.implicitWidth)
    implicitHeight: horizontal ? Math.max(orbSize, texts.y + texts.height)
                               : orbSize + 20 + texts.height

    Rectangle {
        id: orb
        objectName: hero.orbKey
        x: hero.horizontal ? 0 : (hero.width - width) / 2
        width: hero.orbSize
        height: hero.orbSize
        radius: width / 2
        color: CalyraTheme.accentSoft
        border.color: CalyraTheme.accent
        border.width: 3
        enabled: !!hero.primaryAction
        Accessible.role: Accessible.Button
        Accessible.name: hero.title
        Accessible.onPressAction: if (hero.primaryAction) hero.primaryAction()
        MouseArea {
            anchors.fill: parent
            onClicked: if (hero.primaryAction) hero.primaryAction()
        }
    }
    Column {
        id: texts
        x: hero.horizontal ? orb.width + 40 : 0
        y: hero.horizontal ? 0 : orb.height + 20
        width: hero.horizontal ? Math.max(0, hero.width - x) : hero.width
        spacing: 8
        CalyraText {
            width: parent.width
            role: hero.compact && !hero.horizontal ? "displaySmall" : "displayMedium"
            text: hero.title
            horizontalAlignment: hero.horizontal ? Text.AlignLeft : Text.AlignHCenter
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        CalyraText {
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            text: hero.shownDetail
            horizontalAlignment: hero.horizontal ? Text.AlignLeft : Text.AlignHCenter
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        Item {
            visible: hero.horizontal && hero.trailing !== null
            width: 1
            height: visible ? 12 : 0
        }
        Loader {
            active: hero.horizontal && hero.trailing !== null
            width: Math.min(420, parent.width)
            sourceComponent: hero.trailing
        }
    }
}
