import QtQuick
import Quellmark.UiKit

// A dialog's layer over the page: a dimmed scrim, filling its parent, that
// takes every pointer press under the content. It holds the keyboard while
// shown: `initialFocus` takes the focus when it appears, and when it goes the
// focus goes back to the control that had it before (to `fallbackFocus` when
// that control is no longer shown). The content (the dialog's panel) goes
// inside; its Tab order and Escape are the content's own.
Rectangle {
    id: layer
    property Item initialFocus: null
    property Item fallbackFocus: null
    property Item opener: null
    // Whether it has been shown since it last went: a layer hidden from the
    // start has no focus to give back, and must not take it from the page
    // it is built on.
    property bool shown: false

    anchors.fill: parent
    color: "#80000000"

    onVisibleChanged: {
        if (visible) {
            shown = true;
            opener = layer.Window.activeFocusItem;
            if (initialFocus)
                initialFocus.forceActiveFocus();
            return;
        }
        if (!shown)
            return;
        shown = false;
        if (initialFocus)
            initialFocus.focus = false;
        if (opener && opener.visible)
            opener.forceActiveFocus();
        else if (fallbackFocus)
            fallbackFocus.forceActiveFocus();
        opener = null;
    }

    MouseArea { anchors.fill: parent }
}
