import QtQuick
import Quellmark.UiKit

// The update notice's card: it follows an update from the offer through the
// download, the check and the installation to the restart. Stateless: it
// draws `model` (DesktopUpdaterNoticeModel::toVariantMap) and runs the
// screen's actions; "Close" only asks the screen to close it.
Item {
    id: notice
    property var model: ({})
    property var onPrimary: null
    property var onRetry: null
    property var onRemindLater: null
    property var onDownloadManually: null
    signal closeRequested()

    readonly property string phase: model.phase || "update_available"
    readonly property var texts: model.texts || ({})
    readonly property bool hasVersion: !!model.targetVersion
    readonly property var rows: model.progressRows || []
    readonly property bool hasFraction: model.progressFraction !== undefined && model.progressFraction !== null
    readonly property bool hasBytesLabel: !!model.progressBytesLabel
    readonly property bool showsProgressBlock: rows.length > 0
        || (phase === "downloading" && (hasFraction || hasBytesLabel))
    // The state's tone: success when ready, danger on error, warning when
    // the update is required, the accent otherwise.
    readonly property color tone: phase === "restart_ready" ? CalyraTheme.success
        : model.isError ? CalyraTheme.danger
        : model.required ? CalyraTheme.warning : CalyraTheme.accent
    readonly property string badgeIcon: phase === "restart_ready" ? "check"
        : phase === "error" ? "warning"
        : (phase === "downloading" || phase === "verifying" || phase === "installing") ? "download"
        : "update"

    implicitWidth: 420
    implicitHeight: Math.min(card.implicitHeight + 48, maximumHeight)
    property real maximumHeight: 640
    Behavior on implicitHeight {
        NumberAnimation { duration: CalyraTheme.motionReduced ? 0 : 220; easing.type: Easing.OutCubic }
    }

    // A small line drawing: check, warning, download arrow, system update,
    // clock or shield, in `tint`.
    component NoticeIcon: Canvas {
        id: icon
        property string kind
        property color tint: CalyraTheme.textPrimary
        implicitWidth: 18
        implicitHeight: 18
        onKindChanged: requestPaint()
        onTintChanged: requestPaint()
        onPaint: {
            const c = getContext("2d");
            const s = Math.min(width, height);
            c.reset();
            c.strokeStyle = tint;
            c.lineWidth = Math.max(1.5, s / 10);
            c.lineCap = "round";
            c.lineJoin = "round";
            c.beginPath();
            if (kind === "check") {
                c.moveTo(s * 0.2, s * 0.52); c.lineTo(s * 0.42, s * 0.74); c.lineTo(s * 0.8, s * 0.3);
            } else if (kind === "warning") {
                c.moveTo(s * 0.5, s * 0.12); c.lineTo(s * 0.92, s * 0.86); c.lineTo(s * 0.08, s * 0.86);
                c.closePath();
                c.moveTo(s * 0.5, s * 0.4); c.lineTo(s * 0.5, s * 0.6);
                c.moveTo(s * 0.5, s * 0.73); c.lineTo(s * 0.5, s * 0.74);
            } else if (kind === "download") {
                c.moveTo(s * 0.5, s * 0.12); c.lineTo(s * 0.5, s * 0.66);
                c.moveTo(s * 0.28, s * 0.45); c.lineTo(s * 0.5, s * 0.67); c.lineTo(s * 0.72, s * 0.45);
                c.moveTo(s * 0.18, s * 0.86); c.lineTo(s * 0.82, s * 0.86);
            } else if (kind === "clock") {
                c.arc(s * 0.5, s * 0.5, s * 0.38, 0, Math.PI * 2);
                c.moveTo(s * 0.5, s * 0.28); c.lineTo(s * 0.5, s * 0.5); c.lineTo(s * 0.66, s * 0.6);
            } else if (kind === "shield") {
                c.moveTo(s * 0.5, s * 0.1); c.lineTo(s * 0.84, s * 0.24); c.lineTo(s * 0.8, s * 0.58);
                c.lineTo(s * 0.5, s * 0.9); c.lineTo(s * 0.2, s * 0.58); c.lineTo(s * 0.16, s * 0.24);
                c.closePath();
            } else {
                // System update: a circular arrow around a downward one.
                c.arc(s * 0.5, s * 0.5, s * 0.38, Math.PI * 0.15, Math.PI * 1.85);
                c.moveTo(s * 0.5, s * 0.3); c.lineTo(s * 0.5, s * 0.64);
                c.moveTo(s * 0.38, s * 0.53); c.lineTo(s * 0.5, s * 0.65); c.lineTo(s * 0.62, s * 0.53);
            }
            c.stroke();
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 24
        color: CalyraTheme.surface
        border.color: CalyraTheme.hairline
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: card.implicitHeight + 48
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: card
            x: 24
            y: 24
            width: scroller.width - 48
            spacing: 16

            // 1. Header: brand mark or phase badge, title, subtitle, version pill.
            Item {
                width: parent.width
                height: Math.max(48, headerText.implicitHeight)
                Item {
                    id: badgeSlot
                    width: 48
                    height: 48
                    CalyraBrandMark {
                        objectName: "brand_mark"
                        anchors.centerIn: parent
                        size: 40
                        opacity: notice.phase === "update_available" ? 1 : 0
                        visible: opacity > 0
                        Behavior on opacity { NumberAnimation { duration: CalyraTheme.motionReduced ? 0 : 160 } }
                    }
                    Rectangle {
                        objectName: "updater.notice.phaseBadge"
                        anchors.fill: parent
                        radius: width / 2
                        color: CalyraTheme.toneSoft(notice.tone)
                        opacity: notice.phase === "update_available" ? 0 : 1
                        visible: opacity > 0
                        Behavior on opacity { NumberAnimation { duration: CalyraTheme.motionReduced ? 0 : 160 } }
                        NoticeIcon {
                            objectName: "updater.notice.phaseIcon"
                            anchors.centerIn: parent
                            width: 22
                            height: 22
                            kind: notice.badgeIcon
                            tint: notice.tone
                        }
                    }
                }
                Column {
                    id: headerText
                    anchors.left: badgeSlot.right
                    anchors.leftMargin: 12
                    anchors.right: versionPill.visible ? versionPill.left : parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    CalyraText {
                        id: titleText
                        objectName: "updater.notice.title"
                        width: parent.width
                        role: "titleMedium"
                        weight: 700
                        text: notice.model.title || ""
                        Behavior on text {
                            SequentialAnimation {
                                NumberAnimation { target: titleText; property: "opacity"; to: 0; duration: CalyraTheme.motionReduced ? 0 : 80 }
                                PropertyAction {}
                                NumberAnimation { target: titleText; property: "opacity"; to: 1; duration: CalyraTheme.motionReduced ? 0 : 80 }
                            }
                        }
                    }
                    Rectangle {
                        objectName: "updater.notice.deltaBadge"
                        visible: notice.phase === "downloading" && !!notice.model.isDeltaUpdate
                        width: deltaText.implicitWidth + 16
                        height: deltaText.implicitHeight + 4
                        radius: height / 2
                        color: CalyraTheme.accentSoft
                        CalyraText {
                            id: deltaText
                            anchors.centerIn: parent
                            role: "labelSmall"
                            color: CalyraTheme.accent
                            wrapMode: Text.NoWrap
                            text: notice.texts.deltaBadge || ""
                        }
                    }
                    CalyraText {
                        objectName: "updater.notice.subtitle"
                        visible: notice.hasVersion && !(notice.phase === "downloading" && notice.model.isDeltaUpdate)
                        width: parent.width
                        role: "bodySmall"
                        color: CalyraTheme.textSecondary
                        text: "Quellmark v" + (notice.model.targetVersion || "")
                    }
                }
                Rectangle {
                    id: versionPill
                    objectName: "updater.notice.versionPill"
                    visible: notice.hasVersion
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: pillText.implicitWidth + 16
                    height: pillText.implicitHeight + 6
                    radius: height / 2
                    color: CalyraTheme.toneSoft(notice.tone)
                    CalyraText {
                        id: pillText
                        anchors.centerIn: parent
                        role: "dataMono"
                        color: notice.tone
                        wrapMode: Text.NoWrap
                        text: "v" + (notice.model.targetVersion || "")
                    }
                }
            }

            // 2. Progress block: the body with the bytes, the bar, the steps.
            Column {
                objectName: "updater.notice.progressBlock"
                visible: notice.showsProgressBlock
                width: parent.width
                spacing: 10
                Item {
                    width: parent.width
                    height: Math.max(progressBody.implicitHeight, bytesText.implicitHeight)
                    CalyraText {
                        id: progressBody
                        anchors.left: parent.left
                        anchors.right: bytesText.left
                        anchors.rightMargin: 8
                        role: "bodyMedium"
                        color: CalyraTheme.textSecondary
                        text: notice.model.body || ""
                    }
                    CalyraText {
                        id: bytesText
                        objectName: "updater.notice.progressBytes"
                        anchors.right: parent.right
                        visible: notice.hasBytesLabel
                        role: "dataMono"
                        wrapMode: Text.NoWrap
                        color: CalyraTheme.textSecondary
                        text: notice.model.progressBytesLabel || ""
                    }
                }
                Rectangle {
                    id: bar
                    objectName: "updater.notice.progressBar"
                    visible: notice.phase === "downloading" && (notice.hasFraction || notice.hasBytesLabel)
                    readonly property bool determinate: notice.hasFraction
                    property real fraction: notice.hasFraction ? notice.model.progressFraction : 0
                    Behavior on fraction {
                        NumberAnimation { duration: CalyraTheme.motionReduced ? 0 : 220; easing.type: Easing.OutCubic }
                    }
                    width: parent.width
                    height: 6
                    radius: 3
                    color: CalyraTheme.surfaceHigh
                    clip: true
                    Rectangle {
                        objectName: "updater.notice.progressFill"
                        height: parent.height
                        radius: 3
                        color: notice.tone
                        width: bar.determinate ? parent.width * bar.fraction : parent.width * 0.3
                        property real sweep: 0
                        x: bar.determinate ? 0 : sweep * (parent.width * 1.3) - parent.width * 0.3
                        NumberAnimation on sweep {
                            running: bar.visible && !bar.determinate && !CalyraTheme.motionReduced
                            loops: Animation.Infinite
                            from: 0
                            to: 1
                            duration: 1200
                        }
                    }
                }
                Row {
                    objectName: "updater.notice.steps"
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: notice.rows
                        delegate: Rectangle {
                            objectName: "updater.notice.step"
                            required property var modelData
                            readonly property bool active: modelData.active
                            readonly property bool done: modelData.done
                            width: (parent.width - (notice.rows.length - 1) * 8) / Math.max(1, notice.rows.length)
                            height: 36
                            radius: 12
                            color: active ? CalyraTheme.toneSoft(notice.tone) : CalyraTheme.surfaceRaised
                            Row {
                                anchors.centerIn: parent
                                width: Math.min(implicitWidth, parent.width - 12)
                                spacing: 6
                                NoticeIcon {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 16
                                    height: 16
                                    kind: parent.parent.done ? "check" : parent.parent.active ? "download" : "clock"
                                    tint: parent.parent.active || parent.parent.done ? notice.tone : CalyraTheme.textTertiary
                                }
                                CalyraText {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(implicitWidth, parent.parent.width - 34)
                                    role: "labelMedium"
                                    weight: parent.parent.active || parent.parent.done ? 700 : 0
                                    color: parent.parent.active || parent.parent.done ? CalyraTheme.textPrimary : CalyraTheme.textSecondary
                                    wrapMode: Text.NoWrap
                                    elide: Text.ElideRight
                                    text: modelData.label
                                }
                            }
                        }
                    }
                }
            }

            // 3. Body, when there is no progress block (none while offered).
            CalyraText {
                objectName: "updater.notice.body"
                visible: !notice.showsProgressBlock && notice.phase !== "update_available" && text !== ""
                width: parent.width
                role: "bodyMedium"
                color: CalyraTheme.textSecondary
                text: notice.model.body || ""
            }

            // 4. Required note.
            Rectangle {
                objectName: "updater.notice.requiredNote"
                visible: !!notice.model.requiredNote
                width: parent.width
                height: requiredText.implicitHeight + 20
                radius: 14
                color: CalyraTheme.toneSoft(CalyraTheme.warning)
                NoticeIcon {
                    id: shield
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18
                    height: 18
                    kind: "shield"
                    tint: CalyraTheme.warning
                }
                CalyraText {
                    id: requiredText
                    anchors.left: shield.right
                    anchors.leftMargin: 10
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    role: "bodyMedium"
                    weight: 600
                    text: notice.model.requiredNote || ""
                }
            }

            // 5. Release notes.
            Column {
                objectName: "updater.notice.releaseNotes"
                visible: !!notice.model.releaseNotes
                width: parent.width
                spacing: 6
                CalyraText {
                    role: "labelLarge"
                    weight: 700
                    text: notice.texts.whatsNew || ""
                }
                TextEdit {
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: CalyraTheme.textSecondary
                    font: CalyraTheme.font("bodyMedium")
                    text: notice.model.releaseNotes || ""
                }
            }

            // 6. Error details, collapsed.
            Column {
                id: details
                objectName: "updater.notice.details"
                property bool expanded: false
                visible: !!notice.model.errorDetail
                width: parent.width
                spacing: 6
                CalyraText {
                    id: detailsToggle
                    objectName: "updater.notice.detailsToggle"
                    role: "labelLarge"
                    color: CalyraTheme.textSecondary
                    text: (details.expanded ? "\u25be " : "\u25b8 ") + (notice.texts.details || "")
                    // A Tab stop that Enter or Space opens and closes, as a
                    // click does.
                    function flip() { details.expanded = !details.expanded; }
                    activeFocusOnTab: true
                    Keys.onReturnPressed: flip()
                    Keys.onEnterPressed: flip()
                    Keys.onSpacePressed: flip()
                    Accessible.role: Accessible.Button
                    Accessible.name: notice.texts.details || ""
                    Accessible.focusable: true
                    Accessible.onPressAction: flip()
                    TapHandler {
                        onTapped: {
                            detailsToggle.forceActiveFocus(Qt.MouseFocusReason);
                            detailsToggle.flip();
                        }
                    }
                    CalyraFocusRing {
                        x: -6
                        y: -2
                        width: detailsToggle.width + 12
                        height: detailsToggle.height + 4
                        radius: 8
                    }
                }
                TextEdit {
                    objectName: "updater.notice.errorDetail"
                    visible: details.expanded
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: CalyraTheme.textSecondary
                    font: CalyraTheme.font("dataMono")
                    text: notice.model.errorDetail || ""
                }
            }

            // 7. Buttons: the secondary ones, then the primary filling the
            // rest of the row. A primary label that would not fit there on
            // one line (the longer Russian texts) puts the primary on a row
            // of its own above the others, as wide as the card.
            Item {
                id: buttons
                width: parent.width
                readonly property real spacing: 8
                readonly property real secondaryWidth: secondaryRow.visibleCount === 0 ? 0
                    : secondaryRow.implicitWidth + spacing
                readonly property bool stacked: primaryButton.implicitWidth > width - secondaryWidth
                height: stacked ? primaryButton.height + spacing + secondaryRow.height
                                : Math.max(primaryButton.height, secondaryRow.height)

                Row {
                    id: secondaryRow
                    objectName: "updater.notice.secondaryButtons"
                    // From the model, not the buttons: a hidden row hides
                    // its buttons too.
                    readonly property int visibleCount: (notice.model.showRemindLater ? 1 : 0)
                        + (notice.model.showManualDownload ? 1 : 0) + (notice.model.showClose ? 1 : 0)
                    visible: visibleCount > 0
                    y: buttons.stacked ? primaryButton.height + buttons.spacing
                                       : (buttons.height - height) / 2
                    spacing: buttons.spacing
                    CalyraSecondaryButton {
                        id: remindLater
                        objectName: "updater.notice.remindLater"
                        visible: !!notice.model.showRemindLater
                        label: notice.texts.remindLater || ""
                        pressAction: function() { if (notice.onRemindLater) notice.onRemindLater(); }
                    }
                    CalyraSecondaryButton {
                        id: manual
                        objectName: "updater.notice.downloadManually"
                        visible: !!notice.model.showManualDownload
                        label: notice.texts.downloadManually || ""
                        pressAction: function() { if (notice.onDownloadManually) notice.onDownloadManually(); }
                    }
                    CalyraSecondaryButton {
                        id: closeButton
                        objectName: "updater.notice.close"
                        visible: !!notice.model.showClose
                        label: notice.texts.close || ""
                        pressAction: function() { notice.closeRequested(); }
                    }
                }
                CalyraPrimaryButton {
                    id: primaryButton
                    objectName: "updater.notice.primary"
                    x: buttons.stacked ? 0 : buttons.secondaryWidth
                    y: buttons.stacked ? 0 : (buttons.height - height) / 2
                    width: buttons.stacked ? buttons.width : buttons.width - buttons.secondaryWidth
                    label: notice.model.primaryActionLabel || ""
                    pressAction: notice.model.primaryActionEnabled === false ? null : function() {
                        if (notice.model.isError) {
                            if (notice.onRetry) notice.onRetry();
                        } else if (notice.onPrimary) {
                            notice.onPrimary();
                        }
                    }
                }
            }
        }
    }
}
