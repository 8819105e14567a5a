import QtQuick
import Quellmark.UiKit
import Quellmark.Client
import "../qml"

// The home page in the desktop frame over the stand-in page model
// ("mockHome") and the inline list of the context ("listController"),
// in the language of "hostRussian".
DesktopShellScaffold {
    id: host
    model: scaffoldModel
    l10n: ({ isRussian: hostRussian })
    title: mockHome.pageTitle

    HomePage {
        objectName: "homePage"
        anchors.fill: parent
        home: mockHome
        locationList: listController
    }
    MockHome {
        id: mockHome
        objectName: "mockHome"
    }
}
