import QtQml

// A stand-in for the import sheet's model (PrivateServerImportSheetModel).
QtObject {
    property bool reviewing: false
    property bool reading: false
    property string title: reviewing ? "Review server" : "Add your server"
    property string errorText: ""
    property bool nameInvalid: false
    property string name: ""
    property string protocolLabel: "WireGuard"
    property string endpointLabel: "vpn.example.net:51820"
    property string routesText: "10.8.0.0/24"
    property string dnsText: "10.8.0.1"
    property bool showRoutesNote: true
    property var texts: ({
        intro: "Import a WireGuard or AmneziaWG configuration, or a VLESS Reality link provided by your server administrator.",
        chooseFile: "Choose configuration file", paste: "Paste configuration",
        serverName: "Server name", nameError: "Enter a name of up to 80 characters.",
        nameHiddenError: "Remove the hidden or control characters (shown as \uFFFD) from the name.",
        protocol: "Protocol", serverAddress: "Server address",
        routes: "Routes from configuration", dns: "DNS from configuration",
        routesNote: "Only the listed routes use this VPN. A server address does not guarantee a fixed public IP.",
        keysNote: "Keys are stored securely on this device. Saving does not connect.",
        save: "Save", chooseAnother: "Choose another configuration", cancel: "Cancel"
    })
    property bool saveAnswer: true
    property var calls: []
    function record(entry) { calls = calls.concat([entry]) }
    function paste() { record("paste") }
    function chooseFile(context) { record("file") }
    function chooseAnother() { record("another"); reviewing = false; name = "" }
    function save() {
        record("save:" + name);
        if (!saveAnswer || name.trim().length === 0
                || /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/.test(name)) {
            nameInvalid = true;
            return false
        }
        return true
    }
}
