import QtQuick
import QtTest
import Quellmark.UiKit

// Page frames: the scaffold, the two navigation layouts and the sheet.
Item {
    id: stage
    width: 400
    height: 700

    TestCase {
        id: testCase
        name: "CalyraFrames"
        width: 400
        height: 700
        when: windowShown
        function init() { kit.reset() }

        readonly property var navItems: [
            { key: "nav.home", icon: "home", label: "Home", semanticLabel: "Home tab" },
            { key: "nav.account", icon: "person", label: "Account", semanticLabel: "Account tab" },
            { key: "nav.settings", icon: "settings", label: "Settings", semanticLabel: "Settings tab" }
        ]

        Component {
            id: navComponent
            CalyraFloatingNav { width: 390; items: testCase.navItems; currentIndex: 1 }
        }
        Component {
            id: scaffoldComponent
            CalyraScaffold {
                width: 400
                height: 600
                Rectangle { objectName: "content"; width: 10; height: 10 }
            }
        }
        Component {
            id: sheetComponent
            CalyraSheet {
                width: 360
                Rectangle { width: 100; height: 400; color: "red" }
            }
        }

        function test_anchoredBarAndItsClearance() {
            const nav = createTemporaryObject(navComponent, stage)
            compare(nav.capsule, false)
            compare(nav.height, 68)
            compare(nav.contentClearance, 84)
            nav.bottomInset = 20
            compare(nav.height, 88)
            compare(nav.contentClearance, 104)
            const home = findChild(nav, "nav.home")
            const settings = findChild(nav, "nav.settings")
            compare(home.width, 130)
            compare(settings.width, 130)
            compare(home.Accessible.name, "Home tab")
            compare(findChild(nav, "nav.account").Accessible.selected, true)
            compare(home.Accessible.selected, false)
        }

        function test_navItemsAreButtonsReachedByTheKeyboard() {
            const picked = []
            const nav = createTemporaryObject(navComponent, stage,
                                              { selectAction: function(i) { picked.push(i) } })
            const home = findChild(nav, "nav.home")
            compare(home.Accessible.role, Accessible.Button)
            compare(home.activeFocusOnTab, true)
            home.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(picked, [0])
        }

        function test_capsuleClearanceWithAndWithoutInset() {
            const nav = createTemporaryObject(navComponent, stage, { capsule: true })
            compare(nav.contentClearance, 62 + 12 + 16)
            compare(nav.height, 74)
            nav.bottomInset = 34
            compare(nav.contentClearance, 112)
        }

        function test_pressingTheSelectedDestinationStillSelects() {
            const picked = []
            const nav = createTemporaryObject(navComponent, stage,
                                              { selectAction: function(i) { picked.push(i) } })
            mouseClick(findChild(nav, "nav.account"))
            mouseClick(findChild(nav, "nav.settings"))
            compare(picked, [1, 2])
        }

        function test_noTitleBandWithoutATitle() {
            const plain = createTemporaryObject(scaffoldComponent, stage)
            compare(findChild(plain, "scaffoldTitle").visible, false)
            compare(findChild(plain, "scaffoldBody").y, 0)
            compare(plain.color, CalyraTheme.background)
            const titled = createTemporaryObject(scaffoldComponent, stage, { title: "Settings" })
            verify(findChild(titled, "scaffoldBody").y > 40)
            compare(findChild(titled, "scaffoldTitle").Accessible.role, Accessible.Heading)
        }

        function test_barBelowOrOverTheBody() {
            const nav = createTemporaryObject(navComponent, stage)
            const scaffold = createTemporaryObject(scaffoldComponent, stage, { bottomBar: nav })
            compare(findChild(scaffold, "scaffoldBody").height, 600 - 68)
            scaffold.contentBehindBar = true
            compare(findChild(scaffold, "scaffoldBody").height, 600)
            compare(nav.mapToItem(scaffold, 0, 0).y + nav.height, 600)
        }

        function test_sheetShrinksItsContentAndKeepsTheHandle() {
            const sheet = createTemporaryObject(sheetComponent, stage)
            compare(sheet.height, 8 + 5 + 14 + 400)
            sheet.maximumHeight = 200
            compare(sheet.height, 200)
            compare(sheet.contentArea.height, 200 - 27)
            compare(sheet.contentArea.interactive, false)
            sheet.scrollable = true
            compare(sheet.contentArea.interactive, true)
            verify(findChild(sheet, "grabHandle").visible)
        }
    }
}
