import QtQuick
import QtTest
import Quellmark.Client

// The activation code field: white space refused, case kept, the actions
// called, and the whole field disabled while a code is being submitted.
Item {
    id: stage
    width: 400
    height: 300

    TextInput {
        id: clipboardSource
        visible: false
    }

    Component {
        id: fieldComponent
        ActivationCodeField { width: 360 }
    }

    TestCase {
        name: "ActivationCodeField"
        when: windowShown

        function makeField() {
            const field = createTemporaryObject(fieldComponent, stage);
            const input = findChild(field, "codeInput");
            input.forceActiveFocus();
            return { field: field, input: input };
        }

        function paste(input, text) {
            clipboardSource.text = text;
            clipboardSource.selectAll();
            clipboardSource.copy();
            input.paste();
        }

        function test_pastedSpacesAreDropped() {
            const f = makeField();
            const edits = [];
            f.field.changeAction = function(text) { edits.push(text) };
            paste(f.input, " QM-AB CD");
            compare(f.field.text, "QM-ABCD");
            compare(f.input.cursorPosition, 7);
            compare(edits, ["QM-ABCD"]);
            keyClick(Qt.Key_Space);
            keyClick(Qt.Key_Tab);
            keyClick(Qt.Key_E);
            compare(f.field.text, "QM-ABCDe");
            compare(edits[edits.length - 1], "QM-ABCDe");
        }

        function test_doneKeySubmits() {
            const f = makeField();
            let submits = 0;
            f.field.submitAction = function() { submits++ };
            keyClick(Qt.Key_Return);
            compare(submits, 1);
        }

        function test_disabledWhileSubmitting() {
            const f = makeField();
            f.field.text = "QM-AB";
            f.field.fieldEnabled = false;
            verify(!f.input.enabled);
            f.input.forceActiveFocus();
            verify(!f.input.activeFocus);
            keyClick(Qt.Key_X);
            keySequence(StandardKey.Paste);
            compare(f.field.text, "QM-AB");
            f.field.fieldEnabled = true;
            verify(f.input.enabled);
        }

        function test_errorTextHasAtMostThreeLines() {
            const f = makeField();
            const error = findChild(f.field, "error");
            verify(!error.visible);
            f.field.errorText = "Something went wrong. Try again. ".repeat(20);
            verify(error.visible);
            compare(error.maximumLineCount, 3);
            verify(error.lineCount <= 3);
            verify(error.truncated);
            verify(f.field.implicitHeight > 56);
        }

        // The focused text input is the one node a screen reader meets: it
        // carries the field's name and its error, and the hint and error
        // texts are not read again as nodes of their own.
        function test_theInputIsTheLabelledNode() {
            const f = makeField();
            f.field.errorText = "Enter an activation code";
            compare(f.input.Accessible.role, Accessible.EditableText);
            compare(f.input.Accessible.name, "Activation code");
            compare(f.input.Accessible.description, "Enter an activation code");
            verify(findChild(f.field, "hint").Accessible.ignored);
            verify(findChild(f.field, "error").Accessible.ignored);
        }

        function test_hintShowsOnlyWhenEmpty() {
            const f = makeField();
            const hint = findChild(f.field, "hint");
            verify(hint.visible);
            compare(hint.text, "QM-XXXX-XXXX");
            compare(hint.font.pixelSize, 15);
            compare(f.input.font.pixelSize, 18);
            compare(f.input.font.family, "JetBrainsMono");
            f.field.text = "q";
            verify(!hint.visible);
        }
    }
}
