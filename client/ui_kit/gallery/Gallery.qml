import QtQuick
import Quellmark.UiKit

// Every shared control once, in the current token set: the gallery the
// screenshots of docs/screenshots/ui_kit are taken from.
Rectangle {
    id: gallery
    width: 900
    height: 1040
    color: CalyraTheme.background

    readonly property var navItems: [
        { key: "nav.home", icon: "home", label: "Home", semanticLabel: "Home tab" },
        { key: "nav.account", icon: "person", label: "Account", semanticLabel: "Account tab" },
        { key: "nav.settings", icon: "settings", label: "Settings", semanticLabel: "Settings tab" }
    ]

    CalyraScaffold {
        id: scaffold
        x: 0
        y: 0
        width: 440
        height: parent.height
        title: "Design system"
        contentBehindBar: true
        bottomBar: CalyraFloatingNav {
            items: gallery.navItems
            currentIndex: 0
        }
        Column {
            x: 16
            width: parent.width - 32
            spacing: 14
            CalyraServerCard {
                width: parent.width
                title: "Germany"
                subtitle: "Frankfurt"
                leading: CalyraCountryFlag { countryCode: " de "; size: 22 }
                tapAction: function() {}
            }
            CalyraServerCard {
                width: parent.width
                title: "Any location"
                subtitle: "Fastest available"
            }
            Row {
                spacing: 8
                CalyraStatusPill { label: "Protected"; variant: "success" }
                CalyraStatusPill { label: "Slow"; variant: "warning" }
                CalyraStatusPill { label: "Offline"; variant: "danger" }
                CalyraStatusPill { label: "Idle"; variant: "neutral" }
            }
            CalyraSection {
                width: parent.width
                title: "Connection"
                CalyraSettingsRow {
                    width: parent.width
                    title: "Protocol"
                    subtitle: "Automatic"
                    icon: "globe"
                    showSeparator: true
                    tapAction: function() {}
                    trailing: CalyraRowValue { value: "Auto" }
                }
                CalyraSettingsRow {
                    width: parent.width
                    title: "Start at login"
                    icon: "settings"
                    showSeparator: true
                    trailing: CalyraToggleSwitch { value: true; toggleAction: function(v) {} }
                }
                CalyraSettingsRow {
                    width: parent.width
                    title: "Sign out"
                    icon: "close"
                    iconVariant: "red"
                    destructive: true
                    showSeparator: true
                    tapAction: function() {}
                }
            }
            CalyraPrimaryButton { width: parent.width; label: "Connect"; icon: "checkCircle"; pressAction: function() {} }
            CalyraPrimaryButton { width: parent.width; label: "Connecting"; busy: true; pressAction: function() {} }
            Row {
                spacing: 8
                CalyraSecondaryButton { label: "Choose location"; pressAction: function() {} }
                CalyraPrimaryButton { width: 150; label: "Unavailable" }
                CalyraIconButton { icon: "close"; tooltip: "Remove"; pressAction: function() {} }
            }
        }
    }
    Column {
        x: 460
        y: 20
        width: 420
        spacing: 14
        CalyraNoticeBanner { width: parent.width; message: "Your plan renews in 3 days."; actionLabel: "Manage"; action: function() {}; dismissAction: function() {} }
        CalyraNoticeBanner { width: parent.width; tone: "success"; message: "Routing rules are up to date." }
        CalyraNoticeBanner { width: parent.width; tone: "warning"; message: "The tunnel service is restarting."; actionLabel: "Details"; action: function() {} }
        CalyraErrorBanner { width: parent.width; message: "The server did not answer."; dismissAction: function() {} }
        CalyraPanel {
            width: parent.width
            leftInset: 16; topInset: 16; rightInset: 16; bottomInset: 16
            Column {
                spacing: 6
                CalyraText { role: "headlineSmall"; text: "Panel" }
                CalyraText { role: "bodyMedium"; color: CalyraTheme.textSecondary; text: "Body text in the secondary colour." }
                CalyraText { role: "dataMono"; text: "QM-7K2P-91XD-00AB-4FQ2" }
            }
        }
        Row {
            spacing: 12
            CalyraBrandMark { size: 40 }
            CalyraBrandMark { size: 38 }
            CalyraBrandMark { size: 28 }
            CalyraToggleSwitch { value: false; toggleAction: function(v) {} }
            CalyraToggleSwitch { value: true }
            CalyraLiveRegion { announcementKey: "connected"; label: "Connection status: Connected"
                CalyraText { role: "labelLarge"; text: "Connected"; exposed: false } }
        }
        Item {
            width: parent.width
            height: 300
            CalyraSheet {
                width: parent.width
                anchors.bottom: parent.bottom
                leftInset: 20; rightInset: 20; bottomInset: 20
                Column {
                    width: parent.width
                    spacing: 10
                    CalyraText { role: "titleLarge"; text: "Sheet" }
                    CalyraText { width: parent.width; role: "bodyMedium"; color: CalyraTheme.textSecondary; text: "A bottom sheet frame with its grab handle." }
                    CalyraSecondaryButton { label: "Close"; pressAction: function() {} }
                }
            }
        }
    }
}
