import QtQuick
import Quellmark.UiKit

// The "/onboarding" page: while the first run loads, a progress indicator;
// when it cannot load, a retry view; otherwise the onboarding screen of the
// page's flow (page.model), which decides the step.
Rectangle {
    id: onboarding
    property QtObject page: null
    property var l10n: null
    readonly property QtObject flow: page ? page.model : null
    readonly property bool russian: flow ? flow.russian : (l10n !== null && l10n.isRussian)
    readonly property string view: flow ? flow.view : "loading"
    color: CalyraTheme.background

    // Sheets opened from the page (the e-mail trial) attach to this item.
    onFlowChanged: if (flow) flow.hostItem = onboarding
    Component.onCompleted: if (flow) flow.hostItem = onboarding

    Item {
        objectName: "onboarding.loading"
        anchors.fill: parent
        visible: onboarding.view === "loading"
        CalyraProgressRing {
            anchors.centerIn: parent
            width: 32
            height: 32
            Accessible.role: Accessible.ProgressBar
            Accessible.name: onboarding.russian ? "Загрузка…" : "Loading…"
        }
    }

    CalyraScaffold {
        objectName: "onboarding.retry"
        anchors.fill: parent
        mode: "page"
        visible: onboarding.view === "error"
        Column {
            anchors.centerIn: parent
            width: Math.min(parent.width - 40, 400)
            spacing: 16
            CalyraText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                role: "bodyLarge"
                text: onboarding.russian ? "Не удалось загрузить данные. Попробуйте ещё раз."
                                         : "Couldn’t load your data. Please try again."
            }
            CalyraSecondaryButton {
                objectName: "onboarding.restoreRetry"
                anchors.horizontalCenter: parent.horizontalCenter
                label: onboarding.russian ? "Повторить" : "Try again"
                pressAction: function() { onboarding.flow.retry() }
            }
        }
    }

    OnboardingScreen {
        anchors.fill: parent
        visible: onboarding.view === "screen"
        model: onboarding.view === "screen" && onboarding.flow ? onboarding.flow.screen : null
        tvPairingPanel: onboarding.flow ? onboarding.flow.tvPairingPanel : null
    }
}
