import QtQml

// A stand-in for the home page model: every property the page reads, with
// the values of a signed-in person who is not connected, and the page's
// calls written to `calls`.
QtObject {
    property string phase: "disconnected"
    property string heroTitle: "Not connected"
    property string heroDetail: "Ready to connect."
    property string heroActionHint: "Tap to connect"
    property string heroDetailOverride: ""
    property string heroMaskedIp: ""
    property bool orbActionEnabled: true
    property string customerStateMarker: "tunnel.disconnected"

    property string primaryCtaLabel: ""

    property string bannerKind: ""
    property string bannerText: ""
    property string bannerIcon: ""
    property string bannerActionLabel: ""
    property bool bannerDismissible: false
    property bool bannerAnnounced: false

    property var recoveryButtons: [{ key: "home.privateServers", label: "My servers", icon: "server" }]

    property bool canPause: false

    property bool requiresAccountAttention: false
    property bool hasBottomGroup: true
    property bool locationControlsShown: true
    property bool bandAllowed: true
    property bool connecting: false

    property bool showTransportBadge: false
    property string transportLabel: ""
    property string serverTitle: "Automatic"
    property string serverSubtitle: "Fastest location for you"
    property string serverCountryCode: ""
    property bool serverCardTappable: true
    property bool serverCardFocusable: true
    property var quickLocations: [
        { countryCode: "DE", label: "Germany", selected: false },
        { countryCode: "NL", label: "Netherlands", selected: true },
        { countryCode: "FI", label: "Finland", selected: false }
    ]
    property bool quickLocationsEnabled: true
    property bool bandAutomatic: true
    property bool bandPrivateServer: false
    property string bandPrimaryText: "Automatic"
    property string bandSecondaryText: ""
    property string bandCountryCode: ""

    property string pageTitle: "Home"
    property string pauseLabel: "Pause"

    // "name" or "name:argument" per call, in order.
    property var calls: []
    function record(entry) { calls = calls.concat([entry]) }

    function orbAction() { record("orbAction") }
    function primaryAction() { record("primaryAction") }
    function bannerAction() { record("bannerAction") }
    function dismissBanner() { record("dismissBanner") }
    function activateRecoveryButton(key) { record("activateRecoveryButton:" + key) }
    function requestPause() { record("requestPause") }
    function openLocationPicker() { record("openLocationPicker") }
    function selectQuickLocation(code) { record("selectQuickLocation:" + code) }
    function openAccount() { record("openAccount") }
    function openSettings() { record("openSettings") }
    function openPrivateServers() { record("openPrivateServers") }
    function openSystemVpnSettings() { record("openSystemVpnSettings") }
    function openServiceStatus() { record("openServiceStatus") }
    function openSupport() { record("openSupport") }

    // The update notice: the current notice (empty: none), the tray-menu
    // prompt counter and the language; each change notifies like the page
    // model does.
    property var desktopUpdateNotice: ({})
    property int desktopUpdatePromptRequests: 0
    property string localeName: "en"
    signal changed()
    signal desktopUpdateNoticeClosed(string action)
    onDesktopUpdateNoticeChanged: changed()
    onDesktopUpdatePromptRequestsChanged: changed()
    onLocaleNameChanged: changed()

    function showDesktopUpdateNotice(required) { record("showDesktopUpdateNotice:" + required) }
    function showRestartMessage(text) { record("showRestartMessage:" + text) }
    function markDesktopUpdateConfirmedInDialog() { record("markDesktopUpdateConfirmedInDialog") }
    function openRequiredUpdate() { record("openRequiredUpdate") }
    function openAvailableUpdate() { record("openAvailableUpdate") }
    function openFallbackUpdate() { record("openFallbackUpdate") }
    function restartToUpdate() { record("restartToUpdate") }
}
