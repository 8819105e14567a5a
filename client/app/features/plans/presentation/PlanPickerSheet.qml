import QtQuick
import Quellmark.UiKit

// The sheet in which the person chooses the free trial, a paid plan or the
// plans on the website. `model` (PlanPickerModel) holds the catalogue's rows;
// a tapped row closes the sheet with its choice.
CalyraSheet {
    id: sheet
    objectName: "plans.picker"
    signal closeRequested(var result)
    property var model: null
    readonly property bool russian: !!model && model.russian
    readonly property string phase: model ? model.phase : "loading"
    readonly property int fade: CalyraTheme.motionReduced ? 120 : 220

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        spacing: 0

        CalyraText {
            objectName: "plans.title"
            width: parent.width
            role: "titleLarge"
            text: sheet.russian ? "Выберите тариф" : "Choose a plan"
            Accessible.role: Accessible.Heading
        }
        Item { width: 1; height: 8 }
        CalyraText {
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            text: sheet.russian ? "Оплата на сайте Quellmark — доступ откроется сразу."
                                : "Pay on the Quellmark website — access starts right away."
        }
        Item { width: 1; height: 20 }

        Item {
            id: body
            width: parent.width
            height: sheet.phase === "loading" ? loading.height
                    : sheet.phase === "error" || sheet.model.empty ? fallback.height : list.height

            Item {
                id: loading
                objectName: "plans.loading"
                width: parent.width
                height: 220
                visible: opacity > 0
                opacity: sheet.phase === "loading" ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: sheet.fade } }
                CalyraProgressRing { anchors.centerIn: parent }
            }

            Column {
                id: fallback
                objectName: "plans.error"
                width: parent.width
                spacing: 12
                readonly property bool shown: sheet.phase === "error"
                                              || (sheet.phase === "list" && sheet.model.empty)
                visible: opacity > 0
                opacity: shown ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: sheet.fade } }
                CalyraPrimaryButton {
                    objectName: "plans.openWebsite"
                    width: parent.width
                    label: sheet.russian ? "Открыть тарифы на сайте" : "See plans on the website"
                    pressAction: function() { sheet.closeRequested(sheet.model.websiteChoice()); }
                }
                CalyraSecondaryButton {
                    objectName: "plans.retry"
                    width: parent.width
                    visible: sheet.phase === "error"
                    label: sheet.russian ? "Повторить" : "Try again"
                    pressAction: function() { sheet.model.retry(); }
                }
            }

            Column {
                id: list
                objectName: "plans.list"
                width: parent.width
                spacing: 10
                visible: opacity > 0
                opacity: sheet.phase === "list" && !sheet.model.empty ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: sheet.fade } }
                Repeater {
                    model: sheet.model ? sheet.model.rows : []
                    CalyraPressable {
                        id: row
                        required property var modelData
                        required property int index
                        objectName: modelData.key
                        width: list.width
                        height: rowContent.implicitHeight + 28
                        // A Tab stop that Enter or Space chooses, as a click does.
                        function choose() {
                            sheet.closeRequested(sheet.model.choiceAt(row.index));
                        }
                        activeFocusOnTab: true
                        Keys.onReturnPressed: row.choose()
                        Keys.onEnterPressed: row.choose()
                        Keys.onSpacePressed: row.choose()
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.title + ", " + modelData.price
                        Accessible.focusable: true
                        Accessible.onPressAction: row.choose()

                        Rectangle {
                            anchors.fill: parent
                            radius: 16
                            color: CalyraTheme.surfaceRaised
                            border.width: row.modelData.highlighted ? 2 : 1
                            border.color: row.modelData.highlighted ? CalyraTheme.accent
                                                                    : CalyraTheme.hairline
                        }
                        Item {
                            id: rowContent
                            anchors.fill: parent
                            anchors.margins: 14
                            implicitHeight: Math.max(texts.implicitHeight, price.implicitHeight)
                            Column {
                                id: texts
                                anchors.left: parent.left
                                anchors.right: price.left
                                anchors.rightMargin: 12
                                spacing: 4
                                Flow {
                                    width: parent.width
                                    spacing: 8
                                    CalyraText {
                                        role: "titleMedium"
                                        text: row.modelData.title
                                    }
                                    CalyraStatusPill {
                                        objectName: "plans.current"
                                        visible: row.modelData.currentBadge !== ""
                                        label: row.modelData.currentBadge
                                        variant: "neutral"
                                    }
                                    CalyraStatusPill {
                                        objectName: "plans.savings"
                                        visible: row.modelData.savingsBadge !== ""
                                        label: row.modelData.savingsBadge
                                        variant: "success"
                                    }
                                }
                                CalyraText {
                                    objectName: "plans.detail"
                                    width: parent.width
                                    visible: text !== ""
                                    role: "bodySmall"
                                    color: CalyraTheme.textSecondary
                                    text: row.modelData.detail
                                }
                            }
                            CalyraText {
                                id: price
                                objectName: "plans.price"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                role: "titleMedium"
                                color: row.modelData.highlighted ? CalyraTheme.accent
                                                                 : CalyraTheme.textPrimary
                                text: row.modelData.price
                            }
                        }
                        TapHandler {
                            onTapped: row.choose()
                        }
                        // Inside the shrinking content, over the whole row.
                        CalyraFocusRing {
                            target: row
                            x: 0
                            y: 0
                            radius: 16
                        }
                    }
                }
            }
        }
    }
}
