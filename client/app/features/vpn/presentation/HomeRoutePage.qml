import QtQuick
import Quellmark.UiKit

// The "/home" page over its page object (`page.model`): the home page inside
// the desktop frame, over the page object's page model (`home`) and inline
// location list (`locationList`). The page hands its item to the page
// object, whose after-next-frame work runs on this window's frames.
DesktopShellScaffold {
    id: routePage
    objectName: "home.page"
    property QtObject page: null
    readonly property QtObject route: page ? page.model : null
    readonly property QtObject vm: route ? route.viewModel : null
    readonly property QtObject homeModel: route && route.home ? route.home : null
    model: page ? page.scaffold : null
    title: homeModel && homeModel.pageTitle !== "" ? homeModel.pageTitle
                                                   : (model ? model.title : "")

    Component.onCompleted: if (route) route.hostItem = routePage
    Component.onDestruction: if (route && route.hostItem === routePage) route.hostItem = null

    HomePage {
        anchors.fill: parent
        home: routePage.homeModel
        locationList: routePage.route && routePage.route.locationList ? routePage.route.locationList : null
        textScale: routePage.textScale
    }
}
