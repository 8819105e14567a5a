import QtQuick
import Quellmark.UiKit

// Shown while the session is being restored ("/" and "/auth-loading"): the
// connection hero in its connecting phase. No actions.
Rectangle {
    id: frame
    property var l10n: null
    color: CalyraTheme.background

    ConnectionHero {
        objectName: "startup.branded_frame"
        anchors.centerIn: parent
        phase: "connecting"
        title: frame.l10n && frame.l10n.isRussian ? "Загрузка…" : "Loading…"
        subtitle: frame.l10n && frame.l10n.isRussian ? "Восстанавливаем сессию"
                                                     : "Restoring your session"
    }
}
