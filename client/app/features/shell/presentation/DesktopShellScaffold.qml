import QtQuick
import Quellmark.UiKit

// The frame every main desktop screen shares: a toolbar with the brand and
// the three tabs, an optional page header (back link, title, subtitle) and
// the page body. The tab and layout rules live in the view model
// (DesktopShellScaffoldModel); this file only lays them out.
FocusScope {
    id: scaffold
    property QtObject model: null
    property var l10n: null
    // How much the person's text settings enlarge text.
    property real textScale: 1.0
    // The header's title; a page may show its own instead of its model's.
    property string title: model ? model.title : ""
    default property alias body: bodyArea.data

    readonly property bool russian: l10n !== null && l10n.isRussian
    readonly property bool compact: model ? model.isCompact(width) : false
    readonly property real sideMargin: model ? model.sideMargin(width) : 32
    readonly property real contentWidth: model && model.maxContentWidth > 0
        ? Math.min(width, model.maxContentWidth + 2 * sideMargin) : width

    // Takes the keyboard focus when first shown, without being a stop of
    // the focus traversal itself.
    focus: true
    activeFocusOnTab: false
    Component.onCompleted: forceActiveFocus()

    // A page shown by a key (a tab, a row or a back link pressed with
    // Enter or Space) hands the focus on to its first control below the
    // tabs as soon as it has one (a page that loads first has none yet):
    // the control pressed went with the page it was on, or is now the
    // current tab, out of the Tab order. Until a control has had the focus
    // once; shown by a click, the page leaves the focus where it is.
    property bool entering: true
    readonly property bool handingOn: entering && activeFocus && Window.activeFocusItem === scaffold
        && CalyraInputMode.keyboard
    onHandingOnChanged: if (handingOn) Qt.callLater(scaffold.handOn)
    Connections {
        target: scaffold.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            const item = scaffold.Window.window.activeFocusItem;
            if (item && item !== scaffold && item.activeFocusOnTab)
                scaffold.entering = false;
        }
        function onAfterAnimating() {
            if (scaffold.handingOn)
                scaffold.handOn();
        }
    }
    function handOn() {
        if (!scaffold.handingOn)
            return;
        const first = scaffold.firstControl();
        if (first)
            first.forceActiveFocus(Qt.TabFocusReason);
    }
    // The first Tab stop in the header or the body, or null.
    function firstControl() {
        let item = scaffold.nextItemInFocusChain(true);
        for (let i = 0; item && item !== scaffold && i < 400; ++i) {
            for (let p = item.parent; p; p = p.parent) {
                if (p === headerArea || p === bodyArea)
                    return item;
                if (p === scaffold)
                    break;
            }
            const next = item.nextItemInFocusChain(true);
            if (next === item)
                break;
            item = next;
        }
        return null;
    }

    // Escape leaves a page opened over another (one with a back link); a
    // sheet or dialog above the page takes Escape first.
    Keys.onEscapePressed: (event) => {
        if (scaffold.model && scaffold.model.hasBack)
            scaffold.model.back();
        else
            event.accepted = false;
    }

    Shortcut { sequence: "Ctrl+1"; onActivated: if (scaffold.model) scaffold.model.activateTab(0) }
    Shortcut { sequence: "Ctrl+2"; onActivated: if (scaffold.model) scaffold.model.activateTab(1) }
    Shortcut { sequence: "Ctrl+3"; onActivated: if (scaffold.model) scaffold.model.activateTab(2) }

    Rectangle {
        anchors.fill: parent
        color: CalyraTheme.background
    }

    Column {
        id: stack
        anchors.fill: parent

        // The toolbar: the brand, then the tab group, centred on the window
        // when wide and at the end when compact.
        Rectangle {
            id: toolbar
            objectName: "desktop.toolbar"
            width: parent.width
            height: 64
            color: CalyraTheme.surface

            Row {
                id: brand
                objectName: "desktop.brand"
                anchors.left: parent.left
                anchors.leftMargin: scaffold.sideMargin
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Accessible.ignored: true
                CalyraBrandMark {
                    size: 28
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "desktop.productName"
                    visible: !scaffold.compact
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Quellmark"
                    color: CalyraTheme.textPrimary
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                }
            }
            Rectangle {
                id: tabGroup
                objectName: "desktop.tabs"
                Accessible.role: Accessible.Grouping
                readonly property real wideCenter: parent.width / 2 - width / 2
                x: scaffold.compact ? parent.width - scaffold.sideMargin - width
                                    : Math.max(brand.x + brand.width + 12, wideCenter)
                anchors.verticalCenter: parent.verticalCenter
                width: tabRow.width + 8
                height: tabRow.height + 8
                radius: height / 2
                color: CalyraTheme.background
                border.color: CalyraTheme.outline

                Row {
                    id: tabRow
                    anchors.centerIn: parent
                    spacing: 4
                    Repeater {
                        model: [
                            { key: "home", en: "Home", ru: "Главная" },
                            { key: "account", en: "Account", ru: "Аккаунт" },
                            { key: "settings", en: "Settings", ru: "Настройки" }
                        ]
                        delegate: Rectangle {
                            id: tab
                            required property var modelData
                            required property int index
                            readonly property bool selected: scaffold.model !== null
                                && scaffold.model.currentTabIndex === index
                            readonly property string label: scaffold.russian ? modelData.ru : modelData.en
                            objectName: "desktop.nav." + modelData.key
                            enabled: scaffold.model !== null && scaffold.model.tabEnabled(index)
                            width: Math.max(96, tabLabel.implicitWidth + 28)
                            height: 42
                            radius: 21
                            color: selected ? CalyraTheme.accentSoft : "transparent"
                            Behavior on color { ColorAnimation { duration: 200 } }
                            activeFocusOnTab: enabled
                            Accessible.role: Accessible.Button
                            Accessible.name: label
                            Accessible.checkable: true
                            Accessible.checked: selected
                            Accessible.onPressAction: activate()
                            function activate() { if (scaffold.model) scaffold.model.activateTab(index) }
                            Keys.onReturnPressed: activate()
                            Keys.onEnterPressed: activate()
                            Keys.onSpacePressed: activate()
                            Keys.onPressed: (event) => { if (event.key === Qt.Key_Select) activate() }

                            Text {
                                id: tabLabel
                                anchors.centerIn: parent
                                width: Math.min(implicitWidth, parent.width - 16)
                                text: tab.label
                                maximumLineCount: 2
                                wrapMode: Text.Wrap
                                elide: Text.ElideRight
                                horizontalAlignment: Text.AlignHCenter
                                font.pixelSize: 15
                                font.weight: tab.selected ? Font.DemiBold : Font.Normal
                                color: tab.enabled || tab.selected
                                    ? CalyraTheme.textPrimary
                                    : CalyraTheme.textSecondary
                            }
                            MouseArea {
                                anchors.fill: parent
                                enabled: tab.enabled
                                onClicked: tab.activate()
                            }
                            CalyraFocusRing { radius: tab.radius }
                        }
                    }
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: CalyraTheme.hairline
            }
        }

        // The page header; in its own scroll area of at most 40 % of the
        // height when large text would push the body off the screen.
        Flickable {
            id: headerArea
            objectName: "desktop.header"
            visible: scaffold.model !== null && scaffold.model.showHeader
            readonly property bool scrolls: scaffold.model !== null
                && scaffold.model.headerScrolls(scaffold.textScale)
            x: (parent.width - scaffold.contentWidth) / 2
            width: scaffold.contentWidth
            height: !visible ? 0 : scrolls ? Math.min(header.height, scaffold.height * 0.4)
                                           : header.height
            contentHeight: header.height
            interactive: scrolls
            clip: scrolls

            Column {
                id: header
                x: scaffold.sideMargin
                width: parent.width - 2 * scaffold.sideMargin
                topPadding: 24
                bottomPadding: 16
                spacing: 6

                Text {
                    id: backLink
                    objectName: "desktop.header.back"
                    visible: scaffold.model !== null && scaffold.model.hasBack
                    text: "‹ " + (scaffold.model && scaffold.model.backLabel.length > 0
                        ? scaffold.model.backLabel : (scaffold.russian ? "Назад" : "Back"))
                    color: CalyraTheme.accent
                    font.pixelSize: 15 * scaffold.textScale
                    activeFocusOnTab: visible
                    Keys.onReturnPressed: scaffold.model.back()
                    Keys.onEnterPressed: scaffold.model.back()
                    Keys.onSpacePressed: scaffold.model.back()
                    Accessible.role: Accessible.Link
                    Accessible.name: text
                    MouseArea { anchors.fill: parent; onClicked: scaffold.model.back() }
                    CalyraFocusRing {
                        x: -6
                        y: -2
                        width: backLink.width + 12
                        height: backLink.height + 4
                        radius: 8
                    }
                }
                Text {
                    objectName: "desktop.header.title"
                    width: parent.width
                    text: scaffold.title
                    color: CalyraTheme.textPrimary
                    font.pixelSize: 32 * scaffold.textScale
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    visible: text.length > 0
                    width: parent.width
                    text: scaffold.model ? scaffold.model.subtitle : ""
                    color: CalyraTheme.textSecondary
                    font.pixelSize: 15 * scaffold.textScale
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    elide: Text.ElideRight
                }
            }
        }

        Item {
            id: bodyArea
            objectName: "desktop.body"
            x: (parent.width - scaffold.contentWidth) / 2 + scaffold.sideMargin
            width: scaffold.contentWidth - 2 * scaffold.sideMargin
            height: stack.height - toolbar.height - headerArea.height
        }
    }
}
