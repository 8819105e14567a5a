import QtQuick
import Quellmark.UiKit

// Text in a role of the type scale ("bodyLarge", "labelSmall", "dataMono", ...),
// primary text colour unless told otherwise. `weight` and `size` override the
// role's where a control asks for another (0: the role's own).
Text {
    id: text
    property string role: "bodyMedium"
    property int weight: 0
    property real size: 0
    // Composite controls expose one node of their own and hide their texts.
    property bool exposed: true

    font: {
        const f = CalyraTheme.font(role);
        if (weight > 0)
            f.weight = weight;
        if (size > 0)
            f.pixelSize = size;
        return f;
    }
    // Line height is a multiple of the size, not of the font's own spacing.
    lineHeight: font.pixelSize * CalyraTheme.lineHeight(role)
    lineHeightMode: Text.FixedHeight
    color: CalyraTheme.textPrimary
    wrapMode: Text.Wrap
    // Texts come from backends and people as often as from us: they are
    // shown as written, never read as markup. A control that styles its own
    // text asks for that itself.
    textFormat: Text.PlainText
    Accessible.ignored: !exposed
}
