import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// "My servers" on the desktop scaffold: the intro, then the load failure
// with "Try again", a progress line while loading, the empty text, or one
// card per own server with its connect or disconnect button, a rename and a
// delete that asks first; "Add server" opens the import sheet.
DesktopShellScaffold {
    id: screen
    objectName: "privateServers.page"
    property QtObject page: null
    readonly property QtObject servers: page ? page.model : null
    readonly property var texts: servers ? servers.texts : ({})
    property string pendingDelete: ""
    property string pendingRename: ""
    // A dialog is open: the cards under it do nothing.
    readonly property bool asking: pendingDelete !== "" || pendingRename !== ""
    model: page ? page.scaffold : null

    // After the card at `index` went with the focus on its `kind` of
    // button: that button of the card now at its place (or of the last
    // one), else "Add server", else the page. Nothing when something else
    // took the focus meanwhile.
    function refocusCard(index, kind) {
        const now = screen.Window.activeFocusItem;
        if (now && now.activeFocusOnTab && now.visible)
            return;
        const card = cards.count > 0 ? cards.itemAt(Math.min(index, cards.count - 1)) : null;
        const target = card ? card.button(kind) : addButton;
        if (target.visible && target.enabled)
            target.forceActiveFocus(Qt.TabFocusReason);
        else if (addButton.enabled)
            addButton.forceActiveFocus(Qt.TabFocusReason);
        else
            screen.forceActiveFocus();
    }
    // The page's control that last had the keyboard focus, by what it is:
    // { id, kind, index } for a card's button, { kind: "add" } for "Add
    // server". A change disables every button while it runs, so the focus
    // falls off the one that started it (the import sheet, closing, gives it
    // back only to an enabled opener), and the cards may be drawn again:
    // once the page has settled the same control, found again by what it
    // is, takes the focus back, unless the person has moved on to another.
    property var focusSpot: null
    readonly property bool settled: servers !== null && !servers.busy && !servers.loading
    Connections {
        target: screen.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            const spot = screen.spotOf(screen.Window.window.activeFocusItem);
            if (spot)
                screen.focusSpot = spot;
        }
    }
    onSettledChanged: if (settled) Qt.callLater(screen.restoreFocusSpot)
    // Read from the button's name and the list, not from its card, which may
    // be on its way out while the focus moves.
    function spotOf(item) {
        if (!item)
            return null;
        if (item === addButton)
            return { kind: "add" };
        const name = /^private-server\.(connect|rename|delete)\.(.*)$/.exec(item.objectName || "");
        if (!name || !screen.encloses(screen, item))
            return null;
        const list = screen.servers ? screen.servers.servers : [];
        const index = list.findIndex(server => server.id === name[2]);
        return index < 0 ? null : { id: name[2], kind: name[1], index: index };
    }
    function restoreFocusSpot() {
        const spot = screen.focusSpot;
        if (!spot || !screen.settled || !CalyraInputMode.keyboard || !screen.visible || screen.asking)
            return;
        const now = screen.Window.activeFocusItem;
        if (now && now.activeFocusOnTab && now.visible && now.enabled)
            return;
        if (spot.kind === "add") {
            if (addButton.visible && addButton.enabled)
                addButton.forceActiveFocus(Qt.TabFocusReason);
            return;
        }
        for (let i = 0; i < cards.count; ++i) {
            const card = cards.itemAt(i);
            if (card && card.modelData.id === spot.id) {
                const button = card.button(spot.kind);
                if (button.visible && button.enabled)
                    button.forceActiveFocus(Qt.TabFocusReason);
                return;
            }
        }
        screen.refocusCard(spot.index, spot.kind);
    }
    function encloses(outer, inner) {
        for (let it = inner; it; it = it.parent) {
            if (it === outer)
                return true;
        }
        return false;
    }

    Column {
        width: parent.width
        spacing: 16

        Text {
            width: parent.width
            text: screen.servers ? screen.servers.intro : ""
            color: CalyraTheme.textSecondary
            font: CalyraTheme.font("bodyMedium")
            wrapMode: Text.Wrap
        }

        Column {
            visible: screen.servers !== null && screen.servers.loadFailed
            width: parent.width
            spacing: 12
            Text {
                objectName: "private-servers.load-error"
                width: parent.width
                text: screen.texts.loadFailed || ""
                color: CalyraTheme.danger
                font: CalyraTheme.font("bodyMedium")
                wrapMode: Text.Wrap
            }
            CalyraSecondaryButton {
                objectName: "private-servers.retry"
                label: screen.texts.tryAgain || ""
                enabled: screen.servers !== null && !screen.servers.busy
                pressAction: function() { screen.servers.reload() }
            }
        }

        CalyraProgressRing {
            visible: screen.servers !== null && screen.servers.loading
            width: 32
            height: 32
        }

        Text {
            objectName: "private-servers.empty"
            visible: screen.servers !== null && !screen.servers.loading
                     && !screen.servers.loadFailed && screen.servers.servers.length === 0
            width: parent.width
            text: screen.texts.empty || ""
            color: CalyraTheme.textPrimary
            font: CalyraTheme.font("bodyLarge")
            wrapMode: Text.Wrap
        }

        Repeater {
            id: cards
            model: screen.servers ? screen.servers.servers : []
            // A card that goes while one of its buttons has the focus (its
            // server deleted, the list drawn again) hands the focus on.
            onItemRemoved: function(index, item) {
                const focused = screen.Window.activeFocusItem;
                if (focused && item.button && screen.encloses(item, focused))
                    Qt.callLater(screen.refocusCard, index, item.kindOf(focused));
            }
            delegate: Rectangle {
                id: card
                required property var modelData
                // The card's buttons by kind ("connect", "rename", "delete").
                function button(kind) {
                    return kind === "connect" ? connectButton : kind === "rename" ? renameButton : deleteButton;
                }
                function kindOf(item) {
                    return item === connectButton ? "connect" : item === renameButton ? "rename" : "delete";
                }
                objectName: "private-server." + modelData.id
                width: parent ? parent.width : 0
                height: cardColumn.implicitHeight + 32
                radius: 16
                color: CalyraTheme.surface
                border.color: modelData.connected ? CalyraTheme.accent : "transparent"

                Column {
                    id: cardColumn
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 6
                    Text {
                        text: card.modelData.name
                        color: CalyraTheme.textPrimary
                        font: CalyraTheme.font("titleMedium")
                        elide: Text.ElideRight
                        width: parent.width
                    }
                    Text {
                        text: card.modelData.detail
                        color: CalyraTheme.textSecondary
                        font: CalyraTheme.font("bodyMedium")
                        elide: Text.ElideRight
                        width: parent.width
                    }
                    Row {
                        spacing: 8
                        topPadding: 6
                        CalyraPrimaryButton {
                            id: connectButton
                            objectName: "private-server.connect." + card.modelData.id
                            label: card.modelData.actionLabel
                            busy: card.modelData.running
                            enabled: !screen.servers.busy
                            pressAction: function() { screen.servers.activate(card.modelData.id) }
                        }
                        CalyraSecondaryButton {
                            id: renameButton
                            objectName: "private-server.rename." + card.modelData.id
                            label: screen.texts.rename || ""
                            enabled: !screen.servers.busy
                            pressAction: function() {
                                if (screen.asking)
                                    return;
                                renameField.value = card.modelData.name;
                                renameDialog.invalid = false;
                                screen.pendingRename = card.modelData.id;
                            }
                        }
                        CalyraSecondaryButton {
                            id: deleteButton
                            objectName: "private-server.delete." + card.modelData.id
                            label: screen.texts.delete || ""
                            enabled: !screen.servers.busy
                            // An open question keeps the profile it was
                            // opened for.
                            pressAction: function() {
                                if (!screen.asking)
                                    screen.pendingDelete = card.modelData.id;
                            }
                        }
                    }
                }
            }
        }

        CalyraPrimaryButton {
            id: addButton
            objectName: "private-servers.add"
            width: parent.width
            label: screen.texts.add || ""
            enabled: screen.servers !== null && screen.servers.canAdd
            pressAction: function() { screen.servers.addServer(screen) }
        }
    }

    // The rename dialog: the current name, at most 80 characters; "Save" or
    // Enter keeps a valid name, an invalid one shows the rule under the field.
    // Like the delete question it holds the keyboard while shown (Tab goes
    // round its field and buttons) and gives the focus back to the control
    // that opened it; Escape answers "Cancel".
    CalyraModalLayer {
        id: renameDialog
        objectName: "private-servers.rename-dialog"
        property bool invalid: false
        visible: screen.pendingRename !== ""
        parent: screen
        z: 20
        initialFocus: renameField
        fallbackFocus: screen
        Keys.onEscapePressed: screen.pendingRename = ""
        function save() {
            if (!screen.servers.isValidName(renameField.value)) {
                invalid = true;
                return;
            }
            const id = screen.pendingRename;
            screen.pendingRename = "";
            screen.servers.renameServer(id, renameField.value);
        }
        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            height: renameColumn.implicitHeight + 48
            radius: 20
            color: CalyraTheme.surface
            Column {
                id: renameColumn
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 12
                Text {
                    text: screen.texts.rename || ""
                    color: CalyraTheme.textPrimary
                    font: CalyraTheme.font("titleMedium")
                }
                ServerNameField {
                    id: renameField
                    objectName: "private-servers.rename-field"
                    width: parent.width
                    placeholderText: screen.texts.serverName || ""
                    KeyNavigation.tab: renameCancel
                    KeyNavigation.backtab: renameSave
                    onValueEdited: function(name) { renameField.value = name }
                    onAccepted: renameDialog.save()
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignRight
                    text: renameField.length + "/80"
                    color: CalyraTheme.textSecondary
                    font: CalyraTheme.font("labelSmall")
                }
                Text {
                    objectName: "private-servers.rename-error"
                    visible: renameDialog.invalid
                    width: parent.width
                    text: (renameField.holdsHiddenCharacter ? screen.texts.nameHiddenError
                                                            : screen.texts.nameError) || ""
                    color: CalyraTheme.danger
                    font: CalyraTheme.font("bodySmall")
                    wrapMode: Text.Wrap
                }
                Row {
                    spacing: 8
                    CalyraSecondaryButton {
                        id: renameCancel
                        objectName: "private-servers.rename-cancel"
                        KeyNavigation.tab: renameSave
                        KeyNavigation.backtab: renameField
                        label: screen.texts.cancel || ""
                        pressAction: function() { screen.pendingRename = "" }
                    }
                    CalyraPrimaryButton {
                        id: renameSave
                        objectName: "private-servers.rename-save"
                        KeyNavigation.tab: renameField
                        KeyNavigation.backtab: renameCancel
                        label: screen.texts.save || ""
                        pressAction: function() { renameDialog.save() }
                    }
                }
            }
        }
    }

    // The delete question: the configuration goes, the server stays.
    // It takes the keyboard focus while shown and gives it back to the
    // control that opened it (the page when that is gone); Escape answers
    // "Cancel".
    CalyraModalLayer {
        id: deleteDialog
        objectName: "private-servers.delete-dialog"
        visible: screen.pendingDelete !== ""
        parent: screen
        z: 20
        initialFocus: deleteCancel
        fallbackFocus: screen
        Keys.onEscapePressed: screen.pendingDelete = ""
        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            height: dialogColumn.implicitHeight + 48
            radius: 20
            color: CalyraTheme.surface
            Column {
                id: dialogColumn
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 12
                Text {
                    text: screen.texts.deleteTitle || ""
                    color: CalyraTheme.textPrimary
                    font: CalyraTheme.font("titleMedium")
                }
                Text {
                    width: parent.width
                    text: screen.texts.deleteBody || ""
                    color: CalyraTheme.textSecondary
                    font: CalyraTheme.font("bodyMedium")
                    wrapMode: Text.Wrap
                }
                Row {
                    spacing: 8
                    CalyraSecondaryButton {
                        id: deleteCancel
                        objectName: "private-servers.delete-cancel"
                        // The keyboard stays on the question's two buttons:
                        // the cards under it, another one's "Delete" among
                        // them, are out of reach until it is answered.
                        KeyNavigation.tab: deleteConfirm
                        KeyNavigation.backtab: deleteConfirm
                        label: screen.texts.cancel || ""
                        pressAction: function() { screen.pendingDelete = "" }
                    }
                    CalyraPrimaryButton {
                        id: deleteConfirm
                        objectName: "private-servers.delete-confirm"
                        KeyNavigation.tab: deleteCancel
                        KeyNavigation.backtab: deleteCancel
                        label: screen.texts.delete || ""
                        pressAction: function() {
                            const id = screen.pendingDelete;
                            screen.pendingDelete = "";
                            screen.servers.deleteServer(id);
                        }
                    }
                }
            }
        }
    }
}
