import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The home screen inside the desktop frame, over its page model `home`
// (every text, flag and action of the page) and the inline location list
// `locationList` (null: none). On a roomy window with ordinary text and a
// list to show, the status (HomeStatusArea) sits in a band above the list;
// otherwise the page is one narrow column whose top group (the status) and
// bottom group (call to action and location controls) are pushed apart.
// Either way the page scrolls as one when the window is too small for it:
// nothing on it scrolls in a box of its own but the list's rows.
Item {
    id: page
    property QtObject home: null
    property QtObject locationList: null
    property bool tvMode: false
    // How much the person's text settings enlarge text.
    property real textScale: 1.0

    // What the page reads: the page model, or the empty state while `home`
    // is null, so the page's parts never read through null.
    readonly property QtObject model: home !== null ? home : noModel

    readonly property int transitionMs: CalyraTheme.motionReduced ? 120 : 220
    // Body text of 15 points that grows past 22 no longer fits the band.
    readonly property bool textEnlarged: !(15 * textScale <= 22)
    readonly property bool band: home !== null && locationList !== null && model.bandAllowed
        && width >= 760 && height >= 560 && !textEnlarged

    Loader {
        anchors.fill: parent
        active: page.home !== null
        sourceComponent: page.band ? bandLayout : compactLayout
    }

    // The keyboard focus never drops to nothing on this page: when the
    // control that holds it goes ("Fix it" once it has worked, a recovery
    // button no longer offered), the orb takes it, where its ring shows;
    // without an orb action the page's first control. A control that lost
    // it by being disabled for a while gets it back once enabled, wherever
    // the page held it meanwhile, unless the person has moved on.
    property bool focusInside: false
    property Item lastControl: null
    property string lastControlName: ""
    property Item waitingControl: null
    property Item placedOn: null
    Connections {
        target: page.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            const window = page.Window.window;
            // A window that another application or the tray's menu has made
            // inactive has no active focus item at all, yet nothing went: the
            // control keeps its focus in the window and has it again when the
            // window is back.
            if (!window.active)
                return;
            const item = window.activeFocusItem;
            if (page.isControl(item)) {
                if (item !== page.placedOn)
                    page.waitingControl = null;
                page.lastControl = item;
                page.lastControlName = item.objectName;
                page.focusInside = true;
                return;
            }
            // Lost: nothing has it, or only a frame around the control that
            // had it (a loader, the page, the window).
            const lost = page.focusInside && page.visible
                && (!item || page.encloses(item, page) || page.encloses(page, item));
            // Lost from where the page had put it while a control waits (the
            // orb lets it go once it has no action, as while the tunnel
            // reconnects onto a location just chosen): the page goes on
            // waiting for the control the person had.
            const parked = lost && page.waitingControl !== null && page.lastControl === page.placedOn;
            page.focusInside = false;
            if (!parked)
                page.waitingControl = null;
            if (!lost)
                return;
            if (!parked && page.lastControl && page.lastControl.visible && !page.lastControl.enabled)
                page.waitingControl = page.lastControl;
            Qt.callLater(page.takeBackFocus);
        }
    }
    readonly property bool waitedFor: waitingControl !== null && waitingControl.enabled
        && waitingControl.visible
    // Handed on to the next turn: clearing the control inside this handler
    // would change the value being notified.
    onWaitedForChanged: {
        if (page.waitedFor)
            Qt.callLater(page.giveBackToWaited);
    }
    function giveBackToWaited() {
        const control = page.waitingControl;
        if (!page.waitedFor || !control)
            return;
        page.waitingControl = null;
        const now = page.Window.window ? page.Window.window.activeFocusItem : null;
        if (!now || now === page.placedOn || !page.isControl(now))
            control.forceActiveFocus(Qt.OtherFocusReason);
    }
    // Whether `inner` lies inside `outer`, or is `outer` itself unless
    // `orSelf` is false.
    function encloses(outer, inner, orSelf) {
        for (let it = inner; it; it = it.parent) {
            if (it === outer)
                return orSelf !== false || it !== inner;
        }
        return false;
    }
    // A control of this page: a Tab stop or a text field inside it.
    function isControl(item) {
        return !!item && page.encloses(page, item, false)
            && (item.activeFocusOnTab || item.cursorPosition !== undefined);
    }
    function takeBackFocus() {
        const focusedNow = page.Window.window ? page.Window.window.activeFocusItem : null;
        if (!page.visible || page.isControl(focusedNow)
                || (focusedNow && !page.encloses(focusedNow, page) && !page.encloses(page, focusedNow)))
            return;
        const remade = page.remadeControl();
        if (remade) {
            remade.forceActiveFocus(Qt.TabFocusReason);
            return;
        }
        const orb = page.findOrb(page);
        if (orb && orb.visible && orb.tapAction) {
            page.placedOn = orb;
            orb.forceActiveFocus(Qt.TabFocusReason);
            return;
        }
        const first = page.nextItemInFocusChain(true);
        if (first && page.encloses(page, first, false)) {
            page.placedOn = first;
            first.forceActiveFocus(Qt.TabFocusReason);
        }
    }
    // The control made anew in place of the one that had the focus, when that
    // one left the page (chips are rebuilt whenever the location shows
    // anew): the one Tab stop of the page under the same name.
    function remadeControl() {
        if (page.lastControlName === "" || (page.lastControl && page.encloses(page, page.lastControl, false)))
            return null;
        const found = [];
        page.collectNamed(page, page.lastControlName, found);
        return found.length === 1 ? found[0] : null;
    }
    function collectNamed(item, name, found) {
        if (!item.visible)
            return;
        if (item.objectName === name && item.activeFocusOnTab && item.enabled)
            found.push(item);
        for (let i = 0; i < item.children.length; ++i)
            page.collectNamed(item.children[i], name, found);
    }
    function findOrb(item) {
        if (item.objectName === "home.primaryActionButton" && item.orbState !== undefined)
            return item;
        for (let i = 0; i < item.children.length; ++i) {
            const found = page.findOrb(item.children[i]);
            if (found)
                return found;
        }
        return null;
    }

    // The update notice and the restart message.
    DesktopUpdateNoticeScheduler {
        objectName: "home.updateNoticeScheduler"
        home: page.home
        desktop: !page.tvMode
    }

    // ---- The two frames ----

    Component {
        id: compactLayout
        Flickable {
            id: viewport
            objectName: "home.desktop.compact"
            contentWidth: width
            contentHeight: operational.height + 48
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentHeight > height
            clip: true
            FocusInView { flickable: viewport }
            // A page taller than the window says so: what is below the edge
            // (the ways out of an error among it) is not taken for absent.
            ScrollBar.vertical: ScrollBar {
                objectName: "home.pageScrollBar"
                policy: viewport.contentHeight > viewport.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            // The column is at least the viewport's height, so its bottom
            // group sits at the bottom of the window.
            Item {
                id: operational
                width: Math.min(440, viewport.width)
                x: (viewport.width - width) / 2
                y: 24
                height: Math.max(viewport.height - 48, top.height + bottom.height)

                HomeStatusArea {
                    id: top
                    width: parent.width
                    home: page.model
                    tvMode: page.tvMode
                    transitionMs: page.transitionMs
                }

                Loader {
                    id: bottom
                    anchors.bottom: parent.bottom
                    width: parent.width
                    active: page.model.hasBottomGroup
                    visible: active
                    sourceComponent: Column {
                        width: bottom.width
                        Item {
                            width: 1
                            height: page.tvMode ? 0 : 24
                        }
                        Loader {
                            width: parent.width
                            active: page.model.primaryCtaLabel !== ""
                            visible: active
                            sourceComponent: Column {
                                CalyraPrimaryButton {
                                    objectName: "home.primaryRecoveryCta"
                                    width: parent.width
                                    label: page.model.primaryCtaLabel
                                    pressAction: () => page.model.primaryAction()
                                }
                                Item { width: 1; height: 8 }
                                HomeRecoveryButtons {
                                    width: parent.width
                                    home: page.model
                                }
                                Item {
                                    width: 1
                                    height: page.model.locationControlsShown ? 12 : 0
                                }
                            }
                            onLoaded: item.width = Qt.binding(() => width)
                        }
                        Loader {
                            width: parent.width
                            active: page.model.locationControlsShown
                            visible: active
                            sourceComponent: locationControls
                        }
                    }
                }
            }
        }
    }

    Component {
        id: bandLayout
        // The status takes the height it needs and the list the rest, never
        // less than its own minimum: its heading, filters and notice and the
        // first rows under them (the list scrolls its rows itself). Only a
        // window too small for both scrolls, the page as one, with the
        // status whole at its top.
        Flickable {
            id: bandFrame
            objectName: "home.desktop.band"
            readonly property real listMinimum: list.item && list.item.minimumHeight !== undefined
                ? list.item.minimumHeight : 160
            contentWidth: width
            contentHeight: Math.max(height, list.y + listMinimum)
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentHeight > height
            clip: true
            FocusInView { flickable: bandFrame }
            ScrollBar.vertical: ScrollBar {
                objectName: "home.pageScrollBar"
                policy: bandFrame.contentHeight > bandFrame.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            Item {
                id: bandColumn
                width: Math.min(880, bandFrame.width)
                height: bandFrame.contentHeight
                x: (bandFrame.width - width) / 2

                HomeStatusArea {
                    id: status
                    y: 24
                    width: parent.width
                    home: page.model
                    band: true
                    tvMode: page.tvMode
                    transitionMs: page.transitionMs
                }
                // Loaded by name: the picker's views (and the controls
                // module they import) load only when the band is shown.
                // While connecting its rows take no choice (its model says
                // so), yet the list stays enabled: a row the person chose
                // keeps the keyboard focus through the reconnect, and Tab
                // goes on from it.
                Loader {
                    id: list
                    objectName: "home.desktop.locationList"
                    y: status.y + status.height + 20
                    width: parent.width
                    height: Math.max(0, bandColumn.height - y)
                    source: "ManagedLocationList.qml"
                    onLoaded: item.controller = Qt.binding(() => page.locationList)
                }
            }
        }
    }

    // Transport badge, server card and chips under the call to action.
    Component {
        id: locationControls
        Column {
            Item {
                width: parent.width
                height: badge.height + 12
                visible: page.model.showTransportBadge && page.model.transportLabel !== ""
                TransportBadge {
                    id: badge
                    objectName: "home.activeTransportBadge"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: page.model.transportLabel
                }
            }
            CalyraServerCard {
                id: card
                objectName: "home.serverCard"
                width: parent.width
                title: page.model.serverTitle
                subtitle: page.model.serverSubtitle
                leading: page.model.serverCountryCode !== "" ? cardFlag : null
                tapAction: page.model.serverCardTappable && !page.model.connecting
                    ? () => page.model.openLocationPicker() : null
                // Through a reconnect onto a location chosen in its sheet,
                // the card keeps the focus the sheet gave back.
                holdsFocus: page.model.serverCardFocusable
                CalyraCountryFlag {
                    id: cardFlag
                    visible: page.model.serverCountryCode !== ""
                    countryCode: page.model.serverCountryCode
                    size: 22
                }
            }
            Item {
                width: 1
                height: 12
                visible: chips.count > 0
            }
            QuickLocationsBar {
                id: chips
                width: parent.width
                home: page.model
                visible: count > 0
            }
        }
    }

    // ---- Parts ----

    // The connection's transport in a pill with a verified mark.
    component TransportBadge: Rectangle {
        id: pill
        property string label
        width: row.implicitWidth + 32
        height: row.implicitHeight + 8
        radius: height / 2
        color: CalyraTheme.surfaceRaised
        border.color: CalyraTheme.outline
        border.width: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: label
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            CalyraIcon {
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                name: "verifiedUser"
                color: CalyraTheme.success
            }
            CalyraText {
                anchors.verticalCenter: parent.verticalCenter
                role: "labelMedium"
                weight: 600
                color: CalyraTheme.textSecondary
                text: pill.label
                wrapMode: Text.NoWrap
                exposed: false
            }
        }
    }

    // One chip per quick location in a row that scrolls sideways.
    component QuickLocationsBar: Flickable {
        id: bar
        property QtObject home: null
        readonly property int count: repeater.count
        objectName: "home.quickLocations"
        height: chipRow.height
        contentWidth: chipRow.width
        contentHeight: chipRow.height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentWidth > width
        clip: true
        Row {
            id: chipRow
            spacing: 8
            Repeater {
                id: repeater
                model: bar.home ? bar.home.quickLocations : []
                delegate: Rectangle {
                    id: chip
                    required property var modelData
                    readonly property bool selected: !!modelData.selected
                    // Chips take no choice while connecting, yet stay Tab
                    // stops: a chip chosen while connected keeps the focus
                    // through the reconnect.
                    readonly property bool acts: bar.home.quickLocationsEnabled && !bar.home.connecting
                    objectName: "home.quickLocation." + modelData.countryCode
                    width: chipContent.implicitWidth + 24
                    height: 36
                    radius: height / 2
                    color: selected ? CalyraTheme.surfaceHigh : CalyraTheme.surfaceRaised
                    border.color: selected ? CalyraTheme.accent : CalyraTheme.outline
                    border.width: 1
                    activeFocusOnTab: true
                    function press() {
                        if (acts)
                            bar.home.selectQuickLocation(modelData.countryCode);
                    }
                    Keys.onReturnPressed: press()
                    Keys.onEnterPressed: press()
                    Keys.onSpacePressed: press()
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.label
                    Accessible.checkable: true
                    Accessible.checked: selected
                    Accessible.onPressAction: press()
                    Row {
                        id: chipContent
                        anchors.centerIn: parent
                        spacing: 6
                        CalyraCountryFlag {
                            anchors.verticalCenter: parent.verticalCenter
                            countryCode: chip.modelData.countryCode
                            size: 15
                        }
                        CalyraText {
                            anchors.verticalCenter: parent.verticalCenter
                            role: "labelMedium"
                            size: 12.5
                            weight: chip.selected ? 600 : 500
                            color: chip.selected ? CalyraTheme.textPrimary : CalyraTheme.textSecondary
                            text: chip.modelData.label
                            wrapMode: Text.NoWrap
                            exposed: false
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: chip.acts
                        onClicked: chip.press()
                    }
                    CalyraFocusRing { radius: chip.radius }
                }
            }
        }
    }

    // Declared last: the page's parts go before it when the page goes.
    QtObject {
        id: noModel
        readonly property string phase: "disconnected"
        readonly property string heroTitle: ""
        readonly property string heroDetail: ""
        readonly property string heroActionHint: ""
        readonly property string heroDetailOverride: ""
        readonly property string heroMaskedIp: ""
        readonly property bool orbActionEnabled: false
        readonly property string customerStateMarker: ""
        readonly property string primaryCtaLabel: ""
        readonly property string bannerKind: ""
        readonly property string bannerText: ""
        readonly property string bannerIcon: ""
        readonly property string bannerActionLabel: ""
        readonly property bool bannerDismissible: false
        readonly property bool bannerAnnounced: false
        readonly property var recoveryButtons: []
        readonly property bool canPause: false
        readonly property bool hasBottomGroup: false
        readonly property bool locationControlsShown: false
        readonly property bool bandAllowed: false
        readonly property bool connecting: false
        readonly property bool showTransportBadge: false
        readonly property string transportLabel: ""
        readonly property string serverTitle: ""
        readonly property string serverSubtitle: ""
        readonly property string serverCountryCode: ""
        readonly property bool serverCardTappable: false
        readonly property bool serverCardFocusable: false
        readonly property var quickLocations: []
        readonly property bool quickLocationsEnabled: false
        readonly property bool bandAutomatic: true
        readonly property bool bandPrivateServer: false
        readonly property string bandPrimaryText: ""
        readonly property string bandSecondaryText: ""
        readonly property string bandCountryCode: ""
        readonly property string pauseLabel: ""
    }
}
