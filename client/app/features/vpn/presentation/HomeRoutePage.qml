import QtQuick
import Quellmark.UiKit

// The "/home" page over its page object (`page.model`): the home page inside
// the desktop frame, over the page object's page model (`home`) and inline
// location list (`locationList`). The page hands its item to the page
// object it shows, whose after-next-frame work runs on this window's frames.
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

    // The root view keeps this item when the router replaces the page (a
    // second visit to "/home" builds a new page object): the item goes with
    // the page object now shown, whose work after the next frame (the
    // customer state's listener among it) waits for this item's window.
    property QtObject hostedRoute: null
    function hostRoute() {
        if (hostedRoute && hostedRoute !== route && hostedRoute.hostItem === routePage)
            hostedRoute.hostItem = null
        hostedRoute = route
        if (route)
            route.hostItem = routePage
    }
    onRouteChanged: hostRoute()
    Component.onCompleted: hostRoute()
    Component.onDestruction: if (route && route.hostItem === routePage) route.hostItem = null

    HomePage {
        anchors.fill: parent
        home: routePage.homeModel
        locationList: routePage.route && routePage.route.locationList ? routePage.route.locationList : null
        textScale: routePage.textScale
    }
}
