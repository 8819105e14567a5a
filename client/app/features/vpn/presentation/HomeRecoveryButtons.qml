import QtQuick

// The home page's recovery buttons (`home.recoveryButtons`: key, label and
// icon of each), wrapped onto lines that are each centred.
Item {
    id: buttons
    property QtObject home: null
    readonly property int count: repeater.count
    readonly property real gap: 8
    implicitHeight: 0
    height: implicitHeight

    function relayout() {
        const lines = [];
        let line = [];
        let lineWidth = 0;
        for (let i = 0; i < repeater.count; ++i) {
            const b = repeater.itemAt(i);
            if (!b)
                continue;
            b.width = Math.min(b.implicitWidth, width);
            if (line.length > 0 && lineWidth + gap + b.width > width) {
                lines.push({ items: line, width: lineWidth });
                line = [];
                lineWidth = 0;
            }
            lineWidth += (line.length > 0 ? gap : 0) + b.width;
            line.push(b);
        }
        if (line.length > 0)
            lines.push({ items: line, width: lineWidth });
        let y = 0;
        for (const l of lines) {
            let x = (width - l.width) / 2;
            for (const b of l.items) {
                b.x = x;
                b.y = y;
                x += b.width + gap;
            }
            y += 36 + 4;
        }
        implicitHeight = lines.length > 0 ? y - 4 : 0;
    }
    onWidthChanged: relayout()

    Repeater {
        id: repeater
        model: buttons.home ? buttons.home.recoveryButtons : []
        onItemAdded: Qt.callLater(buttons.relayout)
        onItemRemoved: Qt.callLater(buttons.relayout)
        delegate: HomeTextButton {
            required property var modelData
            objectName: modelData.key
            label: modelData.label
            icon: modelData.icon || ""
            action: () => buttons.home.activateRecoveryButton(modelData.key)
            onImplicitWidthChanged: Qt.callLater(buttons.relayout)
        }
    }
}
