import QtQml

// A stand-in for the add sheet's model (NativeConfigAddModel).
QtObject {
    signal finished()
    property string protocol: "awg"
    property string name: ""
    property string nameHint: protocol === "awg" ? "Роутер дома" : "Телевизор"
    property bool busy: false
    property string errorText: ""
    property var texts: ({ router: "Роутер", tv: "ТВ и приставки", name: "Название", create: "Создать" })
    property var calls: []
    function create() { calls = calls.concat(["create:" + protocol + ":" + name]) }
}
