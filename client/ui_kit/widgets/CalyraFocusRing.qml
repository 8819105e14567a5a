import QtQuick
import Quellmark.UiKit

// The keyboard focus ring: a 2-wide `accent` outline over `target` (the
// parent by default) while the target has keyboard focus and the person
// works with the keyboard (none after a click), shaped by `radius`, taking
// no input. It also scrolls the target into view in every
// scroll area around it when the focus arrives, so a control reached with
// Tab is never left off screen.
CalyraShape {
    id: ring
    property Item target: parent
    objectName: "focusRing"
    x: target && target !== parent ? target.x : 0
    y: target && target !== parent ? target.y : 0
    width: target ? target.width : 0
    height: target ? target.height : 0
    visible: target !== null && target.activeFocus && CalyraInputMode.keyboard
    color: "transparent"
    borderColor: CalyraTheme.accent
    borderWidth: 2
    z: 1

    function reveal() {
        for (let p = ring.target.parent; p; p = p.parent) {
            // A Flickable: its content item and scroll position.
            if (p.contentItem === undefined || p.contentY === undefined || p.contentX === undefined)
                continue;
            const at = ring.target.mapToItem(p.contentItem, 0, 0);
            const maxY = Math.max(0, p.contentHeight - p.height);
            const maxX = Math.max(0, p.contentWidth - p.width);
            if (at.y < p.contentY)
                p.contentY = Math.max(0, at.y);
            else if (at.y + ring.target.height > p.contentY + p.height)
                p.contentY = Math.min(maxY, at.y + ring.target.height - p.height);
            if (at.x < p.contentX)
                p.contentX = Math.max(0, at.x);
            else if (at.x + ring.target.width > p.contentX + p.width)
                p.contentX = Math.min(maxX, at.x + ring.target.width - p.width);
        }
    }
    Connections {
        target: ring.target
        function onActiveFocusChanged() {
            if (ring.target.activeFocus)
                ring.reveal();
        }
    }
}
