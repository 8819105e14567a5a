import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The field a server's name is typed in. A name may not hold control
// characters nor the marks that turn the direction of text round, yet one
// can be pasted in; drawn as they are they either vanish or reverse what
// follows them, and the person cannot see what the refusal is about. The
// field therefore shows each such character as "\uFFFD" while `value` keeps
// the name exactly as given: only the drawing differs, and an edit keeps
// those characters where they were.
TextField {
    id: field

    // The name as given; the owner keeps it up to date from `valueEdited`.
    property string value: ""
    signal valueEdited(string value)
    // Whether the name holds a character it may not: the refusal then names
    // that character, not the length, which the counter shows is fine.
    readonly property bool holdsHiddenCharacter: field.value !== field.shown(field.value)

    // The characters a server's name may not hold, each shown as "\uFFFD".
    function shown(name) {
        return name.replace(/[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g, "\uFFFD");
    }
    // The name after the shown text became `after`: what stayed in place
    // before and after the changed stretch comes from the name (where a
    // shown "\uFFFD" stands for the character it hides), the stretch itself
    // as typed. `shown` keeps every position, so both line up.
    function edited(name, after) {
        const before = field.shown(name);
        const common = Math.min(before.length, after.length);
        let head = 0;
        while (head < common && before[head] === after[head])
            ++head;
        let tail = 0;
        while (tail < common - head
               && before[before.length - 1 - tail] === after[after.length - 1 - tail])
            ++tail;
        return name.slice(0, head) + after.slice(head, after.length - tail)
               + name.slice(name.length - tail);
    }

    property bool syncing: false
    function show(wanted) {
        if (field.text === wanted)
            return;
        const caret = field.cursorPosition;
        field.syncing = true;
        field.text = wanted;
        field.syncing = false;
        field.cursorPosition = Math.min(caret, field.length);
    }
    onValueChanged: show(field.shown(field.value))
    Component.onCompleted: show(field.shown(field.value))
    onTextChanged: {
        if (field.syncing || field.text === field.shown(field.value))
            return;
        field.valueEdited(field.edited(field.value, field.text));
        // A pasted control character is drawn as its stand-in at once, also
        // while the owner has not taken the edit.
        show(field.shown(field.text));
    }

    maximumLength: 80
    inputMethodHints: Qt.ImhNoPredictiveText
    color: CalyraTheme.textPrimary
    font: CalyraTheme.font("bodyLarge")
    padding: 12
    background: Rectangle {
        radius: 12
        color: CalyraTheme.surface
        border.color: field.activeFocus ? CalyraTheme.accent : CalyraTheme.textSecondary
    }
}
