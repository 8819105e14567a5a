import QtQuick
import Quellmark.UiKit

// Shown while the session is being restored ("/" and "/auth-loading"): the
// connection hero in its connecting phase. No actions.
Rectangle {
    id: frame
    property var l10n: null
    color: CalyraTheme.background

    HomeConnectionHero {
        objectName: "startup.branded_frame"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        l10n: frame.l10n
        phase: "connecting"
        title: frame.l10n && frame.l10n.isRussian ? "Загрузка…" : "Loading…"
        detail: frame.l10n && frame.l10n.isRussian ? "Восстанавливаем сессию"
                                                   : "Restoring your session"
    }
}
