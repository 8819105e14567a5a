import QtQuick
import QtQuick.Controls
import QtTest
import Quellmark.Client

// The import sheet over a stand-in model: the two ways in, the review with
// its name rule, the error line, the sheet's answers, and the keyboard in
// the sheet opened as the application opens it.
Item {
    id: stage
    width: 640
    height: 1000

    Component { id: sheetComponent; PrivateServerImportSheet {} }
    Component { id: modelComponent; MockImport {} }
    // The application's sheet frame: a modal popup holding the keyboard,
    // the sheet as its content.
    Component {
        id: frameComponent
        Popup {
            property Item sheet: null
            modal: true
            focus: true
            padding: 0
            width: 600
            height: 700
            closePolicy: Popup.CloseOnEscape
            contentItem: sheet
        }
    }
    // Puts a text on the clipboard.
    TextInput { id: clipboardSource; visible: false }
    // The page's button the sheet was opened from.
    Rectangle {
        id: opener
        objectName: "opener"
        width: 100
        height: 40
        activeFocusOnTab: true
    }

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

        // Opened as the application opens it, from a page's button by a
        // key: the focus is on the sheet's first control, and Tab and
        // Shift+Tab go round the sheet's controls only.
        function test_theSheetOpensWithTheFocusOnItsFirstControl_data() {
            return [
                { tag: "ways in, Tab", key: Qt.Key_Tab, first: "private-servers.file",
                  stops: ["private-servers.paste", "private-servers.cancel", "private-servers.file"] },
                { tag: "ways in, Shift+Tab", key: Qt.Key_Backtab, first: "private-servers.file",
                  stops: ["private-servers.cancel", "private-servers.paste", "private-servers.file"] },
                { tag: "review, Tab", key: Qt.Key_Tab, fields: { reviewing: true, name: "vpn" },
                  first: "private-servers.name",
                  stops: ["private-servers.save", "private-servers.choose-another",
                          "private-servers.cancel", "private-servers.name"] },
            ];
        }
        function test_theSheetOpensWithTheFocusOnItsFirstControl(data) {
            opener.forceActiveFocus(Qt.TabFocusReason);
            keyClick(Qt.Key_Shift);
            // Made without a parent item, as the application makes it: the
            // frame places it.
            const sheet = sheetComponent.createObject(null, { width: 600 });
            sheet.model = modelComponent.createObject(sheet, data.fields || {});
            const frame = createTemporaryObject(frameComponent, stage, { sheet: sheet });
            frame.Component.destruction.connect(sheet, sheet.destroy);
            frame.open();
            tryVerify(() => frame.opened);
            const name = () => stage.Window.activeFocusItem ? stage.Window.activeFocusItem.objectName : "nothing";
            tryVerify(() => name() === data.first, 5000, "focus on " + data.first + ", not on " + name());
            const reached = [];
            for (let i = 0; i < data.stops.length; ++i) {
                keyClick(data.key);
                reached.push(name());
            }
            compare(reached, data.stops);
        }

        // A name pasted with a control character or a direction mark in it:
        // drawn as they are, the one vanishes and the other turns the rest
        // of the line round, and the refusal points at nothing to be seen.
        // The field draws each as "\uFFFD"; the name keeps them, an edit
        // keeps them where they were, and saving is refused.
        function test_theNameFieldShowsWhatTheNameHolds_data() {
            return [
                { tag: "right-to-left override", name: "Home\u202Eexe.gnp", shown: "Home\uFFFDexe.gnp" },
                { tag: "bell", name: "Office\u0007", shown: "Office\uFFFD" },
                { tag: "C1 control, isolate, delete", name: "a\u0085b\u2066c\u007F",
                  shown: "a\uFFFDb\uFFFDc\uFFFD" },
                { tag: "plain", name: "Роутер дома", shown: "Роутер дома" },
            ];
        }
        function test_theNameFieldShowsWhatTheNameHolds(data) {
            const sheet = make({ reviewing: true, name: data.name });
            const field = item(sheet, "private-servers.name");
            compare(field.text, data.shown);
            field.forceActiveFocus(Qt.TabFocusReason);
            field.cursorPosition = field.length;
            keyClick("x");
            compare(sheet.model.name, data.name + "x");
            compare(field.text, data.shown + "x");
            field.cursorPosition = 1;
            keyClick(Qt.Key_Backspace);
            compare(sheet.model.name, data.name.slice(1) + "x");
            compare(field.text, data.shown.slice(1) + "x");
            mouseClick(item(sheet, "private-servers.save"));
            const error = item(sheet, "private-servers.name-error");
            compare(error.visible, data.name !== data.shown);
            // The refusal names the hidden character, not the length the
            // counter shows is fine.
            if (error.visible)
                compare(error.text, sheet.texts.nameHiddenError);
        }

        // Pasted into the middle of a name, the characters reach the name as
        // they came and show as their stand-ins at once, the caret after
        // them; set in by the program, the same.
        function test_aPastedControlCharacterIsShownAndKept() {
            const sheet = make({ reviewing: true, name: "Home" });
            const field = item(sheet, "private-servers.name");
            clipboardSource.text = "\u202Eab\u0007";
            clipboardSource.selectAll();
            clipboardSource.copy();
            field.forceActiveFocus(Qt.TabFocusReason);
            field.cursorPosition = 2;
            field.paste();
            compare(sheet.model.name, "Ho\u202Eab\u0007me");
            compare(field.text, "Ho\uFFFDab\uFFFDme");
            compare(field.cursorPosition, 6);
            field.insert(0, "\u0000");
            compare(sheet.model.name, "\u0000Ho\u202Eab\u0007me");
            compare(field.text, "\uFFFDHo\uFFFDab\uFFFDme");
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
