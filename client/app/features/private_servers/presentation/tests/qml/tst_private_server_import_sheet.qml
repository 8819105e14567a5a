import QtQuick
import QtTest
import Quellmark.Client

// The import sheet over a stand-in model: the two ways in, the review with
// its name rule, the error line and the sheet's answers.
Item {
    id: stage
    width: 640
    height: 1000

    Component { id: sheetComponent; PrivateServerImportSheet {} }
    Component { id: modelComponent; MockImport {} }

    TestCase {
        name: "PrivateServerImportSheet"
        when: windowShown

        function make(fields) {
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

        function test_import_buttons() {
            const sheet = make();
            compare(item(sheet, "private-servers.import-title").text, "Add your server");
            mouseClick(item(sheet, "private-servers.paste"));
            mouseClick(item(sheet, "private-servers.file"));
            compare(sheet.model.calls, ["paste", "file"]);
            sheet.model.reading = true;
            verify(!item(sheet, "private-servers.paste").enabled);
            verify(!item(sheet, "private-servers.file").enabled);
            verify(!item(sheet, "private-servers.cancel").enabled);
        }

        function test_error_line() {
            const sheet = make({ errorText: "The configuration is too large. Choose a file smaller than 64 KB." });
            const line = item(sheet, "private-servers.import-error");
            verify(line.visible);
            compare(line.text, "The configuration is too large. Choose a file smaller than 64 KB.");
        }

        function test_review_and_save() {
            const sheet = make({ reviewing: true, name: "vpn.example.net" });
            const spy = createTemporaryObject(signalSpyComponent, sheet, { target: sheet, signalName: "closeRequested" });
            compare(item(sheet, "private-servers.import-title").text, "Review server");
            compare(item(sheet, "private-servers.detail.routes").text, "10.8.0.0/24");
            verify(!item(sheet, "private-servers.paste").visible);
            const field = item(sheet, "private-servers.name");
            compare(field.text, "vpn.example.net");
            sheet.model.name = "";
            mouseClick(item(sheet, "private-servers.save"));
            compare(spy.count, 0);
            verify(item(sheet, "private-servers.name-error").visible);
            sheet.model.name = "Роутер дома";
            mouseClick(item(sheet, "private-servers.save"));
            compare(spy.count, 1);
            compare(spy.signalArguments[0][0], true);
            mouseClick(item(sheet, "private-servers.choose-another"));
            verify(item(sheet, "private-servers.paste").visible);
        }

        // The button that was pressed is disabled while the text is read
        // and goes when there is a profile to review: the keyboard goes on
        // to the name field, or back to that button when nothing was read,
        // and "Choose another configuration" hands it to the first way in.
        function test_theFocusStaysInTheSheet_data() {
            return [
                { tag: "pasted", press: "private-servers.paste", read: { reviewing: true, name: "vpn" },
                  expect: "private-servers.name" },
                { tag: "file refused", press: "private-servers.file",
                  read: { errorText: "Could not read the configuration. Choose the file or copy the configuration again." },
                  expect: "private-servers.file" },
                { tag: "paste refused", press: "private-servers.paste",
                  read: { errorText: "Could not read the configuration. Choose the file or copy the configuration again." },
                  expect: "private-servers.paste" },
                { tag: "choose another", fields: { reviewing: true, name: "vpn" },
                  press: "private-servers.choose-another", read: {}, expect: "private-servers.file" },
            ];
        }
        function test_theFocusStaysInTheSheet(data) {
            const sheet = make(data.fields);
            item(sheet, data.press).forceActiveFocus(Qt.TabFocusReason);
            keyClick(Qt.Key_Space);
            sheet.model.reading = true;
            sheet.model.reading = false;
            for (const key in data.read)
                sheet.model[key] = data.read[key];
            tryVerify(() => stage.Window.activeFocusItem === item(sheet, data.expect), 5000,
                      "focus on " + data.expect + ", not on "
                      + (stage.Window.activeFocusItem ? stage.Window.activeFocusItem.objectName : "nothing"));
        }

        function test_cancel_closes_with_nothing() {
            const sheet = make();
            const spy = createTemporaryObject(signalSpyComponent, sheet, { target: sheet, signalName: "closeRequested" });
            mouseClick(item(sheet, "private-servers.cancel"));
            compare(spy.count, 1);
            compare(spy.signalArguments[0][0], null);
        }
    }

    Component { id: signalSpyComponent; SignalSpy {} }
}
