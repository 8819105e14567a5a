import QtQuick
import Quellmark.UiKit

// A status text announced once per change of `announcementKey`: the key, the
// label and the value are captured when the region appears and again only
// when a key unequal to the captured one arrives, so a new label under the
// same key is neither shown to assistive technology nor announced. A change
// of the accessible name is what screen readers announce.
//
// `tapAction` is the region's action; a region with `enabled: false` offers
// none. The visible content goes inside; its own texts should not be exposed.
Item {
    id: region
    property var announcementKey
    property string label
    property var value
    property bool button: false
    property var tapAction: null

    property var capturedKey
    property string capturedLabel
    property var capturedValue
    property bool captured: false

    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height

    function sameKey(a, b) {
        if (a === b)
            return true;
        if (typeof a === "object" && typeof b === "object" && a !== null && b !== null)
            return JSON.stringify(a) === JSON.stringify(b);
        return false;
    }
    function capture() {
        capturedKey = announcementKey;
        capturedValue = value;
        capturedLabel = label;
        captured = true;
    }
    // The key and the texts of one change may arrive in any order: the
    // capture waits for the end of the change.
    function sync() {
        if (!captured || !sameKey(announcementKey, capturedKey))
            capture();
    }
    function activate() {
        if (region.enabled && region.tapAction)
            region.tapAction();
    }

    Component.onCompleted: capture()
    onAnnouncementKeyChanged: Qt.callLater(sync)

    Accessible.role: button ? Accessible.Button : Accessible.StaticText
    Accessible.name: capturedLabel
    Accessible.description: capturedValue === undefined || capturedValue === null ? "" : String(capturedValue)
    Accessible.onPressAction: activate()

    MouseArea {
        anchors.fill: parent
        enabled: region.enabled && !!region.tapAction
        onClicked: region.activate()
    }
}
