import QtQuick
import QtQuick.Templates as T
import Quellmark.UiKit

// The theme's filled button for stock buttons: `accent` fill (`accentPressed`
// while pressed, `surfaceHigh` when disabled, disabled first), `onAccent`
// content (`textTertiary` when disabled), padding 24 × 14, at least 64 × 54,
// a stadium with a 2-wide `textPrimary` border while focused, label large at 16.
T.Button {
    id: control

    implicitWidth: Math.max(64, implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(54, implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 24
    rightPadding: 24
    topPadding: 14
    bottomPadding: 14
    spacing: 8
    font: {
        const f = CalyraTheme.font("labelLarge");
        f.pixelSize = 16;
        return f;
    }

    contentItem: Text {
        text: control.text
        font: control.font
        // The theme's properties themselves, so that a switch between light
        // and dark while the button is shown recolours it.
        color: control.enabled ? CalyraTheme.onAccent : CalyraTheme.textTertiary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: CalyraShape {
        objectName: "fill"
        implicitWidth: 64
        implicitHeight: 54
        radius: height / 2
        color: !control.enabled ? CalyraTheme.surfaceHigh
            : control.down ? CalyraTheme.accentPressed : CalyraTheme.accent
        borderColor: control.activeFocus && CalyraInputMode.keyboard ? CalyraTheme.textPrimary : "transparent"
        borderWidth: control.activeFocus && CalyraInputMode.keyboard ? 2 : 0
    }
}
