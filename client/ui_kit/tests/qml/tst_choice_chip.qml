import QtQuick
import QtTest
import Quellmark.UiKit

// The choice chip: its checked look, and taps, keys and the accessible press
// that reach its action only while it is enabled.
Item {
    id: stage
    width: 400
    height: 200

    TestCase {
        name: "CalyraChoiceChip"
        when: windowShown
        function init() { kit.reset() }

        Component {
            id: chipComponent
            CalyraChoiceChip { label: "Direct" }
        }

        function test_checkedTakesTheAccent() {
            const chip = createTemporaryObject(chipComponent, stage, { checked: true })
            compare(chip.color, CalyraTheme.accentSoft)
            compare(chip.borderColor, CalyraTheme.accent)
            compare(chip.Accessible.checked, true)
            chip.checked = false
            compare(chip.color, CalyraTheme.surfaceHigh)
            compare(chip.borderColor, CalyraTheme.outline)
        }

        function test_pressesReachTheActionOnlyWhenEnabled_data() {
            return [{ tag: "enabled", enabled: true, taps: 3 },
                    { tag: "disabled", enabled: false, taps: 0 }]
        }
        function test_pressesReachTheActionOnlyWhenEnabled(data) {
            let taps = 0
            const chip = createTemporaryObject(chipComponent, stage,
                                               { enabled: data.enabled,
                                                 pressAction: function() { taps++ } })
            mouseClick(chip)
            chip.forceActiveFocus()
            keyClick(Qt.Key_Space)
            chip.Accessible.pressAction()
            compare(taps, data.taps)
            compare(chip.opacity, data.enabled ? 1 : 0.45)
        }
    }
}
