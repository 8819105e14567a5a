import QtQuick
import Quellmark.UiKit

// One article in full: its cover when it has one (16:9, rounded; a picture
// that has not loaded takes no room), the date, the title, then the text,
// selectable. While the article loads with nothing to show, a progress ring.
CalyraSheet {
    id: sheet
    objectName: "news.articleSheet"
    signal closeRequested(var result)
    // ArticleSheetModel (or a stand-in with the same properties).
    property var model: null

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        spacing: 0

        // The cover takes its place only once its picture is there: one
        // that fails, or that a host never sends, leaves no empty box.
        Item {
            id: coverBox
            objectName: "news.article.cover"
            readonly property bool shown: !!sheet.model && sheet.model.coverUrl.length > 0
                                          && cover.status === Image.Ready
            visible: shown
            width: parent.width
            height: shown ? width * 9 / 16 : 0
            clip: true

            Image {
                id: cover
                anchors.fill: parent
                source: sheet.model ? sheet.model.coverUrl : ""
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
            }
            // Rounds the picture's corners: a ring in the sheet's colour
            // whose inner edge is the rounded frame of the picture.
            Rectangle {
                anchors.fill: parent
                anchors.margins: -12
                radius: 24
                color: "transparent"
                border.color: CalyraTheme.background
                border.width: 12
            }
        }
        Item { width: 1; height: 12; visible: coverBox.shown }

        CalyraText {
            objectName: "news.article.date"
            width: parent.width
            role: "labelSmall"
            color: CalyraTheme.textSecondary
            text: sheet.model ? sheet.model.date : ""
        }
        Item { width: 1; height: 4 }
        CalyraText {
            objectName: "news.article.title"
            width: parent.width
            role: "headlineSmall"
            wrapMode: Text.Wrap
            text: sheet.model ? sheet.model.title : ""
            Accessible.role: Accessible.Heading
        }
        Item { width: 1; height: 16 }
        Item {
            objectName: "news.article.loading"
            visible: !!sheet.model && sheet.model.loading
            width: parent.width
            height: visible ? 96 : 0
            CalyraProgressRing { anchors.centerIn: parent }
        }
        TextEdit {
            objectName: "news.article.text"
            visible: !!sheet.model && !sheet.model.loading
            width: parent.width
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: CalyraTheme.textPrimary
            font: CalyraTheme.font("bodyLarge")
            text: sheet.model ? sheet.model.text : ""
        }
    }
}
