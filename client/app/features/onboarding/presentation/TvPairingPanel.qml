import QtQuick
import Quellmark.UiKit

// The TV pairing panel (TvPairingPanelModel as `model`): a card whose
// content cross-fades when the status changes: a spinner while a code is
// fetched or the sign-in runs, the QR code with the user code while the code
// waits for the phone, and the expiry or failure text with "Get a new code".
// It starts a pairing after its first frame and gives it up when it goes away.
CalyraShape {
    id: panel
    objectName: "onboarding.tvPairingCard"
    property var model: null
    readonly property var texts: model ? model.texts : ({})
    readonly property string status: model ? model.status : "idle"
    readonly property string face: status === "pending" ? "pending"
        : (status === "expired" || status === "failed") ? "retry"
        : (status === "activating" || status === "authenticated") ? "signingIn" : "gettingCode"

    implicitWidth: 440
    implicitHeight: Math.max(56, content.implicitHeight + 40)
    radius: 12
    color: CalyraTheme.surface
    borderColor: CalyraTheme.outline
    borderWidth: 1

    Component.onCompleted: {
        if (model) {
            model.attachTo(panel);
            Qt.callLater(function() { if (panel.model) panel.model.shown() });
        }
    }
    Component.onDestruction: if (model) model.removed()

    component Progress: Row {
        id: progress
        property string label
        objectName: "tvPairing.progress." + label
        spacing: 12
        CalyraProgressRing {
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
        }
        CalyraText {
            anchors.verticalCenter: parent.verticalCenter
            role: "bodyLarge"
            text: progress.label
            wrapMode: Text.NoWrap
        }
    }

    component Retry: Column {
        id: retry
        property string label
        objectName: "tvPairing.retry." + label
        spacing: 14
        width: parent ? parent.width : 0
        CalyraText {
            width: parent.width
            role: "bodyLarge"
            text: retry.label
        }
        CalyraSecondaryButton {
            objectName: "tvPairing.newCode"
            label: panel.texts.newCode || ""
            icon: "refresh"
            autofocus: true
            pressAction: function() { panel.model.restart() }
            Component.onCompleted: forceActiveFocus()
        }
    }

    Item {
        id: content
        x: 20
        y: 20
        width: panel.width - 40
        implicitHeight: loader.item ? loader.item.implicitHeight || loader.item.height : 0
        height: implicitHeight
        Loader {
            id: loader
            width: parent.width
            sourceComponent: panel.face === "pending" ? pendingFace
                : panel.face === "retry" ? retryFace
                : panel.face === "signingIn" ? signingInFace : gettingCodeFace
            onSourceComponentChanged: fade.restart()
        }
        NumberAnimation {
            id: fade
            target: loader
            property: "opacity"
            from: 0
            to: 1
            duration: CalyraTheme.reduceMotion ? 0 : 200
        }
    }

    Component {
        id: gettingCodeFace
        Progress { label: panel.texts.gettingCode || "" }
    }
    Component {
        id: signingInFace
        Progress { label: panel.texts.signingIn || "" }
    }
    Component {
        id: retryFace
        Retry {
            label: panel.status === "expired" ? (panel.texts.expired || "")
                                              : (panel.model ? panel.model.failureText : "")
        }
    }
    Component {
        id: pendingFace
        Row {
            objectName: "tvPairing.pending"
            spacing: 20
            width: parent ? parent.width : 0
            Image {
                objectName: "onboarding.tvPairingQr"
                width: 152
                height: 152
                sourceSize: Qt.size(152 * Screen.devicePixelRatio, 152 * Screen.devicePixelRatio)
                source: panel.model ? panel.model.qrSource : ""
                cache: false
                smooth: false
                Accessible.role: Accessible.Graphic
                Accessible.name: panel.model ? panel.model.pairingLink : ""
            }
            Column {
                width: parent.width - 152 - 20
                spacing: 8
                CalyraText {
                    width: parent.width
                    role: "titleMedium"
                    text: panel.texts.title || ""
                }
                CalyraText {
                    width: parent.width
                    role: "bodyMedium"
                    color: CalyraTheme.textSecondary
                    text: panel.texts.instructions || ""
                }
                Text {
                    objectName: "tvPairing.userCode"
                    width: parent.width
                    color: CalyraTheme.textPrimary
                    // Large, bold, widely spaced figures of equal width.
                    font: {
                        const f = CalyraTheme.font("dataMono");
                        f.pixelSize = 30;
                        f.weight = Font.Bold;
                        f.letterSpacing = 4;
                        f.features = { "tnum": 1 };
                        return f;
                    }
                    text: panel.model ? panel.model.userCode : ""
                }
                CalyraText {
                    objectName: "tvPairing.remaining"
                    width: parent.width
                    role: "bodySmall"
                    color: CalyraTheme.textSecondary
                    text: panel.model ? panel.model.remainingText : ""
                    Accessible.role: Accessible.StaticText
                }
            }
        }
    }
}
