import QtQuick

// The trusted networks sheet's model as the tests script it: the policy and
// network are plain values, and every action is recorded and ends when the
// test finishes it (or at once with `autoFinish`), with `nextResult`.
QtObject {
    id: mock
    property bool policyLoaded: true
    property var autoConnectOn: []
    property var trusted: []
    property var network: null
    property bool nextResult: true
    property bool autoFinish: true
    property var calls: []
    property var pending: []

    property Component operationComponent: Component {
        QtObject { signal finished(bool ok) }
    }

    function record(name, argument) {
        const next = calls.slice();
        next.push(argument === undefined ? name : name + ":" + JSON.stringify(argument));
        calls = next;
        const operation = operationComponent.createObject(mock);
        if (autoFinish) {
            const result = nextResult;
            Qt.callLater(function() { operation.finished(result); });
        } else {
            pending.push(operation);
        }
        return operation;
    }
    function finishPending(ok) {
        const waiting = pending;
        pending = [];
        for (let i = 0; i < waiting.length; ++i) waiting[i].finished(ok);
    }

    function setAutoConnectOn(types) { return record("setAutoConnectOn", types); }
    function trustCurrentNetwork() { return record("trustCurrentNetwork"); }
    function untrustCurrentNetwork() { return record("untrustCurrentNetwork"); }
    function untrust(id) { return record("untrust", id); }
}
