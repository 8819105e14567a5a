import QtQml

// A stand-in for the inline location list, still loading.
QtObject {
    property string status: "loading"
    property var texts: ({ location: "Location" })
    property QtObject picker: null
    function retry() {}
}
