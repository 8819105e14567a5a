import QtQuick
import QtTest
import Quellmark.UiKit

// Status, notices, identity marks and the live region.
Item {
    id: stage
    width: 400
    height: 700

    TestCase {
        id: testCase
        name: "CalyraStatus"
        width: 400
        height: 700
        when: windowShown
        function init() { kit.reset() }

        Component {
            id: liveComponent
            CalyraLiveRegion { width: 200; height: 40; announcementKey: "connecting"; label: "Connection status: Connecting" }
        }
        Component {
            id: bannerComponent
            CalyraNoticeBanner { width: 360; message: "Plan renews soon." }
        }
        Component {
            id: errorComponent
            CalyraErrorBanner { width: 360; message: "No answer." }
        }
        Component {
            id: cardComponent
            CalyraServerCard { width: 360; title: "Germany"; subtitle: "Frankfurt" }
        }
        Component {
            id: flagComponent
            CalyraCountryFlag { size: 22 }
        }
        Component {
            id: markComponent
            CalyraBrandMark { size: 40 }
        }
        Component {
            id: pillComponent
            CalyraStatusPill { label: "Offline"; variant: "danger" }
        }

        function test_liveRegionAnnouncesOncePerNewKey() {
            const region = createTemporaryObject(liveComponent, stage)
            let names = 0
            region.Accessible.nameChanged.connect(function() { names++ })
            compare(region.Accessible.name, "Connection status: Connecting")
            region.label = "Connection status: Connected"
            wait(0)
            compare(region.Accessible.name, "Connection status: Connecting")
            compare(names, 0)
            region.announcementKey = "connecting"
            wait(0)
            compare(names, 0)
            region.announcementKey = "connected"
            wait(0)
            compare(region.Accessible.name, "Connection status: Connected")
            compare(names, 1)
            region.label = "Connection status: Disconnected"
            region.announcementKey = ["disconnected", 2]
            wait(0)
            region.announcementKey = ["disconnected", 2]
            wait(0)
            compare(names, 2)
            compare(region.Accessible.name, "Connection status: Disconnected")
        }

        function test_liveRegionTapOnlyWhenEnabled() {
            let taps = 0
            const region = createTemporaryObject(liveComponent, stage,
                                                 { button: true, tapAction: function() { taps++ } })
            compare(region.Accessible.role, Accessible.Button)
            mouseClick(region)
            region.Accessible.pressAction()
            compare(taps, 2)
            region.enabled = false
            mouseClick(region)
            region.Accessible.pressAction()
            compare(taps, 2)
        }

        function test_bannerActionNeedsBothLabelAndHandler() {
            const banner = createTemporaryObject(bannerComponent, stage, { actionLabel: "Manage" })
            compare(banner.showsAction, false)
            compare(findChild(banner, "action").visible, false)
            compare(banner.bottomInset, 12)
            compare(banner.rightInset, 14)
            let acted = 0
            let dismissed = 0
            banner.action = function() { acted++ }
            banner.dismissAction = function() { dismissed++ }
            compare(banner.bottomInset, 4)
            compare(banner.rightInset, 2)
            // The close button's target sits in the row, inside the banner.
            compare(findChild(banner, "close").y, 12)
            compare(findChild(banner, "close").activeFocusOnTab, true)
            compare(findChild(banner, "action").activeFocusOnTab, true)
            mouseClick(findChild(banner, "action"))
            mouseClick(findChild(banner, "close"))
            compare(acted, 1)
            compare(dismissed, 1)
            compare(banner.fill, CalyraTheme.surface)
        }

        function test_errorBannerIsAnnounced() {
            const banner = createTemporaryObject(errorComponent, stage)
            const live = findChild(banner, "liveRegion")
            compare(banner.tone, "danger")
            compare(banner.fill, CalyraTheme.toneSoft(CalyraTheme.danger))
            compare(live.Accessible.ignored, false)
            let names = 0
            live.Accessible.nameChanged.connect(function() { names++ })
            banner.message = "Still no answer."
            compare(live.Accessible.name, "Still no answer.")
            compare(names, 1)
            compare(findChild(banner, "message").Accessible.ignored, true)
        }

        function test_serverCardWithAndWithoutTap() {
            const still = createTemporaryObject(cardComponent, stage)
            verify(findChild(still, "globe").visible)
            compare(findChild(still, "chevron").visible, false)
            compare(still.activeFocusOnTab, false)
            compare(still.Accessible.role, Accessible.StaticText)
            let taps = 0
            const card = createTemporaryObject(cardComponent, stage, { tapAction: function() { taps++ } })
            compare(card.height, 64)
            verify(findChild(card, "chevron").visible)
            compare(card.Accessible.role, Accessible.Button)
            mouseClick(card)
            compare(taps, 1)
            verify(card.activeFocus)
            // A card holding the focus while it has no tap action for a
            // while stays a Tab stop with its focus, and does nothing.
            card.holdsFocus = true
            card.tapAction = null
            verify(card.activeFocus)
            compare(card.activeFocusOnTab, true)
            compare(findChild(card, "chevron").visible, false)
            keyClick(Qt.Key_Return)
            mouseClick(card)
            compare(taps, 1)
            card.holdsFocus = false
            compare(card.activeFocus, false)
            compare(card.activeFocusOnTab, false)
        }

        function test_countryCodeBadge() {
            compare(createTemporaryObject(flagComponent, stage, { countryCode: "  de " }).shownText, "DE")
            compare(createTemporaryObject(flagComponent, stage, { countryCode: "deu" }).shownText, "DEU")
        }

        function test_brandMarkKeepsItsNearBlackTile() {
            const light = createTemporaryObject(markComponent, stage)
            compare(light.color, Qt.color("#FF0B0D12"))
            compare(light.borderWidth, 0)
            compare(light.radius, 9)
            kit.setDark(true)
            compare(light.color, Qt.color("#FF0B0D12"))
            compare(light.borderWidth, 1)
            compare(light.borderColor, CalyraTheme.hairline)
        }

        function test_statusPillTint() {
            const pill = createTemporaryObject(pillComponent, stage)
            compare(pill.fill, CalyraTheme.toneSoft(CalyraTheme.danger))
            compare(pill.foreground, CalyraTheme.danger)
            compare(pill.Accessible.name, "Offline")
        }
    }
}
