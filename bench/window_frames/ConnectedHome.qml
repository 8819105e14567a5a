import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The home page over a fixed page model in the phase the program names
// ("benchPhase"): what a signed-in person sees, with nothing else moving.
Rectangle {
    width: 1040
    height: 720
    color: CalyraTheme.background

    HomePage {
        anchors.fill: parent
        home: QtObject {
            property string phase: benchPhase
            property string heroTitle: benchPhase === "connected" ? "Connected" : "Not connected"
            property string heroDetail: benchPhase === "connected" ? "Germany · Frankfurt" : "Ready to connect."
            property string heroActionHint: ""
            property string heroDetailOverride: ""
            property string heroMaskedIp: ""
            property bool orbActionEnabled: true
            property string customerStateMarker: "tunnel." + benchPhase
            property string primaryCtaLabel: ""
            property string bannerKind: ""
            property string bannerText: ""
            property string bannerIcon: ""
            property string bannerActionLabel: ""
            property bool bannerDismissible: false
            property bool bannerAnnounced: false
            property var recoveryButtons: [{ key: "home.privateServers", label: "My servers", icon: "server" }]
            property bool canPause: benchPhase === "connected"
            property bool hasBottomGroup: true
            property bool locationControlsShown: true
            property bool bandAllowed: false
            property bool connecting: false
            property bool showTransportBadge: benchPhase === "connected"
            property string transportLabel: "Smart tunnel"
            property string serverTitle: "Germany"
            property string serverSubtitle: "Frankfurt"
            property string serverCountryCode: "DE"
            property bool serverCardTappable: true
            property var quickLocations: [
                { countryCode: "DE", label: "Germany", selected: true },
                { countryCode: "NL", label: "Netherlands", selected: false },
                { countryCode: "FI", label: "Finland", selected: false }
            ]
            property bool quickLocationsEnabled: true
            property bool bandAutomatic: false
            property string bandPrimaryText: "Germany"
            property string bandSecondaryText: "Frankfurt"
            property string bandCountryCode: "DE"
            property string pauseLabel: "Pause"
            function orbAction() {}
            function requestPause() {}
            function activateRecoveryButton(key) {}
            function openLocationPicker() {}
            function selectQuickLocation(code) {}
        }
    }
}
