import QtQuick
import Quellmark.UiKit

// The sheet on which the person picks the network types protection turns on
// by itself, sees the network the machine is on, trusts or stops trusting it,
// and removes trusted networks. Every change goes through `sheetModel` (the
// network trust controller's face); the sheet keeps only whether an action
// runs and the message after one. An action of the model returns an object
// whose `finished(bool ok)` signal ends it.
CalyraSheet {
    id: sheet
    objectName: "networks.sheet"
    signal closeRequested(var result)
    property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    readonly property bool russian: !!l10n && l10n.isRussian
    property var sheetModel: null
    // Ethernet is offered on the desktop platforms.
    property bool hasEthernet: Qt.platform.os === "windows" || Qt.platform.os === "linux"
                               || Qt.platform.os === "osx"
    property bool busy: false
    property string message: ""

    readonly property bool policyLoaded: !!sheetModel && sheetModel.policyLoaded
    readonly property var autoConnectOn: policyLoaded ? sheetModel.autoConnectOn : []
    readonly property var trustedNetworks: policyLoaded ? sheetModel.trusted : []
    readonly property var network: !!sheetModel ? sheetModel.network : null
    readonly property bool networkShown: !!network && network.available
    readonly property var types: {
        const rows = [
            { type: "wifi", english: "Wi-Fi", russian: "Wi-Fi",
              englishSubtitle: "Except trusted networks", russianSubtitle: "Кроме доверенных сетей" },
            { type: "mobile", english: "Mobile data", russian: "Мобильная сеть",
              englishSubtitle: "", russianSubtitle: "" }
        ];
        if (hasEthernet) {
            rows.push({ type: "ethernet", english: "Ethernet", russian: "Ethernet",
                        englishSubtitle: "", russianSubtitle: "" });
        }
        return rows;
    }

    function tr(english, russian) { return sheet.russian ? russian : english; }

    // Runs one action: everything is disabled meanwhile, and a failure
    // leaves the retry message until the next action.
    function run(action) {
        busy = true;
        message = "";
        let operation = null;
        try {
            operation = action();
        } catch (e) {
            operation = null;
        }
        if (!operation) {
            message = tr("That didn't work. Try again.", "Не получилось. Попробуйте ещё раз.");
            busy = false;
            return;
        }
        operation.finished.connect(function(ok) {
            if (!ok) {
                sheet.message = sheet.tr("That didn't work. Try again.",
                                         "Не получилось. Попробуйте ещё раз.");
            }
            sheet.busy = false;
        });
    }

    function toggleType(type, on) {
        const next = autoConnectOn.filter(function(t) { return t !== type; });
        if (on) next.push(type);
        run(function() { return sheetModel.setAutoConnectOn(next); });
    }

    function networkTitle() {
        if (!network) return "";
        switch (network.type) {
        case "wifi":
            if (network.label && network.label.length > 0) {
                return sheet.russian ? "Wi-Fi «" + network.label + "»"
                                     : "Wi-Fi “" + network.label + "”";
            }
            return tr("Wi-Fi network", "Сеть Wi-Fi");
        case "mobile":
            return tr("Mobile data", "Мобильная сеть");
        case "ethernet":
            return "Ethernet";
        default:
            return tr("Other network", "Другая сеть");
        }
    }

    function networkSubtitle() {
        if (!network) return "";
        if (network.notVerified) {
            return tr("This network isn't verified yet. If it asks you to sign in, do that first, then you can trust it.",
                      "Сеть ещё не проверена. Если она просит вход, войдите — тогда ей можно будет доверять.");
        }
        if (!network.canTrust) {
            return tr("This network can't be trusted: it can't be recognized reliably.",
                      "Этой сети нельзя доверять: её не удаётся надёжно узнать.");
        }
        if (network.trusted) {
            return tr("You trust this network, so protection doesn't turn on here by itself.",
                      "Вы доверяете этой сети — здесь защита сама не включается.");
        }
        return "";
    }

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        spacing: 0

        CalyraText {
            objectName: "networks.title"
            width: parent.width
            role: "titleLarge"
            text: sheet.tr("Auto-connect on networks", "Автоподключение в сетях")
            Accessible.role: Accessible.Heading
        }
        Item { width: 1; height: 8 }
        CalyraText {
            objectName: "networks.explanation"
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            text: sheet.tr("While Quellmark is open, it turns protection on when you join a network, except trusted ones such as your home Wi-Fi.",
                           "Пока Quellmark открыт, он сам включает защиту при подключении к сети, кроме доверенных — например, домашнего Wi-Fi.")
        }
        Item { width: 1; height: 16 }

        Repeater {
            model: sheet.types
            CalyraSettingsRow {
                id: typeRow
                required property var modelData
                width: parent ? parent.width : 0
                icon: modelData.type === "wifi" ? "wifi"
                      : (modelData.type === "mobile" ? "cellular" : "ethernet")
                title: sheet.russian ? modelData.russian : modelData.english
                subtitle: sheet.russian ? modelData.russianSubtitle : modelData.englishSubtitle
                trailing: CalyraToggleSwitch {
                    objectName: "networks.toggle." + typeRow.modelData.type
                    value: sheet.autoConnectOn.indexOf(typeRow.modelData.type) >= 0
                    enabled: sheet.policyLoaded && !sheet.busy
                    semanticLabel: typeRow.title
                    toggleAction: function(on) { sheet.toggleType(typeRow.modelData.type, on); }
                }
            }
        }

        Item { width: 1; height: 16 }
        CalyraText {
            width: parent.width
            role: "labelLarge"
            color: CalyraTheme.textSecondary
            text: sheet.tr("Now", "Сейчас")
        }
        Item { width: 1; height: 8 }

        // The current network card.
        Column {
            objectName: "networks.currentCard"
            width: parent.width
            spacing: 8
            CalyraText {
                objectName: "networks.notConnected"
                visible: !sheet.networkShown
                width: parent.width
                role: "bodyMedium"
                text: sheet.tr("Not connected to a network.", "Нет подключения к сети.")
            }
            CalyraText {
                objectName: "networks.current"
                visible: sheet.networkShown
                width: parent.width
                role: "titleMedium"
                text: sheet.networkShown ? sheet.networkTitle() : ""
            }
            CalyraText {
                objectName: "networks.currentSubtitle"
                visible: sheet.networkShown && text.length > 0
                width: parent.width
                role: "bodyMedium"
                color: CalyraTheme.textSecondary
                text: sheet.networkShown ? sheet.networkSubtitle() : ""
            }
            Loader {
                id: networkAction
                // Pressed while it had the focus: the button goes grey while
                // its action runs and trusting swaps it for the other one,
                // so the focus is handed to whichever stands here after.
                property bool handsOnFocus: false
                width: parent.width
                active: sheet.networkShown && sheet.network.canTrust
                sourceComponent: sheet.networkShown && sheet.network.trusted ? untrustButton
                                                                             : trustButton
                function pressed(button) { handsOnFocus = button.activeFocus; }
                function handOnFocus() {
                    if (!handsOnFocus || sheet.busy)
                        return;
                    handsOnFocus = false;
                    if (item)
                        item.forceActiveFocus(Qt.TabFocusReason);
                }
                onLoaded: Qt.callLater(handOnFocus)
                Connections {
                    target: sheet
                    function onBusyChanged() { Qt.callLater(networkAction.handOnFocus) }
                }
            }
        }
        Component {
            id: trustButton
            CalyraPrimaryButton {
                id: trustAction
                objectName: "networks.trust"
                label: sheet.tr("Trust this network", "Доверять этой сети")
                enabled: !sheet.busy
                pressAction: function() {
                    networkAction.pressed(trustAction);
                    sheet.run(function() { return sheet.sheetModel.trustCurrentNetwork(); });
                }
            }
        }
        Component {
            id: untrustButton
            CalyraSecondaryButton {
                id: untrustAction
                objectName: "networks.untrust"
                label: sheet.tr("Stop trusting", "Больше не доверять")
                enabled: !sheet.busy
                pressAction: function() {
                    networkAction.pressed(untrustAction);
                    sheet.run(function() { return sheet.sheetModel.untrustCurrentNetwork(); });
                }
            }
        }

        CalyraText {
            objectName: "networks.message"
            visible: sheet.message.length > 0
            width: parent.width
            topPadding: 8
            role: "bodyMedium"
            color: CalyraTheme.danger
            text: sheet.message
        }

        Item { width: 1; height: 16 }
        CalyraText {
            width: parent.width
            role: "labelLarge"
            color: CalyraTheme.textSecondary
            text: sheet.tr("Trusted networks", "Доверенные сети")
        }
        Item { width: 1; height: 8 }
        CalyraText {
            objectName: "networks.empty"
            visible: sheet.trustedNetworks.length === 0
            width: parent.width
            role: "bodyMedium"
            text: sheet.tr("None yet. Protection doesn't turn on by itself on trusted networks.",
                           "Пока нет. В доверенных сетях защита сама не включается.")
        }
        Repeater {
            model: sheet.trustedNetworks
            CalyraSettingsRow {
                id: trustedRow
                required property var modelData
                objectName: "networks.trusted." + modelData.id
                width: parent ? parent.width : 0
                icon: "shield"
                title: modelData.label && modelData.label.length > 0
                       ? modelData.label : sheet.tr("Unnamed network", "Сеть без названия")
                trailing: CalyraIconButton {
                    objectName: "networks.remove." + trustedRow.modelData.id
                    icon: "close"
                    tooltip: sheet.tr("Remove from trusted", "Убрать из доверенных")
                    enabled: !sheet.busy
                    pressAction: function() {
                        sheet.run(function() { return sheet.sheetModel.untrust(trustedRow.modelData.id); });
                    }
                }
            }
        }
    }
}
