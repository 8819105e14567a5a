import QtQml

// A stand-in for the page's model (PrivateServersPageModel): its state set by
// the test, its calls written to `calls`.
QtObject {
    property string intro: "Connect to a personal or office VPN using its configuration. Profiles stay on this device."
    property var servers: []
    property bool loading: false
    property bool loadFailed: false
    property bool busy: false
    readonly property bool canAdd: !busy && !loading && !loadFailed
    property bool hasPermissionSettings: false
    property var texts: ({
        empty: "Add a server to connect to your own VPN.",
        loadFailed: "Could not access saved servers. Unlock your device and try again.",
        tryAgain: "Try again", delete: "Delete", deleteTitle: "Delete server?",
        deleteBody: "The configuration and keys will be removed from this device. The server itself will not change.",
        cancel: "Cancel", add: "Add server", rename: "Rename", serverName: "Server name",
        nameError: "Enter a name of up to 80 characters.",
        nameHiddenError: "Remove the hidden or control characters (shown as \uFFFD) from the name.", save: "Save"
    })

    property var calls: []
    function record(entry) { calls = calls.concat([entry]) }
    function reload() { record("reload") }
    function activate(id) { record("activate:" + id) }
    function deleteServer(id) { record("delete:" + id) }
    function addServer(context) { record("add") }
    function renameServer(id, name) { record("rename:" + id + ":" + name) }
    // The name rule: not blank, at most 80 characters, no control character
    // nor direction mark.
    function isValidName(name) {
        return name.trim().length > 0 && name.length <= 80
               && !/[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/.test(name)
    }
    function openPermissionSettings() { record("permission") }
}
