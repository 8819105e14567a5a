import QtQml

// A stand-in for the list sheet's model (NativeConfigsListModel).
QtObject {
    property bool loaded: true
    property bool loadFailed: false
    property var rows: [
        { slotRef: "r1", label: "Дача", router: true, preparing: false, canOpen: true, canRemove: true },
        { slotRef: "t1", label: "Kitchen TV", router: false, preparing: true, canOpen: false, canRemove: true },
        { slotRef: "t2", label: "Bedroom TV", router: false, preparing: true, canOpen: false, canRemove: false }
    ]
    property var texts: ({
        title: "Router & TV", tryAgain: "Try again",
        empty: "Each router or TV uses one device slot", preparing: "Preparing…",
        remove: "Remove", cancel: "Cancel", add: "Add"
    })
    property var calls: []
    function record(entry) { calls = calls.concat([entry]) }
    function retry() { record("retry") }
    function remove(slot) { record("remove:" + slot) }
    function add(context) { record("add") }
    function open(context, slot) { record("open:" + slot) }
    function removeTitle(label) { return "Remove “" + label + "”?" }
}
