import QtQml

// A stand-in for the article sheet's model.
QtObject {
    property bool russian: false
    property string title: "Faster connects"
    property string date: "March 3"
    property string coverUrl: ""
    property bool loading: false
    property string text: "What changed in the app."
}
