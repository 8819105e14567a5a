import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The diagnostics page under the Settings tab over its screen object
// (`page.model`): while the view model loads a progress indicator; when it
// failed the load error with the support and status links; else the panels
// "Report a problem", "Fix connection", "Provider restrictions" and the
// technical details. Texts and rules come from the screen object; this file
// lays them out and keeps nothing but what the screen object remembers for
// the page's life (disclosures, report scroll positions).
DesktopShellScaffold {
    id: routePage
    objectName: "diagnostics.page"
    property QtObject page: null
    property QtObject screen: page ? page.model : null
    model: page ? page.scaffold : null

    readonly property bool ru: screen ? screen.russian : false
    readonly property var v: screen ? screen.view : ({})
    readonly property string status: screen ? screen.status : "loading"

    function tr(english, russianText) {
        return ru ? russianText : english;
    }

    // The system status is refreshed once the page has drawn its first frame.
    property bool firstFrameDone: false
    Connections {
        target: routePage.Window.window
        enabled: !routePage.firstFrameDone
        function onFrameSwapped() {
            if (routePage.firstFrameDone)
                return;
            routePage.firstFrameDone = true;
            Qt.callLater(function() {
                if (routePage.screen)
                    routePage.screen.firstFrameShown();
            });
        }
    }

    // Where a key scrolls an area showing `view` high from `y`, or null for
    // a key that does not scroll: the arrows by a line, Page Up and Page
    // Down by a view less a line, Home and End to the ends (clamped by the
    // caller).
    function scrollTarget(key, y, view) {
        const line = 40;
        switch (key) {
        case Qt.Key_Up: return y - line;
        case Qt.Key_Down: return y + line;
        case Qt.Key_PageUp: return y - Math.max(line, view - line);
        case Qt.Key_PageDown: return y + Math.max(line, view - line);
        case Qt.Key_Home: return 0;
        case Qt.Key_End: return Number.MAX_VALUE;
        default: return null;
        }
    }

    // A disclosure opened by a key brings what it opened into view below
    // its header (which stays in view) as the layout settles, until the
    // person scrolls another way.
    property Item opened: null
    property Item openedHeader: null
    property real openedAt: 0
    function bringIntoView(disclosure, header) {
        routePage.opened = disclosure;
        routePage.openedHeader = header;
        routePage.openedAt = scroller.contentY;
        Qt.callLater(routePage.revealOpened);
    }
    function revealOpened() {
        const item = routePage.opened;
        if (!item || !item.expanded || !routePage.openedHeader.activeFocus
                || Math.abs(scroller.contentY - routePage.openedAt) >= 0.5) {
            routePage.opened = null;
            return;
        }
        const margin = 16;
        const content = scroller.contentItem;
        const top = routePage.openedHeader.mapToItem(content, 0, 0).y;
        const bottom = item.mapToItem(content, 0, 0).y + item.height;
        let y = Math.max(scroller.contentY, bottom + margin - scroller.height);
        y = Math.min(y, top - margin);
        y = Math.max(0, Math.min(y, scroller.contentHeight - scroller.height));
        if (Math.abs(y - scroller.contentY) >= 0.5)
            scroller.contentY = y;
        routePage.openedAt = scroller.contentY;
    }

    // ---- shared blocks ----

    component SectionTitle: Row {
        property string text
        property string icon: "info"
        spacing: 10
        width: parent ? parent.width : 0
        Rectangle {
            width: 32; height: 32; radius: 9
            color: CalyraTheme.accentSoft
            CalyraIcon { anchors.centerIn: parent; width: 18; height: 18; name: parent.parent.icon; color: CalyraTheme.accent }
        }
        CalyraText {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 42
            role: "titleMedium"
            text: parent.text
            maximumLineCount: 2
            elide: Text.ElideRight
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
        }
    }

    component BodyCopy: CalyraText {
        width: parent ? parent.width : 0
        role: "bodyMedium"
        wrapMode: Text.Wrap
        color: CalyraTheme.textSecondary
    }

    component InlineStatus: Item {
        id: inlineStatus
        property string text
        property string icon: "checkCircle"
        property bool announce: false
        width: parent ? parent.width : 0
        implicitHeight: statusBox.height
        height: implicitHeight
        Rectangle {
            id: statusBox
            width: parent.width
            height: statusRow.height + 20
            radius: 12
            color: CalyraTheme.toneSoft(CalyraTheme.accent)
            Row {
                id: statusRow
                x: 12; y: 10
                spacing: 10
                width: parent.width - 24
                CalyraIcon { width: 18; height: 18; name: inlineStatus.icon; color: CalyraTheme.accent }
                CalyraText {
                    width: parent.width - 28
                    text: inlineStatus.text
                    wrapMode: Text.Wrap
                    exposed: !inlineStatus.announce
                }
            }
        }
        CalyraLiveRegion {
            visible: inlineStatus.announce
            anchors.fill: statusBox
            announcementKey: inlineStatus.text
            label: inlineStatus.text
        }
    }

    component BulletLine: Row {
        property string text
        spacing: 10
        width: parent ? parent.width : 0
        Rectangle { y: 8; width: 5; height: 5; radius: 2.5; color: CalyraTheme.textSecondary }
        CalyraText { width: parent.width - 15; text: parent.text; wrapMode: Text.Wrap }
    }

    component Disclosure: Column {
        id: disclosure
        property string key
        property string title
        property string subtitle: ""
        property bool expanded: routePage.screen ? routePage.screen.isExpanded(key) : false
        default property alias content: disclosureBody.data
        width: parent ? parent.width : 0
        spacing: 10
        // The header: a Tab stop that Enter and Space open and close like
        // a click.
        Item {
            id: disclosureHeader
            objectName: disclosure.key
            width: parent.width
            height: Math.max(44, headerColumn.height + 8)
            activeFocusOnTab: true
            function toggle() {
                disclosure.expanded = !disclosure.expanded;
                if (routePage.screen)
                    routePage.screen.setExpanded(disclosure.key, disclosure.expanded);
                if (disclosure.expanded && disclosureHeader.activeFocus && CalyraInputMode.keyboard)
                    routePage.bringIntoView(disclosure, disclosureHeader);
            }
            Keys.onReturnPressed: toggle()
            Keys.onEnterPressed: toggle()
            Keys.onSpacePressed: toggle()
            Accessible.role: Accessible.Button
            Accessible.name: disclosure.title
            Accessible.focusable: true
            Accessible.onPressAction: toggle()
            // The content stands 8 in from the header's sides, so the ring
            // over the header is clear of the title and still inside the
            // panel, which cuts off whatever reaches past it.
            Column {
                id: headerColumn
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 48
                CalyraText { width: parent.width; role: "titleSmall"; text: disclosure.title; wrapMode: Text.Wrap }
                CalyraText {
                    visible: disclosure.subtitle !== ""
                    width: parent.width; role: "bodySmall"; color: CalyraTheme.textSecondary
                    text: disclosure.subtitle; wrapMode: Text.Wrap
                }
            }
            CalyraIcon {
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 20; height: 20
                rotation: disclosure.expanded ? 90 : 0
                name: "chevronRight"
                color: CalyraTheme.textSecondary
            }
            MouseArea {
                anchors.fill: parent
                onClicked: disclosureHeader.toggle()
            }
            CalyraFocusRing { radius: 8 }
        }
        Column {
            id: disclosureBody
            objectName: disclosure.key + ".body"
            visible: disclosure.expanded
            width: parent.width
            spacing: 12
        }
    }

    // A report view is a Tab stop: the arrows, Page Up, Page Down, Home
    // and End scroll it, so a report longer than the view is read to its
    // end without a pointer.
    component RawReport: Item {
        id: rawFrame
        property string name
        property string text
        width: parent ? parent.width : 0
        height: raw.height
        Flickable {
            id: raw
            objectName: "diagnostics.raw." + rawFrame.name
            width: parent.width
            height: Math.min(280, rawText.implicitHeight + 16)
            contentWidth: width
            contentHeight: rawText.implicitHeight + 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            activeFocusOnTab: true
            Accessible.role: Accessible.StaticText
            Accessible.name: rawFrame.text
            Accessible.focusable: true
            Component.onCompleted: if (routePage.screen) contentY = routePage.screen.rawScroll(rawFrame.name)
            onContentYChanged: if (routePage.screen && moving) routePage.screen.setRawScroll(rawFrame.name, contentY)
            onMovementEnded: if (routePage.screen) routePage.screen.setRawScroll(rawFrame.name, contentY)
            function scrollTo(y) {
                contentY = Math.max(0, Math.min(y, contentHeight - height));
                if (routePage.screen)
                    routePage.screen.setRawScroll(rawFrame.name, contentY);
            }
            Keys.onPressed: (event) => {
                const y = routePage.scrollTarget(event.key, contentY, height);
                if (y === null)
                    return;
                scrollTo(y);
                event.accepted = true;
            }
            Rectangle { width: raw.width; height: raw.contentHeight; radius: 8; color: CalyraTheme.surfaceHigh }
            TextEdit {
                id: rawText
                x: 8; y: 8
                width: raw.width - 16
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 11
                color: CalyraTheme.textPrimary
                text: rawFrame.text
            }
            ScrollBar.vertical: ScrollBar {}
        }
        CalyraFocusRing { target: raw; radius: 8 }
    }

    component RecoveryActions: Flow {
        width: parent ? parent.width : 0
        spacing: 10
        CalyraSecondaryButton {
            objectName: "diagnostics.recovery.status"
            label: routePage.tr("Service status", "Статус сервиса")
            pressAction: function() { routePage.screen.openLink(routePage.screen.statusUrl); }
        }
        CalyraSecondaryButton {
            objectName: "diagnostics.recovery.support"
            label: routePage.tr("Open support", "Открыть поддержку")
            pressAction: function() { routePage.screen.openLink(routePage.screen.supportUrl); }
        }
    }

    component CountedField: Column {
        id: counted
        property alias field: input
        property int maximum: 120
        property string label
        width: parent ? parent.width : 0
        spacing: 4
        CalyraText { text: counted.label; role: "labelMedium"; color: CalyraTheme.textSecondary }
        TextField {
            id: input
            width: parent.width
            maximumLength: counted.maximum
            color: CalyraTheme.textPrimary
            font: CalyraTheme.font("bodyLarge")
            padding: 12
            background: Rectangle {
                radius: 12
                color: CalyraTheme.surfaceHigh
                border.color: input.activeFocus ? CalyraTheme.accent : CalyraTheme.outline
            }
        }
        CalyraText {
            objectName: input.objectName + ".counter"
            anchors.right: parent.right
            visible: input.length >= counted.maximum * 0.8
            text: input.length + "/" + counted.maximum
            role: "labelSmall"
            color: CalyraTheme.textSecondary
        }
    }

    component MenuField: ComboBox {
        id: combo
        width: parent ? parent.width : 0
        font: CalyraTheme.font("bodyLarge")
        indicator: CalyraIcon {
            x: combo.width - width - 12
            y: (combo.height - height) / 2
            width: 18; height: 18
            rotation: 90
            name: "chevronRight"
            color: CalyraTheme.textSecondary
        }
        implicitHeight: 48
        contentItem: CalyraText {
            leftPadding: 12
            rightPadding: 40
            verticalAlignment: Text.AlignVCenter
            text: combo.displayText
            role: "bodyLarge"
            elide: Text.ElideRight
        }
        background: Rectangle {
            implicitHeight: 48
            radius: 12
            color: CalyraTheme.surfaceHigh
            border.color: combo.activeFocus ? CalyraTheme.accent : CalyraTheme.outline
        }
        // Every entry in the primary text colour; the one under the keys or
        // the pointer on a raised surface. (The stock entry draws that one
        // in the colour meant for the accent, on a background that is not
        // the accent, where it cannot be read.)
        delegate: ItemDelegate {
            id: entry
            required property int index
            required property var modelData
            width: ListView.view ? ListView.view.width : combo.width
            text: modelData
            highlighted: combo.highlightedIndex === index
            font: combo.font
            contentItem: CalyraText {
                text: entry.text
                role: "bodyLarge"
                weight: combo.currentIndex === entry.index ? Font.DemiBold : Font.Normal
                color: CalyraTheme.textPrimary
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                exposed: false
            }
            background: Rectangle {
                implicitHeight: 44
                visible: entry.highlighted || entry.down
                color: CalyraTheme.surfaceHigh
            }
        }
        CalyraFocusRing { radius: 12 }
    }

    component CheckRow: CheckBox {
        id: check
        CalyraFocusRing {
            target: check
            x: check.leftPadding - 4
            y: (check.height - height) / 2
            width: 28
            height: 28
            radius: 9
        }
        indicator: Rectangle {
            x: check.leftPadding
            y: (check.height - height) / 2
            width: 20; height: 20; radius: 5
            color: check.checked ? CalyraTheme.accent : "transparent"
            border.color: check.checked ? CalyraTheme.accent : CalyraTheme.outline
            border.width: 2
            CalyraIcon {
                anchors.centerIn: parent
                visible: check.checked
                width: 14; height: 14
                name: "checkCircleFilled"
                color: CalyraTheme.onAccent
            }
        }
    }

    // ---- page states ----

    CalyraProgressRing {
        objectName: "diagnostics.loading"
        visible: routePage.status === "loading"
        anchors.centerIn: parent
        Accessible.name: routePage.tr("Loading…", "Загрузка…")
    }

    Column {
        objectName: "diagnostics.loadError"
        visible: routePage.status === "error"
        width: Math.min(parent.width, 440)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        spacing: 16
        CalyraErrorBanner {
            objectName: "diagnostics.loadError.banner"
            width: parent.width
            icon: "error"
            message: routePage.tr("Diagnostics could not be opened. Try again.",
                                  "Не удалось открыть диагностику. Попробуйте ещё раз.")
        }
        RecoveryActions {}
    }

    Flickable {
        id: scroller
        objectName: "diagnostics.scroller"
        visible: routePage.status === "data"
        anchors.fill: parent
        contentWidth: width
        contentHeight: panels.height + 36
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        FocusInView { flickable: scroller }
        onContentHeightChanged: if (routePage.opened) Qt.callLater(routePage.revealOpened)
        onMovementStarted: routePage.opened = null
        // Keys a control leaves alone scroll the page, so what holds no
        // control (the state grid) is read by keys too.
        Keys.onPressed: (event) => {
            const y = routePage.scrollTarget(event.key, contentY, height);
            if (y === null)
                return;
            contentY = Math.max(0, Math.min(y, contentHeight - height));
            event.accepted = true;
        }

        Column {
            id: panels
            y: 4
            width: scroller.width
            spacing: 16

            // ---- Report a problem ----
            CalyraPanel {
                objectName: "diagnostics.support"
                width: parent.width
                height: report.height + 40
                leftInset: 20; rightInset: 20; topInset: 20; bottomInset: 20
                Column {
                    id: report
                    width: parent.width
                    spacing: 14
                    SectionTitle { text: routePage.tr("Report a problem", "Сообщить о проблеме"); icon: "info" }
                    BodyCopy {
                        text: routePage.tr("The report stays on your device. You decide whether to send it.",
                                           "Отчёт хранится на устройстве. Отправлять ли его — решаете вы.")
                    }
                    Column {
                        width: parent.width
                        spacing: 4
                        CalyraText { text: routePage.tr("What happened?", "Что случилось?"); role: "labelMedium"; color: CalyraTheme.textSecondary }
                        MenuField {
                            objectName: "diagnostics.support.issueType"
                            model: routePage.screen ? routePage.screen.issueTypeLabels() : []
                            currentIndex: routePage.screen ? routePage.screen.issueType : 0
                            onActivated: function(index) { routePage.screen.setIssueType(index); }
                        }
                    }
                    Column {
                        width: parent.width
                        spacing: 4
                        CalyraText {
                            text: routePage.tr("Short description (optional)", "Краткое описание (необязательно)")
                            role: "labelMedium"
                            color: CalyraTheme.textSecondary
                        }
                        TextArea {
                            id: messageArea
                            objectName: "diagnostics.support.message"
                            readonly property real lineHeight: fontMetrics.lineSpacing
                            width: parent.width
                            height: Math.min(Math.max(implicitHeight, 2 * lineHeight + topPadding + bottomPadding),
                                             4 * lineHeight + topPadding + bottomPadding)
                            wrapMode: TextEdit.Wrap
                            color: CalyraTheme.textPrimary
                            font: CalyraTheme.font("bodyLarge")
                            padding: 12
                            placeholderText: routePage.tr("What happened, when it started, and what you already tried",
                                                          "Что произошло, когда началось, что уже пробовали")
                            text: routePage.screen ? routePage.screen.messageText : ""
                            background: Rectangle { radius: 12; color: CalyraTheme.surfaceHigh; border.color: messageArea.activeFocus ? CalyraTheme.accent : CalyraTheme.outline }
                            FontMetrics { id: fontMetrics; font: messageArea.font }
                            // Tab goes on to the next control, as in every other
                            // field, rather than typing a tab the keyboard can
                            // never leave by.
                            Keys.onTabPressed: function(event) {
                                const next = messageArea.nextItemInFocusChain(true);
                                if (next)
                                    next.forceActiveFocus(Qt.TabFocusReason);
                                event.accepted = true;
                            }
                            // At most 500 characters, as the field's counter says.
                            onTextChanged: {
                                if (length > 500) {
                                    const at = cursorPosition;
                                    text = text.substring(0, 500);
                                    cursorPosition = Math.min(at, 500);
                                }
                                if (routePage.screen && routePage.screen.messageText !== text)
                                    routePage.screen.setMessageText(text);
                            }
                        }
                        CalyraText {
                            objectName: "diagnostics.support.message.counter"
                            anchors.right: parent.right
                            visible: messageArea.length >= 400
                            text: messageArea.length + "/500"
                            role: "labelSmall"
                            color: CalyraTheme.textSecondary
                        }
                    }
                    Disclosure {
                        key: "diagnostics.support.composer"
                        title: routePage.tr("Contact and attachments", "Контакт и вложения")
                        Column {
                            width: parent.width
                            spacing: 4
                            CalyraText { text: routePage.tr("Reply contact (optional)", "Контакт для ответа (необязательно)"); role: "labelMedium"; color: CalyraTheme.textSecondary }
                            MenuField {
                                objectName: "diagnostics.support.contactMethod"
                                model: routePage.screen ? routePage.screen.contactMethodLabels() : []
                                currentIndex: routePage.screen ? routePage.screen.contactMethod + 1 : 0
                                onActivated: function(index) { routePage.screen.setContactMethod(index - 1); }
                            }
                        }
                        CountedField {
                            id: contactField
                            visible: routePage.screen !== null && routePage.screen.contactMethod >= 0
                            label: routePage.screen ? (routePage.screen.contactMethod, routePage.screen.contactFieldLabel()) : ""
                            maximum: 120
                            field.objectName: "diagnostics.support.contactValue"
                            field.placeholderText: routePage.screen ? (routePage.screen.contactMethod, routePage.screen.contactFieldHint()) : ""
                            field.text: routePage.screen ? routePage.screen.contactText : ""
                            field.onTextEdited: routePage.screen.setContactText(contactField.field.text)
                        }
                        BodyCopy {
                            text: routePage.tr("Send extra files separately — only their type is included.",
                                               "Дополнительные файлы отправьте отдельно — в обращение попадёт только их тип.")
                        }
                        Repeater {
                            model: routePage.screen ? routePage.screen.attachmentRows() : []
                            delegate: Row {
                                required property var modelData
                                width: parent.width
                                spacing: 8
                                CheckRow {
                                    objectName: "diagnostics.support.attachment." + modelData.kind
                                    checked: routePage.screen !== null && routePage.screen.attachmentKinds.indexOf(modelData.kind) >= 0
                                    onToggled: routePage.screen.toggleAttachment(modelData.kind)
                                    Accessible.name: modelData.title
                                }
                                Column {
                                    width: parent.width - 48
                                    anchors.verticalCenter: parent.verticalCenter
                                    CalyraText { width: parent.width; text: modelData.title; wrapMode: Text.Wrap }
                                    CalyraText { width: parent.width; text: modelData.line; role: "bodySmall"; color: CalyraTheme.textSecondary; wrapMode: Text.Wrap }
                                }
                            }
                        }
                    }
                    CalyraErrorBanner {
                        objectName: "diagnostics.support.draftError"
                        visible: routePage.screen !== null && routePage.screen.draftError !== ""
                        width: parent.width
                        icon: "error"
                        message: routePage.screen ? routePage.screen.draftError : ""
                    }
                    CalyraPrimaryButton {
                        id: exportButton
                        objectName: "diagnostics.export"
                        // Pressed while it had the focus: it goes grey while
                        // the report is built and is gone once there is one,
                        // so the focus is then handed on (or back to it, when
                        // the collecting failed).
                        property bool handsOnFocus: false
                        visible: !routePage.v.hasReport
                        width: parent.width
                        label: routePage.v.collectLabel || ""
                        busy: !!routePage.v.isExporting
                        enabled: !routePage.v.isExporting
                        pressAction: function() {
                            exportButton.handsOnFocus = exportButton.activeFocus;
                            routePage.screen.collect();
                        }
                        function handOnFocus() {
                            if (!handsOnFocus || routePage.v.isExporting)
                                return;
                            handsOnFocus = false;
                            const next = !routePage.v.hasReport ? exportButton
                                       : uploadButton.visible ? uploadButton : moreButton;
                            next.forceActiveFocus(Qt.TabFocusReason);
                        }
                        onEnabledChanged: Qt.callLater(handOnFocus)
                        onVisibleChanged: Qt.callLater(handOnFocus)
                    }
                    // The collected line, the send button and the menu button
                    // beside it. The menu button never stands alone on a
                    // line: without the send button (sent, or nothing to
                    // send) it goes to the end of the collected line.
                    Item {
                        id: reportActions
                        visible: !!routePage.v.hasReport
                        width: parent.width
                        readonly property bool sendShown: uploadButton.visible
                        height: sendShown
                                ? uploadButton.y + Math.max(uploadButton.height, moreButton.height)
                                : Math.max(collectedLine.height, moreButton.height)
                        InlineStatus {
                            id: collectedLine
                            objectName: "diagnostics.collected"
                            width: reportActions.sendShown ? parent.width
                                                           : parent.width - moreButton.width - 10
                            y: reportActions.sendShown ? 0 : (parent.height - height) / 2
                            announce: true
                            text: routePage.v.collectedLine || ""
                        }
                        CalyraPrimaryButton {
                            id: uploadButton
                            objectName: "diagnostics.upload"
                            // Pressed while it had the focus: it goes grey
                            // while the report is sent and is gone once it
                            // is, so the focus is then handed to the menu
                            // beside it (or back to it, when sending failed).
                            property bool handsOnFocus: false
                            visible: !!routePage.v.showSend
                            y: collectedLine.height + 10
                            width: parent.width - moreButton.width - 10
                            label: routePage.v.sendLabel || ""
                            busy: !!routePage.v.isUploading
                            enabled: !routePage.v.isUploading
                            pressAction: function() {
                                uploadButton.handsOnFocus = uploadButton.activeFocus;
                                routePage.screen.upload();
                            }
                            function handOnFocus() {
                                if (!handsOnFocus || routePage.v.isUploading)
                                    return;
                                handsOnFocus = false;
                                const next = uploadButton.visible ? uploadButton : moreButton;
                                next.forceActiveFocus(Qt.TabFocusReason);
                            }
                            onEnabledChanged: Qt.callLater(handOnFocus)
                            onVisibleChanged: Qt.callLater(handOnFocus)
                        }
                        CalyraSecondaryButton {
                            id: moreButton
                            objectName: "diagnostics.moreActions"
                            x: parent.width - width
                            y: reportActions.sendShown
                               ? uploadButton.y + (uploadButton.height - height) / 2
                               : (parent.height - height) / 2
                            label: "⋯"
                            pressAction: function() { moreMenu.open(); }
                            Menu {
                                id: moreMenu
                                objectName: "diagnostics.moreActions.menu"
                                MenuItem {
                                    objectName: "diagnostics.moreActions.contactSupport"
                                    text: routePage.tr("Contact support", "Написать в поддержку")
                                    onTriggered: routePage.screen.contactSupport()
                                }
                                MenuItem {
                                    objectName: "diagnostics.moreActions.copyReport"
                                    text: routePage.tr("Copy report", "Скопировать отчёт")
                                    onTriggered: routePage.screen.copyReport()
                                }
                                MenuItem {
                                    objectName: "diagnostics.moreActions.copyRequest"
                                    visible: !!routePage.v.hasPacket
                                    height: visible ? implicitHeight : 0
                                    text: routePage.tr("Copy request", "Скопировать обращение")
                                    onTriggered: routePage.screen.copyRequest()
                                }
                                MenuItem {
                                    objectName: "diagnostics.moreActions.copyFilePath"
                                    visible: !!routePage.v.hasFile
                                    height: visible ? implicitHeight : 0
                                    text: routePage.tr("Copy file path", "Скопировать путь к файлу")
                                    onTriggered: routePage.screen.copyFilePath()
                                }
                                MenuItem {
                                    objectName: "diagnostics.moreActions.collectAgain"
                                    enabled: !routePage.v.isExporting
                                    text: routePage.tr("Collect again", "Собрать заново")
                                    onTriggered: routePage.screen.collect()
                                }
                            }
                        }
                    }
                    Repeater {
                        model: [
                            { key: "exportError", text: routePage.v.exportError || "" },
                            { key: "uploadError", text: routePage.v.uploadError || "" }
                        ]
                        delegate: Column {
                            required property var modelData
                            visible: modelData.text !== ""
                            width: parent.width
                            spacing: 10
                            CalyraErrorBanner {
                                objectName: "diagnostics." + parent.modelData.key
                                width: parent.width
                                icon: "error"
                                message: parent.modelData.text
                            }
                            RecoveryActions {}
                        }
                    }
                    Column {
                        objectName: "diagnostics.ticket"
                        visible: !!routePage.v.hasPacket
                        width: parent.width
                        spacing: 10
                        InlineStatus {
                            objectName: "diagnostics.ticket.deleted"
                            visible: routePage.v.ticket === "deleted"
                            announce: true
                            text: routePage.tr("The report was deleted from the server.", "Отчёт удалён с сервера.")
                        }
                        InlineStatus {
                            visible: routePage.v.ticket === "deleted"
                            icon: "info"
                            text: routePage.tr("A copy stays on this device. You can send it again.",
                                               "Копия остаётся на устройстве — её можно отправить снова.")
                        }
                        BodyCopy {
                            objectName: "diagnostics.ticket.waiting"
                            visible: routePage.v.ticket === "waiting"
                            text: routePage.tr("After sending, you’ll see the request number and how long it’s kept. You can delete it anytime.",
                                               "После отправки появятся номер обращения и срок хранения. Отчёт можно удалить в любой момент.")
                        }
                        InlineStatus {
                            objectName: "diagnostics.ticket.created"
                            visible: routePage.v.ticket === "receipt"
                            announce: true
                            text: routePage.v.receiptTitle || ""
                        }
                        InlineStatus {
                            objectName: "diagnostics.ticket.kept"
                            visible: routePage.v.ticket === "receipt"
                            icon: "info"
                            text: routePage.v.receiptKept || ""
                        }
                        CalyraSecondaryButton {
                            objectName: "diagnostics.deleteUpload"
                            visible: routePage.v.ticket === "receipt" && !!routePage.v.deleteSupported
                            width: parent.width
                            label: routePage.v.deleteLabel || ""
                            pressAction: routePage.v.isDeleting ? null : function() { routePage.screen.deleteUpload(); }
                        }
                        Column {
                            visible: (routePage.v.deleteError || "") !== ""
                            width: parent.width
                            spacing: 10
                            CalyraErrorBanner {
                                objectName: "diagnostics.deleteError"
                                width: parent.width
                                icon: "error"
                                message: routePage.v.deleteError || ""
                            }
                            RecoveryActions {}
                        }
                    }
                    Disclosure {
                        key: "diagnostics.reportContents"
                        title: routePage.tr("What the report contains", "Что входит в отчёт")
                        Repeater {
                            model: [
                                routePage.tr("connection status", "статус подключения"),
                                routePage.tr("selected location", "выбранная локация"),
                                routePage.tr("app version and build", "версия и сборка приложения"),
                                routePage.tr("recent errors and connection log", "последние ошибки и журнал подключения"),
                                routePage.tr("connection timing and the latest network check", "время подключения и последняя проверка сети"),
                                routePage.v.capabilityLine || "",
                                routePage.tr("keys and identifiers are hidden automatically", "ключи и идентификаторы скрываются автоматически")
                            ]
                            delegate: BulletLine { required property string modelData; text: modelData }
                        }
                    }
                }
            }

            // ---- Fix connection ----
            CalyraPanel {
                objectName: "diagnostics.repair"
                width: parent.width
                height: repairColumn.height + 40
                leftInset: 20; rightInset: 20; topInset: 20; bottomInset: 20
                Column {
                    id: repairColumn
                    width: parent.width
                    spacing: 14
                    SectionTitle { text: routePage.tr("Fix connection", "Исправить подключение"); icon: "refresh" }
                    BodyCopy {
                        objectName: "diagnostics.repair.text"
                        text: routePage.v.repairBlocked
                              ? routePage.tr("Disconnect the VPN first.", "Сначала отключите VPN.")
                              : routePage.tr("Clears saved connection data. Your account and location stay.",
                                             "Очистим сохранённые данные подключения. Аккаунт и локация сохранятся.")
                    }
                    InlineStatus {
                        objectName: "diagnostics.repair.message"
                        visible: (routePage.v.repairMessage || "") !== ""
                        announce: true
                        text: routePage.v.repairMessage || ""
                    }
                    BodyCopy {
                        visible: (routePage.v.repairDetail || "") !== ""
                        text: routePage.v.repairDetail || ""
                    }
                    CalyraErrorBanner {
                        objectName: "diagnostics.repair.error"
                        visible: (routePage.v.repairError || "") !== ""
                        width: parent.width
                        icon: "error"
                        message: routePage.v.repairError || ""
                    }
                    CalyraSecondaryButton {
                        objectName: "diagnostics.repair.reset"
                        width: parent.width
                        label: routePage.v.isRepairing ? routePage.tr("Resetting…", "Сбрасываем…")
                                                       : routePage.tr("Reset connection data", "Сбросить данные подключения")
                        pressAction: routePage.v.isRepairing || routePage.v.repairBlocked
                                     ? null : function() { routePage.screen.repair(); }
                    }
                    CalyraSecondaryButton {
                        objectName: "diagnostics.repair.services"
                        width: parent.width
                        label: routePage.tr("Open Windows Services", "Открыть службы Windows")
                        pressAction: function() { routePage.screen.openServices(); }
                    }
                }
            }

            // ---- Provider restrictions ----
            CalyraPanel {
                objectName: "diagnostics.networkCheck"
                width: parent.width
                height: networkColumn.height + 40
                leftInset: 20; rightInset: 20; topInset: 20; bottomInset: 20
                Column {
                    id: networkColumn
                    width: parent.width
                    spacing: 14
                    SectionTitle { text: routePage.tr("Provider restrictions", "Ограничения провайдера"); icon: "globe" }
                    BodyCopy {
                        text: routePage.tr("Checks whether your provider limits connections abroad. Takes up to 10 seconds and contacts Cloudflare servers.",
                                           "Проверим, ограничивает ли провайдер зарубежные соединения. Это займёт до 10 секунд; проверка обращается к серверам Cloudflare.")
                    }
                    Repeater {
                        model: routePage.v.hasNetworkCheck ? routePage.v.networkRows : []
                        delegate: Item {
                            required property var modelData
                            objectName: modelData.key
                            width: parent.width
                            height: Math.max(nameText.implicitHeight, pill.implicitHeight)
                            CalyraText {
                                id: nameText
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width - pill.width - 12
                                text: parent.modelData.name
                                wrapMode: Text.Wrap
                            }
                            CalyraStatusPill {
                                id: pill
                                objectName: parent.modelData.key + ".pill"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                label: parent.modelData.pill
                                variant: parent.modelData.variant
                            }
                        }
                    }
                    InlineStatus {
                        objectName: "diagnostics.networkCheck.summary"
                        visible: !!routePage.v.hasNetworkCheck
                        announce: true
                        icon: routePage.v.networkAllOk ? "checkCircle" : "info"
                        text: routePage.v.networkSummary || ""
                    }
                    InlineStatus {
                        objectName: "diagnostics.networkCheck.stableModeApplied"
                        visible: routePage.v.stableMode === "applied"
                        announce: true
                        text: routePage.tr("Stable mode is active for restricted networks.",
                                           "Режим «Стабильный» включён для ограниченных сетей.")
                    }
                    CalyraSecondaryButton {
                        objectName: "diagnostics.networkCheck.applyStableMode"
                        visible: routePage.v.stableMode === "offer"
                        width: parent.width
                        label: routePage.tr("Switch to Stable mode", "Включить режим «Стабильный»")
                        pressAction: function() { routePage.screen.applyStableMode(); }
                    }
                    CalyraSecondaryButton {
                        objectName: "diagnostics.networkCheck.run"
                        width: parent.width
                        label: routePage.v.isCheckingNetwork ? routePage.tr("Checking…", "Проверяем…")
                                                             : routePage.tr("Check network", "Проверить сеть")
                        pressAction: routePage.v.isCheckingNetwork ? null : function() { routePage.screen.runNetworkCheck(); }
                    }
                }
            }

            // ---- Technical details ----
            CalyraPanel {
                objectName: "diagnostics.technicalPanel"
                width: parent.width
                height: technicalColumn.height + 40
                leftInset: 20; rightInset: 20; topInset: 20; bottomInset: 20
                Column {
                    id: technicalColumn
                    width: parent.width
                    Disclosure {
                        key: "diagnostics.technical"
                        title: routePage.tr("Technical details", "Технические подробности")
                        subtitle: routePage.tr("For support — you usually don't need this.",
                                               "Для поддержки — обычно сюда смотреть не нужно.")
                        CalyraText { role: "titleSmall"; text: routePage.tr("System state", "Состояние системы") }
                        Flow {
                            id: grid
                            objectName: "diagnostics.grid"
                            readonly property bool twoColumns: width >= 520
                            readonly property real tileWidth: twoColumns ? (width - 10) / 2 : width
                            width: parent.width
                            spacing: 10
                            Repeater {
                                model: routePage.v.tiles || []
                                delegate: Rectangle {
                                    required property var modelData
                                    required property int index
                                    objectName: "diagnostics.tile." + index
                                    width: grid.tileWidth
                                    height: Math.max(116, tileColumn.height + 24)
                                    radius: 12
                                    color: CalyraTheme.surfaceHigh
                                    Column {
                                        id: tileColumn
                                        x: 12; y: 12
                                        width: parent.width - 24
                                        spacing: 6
                                        Row {
                                            spacing: 8
                                            width: parent.width
                                            CalyraIcon {
                                                width: 18; height: 18
                                                name: modelData.icon
                                                color: modelData.tone === "active" ? CalyraTheme.accent
                                                     : modelData.tone === "warning" ? CalyraTheme.warning
                                                     : modelData.tone === "danger" ? CalyraTheme.danger
                                                     : CalyraTheme.textSecondary
                                            }
                                            CalyraText {
                                                width: parent.width - 26
                                                role: "labelMedium"; weight: Font.Bold
                                                text: modelData.label; maximumLineCount: 1; elide: Text.ElideRight
                                            }
                                        }
                                        CalyraText {
                                            objectName: "diagnostics.tile." + index + ".value"
                                            width: parent.width
                                            role: "titleMedium"; weight: Font.Bold
                                            text: modelData.value; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
                                        }
                                        CalyraText {
                                            objectName: "diagnostics.tile." + index + ".detail"
                                            width: parent.width
                                            role: "bodySmall"; color: CalyraTheme.textSecondary
                                            text: modelData.detail; wrapMode: Text.Wrap; maximumLineCount: 3; elide: Text.ElideRight
                                        }
                                    }
                                }
                            }
                        }
                        CalyraText {
                            visible: !!routePage.v.hasReport
                            role: "titleSmall"
                            text: routePage.tr("Report contents", "Содержимое отчёта")
                        }
                        Loader {
                            active: !!routePage.v.hasReport
                            width: parent.width
                            sourceComponent: RawReport { name: "report"; text: routePage.v.reportJson || "" }
                        }
                        Loader {
                            active: !!routePage.v.hasReport && !!routePage.v.hasPacket
                            width: parent.width
                            sourceComponent: RawReport { name: "packet"; text: routePage.v.packetJson || "" }
                        }
                    }
                }
            }
        }
    }
}
