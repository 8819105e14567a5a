import QtQuick
import Quellmark.UiKit

// The protocol choice: Automatic, Stable and, when the catalogue offers it
// or it is the stored choice, Fast. It only hands back the tapped choice
// (as its storage name); the caller stores it. A stored Fast that is no
// longer offered stays listed and checked, dimmed, so the person sees what
// is in effect but can only move away from it.
CalyraSheet {
    id: sheet
    objectName: "protocol.sheet"
    signal closeRequested(var result)
    property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    readonly property bool russian: !!l10n && l10n.isRussian
    property string current: "automatic"
    property bool fastAvailable: false
    property bool fastNeedsFullTunnel: false
    property bool tvMode: false

    readonly property string effective: current === "fast" && !fastAvailable ? "automatic" : current
    readonly property var options: {
        const rows = [
            { key: "automatic", icon: "sparkles", english: "Automatic", russian: "Автоматически",
              englishSubtitle: "Finds a reliable connection for your network",
              russianSubtitle: "Сам подбирает надёжное подключение для вашей сети" },
            { key: "stable", icon: "shield", english: "Stable", russian: "Стабильный",
              englishSubtitle: "Reliable on networks that restrict VPNs",
              russianSubtitle: "Надёжная связь там, где VPN ограничивают" }
        ];
        if (fastAvailable || current === "fast") {
            rows.push(fastNeedsFullTunnel
                      ? { key: "fast", icon: "speedometer", english: "Fast", russian: "Быстрый",
                          englishSubtitle: "On Linux, Fast requires all internet traffic through VPN",
                          russianSubtitle: "В Linux «Быстрый» требует режима «Весь трафик через VPN»" }
                      : { key: "fast", icon: "speedometer", english: "Fast", russian: "Быстрый",
                          englishSubtitle: "AmneziaWG 3.1 · Top speed on unrestricted networks",
                          russianSubtitle: "AmneziaWG 3.1 · Максимальная скорость в сетях без ограничений" });
        }
        return rows;
    }

    function choose(key) {
        // The checked option means no change, except a Fast that still needs
        // the switch to full tunnel: the caller offers that switch again.
        if (key === current && !(key === "fast" && fastNeedsFullTunnel))
            closeRequested(null);
        else
            closeRequested(key);
    }

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        CalyraText {
            objectName: "protocol.title"
            width: parent.width
            bottomPadding: 16
            role: "titleLarge"
            text: sheet.russian ? "Протокол" : "Protocol"
            Accessible.role: Accessible.Heading
        }
        Repeater {
            model: sheet.options
            CalyraSettingsRow {
                id: optionRow
                required property var modelData
                required property int index
                objectName: "protocol.option." + modelData.key
                width: parent ? parent.width : 0
                icon: modelData.icon
                title: sheet.russian ? modelData.russian : modelData.english
                subtitle: sheet.russian ? modelData.russianSubtitle : modelData.englishSubtitle
                selected: modelData.key === sheet.current
                enabled: modelData.key !== "fast" || sheet.fastAvailable
                autofocus: sheet.tvMode && modelData.key === sheet.effective
                showSeparator: index < sheet.options.length - 1
                tapAction: function() { sheet.choose(optionRow.modelData.key); }
                trailing: CalyraIcon {
                    objectName: "check"
                    implicitWidth: 20
                    implicitHeight: 20
                    name: "checkCircleFilled"
                    color: CalyraTheme.accent
                    visible: optionRow.selected
                }
            }
        }
    }
}
