import QtQuick
import Quellmark.Client

// "My servers" in the desktop frame over the real page model ("pageModel")
// and frame model ("scaffoldModel"), in the language of "hostRussian".
PrivateServersPage {
    l10n: ({ isRussian: hostRussian })
    page: QtObject {
        property QtObject model: pageModel
        property QtObject scaffold: scaffoldModel
    }
}
