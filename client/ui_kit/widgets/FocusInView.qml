import QtQuick
import Quellmark.UiKit

// Keeps the control with the keyboard focus in view inside a scrolling
// area: moving the focus with the keyboard to a control below or above
// what is shown scrolls the area just enough to show it whole, with a
// margin (its top, when it is taller than the area). Only while the person
// works with the keyboard: a control that takes the focus from a click, or
// gets it back when a sheet closed by a click goes, stays where it is, as
// in any desktop scroll area. Controls outside the area, in a sheet over
// it for one, leave it where it is. While the layout settles under a
// revealed control (text above it wraps anew, a panel grows) the area
// keeps it in view, until the area is scrolled another way.
Item {
    id: follower
    required property Flickable flickable
    property real margin: 16
    width: 0
    height: 0
    visible: false

    // The control last revealed and where the area was left for it.
    property Item revealed: null
    property real revealedAt: 0

    Connections {
        target: follower.flickable
        function onContentHeightChanged() {
            if (follower.revealed)
                Qt.callLater(follower.follow);
        }
        function onMovementStarted() {
            follower.revealed = null;
        }
        // A shorter content pulls the area back within its new bounds at
        // once, from where it was left for the control: that move is the
        // area's own, and the control is followed from there. Any other
        // move is the person's, and theirs wins.
        function onContentYChanged() {
            const view = follower.flickable;
            if (!follower.revealed || Math.abs(view.contentY - follower.revealedAt) < 0.5)
                return;
            const lowest = view.originY + Math.max(0, view.contentHeight - view.height);
            if (follower.revealedAt > lowest && Math.abs(view.contentY - lowest) < 0.5)
                follower.revealedAt = view.contentY;
            else
                follower.revealed = null;
        }
    }

    function follow() {
        const item = follower.revealed;
        const view = follower.flickable;
        if (!item || !view || !item.activeFocus || Math.abs(view.contentY - follower.revealedAt) >= 0.5) {
            follower.revealed = null;
            return;
        }
        follower.reveal(item);
    }

    Connections {
        target: follower.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            // Not while the area is being destroyed with its window's focus.
            if (follower && follower.Window.window)
                follower.reveal(follower.Window.window.activeFocusItem);
        }
    }

    function reveal(item) {
        const view = follower.flickable;
        follower.revealed = null;
        if (!item || !view || !view.visible || view.moving || !CalyraInputMode.keyboard)
            return;
        const content = view.contentItem;
        let p = item.parent;
        while (p && p !== content)
            p = p.parent;
        if (!p)
            return;
        const top = item.mapToItem(content, 0, 0).y;
        const bottom = top + item.height;
        let y = view.contentY;
        if (top - margin < y || item.height + 2 * margin > view.height)
            y = top - margin;
        else if (bottom + margin > y + view.height)
            y = bottom + margin - view.height;
        const lowest = view.originY + Math.max(0, view.contentHeight - view.height);
        y = Math.max(view.originY, Math.min(y, lowest));
        if (Math.abs(y - view.contentY) >= 0.5)
            view.contentY = y;
        follower.revealed = item;
        follower.revealedAt = view.contentY;
    }
}
