import QtQuick
import Quellmark.UiKit

// The sheet in which the person picks how long protection pauses: a title, a
// line on what happens then, and one button per choice, stretched to the
// sheet's width. A choice closes the sheet with its number of minutes.
// Opened over the home page model `home`, the sheet follows the tunnel it
// was opened for: once pausing is no longer possible (the tunnel was
// disconnected from the tray, for one) it closes without a choice, rather
// than offer choices that would do nothing.
CalyraSheet {
    id: sheet
    objectName: "home.pauseSheet"
    signal closeRequested(var result)
    property QtObject home: null
    readonly property bool tunnelGone: home !== null && !home.canPause
    onTunnelGoneChanged: {
        if (tunnelGone)
            closeRequested(null);
    }
    property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    readonly property bool russian: !!l10n && l10n.isRussian
    readonly property var choices: [
        { minutes: 5, english: "5 minutes", russian: "5 минут" },
        { minutes: 15, english: "15 minutes", russian: "15 минут" },
        { minutes: 60, english: "1 hour", russian: "1 час" }
    ]

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        spacing: 0

        CalyraText {
            objectName: "home.pauseSheet.title"
            width: parent.width
            role: "titleLarge"
            text: sheet.russian ? "Пауза защиты" : "Pause protection"
            Accessible.role: Accessible.Heading
        }
        Item { width: 1; height: 8 }
        CalyraText {
            objectName: "home.pauseSheet.text"
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            text: sheet.russian ? "Через выбранное время Quellmark включит защиту сам."
                                : "Quellmark turns protection back on after the time you pick."
        }
        Item { width: 1; height: 20 }
        Column {
            id: buttons
            width: parent.width
            spacing: 12
            Repeater {
                model: sheet.choices
                CalyraSecondaryButton {
                    required property var modelData
                    objectName: "home.pause." + modelData.minutes
                    width: buttons.width
                    label: sheet.russian ? modelData.russian : modelData.english
                    pressAction: function() { sheet.closeRequested(modelData.minutes); }
                }
            }
        }
    }
}
