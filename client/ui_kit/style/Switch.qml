import QtQuick
import QtQuick.Templates as T
import Quellmark.UiKit

// The theme's switch for stock switches: a white thumb (8A90A0 when disabled
// on the dark set), the track `accent` when on and `surfaceHigh` when off, at
// alpha 110 when disabled, no track outline, a padded 48-high target.
T.Switch {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    padding: 4
    spacing: 10
    font: CalyraTheme.font("bodyLarge")

    indicator: Rectangle {
        objectName: "track"
        implicitWidth: 52
        implicitHeight: 32
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: {
            const c = control.checked ? CalyraTheme.accent : CalyraTheme.surfaceHigh;
            return control.enabled ? c : CalyraTheme.alpha(c, 110);
        }
        Rectangle {
            objectName: "thumb"
            width: 24
            height: 24
            radius: 12
            y: (parent.height - height) / 2
            x: control.checked ? parent.width - width - 4 : 4
            color: !control.enabled && CalyraTheme.dark ? "#8A90A0" : "#FFFFFF"
        }
    }
    contentItem: Text {
        leftPadding: control.indicator && !control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.indicator && control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: CalyraTheme.textPrimary
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
