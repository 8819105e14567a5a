import QtQuick
import Quellmark.UiKit

// The account's notices and the service's news in one list: notices first,
// in inbox order, then articles, then "More" while the news has further
// pages. A notice opens its link; an article opens the article sheet. A
// feed that failed shows as empty; no error is shown.
CalyraSheet {
    id: sheet
    objectName: "news.sheet"
    signal closeRequested(var result)
    // NewsSheetModel (or a stand-in with the same properties).
    property var model: null
    readonly property bool russian: !!model && model.russian
    readonly property var notices: model ? model.notices : []
    readonly property var articles: model ? model.articles : []

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    // The row with the keyboard focus, by its key. Opening a notice marks it
    // read and the list is drawn anew: the row that had the focus goes, and
    // the one drawn in its place takes the focus back, unless the person
    // has moved on to another control meanwhile. "More" is disabled while
    // its page loads and is gone after the last page: the focus comes back
    // to it once the load is over, or goes to the last article loaded.
    property string focusedRow: ""
    Connections {
        target: sheet.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            const item = sheet.Window.window ? sheet.Window.window.activeFocusItem : null;
            if (item && item.activeFocusOnTab)
                sheet.focusedRow = item.parent === list ? item.objectName : "";
        }
    }
    function restoreRow() {
        // A control that went keeps the focus, out of sight: that is none.
        const now = sheet.Window.activeFocusItem;
        if (sheet.focusedRow === "" || (now && now.activeFocusOnTab && now.visible))
            return;
        if (sheet.focusedRow === more.objectName && !!sheet.model && sheet.model.loadingMore)
            return;
        let last = null;
        for (let i = 0; i < list.children.length; ++i) {
            const row = list.children[i];
            if (!row.visible || !row.activeFocusOnTab)
                continue;
            if (row.objectName === sheet.focusedRow) {
                row.forceActiveFocus(Qt.OtherFocusReason);
                return;
            }
            if (row !== more)
                last = row;
        }
        if (sheet.focusedRow === more.objectName && last)
            last.forceActiveFocus(Qt.OtherFocusReason);
    }

    Column {
        width: parent.width
        spacing: 0

        CalyraText {
            objectName: "news.title"
            width: parent.width
            role: "headlineSmall"
            text: sheet.russian ? "Новости" : "News"
            Accessible.role: Accessible.Heading
        }
        Item { width: 1; height: 16 }

        Item {
            objectName: "news.loading"
            visible: !!sheet.model && sheet.model.loading
            width: parent.width
            height: visible ? 96 : 0
            CalyraProgressRing { anchors.centerIn: parent }
        }

        CalyraText {
            objectName: "news.empty"
            visible: !!sheet.model && !sheet.model.loading
                     && sheet.notices.length === 0 && sheet.articles.length === 0
            width: parent.width
            height: visible ? implicitHeight : 0
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            text: sheet.russian ? "Пока ничего нового" : "Nothing new yet"
        }

        Column {
            id: list
            objectName: "news.list"
            visible: !!sheet.model && !sheet.model.loading
            width: parent.width
            spacing: 4

            Repeater {
                model: list.visible ? sheet.notices : []
                NewsRow {
                    required property var modelData
                    objectName: "news.notice." + modelData.id
                    width: list.width
                    title: modelData.title
                    secondary: modelData.body
                    date: modelData.date
                    unread: modelData.unread
                    onActivated: sheet.model.openNoticeLater(modelData.id)
                    Component.onCompleted: Qt.callLater(sheet.restoreRow)
                }
            }
            Repeater {
                model: list.visible ? sheet.articles : []
                NewsRow {
                    required property var modelData
                    objectName: "news.article." + modelData.id
                    width: list.width
                    title: modelData.title
                    secondary: modelData.excerpt
                    date: modelData.date
                    unread: false
                    onActivated: sheet.model.openArticle(modelData.id, sheet)
                    Component.onCompleted: Qt.callLater(sheet.restoreRow)
                }
            }
            Item {
                width: 1
                height: 8
                visible: more.visible
            }
            CalyraSecondaryButton {
                id: more
                objectName: "news.more"
                visible: list.visible && sheet.model.hasMore
                enabled: !sheet.model.loadingMore
                width: list.width
                label: sheet.russian ? "Ещё" : "More"
                pressAction: function() { sheet.model.loadMore(); }
                onEnabledChanged: Qt.callLater(sheet.restoreRow)
                onVisibleChanged: Qt.callLater(sheet.restoreRow)
            }
        }
    }
}
