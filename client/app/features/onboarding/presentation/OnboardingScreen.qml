import QtQuick
import Quellmark.UiKit

// The onboarding screen of one first-run step, drawn from its model
// (OnboardingScreenModel): the disclosure step with "Got it", the sign-in
// step with browser sign-in, the code card and the device-limit cards, and
// for the complete step a progress indicator. Transient messages show in a
// snack bar at the bottom.
Item {
    id: screen
    property QtObject model: null
    // The TV pairing panel's model (TV mode only).
    property var tvPairingPanel: null
    readonly property bool russian: model ? model.russian : false
    readonly property string step: model ? model.step : "complete"

    function tr(english, russianText) {
        return screen.russian ? russianText : english;
    }

    // The brand: the mark, then the product name on one line.
    component Brand: Column {
        id: brand
        property bool large: false
        spacing: large ? 14 : 10
        CalyraBrandMark {
            size: brand.large ? 60 : 44
            anchors.horizontalCenter: parent.horizontalCenter
        }
        CalyraText {
            width: brand.width
            horizontalAlignment: Text.AlignHCenter
            role: "headlineSmall"
            text: "Quellmark"
            wrapMode: Text.NoWrap
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 10
            lineHeight: font.pixelSize
        }
    }

    component DisclosureLine: Row {
        id: line
        property string icon
        property string text
        spacing: 10
        CalyraIcon {
            width: 18
            height: 18
            name: line.icon
            color: CalyraTheme.textSecondary
        }
        Text {
            width: line.width - 28
            text: line.text
            font.family: "Inter"
            font.pixelSize: 12
            lineHeight: 12 * 1.45
            lineHeightMode: Text.FixedHeight
            wrapMode: Text.Wrap
            color: CalyraTheme.textSecondary
        }
    }

    // A text button: a Tab stop that Enter and Space work like a click,
    // with the focus ring around its label.
    component TextLink: Item {
        id: link
        property string label
        property var action: null
        implicitHeight: 48
        // Hidden, it is out of the Tab chain anyway.
        activeFocusOnTab: true
        function press() {
            if (link.action)
                link.action();
        }
        Keys.onReturnPressed: press()
        Keys.onEnterPressed: press()
        Keys.onSpacePressed: press()
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.focusable: true
        Accessible.onPressAction: press()
        CalyraText {
            id: linkText
            anchors.centerIn: parent
            role: "labelLarge"
            text: link.label
            color: CalyraTheme.accent
            exposed: false
        }
        MouseArea {
            anchors.fill: parent
            onClicked: {
                link.forceActiveFocus(Qt.MouseFocusReason);
                link.press();
            }
        }
        CalyraFocusRing {
            x: Math.max(0, (link.width - width) / 2)
            width: Math.min(link.width, linkText.implicitWidth + 32)
            height: link.height
            radius: height / 2
            target: link
        }
    }

    // The development sign-in button (both steps).
    component DevButton: CalyraSecondaryButton {
        objectName: "onboarding.quickDevSignIn"
        visible: screen.model && screen.model.hasQuickDevSignIn
        label: screen.model ? screen.model.devButtonLabel : ""
        pressAction: screen.model && !screen.model.quickDevSignInInProgress
                     && (screen.step === "vpnDisclosure" || !screen.model.browserSignInInProgress)
                     ? function() { screen.model.quickDevSignIn() } : null
    }

    // ---------------------------------------------------------------- complete
    CalyraScaffold {
        anchors.fill: parent
        mode: "home"
        visible: screen.step === "complete"
        CalyraProgressRing {
            anchors.centerIn: parent
            width: 32
            height: 32
        }
    }

    // ------------------------------------------------------- the shared frame
    CalyraScaffold {
        id: frame
        anchors.fill: parent
        mode: "home"
        visible: screen.step !== "complete"

        Flickable {
            id: scroller
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, body.height + 48)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            FocusInView { flickable: scroller }

            PageContentWidth {
                id: limiter
                width: scroller.width
                maxWidth: 440
                leftInset: 20
                rightInset: 20
                topInset: 24
                bottomInset: 24

                Item {
                    id: body
                    width: limiter.box.width
                    readonly property real minimum: scroller.height - 48
                    readonly property real topGap: Math.max(0, Math.min(72, scroller.height * 0.08))
                    height: Math.max(minimum, topGap + contentColumn.height + 24 + actionColumn.height)

                    Column {
                        id: contentColumn
                        width: parent.width
                        y: body.topGap

                        // The disclosure step.
                        Column {
                            width: parent.width
                            visible: screen.step === "vpnDisclosure"
                            spacing: 0
                            Brand { width: parent.width; large: true }
                            Item { width: 1; height: 32 }
                            CalyraLiveRegion {
                                width: parent.width
                                announcementKey: screen.step
                                label: disclosureTitle.text
                                value: disclosureBody.text
                                Column {
                                    width: parent.parent.width
                                    spacing: 12
                                    CalyraText {
                                        id: disclosureTitle
                                        width: parent.width
                                        horizontalAlignment: Text.AlignHCenter
                                        role: "displaySmall"
                                        text: screen.tr("How the VPN works", "Как работает VPN")
                                        exposed: false
                                    }
                                    CalyraText {
                                        id: disclosureBody
                                        width: parent.width
                                        horizontalAlignment: Text.AlignHCenter
                                        role: "bodyLarge"
                                        color: CalyraTheme.textSecondary
                                        text: screen.tr("Quellmark protects this device’s traffic over a VPN.",
                                                        "Quellmark защищает трафик этого устройства через VPN.")
                                        exposed: false
                                    }
                                }
                            }
                            Item { width: 1; height: 24 }
                            CalyraShape {
                                objectName: "onboarding.vpnDataUseDisclosure"
                                width: parent.width
                                height: lines.height + 28
                                radius: 12
                                color: CalyraTheme.surface
                                Column {
                                    id: lines
                                    x: 14
                                    y: 14
                                    width: parent.width - 28
                                    spacing: 10
                                    DisclosureLine {
                                        width: lines.width
                                        icon: "route"
                                        text: screen.tr("Your traffic is encrypted and goes through our servers.",
                                                        "Трафик шифруется и идёт через наши серверы.")
                                    }
                                    DisclosureLine {
                                        width: lines.width
                                        icon: "eyeOff"
                                        text: screen.tr("We don’t sell data or read your messages.",
                                                        "Мы не продаём данные и не читаем ваши сообщения.")
                                    }
                                    DisclosureLine {
                                        width: lines.width
                                        icon: "settings"
                                        text: screen.tr("Your system asks for permission on the first connection.",
                                                        "При первом подключении система спросит разрешение.")
                                    }
                                }
                            }
                        }

                        // The sign-in step.
                        Column {
                            width: parent.width
                            visible: screen.step === "access"
                            Brand { width: parent.width }
                            Item { width: 1; height: 32 }
                            CalyraText {
                                width: parent.width
                                horizontalAlignment: Text.AlignHCenter
                                role: "displaySmall"
                                text: screen.tr("Sign in to Quellmark", "Вход в Quellmark")
                            }
                            Item { width: 1; height: 12 }
                            CalyraText {
                                width: parent.width
                                horizontalAlignment: Text.AlignHCenter
                                role: "bodyLarge"
                                color: CalyraTheme.textSecondary
                                text: screen.tr("Sign in or sign up in the browser, then come back.",
                                                "Войдите или зарегистрируйтесь в браузере — и вернитесь в приложение.")
                            }
                            Item {
                                width: 1
                                height: 20
                                visible: signInError.visible
                            }
                            CalyraLiveRegion {
                                id: signInError
                                objectName: "onboarding.signInError"
                                width: parent.width
                                visible: screen.model && screen.model.signInErrorText !== ""
                                announcementKey: screen.model ? screen.model.signInErrorText : ""
                                label: screen.model ? screen.model.signInErrorText : ""
                                CalyraText {
                                    width: signInError.width
                                    horizontalAlignment: Text.AlignHCenter
                                    role: "bodyLarge"
                                    color: CalyraTheme.danger
                                    text: signInError.label
                                    exposed: false
                                }
                            }
                            Item {
                                width: 1
                                height: 20
                                visible: browserCard.visible
                            }
                            BrowserDeviceLimitCard {
                                id: browserCard
                                width: parent.width
                                model: screen.model
                            }
                            Item {
                                width: 1
                                height: 32
                                visible: codeCard.visible
                            }
                            ActivationFallbackCard {
                                id: codeCard
                                width: parent.width
                                model: screen.model
                                tvPairingPanel: screen.tvPairingPanel
                                visible: screen.model && screen.model.showCodeEntry
                                onTvDialogRequested: tvDialog.open(screen.model.codeText)
                            }
                        }
                    }

                    Column {
                        id: actionColumn
                        width: parent.width
                        y: body.height - height

                        // The disclosure step's actions.
                        Column {
                            width: parent.width
                            visible: screen.step === "vpnDisclosure"
                            spacing: 12
                            CalyraPrimaryButton {
                                objectName: "onboarding.acceptVpnDisclosure"
                                width: parent.width
                                label: screen.tr("Got it", "Понятно")
                                pressAction: function() { screen.model.acceptVpnDisclosure() }
                            }
                            DevButton { width: parent.width }
                        }

                        // The sign-in step's actions.
                        Column {
                            width: parent.width
                            visible: screen.step === "access"
                            CalyraPrimaryButton {
                                objectName: "onboarding.browserSignIn"
                                width: parent.width
                                label: screen.model ? screen.model.browserButtonLabel : ""
                                busy: screen.model && screen.model.browserSignInInProgress
                                pressAction: screen.model && !screen.model.quickDevSignInInProgress
                                             ? function() { screen.model.browserSignIn() } : null
                            }
                            Item { width: 1; height: 8; visible: trial.visible }
                            TextLink {
                                id: trial
                                objectName: "onboarding.emailTrial"
                                width: parent.width
                                visible: screen.model && screen.model.hasEmailTrial
                                label: screen.tr("Try for free", "Попробовать бесплатно")
                                action: function() { screen.model.startEmailTrial() }
                            }
                            Item { width: 1; height: 8; visible: haveCode.visible }
                            TextLink {
                                id: haveCode
                                objectName: "onboarding.haveCode"
                                width: parent.width
                                visible: screen.model && !screen.model.showCodeEntry
                                label: screen.tr("I have a code from Telegram", "У меня есть код из Telegram")
                                action: function() { screen.model.showCodeCard() }
                            }
                            Item { width: 1; height: 12; visible: accessDev.visible }
                            DevButton { id: accessDev; width: parent.width }
                        }
                    }
                }
            }
        }
    }

    TvRemoteCodeDialog {
        id: tvDialog
        anchors.fill: parent
        russian: screen.russian
        onConfirmed: function(text) { screen.model.submitFromTvDialog(text) }
    }

    // The snack bar: one transient message at a time, not kept.
    CalyraSnackBar {
        id: snack
        objectName: "onboarding.snackBar"
        Timer {
            id: snackTimer
            interval: 4000
            onTriggered: snack.text = ""
        }
    }
    Connections {
        target: screen.model
        function onTransientMessage(text) {
            snack.text = text;
            snackTimer.restart();
        }
    }
}
