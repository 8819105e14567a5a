import QtQuick
import Quellmark.UiKit

// The card shown after a browser sign-in was refused because every device
// slot is taken: the counts, "Manage devices" and "Try signing in again".
CalyraShape {
    id: card
    objectName: "onboarding.browserDeviceLimitRecovery"
    property QtObject model: null
    readonly property var info: model ? model.browserDeviceLimit : ({})
    readonly property bool shown: info.title !== undefined
    visible: shown
    height: shown ? column.height + 28 : 0
    radius: 12
    color: CalyraTheme.toneSoft(CalyraTheme.danger)

    Column {
        id: column
        x: 14
        y: 14
        width: card.width - 28
        CalyraText {
            width: parent.width
            text: card.info.title || ""
            size: 14
            weight: Font.Bold
        }
        Item { width: 1; height: 6 }
        CalyraText {
            width: parent.width
            role: "bodySmall"
            size: 12
            text: card.info.count || ""
        }
        Item { width: 1; height: 4; visible: external.visible }
        CalyraText {
            id: external
            width: parent.width
            role: "bodySmall"
            size: 12
            color: CalyraTheme.textSecondary
            visible: text !== ""
            text: card.info.external || ""
        }
        Item { width: 1; height: 4; visible: over.visible }
        CalyraText {
            id: over
            width: parent.width
            role: "bodySmall"
            size: 12
            weight: Font.DemiBold
            color: CalyraTheme.danger
            visible: text !== ""
            text: card.info.overLimit || ""
        }
        Item { width: 1; height: 6 }
        CalyraText {
            width: parent.width
            role: "bodySmall"
            size: 12
            color: CalyraTheme.textSecondary
            text: card.info.free || ""
        }
        Item { width: 1; height: 12 }
        CalyraPrimaryButton {
            objectName: "onboarding.manageDevices"
            width: parent.width
            visible: !!card.info.canManageDevices
            label: card.info.manageLabel || ""
            busy: card.model && card.model.manageDevicesInProgress
            pressAction: function() { card.model.manageDevices() }
        }
        Item { width: 1; height: 8; visible: manage.visible && retry.visible }
        Item { id: manage; visible: !!card.info.canManageDevices; width: 0; height: 0 }
        CalyraSecondaryButton {
            id: retry
            objectName: "onboarding.retryBrowserSignIn"
            width: parent.width
            visible: !!card.info.retrySupported
            label: card.info.retryLabel || ""
            pressAction: card.model && !card.model.browserSignInInProgress
                         ? function() { card.model.browserSignIn() } : null
        }
    }
}
