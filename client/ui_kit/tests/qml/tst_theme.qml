import QtQuick
import QtTest
import Quellmark.UiKit

// The theme as QML reads it: the type scale's fonts and the component
// colours that depend on state or stay fixed across token sets.
TestCase {
    name: "CalyraTheme"
    function init() { kit.reset() }

    function test_snackBarAndTooltipStayDark() {
        compare(CalyraTheme.dark, false)
        compare(CalyraTheme.snackBarBackground, Qt.color("#1D2029"))
        compare(CalyraTheme.snackBarText, Qt.color("#F2F4F8"))
        compare(CalyraTheme.tooltipBackground, Qt.color("#1D2029"))
        compare(CalyraTheme.tooltipText, Qt.color("#F2F4F8"))
        compare(CalyraTheme.snackBarAction, Qt.color("#4ECDC4"))
        kit.setDark(true)
        compare(CalyraTheme.snackBarBackground, CalyraTheme.surfaceHigh)
        compare(CalyraTheme.snackBarText, CalyraTheme.textPrimary)
    }

    function test_fontsOfTheScale() {
        const body = CalyraTheme.font("bodyLarge")
        compare(body.family, "Inter")
        compare(body.pixelSize, 16)
        const mono = CalyraTheme.font("dataMono")
        compare(mono.family, "JetBrainsMono")
        compare(mono.pixelSize, 13)
        compare(CalyraTheme.lineHeight("dataMono"), 1.45)
    }

    // A backend's text with markup in it is shown as written: the same width
    // as a plain rendering of the same characters, not a styled one.
    Component {
        id: textOf
        CalyraText { wrapMode: Text.NoWrap }
    }
    Component {
        id: plainOf
        Text { wrapMode: Text.NoWrap; textFormat: Text.PlainText }
    }
    function test_textIsNeverReadAsMarkup() {
        const markup = "Plan <font size='7'>FREE</font> <b>x</b>"
        const shown = createTemporaryObject(textOf, null, { text: markup })
        const plain = createTemporaryObject(plainOf, null, { text: markup, font: shown.font })
        compare(shown.contentWidth, plain.contentWidth)
        compare(shown.lineCount, 1)
    }
}
