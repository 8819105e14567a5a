import QtQuick
import QtTest
import Quellmark.UiKit

// Containers, rows and buttons.
Item {
    id: stage
    width: 400
    height: 700

    TestCase {
        id: testCase
        name: "CalyraContainers"
        width: 400
        height: 700
        when: windowShown
        function init() { kit.reset() }

        Component {
            id: rowComponent
            CalyraSettingsRow { width: 360; title: "Protocol"; subtitle: "Automatic"; icon: "globe" }
        }
        Component {
            id: sectionComponent
            CalyraSection {
                width: 360
                title: "Connection"
                CalyraSettingsRow { width: 360; title: "One"; showSeparator: true }
                CalyraSettingsRow { objectName: "last"; width: 360; title: "Two"; showSeparator: true }
            }
        }
        Component {
            id: trailingControl
            Item { implicitWidth: 32; implicitHeight: 32; activeFocusOnTab: true }
        }
        Component {
            id: primaryComponent
            CalyraPrimaryButton { width: 300; label: "Connect" }
        }
        Component {
            id: toggleComponent
            CalyraToggleSwitch { semanticLabel: "Start at login" }
        }

        Component {
            id: ringComponent
            // A column of 12 focusable cells in a scroll area showing three.
            Flickable {
                width: 200
                height: 150
                contentHeight: cells.height
                clip: true
                Column {
                    id: cells
                    Repeater {
                        model: 12
                        Item {
                            objectName: "cell" + index
                            width: 200
                            height: 50
                            activeFocusOnTab: true
                            CalyraFocusRing { radius: 8 }
                        }
                    }
                }
            }
        }

        function test_theFocusRingShowsTheFocusAndKeepsItInView() {
            const area = createTemporaryObject(ringComponent, stage)
            const cell = findChild(area, "cell0")
            const ring = findChild(cell, "focusRing")
            verify(!ring.visible)
            compare(ring.borderWidth, 2)
            compare(ring.borderColor, CalyraTheme.accent)
            compare(ring.color, Qt.rgba(0, 0, 0, 0))
            // Rings show while the person works with the keyboard.
            keyClick(Qt.Key_Shift)
            cell.forceActiveFocus()
            verify(ring.visible)
            compare(ring.width, cell.width)
            compare(ring.height, cell.height)
            // Tab to the sixth cell scrolls it into view, Shift+Tab back to
            // the first scrolls back.
            for (let i = 0; i < 5; ++i)
                keyClick(Qt.Key_Tab)
            verify(findChild(area, "cell5").activeFocus)
            verify(!ring.visible)
            compare(area.contentY, 6 * 50 - 150)
            for (let i = 0; i < 5; ++i)
                keyClick(Qt.Key_Backtab)
            verify(cell.activeFocus)
            compare(area.contentY, 0)
        }

        // A control in the trailing slot shows its own focus; the row's
        // outline shows only while the row itself has the focus.
        function test_theRowsOutlineIsTheRowsOwn_data() {
            return [
                { tag: "tappable", tappable: true },
                { tag: "plain", tappable: false },
            ]
        }
        function test_theRowsOutlineIsTheRowsOwn(data) {
            const row = createTemporaryObject(rowComponent, stage,
                                              { tapAction: data.tappable ? function() {} : null })
            const control = trailingControl.createObject(row)
            row.trailing = control
            keyClick(Qt.Key_Shift)
            if (data.tappable) {
                row.forceActiveFocus()
                compare(findChild(row, "focusRing").borderWidth, 2)
            }
            control.forceActiveFocus()
            verify(control.activeFocus)
            compare(findChild(row, "focusRing").borderWidth, 0)
        }

        function test_disabledTappableRow() {
            let taps = 0
            const row = createTemporaryObject(rowComponent, stage,
                                              { enabled: false, destructive: true, tapAction: function() { taps++ } })
            compare(row.opacityFactor, 0.45)
            const title = findChild(row, "title")
            fuzzyCompare(title.color.a, 0.45, 0.003)
            compare(Qt.rgba(title.color.r, title.color.g, title.color.b, 1), Qt.rgba(CalyraTheme.danger.r, CalyraTheme.danger.g, CalyraTheme.danger.b, 1))
            mouseClick(row)
            row.forceActiveFocus()
            keyClick(Qt.Key_Return)
            row.Accessible.pressAction()
            compare(taps, 0)
            compare(row.activeFocus, false)
            compare(row.Accessible.role, Accessible.Button)
            compare(row.Accessible.ignored, false)
            compare(row.Accessible.focusable, false)
        }

        function test_enabledTappableRowTapsAndFocuses() {
            let taps = 0
            const row = createTemporaryObject(rowComponent, stage, { tapAction: function() { taps++ } })
            mouseClick(row)
            compare(taps, 1)
            verify(row.activeFocus)
            // The ring waits for the keyboard.
            compare(findChild(row, "focusRing").borderWidth, 0)
            keyClick(Qt.Key_Shift)
            compare(findChild(row, "focusRing").borderColor, CalyraTheme.accent)
            compare(row.Accessible.name, "Protocol")
            compare(row.Accessible.description, "Automatic")
        }

        function test_plainRowAddsNoNodeAndTrailingFollowsTheRow() {
            const plain = createTemporaryObject(rowComponent, stage)
            compare(plain.Accessible.ignored, true)
            compare(findChild(plain, "title").Accessible.ignored, false)
            const selected = createTemporaryObject(rowComponent, stage, { selected: true })
            compare(selected.Accessible.ignored, false)
            compare(selected.Accessible.selected, true)
        }

        function test_tileTellsWhetherItDrawsAGlyph_data() {
            return [
                { tag: "known", icon: "globe", drawn: true },
                { tag: "empty", icon: "", drawn: false },
                { tag: "unknown", icon: "noSuchGlyph", drawn: false }
            ]
        }
        function test_tileTellsWhetherItDrawsAGlyph(data) {
            const row = createTemporaryObject(rowComponent, stage, { icon: data.icon })
            compare(row.iconDrawn, data.drawn)
            compare(findChild(row, "icon").name, data.icon)
        }

        function test_separatorLeavesTheLeadingSixty() {
            const row = createTemporaryObject(rowComponent, stage, { showSeparator: true })
            const line = findChild(row, "separator")
            compare(line.x, 60)
            compare(line.width, 300)
            row.LayoutMirroring.enabled = true
            compare(line.x, 0)
        }

        function test_sectionHidesTheLastSeparator() {
            const section = createTemporaryObject(sectionComponent, stage)
            const last = findChild(section, "last")
            const line = findChild(last, "separator")
            const top = line.mapToItem(section.clipArea, 0, 0).y
            verify(section.clipArea.clip)
            verify(top >= section.clipArea.height - 0.001, "the last separator lies below the clip")
        }

        function test_primaryButtonStates() {
            const disabled = createTemporaryObject(primaryComponent, stage)
            compare(disabled.fillColor, CalyraTheme.surfaceHigh)
            let presses = 0
            const button = createTemporaryObject(primaryComponent, stage, { pressAction: function() { presses++ } })
            compare(button.height, 54)
            mousePress(button)
            compare(button.fillColor, CalyraTheme.accentPressed)
            verify(button.pressable.pressed)
            tryCompare(button.pressable.children[0], "scale", 0.97)
            mouseRelease(button)
            compare(presses, 1)
            tryCompare(button.pressable.children[0], "scale", 1)
        }

        function test_busyPrimaryIgnoresPressesWithoutShrinking() {
            let presses = 0
            const button = createTemporaryObject(primaryComponent, stage,
                                                 { busy: true, pressAction: function() { presses++ } })
            verify(findChild(button, "busyRing").visible)
            mousePress(button)
            compare(button.pressable.pressed, false)
            compare(button.fillColor, CalyraTheme.accent)
            mouseRelease(button)
            button.Accessible.pressAction()
            compare(presses, 0)
            compare(button.pressable.children[0].scale, 1)
        }

        function test_noShrinkUnderReduceMotion() {
            kit.setReduceMotion(true)
            const button = createTemporaryObject(primaryComponent, stage, { pressAction: function() {} })
            mousePress(button)
            compare(button.pressable.pressed, false)
            wait(150)
            compare(button.pressable.children[0].scale, 1)
            mouseRelease(button)
        }

        function test_releaseOutsideRestoresTheScale() {
            const button = createTemporaryObject(primaryComponent, stage, { pressAction: function() {} })
            mousePress(button)
            verify(button.pressable.pressed)
            mouseMove(button, button.width + 40, button.height + 40)
            mouseRelease(button, button.width + 40, button.height + 40)
            compare(button.pressable.pressed, false)
            tryCompare(button.pressable.children[0], "scale", 1)
        }

        function test_toggleSwitch() {
            const values = []
            const toggle = createTemporaryObject(toggleComponent, stage,
                                                 { value: true, toggleAction: function(v) { values.push(v) } })
            mouseClick(toggle)
            compare(values, [false])
            compare(toggle.Accessible.checked, true)
            compare(findChild(toggle, "track").color, CalyraTheme.accent)
            const off = createTemporaryObject(toggleComponent, stage)
            mouseClick(off)
            off.Accessible.toggleAction()
            compare(off.interactive, false)
            compare(off.enabled, false)
            compare(findChild(off, "track").color.a, 110 / 255)
        }

        function test_toggleSwitchFromTheKeyboard() {
            const values = []
            const toggle = createTemporaryObject(toggleComponent, stage,
                                                 { toggleAction: function(v) { values.push(v) } })
            toggle.forceActiveFocus()
            verify(toggle.activeFocus)
            compare(toggle.Accessible.focusable, true)
            keyClick(Qt.Key_Space)
            compare(values, [true])
            const off = createTemporaryObject(toggleComponent, stage)
            compare(off.activeFocusOnTab, false)
            compare(off.Accessible.focusable, false)
        }

        function test_plainDisabledRowKeepsItsTexts() {
            const row = createTemporaryObject(rowComponent, stage, { enabled: false })
            compare(row.Accessible.ignored, false)
            compare(findChild(row, "title").Accessible.ignored, false)
            const tappable = createTemporaryObject(rowComponent, stage, { tapAction: function() {} })
            compare(findChild(tappable, "title").Accessible.ignored, true)
        }

        function test_panelOutlineOnlyInHighContrast() {
            const section = createTemporaryObject(sectionComponent, stage)
            const shape = findChild(section, "panelShape")
            compare(shape.borderWidth, 0)
            kit.setHighContrast(true)
            compare(shape.borderWidth, 1)
            compare(shape.borderColor, CalyraTheme.outline)
        }
    }
}
