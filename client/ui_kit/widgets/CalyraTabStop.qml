import QtQml
import QtQuick

// Keeps `target` a Tab stop exactly while `when` holds. The toolkit will not
// take the item with the active focus out of the Tab order (it refuses,
// with a warning on the console), and a hidden item keeps the focus it had:
// a control that goes or stops acting while it has the focus lets it go
// first, and what is around it places the focus anew.
QtObject {
    id: stop
    required property Item target
    property bool when: true

    function apply() {
        if (!stop.target)
            return;
        if (!stop.when && stop.target.activeFocus && stop.target.Window.activeFocusItem === stop.target)
            stop.target.focus = false;
        stop.target.activeFocusOnTab = stop.when;
    }
    onWhenChanged: apply()
    onTargetChanged: apply()
    Component.onCompleted: apply()
}
