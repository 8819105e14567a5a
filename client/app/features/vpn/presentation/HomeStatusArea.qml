import QtQuick
import Quellmark.UiKit

// The status of the home page over its page model `home`: the marker of the
// customer state and the connection hero with what goes with it.
// - Stacked (the narrow frame): under the hero the pause slot and the
//   recovery area (the banner, and the recovery buttons when there is no
//   call to action, which the page puts lower down).
// - Beside the orb (`band`, over the inline location list): under the
//   status texts the location line, pause, the banner, the call to action
//   and the recovery buttons.
// The area is as tall as what it shows and never scrolls on its own: the
// orb, the status and the ways out are cut by no edge of theirs, and when
// the window is too small the page around the area scrolls, as one. A
// banner that says what the hero's detail would say stands alone: the
// sentence is not shown twice.
Column {
    id: area
    // The page model, or the page's stand-in for none: never null.
    required property QtObject home
    property bool band: false
    property bool tvMode: false
    property int transitionMs: 220

    Item {
        objectName: "home.customerState." + area.home.customerStateMarker
        width: 0
        height: 0
    }
    HomeConnectionHero {
        objectName: "home.connectionHero"
        width: parent.width
        phase: area.home.phase
        title: area.home.heroTitle
        detail: area.home.heroDetail
        actionHint: area.home.heroActionHint
        detailOverride: area.home.heroDetailOverride
        detailShownElsewhere: area.home.bannerKind !== "" ? area.home.bannerText : ""
        maskedIp: area.home.heroMaskedIp
        compact: true
        orbKey: "home.primaryActionButton"
        primaryAction: area.home.orbActionEnabled ? () => area.home.orbAction() : null
        orbAutofocus: area.tvMode
        horizontal: area.band
        trailing: area.band ? besideOrb : null
    }
    Loader {
        width: parent.width
        active: !area.band
        visible: active
        sourceComponent: underHero
    }

    // Stacked: the pause slot and the recovery area.
    Component {
        id: underHero
        Column {
            // The pause button's place is kept while it is away, so the page
            // does not jump when pausing becomes possible; not under a banner,
            // which goes anyway once a tunnel is up, and whose way out would
            // otherwise stand that much lower in a small window.
            Item {
                objectName: area.home.canPause ? "home.pause.visible" : "home.pause.none"
                width: parent.width
                height: area.home.canPause || area.home.bannerKind === "" ? 36 : 0
                HomeTextButton {
                    objectName: "home.pauseAction"
                    anchors.centerIn: parent
                    label: area.home.pauseLabel
                    icon: "pause"
                    action: () => area.home.requestPause()
                    enabled: area.home.canPause
                    Accessible.ignored: !area.home.canPause
                    opacity: area.home.canPause ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity {
                        NumberAnimation { duration: area.transitionMs; easing.type: Easing.OutCubic }
                    }
                }
            }
            Item {
                id: recovery
                objectName: "home.statusLayoutAnimator.desktop"
                readonly property bool shown: area.home.bannerKind !== "" || area.home.primaryCtaLabel === ""
                width: parent.width
                height: shown ? recoveryArea.height + 20 : 0
                clip: true
                Behavior on height {
                    NumberAnimation { duration: area.transitionMs; easing.type: Easing.OutCubic }
                }
                Column {
                    id: recoveryArea
                    objectName: recovery.shown ? "home.recovery.visible" : "home.recovery.none"
                    y: 20
                    width: parent.width
                    spacing: 12
                    opacity: recovery.shown ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity {
                        NumberAnimation { duration: area.transitionMs; easing.type: Easing.OutCubic }
                    }
                    PrimaryBanner {
                        width: parent.width
                    }
                    HomeRecoveryButtons {
                        width: parent.width
                        home: area.home.primaryCtaLabel === "" ? area.home : null
                        visible: count > 0
                    }
                }
            }
        }
    }

    // Beside the orb, under the status texts: the location, pause, the
    // banner, the call to action and the recovery buttons; its height
    // follows its content.
    Component {
        id: besideOrb
        Item {
            id: animator
            objectName: "home.statusLayoutAnimator.desktop"
            height: bandItems.height
            clip: true
            Behavior on height {
                NumberAnimation { duration: area.transitionMs; easing.type: Easing.OutCubic }
            }
            Column {
                id: bandItems
                width: parent.width
                spacing: 12
                LocationLine {
                    objectName: "home.desktop.location"
                    width: parent.width
                }
                HomeTextButton {
                    objectName: "home.pauseAction"
                    visible: area.home.canPause
                    label: area.home.pauseLabel
                    icon: "pause"
                    action: () => area.home.requestPause()
                }
                PrimaryBanner {
                    width: parent.width
                    visible: area.home.bannerKind !== ""
                }
                Loader {
                    active: area.home.primaryCtaLabel !== ""
                    visible: active
                    sourceComponent: CalyraPrimaryButton {
                        objectName: "home.primaryRecoveryCta"
                        label: area.home.primaryCtaLabel
                        pressAction: () => area.home.primaryAction()
                    }
                }
                HomeRecoveryButtons {
                    width: parent.width
                    home: area.home
                    visible: count > 0
                }
            }
        }
    }

    // The primary banner: the kit's error banner or its notice banner.
    component PrimaryBanner: Loader {
        id: banner
        readonly property string kind: area.home.bannerKind
        active: kind !== ""
        height: active && item ? item.implicitHeight : 0
        sourceComponent: kind === "error" ? errorBanner : noticeBanner
        Component {
            id: errorBanner
            CalyraErrorBanner {
                objectName: "home.banner"
                message: area.home.bannerText
                icon: area.home.bannerIcon
                actionLabel: area.home.bannerActionLabel
                action: () => area.home.bannerAction()
                dismissAction: area.home.bannerDismissible ? () => area.home.dismissBanner() : null
            }
        }
        Component {
            id: noticeBanner
            CalyraNoticeBanner {
                objectName: "home.banner"
                tone: banner.kind === "warning" ? "warning" : "info"
                announce: area.home.bannerAnnounced
                message: area.home.bannerText
                icon: area.home.bannerIcon
                actionLabel: area.home.bannerActionLabel
                action: () => area.home.bannerAction()
                dismissAction: area.home.bannerDismissible ? () => area.home.dismissBanner() : null
            }
        }
    }

    // The chosen location on one line: automatic (a bolt), a country's flag
    // or the person's own server (the server icon), the name in the primary
    // colour and the rest in the tertiary one.
    component LocationLine: Item {
        id: line
        readonly property QtObject home: area.home
        implicitHeight: 24
        Accessible.role: Accessible.StaticText
        Accessible.name: home.bandPrimaryText + (home.bandSecondaryText !== "" ? ", " + home.bandSecondaryText : "")
        CalyraIcon {
            visible: line.home.bandAutomatic
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            name: "bolt"
            color: CalyraTheme.accent
        }
        CalyraIcon {
            visible: line.home.bandPrivateServer
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            name: "server"
            color: CalyraTheme.accent
        }
        CalyraCountryFlag {
            visible: !line.home.bandAutomatic && !line.home.bandPrivateServer
            anchors.verticalCenter: parent.verticalCenter
            countryCode: line.home.bandCountryCode
            size: 18
        }
        CalyraText {
            id: primaryPart
            x: 26
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, line.width - x)
            role: "titleMedium"
            text: line.home.bandPrimaryText
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            exposed: false
        }
        CalyraText {
            x: primaryPart.x + primaryPart.width
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, line.width - x)
            visible: text !== "" && width > 0
            role: "bodyMedium"
            color: CalyraTheme.textTertiary
            text: line.home.bandSecondaryText !== "" ? "  " + line.home.bandSecondaryText : ""
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            exposed: false
        }
    }
}
