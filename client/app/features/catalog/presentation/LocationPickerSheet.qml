import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The location picker (LocationPickerViewModel as `model`): the modal
// sheet's content when the model is not embedded, else the inline list of
// the home screen. The model computes every text, row and state; this view
// only draws them and hands taps back.
Item {
    id: picker
    property var model: null
    // The sheet presentation's height limit (92 % of the window).
    property real maximumHeight: Infinity
    readonly property bool embedded: !!model && model.embedded
    readonly property var texts: model ? model.texts : ({})
    readonly property bool busy: !!model && (model.saving || model.shortcutsBusy)

    implicitWidth: 420
    implicitHeight: embedded ? embeddedColumn.implicitHeight : sheetFrame.implicitHeight
    // Where the inline list's rows begin, under its heading, filters and
    // notice.
    readonly property real rowsTop: embeddedScroll.y

    component FilterBar: Flow {
        id: bar
        spacing: 8
        width: parent ? parent.width : 0
        // A choice rebuilds every chip, the pressed one included: a chip
        // chosen by a key hands the focus to its own new self, or the
        // keyboard would be left to the page (home puts it on the orb, where
        // the next Space connects or disconnects).
        function chooseByKey(name, key) {
            picker.model.chooseFilter(name);
            for (let i = 0; i < bar.children.length; ++i) {
                const chip = bar.children[i];
                if (chip.objectName === key && chip.activeFocusOnTab) {
                    chip.forceActiveFocus(Qt.TabFocusReason);
                    return;
                }
            }
        }
        Repeater {
            model: picker.model ? picker.model.filters : []
            Item {
                objectName: modelData.key
                width: chipText.implicitWidth + 24
                height: 32
                enabled: modelData.enabled
                activeFocusOnTab: enabled
                Keys.onReturnPressed: bar.chooseByKey(modelData.name, modelData.key)
                Keys.onEnterPressed: bar.chooseByKey(modelData.name, modelData.key)
                Keys.onSpacePressed: bar.chooseByKey(modelData.name, modelData.key)
                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                Accessible.checkable: true
                Accessible.checked: modelData.selected
                Accessible.onPressAction: if (enabled) picker.model.chooseFilter(modelData.name)
                CalyraShape {
                    anchors.fill: parent
                    radius: 8
                    color: modelData.selected ? CalyraTheme.accentSoft : "transparent"
                    borderColor: modelData.selected ? "transparent" : CalyraTheme.outline
                    borderWidth: 1
                }
                CalyraText {
                    id: chipText
                    anchors.centerIn: parent
                    role: "labelLarge"
                    color: modelData.selected ? CalyraTheme.accent : CalyraTheme.textSecondary
                    opacity: parent.enabled ? 1 : 0.45
                    text: modelData.label
                    wrapMode: Text.NoWrap
                    exposed: false
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: picker.model.chooseFilter(modelData.name)
                }
                CalyraFocusRing { radius: 8 }
            }
        }
        Item {
            id: clearButton
            objectName: "location_clear_saved"
            visible: !!picker.model && picker.model.showClearButton
            enabled: !picker.busy
            width: 48
            height: 48
            activeFocusOnTab: visible && enabled
            Keys.onReturnPressed: picker.model.clearSavedLocations()
            Keys.onEnterPressed: picker.model.clearSavedLocations()
            Keys.onSpacePressed: picker.model.clearSavedLocations()
            Accessible.role: Accessible.Button
            Accessible.name: picker.texts.clear || ""
            Accessible.onPressAction: if (enabled) picker.model.clearSavedLocations()
            CalyraIcon {
                objectName: "sweepDeleteIcon"
                anchors.centerIn: parent
                width: 20
                height: 20
                name: "sweepDelete"
                color: CalyraTheme.textSecondary
                opacity: parent.enabled ? 1 : 0.45
            }
            MouseArea {
                id: clearArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: picker.model.clearSavedLocations()
            }
            ToolTip.text: picker.texts.clear || ""
            ToolTip.visible: (clearArea.containsMouse || clearButton.activeFocus) && ToolTip.text !== ""
            CalyraFocusRing { radius: 24 }
        }
    }

    component Notice: CalyraLiveRegion {
        readonly property string text: picker.model ? picker.model.noticeText : ""
        readonly property color tone: picker.model && picker.model.noticeIsError ? CalyraTheme.danger
                                                                                 : CalyraTheme.warning
        objectName: "notice"
        visible: text !== ""
        width: parent ? parent.width : 0
        height: visible ? noticeBody.height + 20 : 0
        announcementKey: text
        label: text
        CalyraShape {
            objectName: "noticeShape"
            width: parent.width
            height: parent.height
            radius: 12
            color: CalyraTheme.toneSoft(parent.tone)
        }
        CalyraIcon {
            x: 12
            y: 11
            width: 16
            height: 16
            name: "info"
            color: parent.tone
        }
        CalyraText {
            id: noticeBody
            objectName: "noticeText"
            x: 12 + 16 + 8
            y: 10
            width: parent.width - x - 12
            role: "bodySmall"
            color: CalyraTheme.textSecondary
            text: parent.text
            exposed: false
        }
    }

    component RowList: Column {
        spacing: 12
        width: parent ? parent.width : 0
        CalyraPanel {
            id: automaticPanel
            width: parent.width
            height: automaticRow.implicitHeight
            LocationPickerRow {
                id: automaticRow
                width: parent.width
                height: implicitHeight
                topRadius: automaticPanel.radius
                bottomRadius: automaticPanel.radius
                automatic: true
                entry: picker.model ? picker.model.automaticRow : ({})
                onTapped: picker.model.chooseAutomatic()
            }
        }
        CalyraPanel {
            id: countryPanel
            visible: countryRows.count > 0
            width: parent.width
            height: countryColumn.implicitHeight
            Column {
                id: countryColumn
                width: parent.width
                // Rows stay in place while the model changes (it merges new
                // rows by key), so their selection animations can run.
                Repeater {
                    id: countryRows
                    model: picker.model ? picker.model.rowModel : null
                    Item {
                        id: rowSlot
                        required property var entry
                        required property int index
                        width: countryColumn.width
                        height: countryRow.implicitHeight
                        Rectangle {
                            visible: rowSlot.index > 0
                            x: 62
                            width: parent.width - 62
                            height: 1 / Screen.devicePixelRatio
                            color: CalyraTheme.hairline
                        }
                        LocationPickerRow {
                            id: countryRow
                            width: parent.width
                            height: implicitHeight
                            entry: rowSlot.entry
                            topRadius: rowSlot.index === 0 ? countryPanel.radius : 0
                            bottomRadius: rowSlot.index === countryRows.count - 1 ? countryPanel.radius : 0
                            onTapped: picker.model.chooseCountry(rowSlot.entry.code)
                            onFavoriteToggled: favorite => picker.model.toggleFavorite(rowSlot.entry.code, favorite)
                        }
                    }
                }
            }
        }
    }

    // The modal sheet.
    CalyraSheet {
        id: sheetFrame
        visible: !picker.embedded
        width: parent.width
        height: implicitHeight
        leftInset: 20
        rightInset: 20
        bottomInset: 24
        maximumHeight: picker.maximumHeight
        Column {
            width: parent.width
            Flickable {
                id: sheetScroll
                width: parent.width
                height: Math.min(contentHeight,
                                 Math.max(0, picker.maximumHeight - sheetFrame.chrome - sheetTail.height))
                contentHeight: sheetBody.height
                interactive: contentHeight > height
                clip: true
                Column {
                    id: sheetBody
                    width: sheetScroll.width
                    CalyraText {
                        role: "headlineMedium"
                        text: picker.texts.title || ""
                    }
                    Item { width: 1; height: filterBar.visible ? 12 : 0 }
                    FilterBar {
                        id: filterBar
                        visible: !!picker.model && picker.model.filters.length > 0
                    }
                    Item { width: 1; height: reloadButton.visible ? 8 : 0 }
                    Item {
                        id: reloadButton
                        objectName: "location_reload"
                        visible: !!picker.model && picker.model.showReloadButton
                        enabled: !picker.busy
                        width: reloadRow.implicitWidth + 16
                        height: visible ? 40 : 0
                        activeFocusOnTab: visible && enabled
                        Keys.onReturnPressed: picker.model.reloadSavedLocations()
                        Keys.onEnterPressed: picker.model.reloadSavedLocations()
                        Keys.onSpacePressed: picker.model.reloadSavedLocations()
                        Accessible.role: Accessible.Button
                        Accessible.name: picker.texts.reload || ""
                        Accessible.onPressAction: if (enabled) picker.model.reloadSavedLocations()
                        Row {
                            id: reloadRow
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            CalyraIcon {
                                width: 18
                                height: 18
                                name: "refresh"
                                color: CalyraTheme.accent
                            }
                            CalyraText {
                                role: "labelLarge"
                                color: CalyraTheme.accent
                                text: picker.texts.reload || ""
                                wrapMode: Text.NoWrap
                                exposed: false
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: picker.model.reloadSavedLocations()
                        }
                        CalyraFocusRing { radius: 8 }
                    }
                    Item { width: 1; height: 16 }
                    RowList {}
                }
            }
            Column {
                id: sheetTail
                width: parent.width
                Item { width: 1; height: sheetNotice.visible ? 12 : 0 }
                Notice { id: sheetNotice }
                Item { width: 1; height: 16 }
            }
        }
    }

    // The inline list.
    Column {
        id: embeddedColumn
        visible: picker.embedded
        width: parent.width
        height: parent.height
        CalyraText {
            role: "headlineSmall"
            text: picker.texts.title || ""
            Accessible.role: Accessible.Heading
        }
        Item { width: 1; height: embeddedFilters.visible ? 12 : 0 }
        FilterBar {
            id: embeddedFilters
            visible: !!picker.model && picker.model.filters.length > 0
        }
        Item { width: 1; height: embeddedNotice.visible ? 12 : 0 }
        Notice { id: embeddedNotice }
        Item { width: 1; height: 12 }
        Flickable {
            id: embeddedScroll
            width: parent.width
            height: Math.max(0, embeddedColumn.height - y)
            contentHeight: embeddedRows.height + 24
            clip: true
            RowList { id: embeddedRows; width: embeddedScroll.width }
        }
    }
}
