import QtQuick

// Shown while the session is being restored ("/" and "/auth-loading"): the
// connection hero in its connecting phase. No actions.
Rectangle {
    id: frame
    property var theme: ({})
    property var l10n: null
    color: theme.background || "#f5f7f8"

    ConnectionHero {
        objectName: "startup.branded_frame"
        anchors.centerIn: parent
        phase: "connecting"
        theme: frame.theme
        title: frame.l10n && frame.l10n.isRussian ? "Загрузка…" : "Loading…"
        subtitle: frame.l10n && frame.l10n.isRussian ? "Восстанавливаем сессию"
                                                     : "Restoring your session"
    }
}
