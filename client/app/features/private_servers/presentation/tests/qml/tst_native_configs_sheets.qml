import QtQuick
import QtTest
import Quellmark.Client

// The router and TV sheets over stand-in models: rows by status, the
// removal question, "Add" only once loaded, the add sheet's kinds, error
// line and busy button, and the configuration sheet's chips and copy.
Item {
    id: stage
    width: 640
    height: 1000

    Component { id: listSheet; NativeConfigsSheet {} }
    Component { id: addSheet; NativeConfigAddSheet {} }
    Component { id: qrSheet; NativeConfigQrSheet {} }
    Component { id: listModel; MockNativeConfigs {} }
    Component { id: addModel; MockNativeConfigAdd {} }
    Component { id: qrModel; MockNativeConfigQr {} }
    Component { id: signalSpyComponent; SignalSpy {} }

    TestCase {
        name: "NativeConfigsSheets"
        when: windowShown

        function make(sheetComponent, modelComponent, fields) {
            const sheet = createTemporaryObject(sheetComponent, stage, { width: 600 });
            sheet.model = modelComponent.createObject(sheet, fields || {});
            waitForRendering(sheet);
            return sheet;
        }

        function item(root, name) {
            const found = findChild(root, name);
            verify(found !== null, name);
            return found;
        }

        function test_rows_follow_their_status() {
            const sheet = make(listSheet, listModel);
            compare(item(sheet, "routers.title").text, "Router & TV");
            verify(!item(sheet, "routers.empty").visible);
            verify(item(sheet, "routers.qr-mark.r1").visible);
            verify(!item(sheet, "routers.qr-mark.t1").visible);
            verify(!item(sheet, "routers.preparing.r1").visible);
            verify(item(sheet, "routers.preparing.t1").visible);
            compare(item(sheet, "routers.preparing.t1").text, "Preparing…");
            verify(item(sheet, "routers.remove.t1").enabled);
            verify(!item(sheet, "routers.remove.t2").enabled);
            mouseClick(item(sheet, "routers.row.t1"));
            mouseClick(item(sheet, "routers.row.r1"));
            compare(sheet.model.calls, ["open:r1"]);
        }

        function test_removal_asks_first() {
            const sheet = make(listSheet, listModel);
            const remove = item(sheet, "routers.remove.r1");
            mouseMove(remove);
            tryVerify(function() { return remove.hintShown; });
            mouseClick(remove);
            verify(item(sheet, "routers.remove-dialog").visible);
            verify(!remove.hintShown, "the hint goes under the dim with its row");
            compare(item(sheet, "routers.remove-title").text, "Remove “Дача”?");
            mouseClick(item(sheet, "routers.remove-cancel"));
            verify(!item(sheet, "routers.remove-dialog").visible);
            compare(sheet.model.calls, []);
            mouseClick(item(sheet, "routers.remove.r1"));
            mouseClick(item(sheet, "routers.remove-confirm"));
            compare(sheet.model.calls, ["remove:r1"]);
        }

        function test_add_waits_for_a_load() {
            const sheet = make(listSheet, listModel, { loaded: false, rows: [] });
            verify(item(sheet, "routers.loading").visible);
            verify(!item(sheet, "routers.add").enabled);
            sheet.model.loadFailed = true;
            verify(!item(sheet, "routers.loading").visible);
            verify(item(sheet, "routers.retry").visible);
            verify(!item(sheet, "routers.add").enabled);
            mouseClick(item(sheet, "routers.retry"));
            compare(sheet.model.calls, ["retry"]);
            sheet.model.loadFailed = false;
            sheet.model.loaded = true;
            verify(item(sheet, "routers.empty").visible);
            compare(item(sheet, "routers.empty").text, "Each router or TV uses one device slot");
            verify(item(sheet, "routers.add").enabled);
            mouseClick(item(sheet, "routers.add"));
            compare(sheet.model.calls, ["retry", "add"]);
        }

        function test_add_sheet_kinds_error_and_busy() {
            const sheet = make(addSheet, addModel);
            const spy = createTemporaryObject(signalSpyComponent, sheet, { target: sheet, signalName: "closeRequested" });
            compare(item(sheet, "routers.name").placeholderText, "Роутер дома");
            verify(item(sheet, "routers.protocol.awg").checked);
            mouseClick(item(sheet, "routers.protocol.vless"));
            compare(sheet.model.protocol, "vless");
            compare(item(sheet, "routers.name").placeholderText, "Телевизор");
            verify(!item(sheet, "routers.error").visible);
            mouseClick(item(sheet, "routers.create"));
            compare(sheet.model.calls, ["create:vless:"]);
            sheet.model.errorText = "Свободных мест в тарифе нет";
            verify(item(sheet, "routers.error").visible);
            compare(item(sheet, "routers.error").text, "Свободных мест в тарифе нет");
            sheet.model.busy = true;
            verify(!item(sheet, "routers.create").enabled);
            verify(item(sheet, "routers.create").busy);
            compare(spy.count, 0);
            sheet.model.finished();
            compare(spy.count, 1);
            compare(spy.signalArguments[0][0], true);
        }

        function test_qr_sheet_chips_and_copy() {
            const sheet = make(qrSheet, qrModel, {
                chips: [
                    { name: "standardConf", label: ".conf", selected: false },
                    { name: "openWrtUci", label: "OpenWrt UCI", selected: true },
                    { name: "mikroTikRouterOs", label: "MikroTik", selected: false }
                ]
            });
            verify(item(sheet, "routers.export").visible);
            verify(item(sheet, "routers.export.openWrtUci").checked);
            verify(!item(sheet, "routers.export.standardConf").checked);
            compare(item(sheet, "routers.export.mikroTikRouterOs").label, "MikroTik");
            mouseClick(item(sheet, "routers.export.mikroTikRouterOs"));
            mouseClick(item(sheet, "routers.copy"));
            compare(sheet.model.calls, ["choose:mikroTikRouterOs", "copy"]);
            sheet.model.chips = [];
            verify(!item(sheet, "routers.export").visible);
        }

        function test_qr_sheet_loading_and_refresh() {
            const sheet = make(qrSheet, qrModel, { loading: true, canCopy: false });
            verify(item(sheet, "routers.qr-loading").visible);
            verify(!item(sheet, "routers.copy").enabled);
            sheet.model.loading = false;
            sheet.model.fetchFailed = true;
            verify(item(sheet, "routers.qr-refresh").visible);
            mouseClick(item(sheet, "routers.qr-refresh"));
            compare(sheet.model.calls, ["refresh"]);
        }

        // A router or TV whose code is ready is a Tab stop with the focus
        // ring, and Enter or Space opens it as a click does; one still
        // being prepared is not a stop.
        function test_aRowOpensByKeyboard_data() {
            return [
                { tag: "Space", key: Qt.Key_Space },
                { tag: "Return", key: Qt.Key_Return },
                { tag: "Enter", key: Qt.Key_Enter },
            ];
        }
        function test_aRowOpensByKeyboard(data) {
            const sheet = make(listSheet, listModel);
            const stops = [];
            for (let i = 0; i < 20; ++i) {
                keyClick(Qt.Key_Tab);
                const name = stage.Window.activeFocusItem ? stage.Window.activeFocusItem.objectName : "";
                if (stops.indexOf(name) >= 0)
                    break;
                stops.push(name);
            }
            verify(stops.indexOf("routers.open.r1") >= 0, JSON.stringify(stops));
            verify(stops.indexOf("routers.open.t1") < 0, JSON.stringify(stops));
            let reached = false;
            for (let i = 0; i < 20 && !reached; ++i) {
                keyClick(Qt.Key_Tab);
                reached = stage.Window.activeFocusItem.objectName === "routers.open.r1";
            }
            const ring = findChild(stage.Window.activeFocusItem, "focusRing");
            verify(ring !== null && ring.visible, "the ring on the row");
            keyClick(data.key);
            compare(sheet.model.calls, ["open:r1"]);
        }
    }
}
