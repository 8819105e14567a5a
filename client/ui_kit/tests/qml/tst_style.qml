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
            id: primaryComponent
            CalyraPrimaryButton { label: "Fix it"; pressAction: () => {} }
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

        // A filled button on screen while the system switches between light
        // and dark takes the new set's colours, both ways.
        function test_filledButtonsFollowTheThemeWhileShown() {
            const stock = createTemporaryObject(buttonComponent, stage)
            const primary = createTemporaryObject(primaryComponent, stage)
            for (const dark of [true, false, true]) {
                kit.setDark(dark)
                compare(CalyraTheme.dark, dark)
                compare(stock.background.color, CalyraTheme.accent)
                compare(stock.contentItem.color, CalyraTheme.onAccent)
                compare(primary.fillColor, CalyraTheme.accent)
                compare(findChild(primary, "fill").color, CalyraTheme.accent)
                compare(primary.labelColor, CalyraTheme.onAccent)
            }
            stock.enabled = false
            primary.pressAction = null
            kit.setDark(false)
            compare(stock.background.color, CalyraTheme.surfaceHigh)
            compare(stock.contentItem.color, CalyraTheme.textTertiary)
            compare(primary.fillColor, CalyraTheme.surfaceHigh)
            compare(primary.labelColor, CalyraTheme.textTertiary)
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
