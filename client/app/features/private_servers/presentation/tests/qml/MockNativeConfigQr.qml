import QtQml

// A stand-in for the configuration sheet's model (NativeConfigQrModel).
QtObject {
    property string label: "Home"
    property bool loading: false
    property bool fetchFailed: false
    property string qrSource: ""
    property var chips: []
    property bool canCopy: true
    property var texts: ({ scan: "Scan with the device's camera or copy", copy: "Copy" })
    property var calls: []
    function record(entry) { calls = calls.concat([entry]) }
    function refresh() { record("refresh") }
    function choose(name) { record("choose:" + name) }
    function copy() { record("copy") }
}
