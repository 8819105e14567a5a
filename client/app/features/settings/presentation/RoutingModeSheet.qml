import QtQuick
import Quellmark.UiKit

// Which traffic goes through the VPN: Smart routing or all of it. It only
// hands back the tapped mode (its wire value); the caller stores it.
CalyraSheet {
    id: sheet
    objectName: "routing.sheet"
    signal closeRequested(var result)
    property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    readonly property bool russian: !!l10n && l10n.isRussian
    property string current: "smart_tunnel"
    property bool smartAvailable: true
    property bool tvMode: false

    readonly property string effective: current === "smart_tunnel" && !smartAvailable
                                        ? "full_tunnel" : current
    readonly property var options: [
        { key: "smart_tunnel", icon: "sparkles", english: "Smart", russian: "Умный режим",
          englishSubtitle: smartAvailable
                           ? "Automatically chooses which sites use VPN. Your app and site exceptions still apply."
                           : "On Linux, choose Stable or Automatic to use Smart routing.",
          russianSubtitle: smartAvailable
                           ? "Автоматически выбирает, какие сайты открывать через VPN. Ваши исключения для приложений и сайтов сохраняются."
                           : "В Linux выберите «Стабильный» или «Автоматически», чтобы использовать умный режим." },
        { key: "full_tunnel", icon: "shield", english: "All traffic through VPN",
          russian: "Весь трафик через VPN",
          englishSubtitle: "Sends traffic through VPN. Your app and site exceptions still apply.",
          russianSubtitle: "Направляет трафик через VPN. Ваши исключения для приложений и сайтов сохраняются." }
    ]

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        CalyraText {
            objectName: "routing.title"
            width: parent.width
            bottomPadding: 16
            role: "titleLarge"
            text: sheet.russian ? "Трафик через VPN" : "VPN traffic"
            Accessible.role: Accessible.Heading
        }
        Repeater {
            model: sheet.options
            CalyraSettingsRow {
                id: optionRow
                required property var modelData
                required property int index
                objectName: "routing.option." + modelData.key
                width: parent ? parent.width : 0
                icon: modelData.icon
                title: sheet.russian ? modelData.russian : modelData.english
                subtitle: sheet.russian ? modelData.russianSubtitle : modelData.englishSubtitle
                selected: modelData.key === sheet.current
                enabled: modelData.key !== "smart_tunnel" || sheet.smartAvailable
                autofocus: sheet.tvMode && modelData.key === sheet.effective
                showSeparator: index < sheet.options.length - 1
                tapAction: function() {
                    sheet.closeRequested(optionRow.modelData.key === sheet.current
                                         ? null : optionRow.modelData.key);
                }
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
