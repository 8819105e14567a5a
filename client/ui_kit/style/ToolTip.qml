import QtQuick
import QtQuick.Templates as T
import Quellmark.UiKit

// The theme's tooltip: dark in both themes (`surfaceHigh` on the dark set,
// 1D2029 on the light one) with `textPrimary` / F2F4F8 text in label medium,
// a continuous shape of radius 8, shown after 500 ms.
T.ToolTip {
    id: control

    x: parent ? (parent.width - implicitWidth) / 2 : 0
    y: -implicitHeight - 4
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    margins: 6
    leftPadding: 10
    rightPadding: 10
    topPadding: 6
    bottomPadding: 6
    delay: 500
    font: CalyraTheme.font("labelMedium")
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent | T.Popup.CloseOnReleaseOutsideParent

    contentItem: Text {
        text: control.text
        font: control.font
        wrapMode: Text.Wrap
        color: CalyraTheme.tooltipText
    }
    background: CalyraShape {
        radius: 8
        color: CalyraTheme.tooltipBackground
    }
}
