import QtQuick
import QtQuick.Controls
import QtTest
import Quellmark.UiKit

// Stock controls in the kit's style take the theme's component values.
Item {
    id: stage
    width: 400
    height: 400

    TestCase {
        name: "CalyraControlsStyle"
        width: 400
        height: 400
        when: windowShown
        function init() { kit.reset() }

        Component {
            id: buttonComponent
            Button { text: "Continue" }
        }
        Component {
            id: switchComponent
            Switch {}
        }
        Component {
            id: tipComponent
            ToolTip { text: "Copied" }
        }

        function test_stockButtonIsTheFilledButton() {
            const button = createTemporaryObject(buttonComponent, stage)
            compare(button.height, 54)
            compare(button.leftPadding, 24)
            compare(button.topPadding, 14)
            compare(button.font.pixelSize, 16)
            compare(button.font.weight, 600)
            const fill = button.background
            compare(fill.color, CalyraTheme.accent)
            compare(button.contentItem.color, CalyraTheme.onAccent)
            mousePress(button)
            compare(fill.color, CalyraTheme.accentPressed)
            button.enabled = false
            compare(fill.color, CalyraTheme.surfaceHigh)
            compare(button.contentItem.color, CalyraTheme.textTertiary)
            mouseRelease(button)
        }

        function test_stockSwitchTrackAndThumb() {
            kit.setDark(true)
            const toggle = createTemporaryObject(switchComponent, stage)
            verify(toggle.height >= 48)
            compare(toggle.indicator.color, CalyraTheme.surfaceHigh)
            toggle.checked = true
            compare(toggle.indicator.color, CalyraTheme.accent)
            toggle.enabled = false
            compare(toggle.indicator.color.a, 110 / 255)
            compare(findChild(toggle.indicator, "thumb").color, Qt.color("#8A90A0"))
        }

        function test_stockToolTipStaysDarkOnTheLightSet() {
            const tip = createTemporaryObject(tipComponent, stage)
            compare(tip.delay, 500)
            compare(tip.background.color, Qt.color("#1D2029"))
            compare(tip.contentItem.color, Qt.color("#F2F4F8"))
            compare(tip.background.radius, 8)
        }
    }
}
