import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The site rules sheet offscreen over its model and a fake clipboard.
Item {
    id: stage
    width: 640
    height: 1000

    Component {
        id: sheetComponent
        SiteRulesSheet { width: 560 }
    }

    TestCase {
        name: "SiteRulesSheet"
        when: windowShown

        function make(text, onlySelected) {
            const model = siteRulesFixture.make(text, onlySelected, "en");
            const sheet = createTemporaryObject(sheetComponent, stage, { sheetModel: model });
            verify(sheet !== null);
            waitForRendering(sheet);
            return sheet;
        }
        function part(sheet, name) { return findChild(sheet, name); }
        function shown(sheet, name) {
            const found = part(sheet, name);
            return found !== null && found.visible;
        }
        function tap(item) { mouseClick(item, item.width / 2, item.height / 2); }
        function closes(sheet) {
            const seen = [];
            sheet.closeRequested.connect(function(result) { seen.push(result); });
            return seen;
        }

        function test_savingOnlyTheseWithoutVpnEntriesStaysOpen() {
            const sheet = make("", true);
            const seen = closes(sheet);
            tap(part(sheet, "siteRules.save"));
            compare(seen.length, 0);
            verify(shown(sheet, "siteRules.error"));
            compare(part(sheet, "siteRules.error").text, "That doesn't look like a site address");
        }

        function test_directEntriesAreHiddenInOnlyTheseAndNotSaved() {
            const sheet = make("a.com\n!b.com", false);
            verify(shown(sheet, "siteRules.directEntry.b.com"));
            verify(shown(sheet, "siteRules.direct"));
            const seen = closes(sheet);
            tap(part(sheet, "siteRules.mode.onlySelected"));
            waitForRendering(sheet);
            verify(!shown(sheet, "siteRules.directGroup"));
            verify(!shown(sheet, "siteRules.direct"));
            verify(shown(sheet, "siteRules.onlyCaption"));
            verify(shown(sheet, "siteRules.preset.ai_vpn"));
            compare(part(sheet, "siteRules.preset.twitch_1080p"), null);
            tap(part(sheet, "siteRules.save"));
            compare(seen, [true]);
            compare(siteRulesFixture.savedText(), "a.com");
            verify(siteRulesFixture.savedOnlySelected());
        }

        function test_copyIsHiddenWhenTheVisibleGroupsAreEmpty() {
            const sheet = make("!b.com", false);
            verify(shown(sheet, "siteRules.copy"));
            tap(part(sheet, "siteRules.mode.onlySelected"));
            waitForRendering(sheet);
            verify(!shown(sheet, "siteRules.copy"));
            verify(shown(sheet, "siteRules.paste"));
        }

        function test_copiedTextEqualsTheSavedTextForm() {
            const sheet = make("domain:exact.com\n!home.example.org", false);
            compare(part(sheet, "siteRules.vpn.domain:exact.com").title, "exact.com");
            const input = part(sheet, "siteRules.input");
            input.text = "https://Example.COM/path";
            tap(part(sheet, "siteRules.add"));
            compare(input.text, "");
            tap(part(sheet, "siteRules.copy"));
            const copied = siteRulesFixture.clipboardText();
            tap(part(sheet, "siteRules.save"));
            compare(copied, siteRulesFixture.savedText());
            compare(copied, "domain:exact.com\nexample.com\n!home.example.org");
        }

        function test_pastedListWithTheDirectChip() {
            const sheet = make("", false);
            tap(part(sheet, "siteRules.direct"));
            siteRulesFixture.setClipboardText("# games\nsteam.example\n");
            tap(part(sheet, "siteRules.paste"));
            waitForRendering(sheet);
            verify(shown(sheet, "siteRules.directEntry.steam.example"));
            siteRulesFixture.setClipboardText("bad site");
            tap(part(sheet, "siteRules.paste"));
            compare(part(sheet, "siteRules.error").text, "That doesn't look like a site address");
        }
    }
}
