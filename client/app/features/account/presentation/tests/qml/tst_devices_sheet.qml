import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The devices sheet offscreen over its real object and state, with the
// device operations scripted by devicesFixture.
Item {
    id: stage
    width: 640
    height: 900

    Component {
        id: sheetComponent
        DevicesSheet { width: 600 }
    }

    TestCase {
        name: "DevicesSheet"
        when: windowShown

        function init() { devicesFixture.reset(); }

        function make(scenario, deviceLimitMode, language, withChangePlan) {
            const model = devicesFixture.makeSheet(scenario, deviceLimitMode, language || "en",
                                                   !!withChangePlan);
            const sheet = createTemporaryObject(sheetComponent, stage, { model: model });
            verify(sheet !== null);
            waitForRendering(sheet);
            return sheet;
        }
        function part(item, name) { return findChild(item, name); }
        function shown(item, name) {
            const found = part(item, name);
            return found !== null && found.visible;
        }
        function messageOf(sheet) { return part(sheet, "devices.message").label; }
        function freeUp(sheet, ref) {
            const button = part(sheet, "devices.release." + ref);
            verify(button.enabled, "release " + ref + " offered");
            button.pressAction();
            tryVerify(function() { return shown(sheet, "devices.release.confirm"); });
            part(sheet, "devices.release.confirm").pressAction();
            tryVerify(function() { return !sheet.model.busy; });
        }

        function test_deviceLimitWithoutAPlaceHintsUntilAReleaseFreesOne() {
            const sheet = make("full", true);
            compare(part(sheet, "devices.count").text, "3 of 3");
            verify(shown(sheet, "devices.hint"));
            compare(part(sheet, "devices.hint").text, "Free up a place to connect this device.");
            verify(!shown(sheet, "devices.connectHere"));
            verify(shown(sheet, "devices.device.r1"));
            // Freeing another device's place reloads the list with one free.
            // A real click, as a person frees it.
            const release = part(sheet, "devices.release.r1");
            mouseClick(release);
            tryVerify(function() { return shown(sheet, "devices.release.confirm"); });
            compare(part(sheet, "devices.dialog.body").text,
                    "You’ll need to sign in again on that device.");
            part(sheet, "devices.release.confirm").pressAction();
            tryCompare(part(sheet, "devices.count"), "text", "2 of 3");
            verify(!shown(sheet, "devices.hint"));
            verify(shown(sheet, "devices.connectHere"));
            part(sheet, "devices.connectHere").pressAction();
            tryVerify(function() { return devicesFixture.claims() === 1; });
        }

        function test_failedReleaseKeepsItsKeyForTheRetryAndARejectionDropsIt() {
            const sheet = make("full", false);
            devicesFixture.scriptRelease("503");
            freeUp(sheet, "r1");
            compare(messageOf(sheet), "Couldn’t free the slot. Refresh and try again.");
            verify(shown(sheet, "devices.message"));
            compare(part(sheet, "devices.release.r1").label, "Free");
            devicesFixture.scriptRelease("409");
            freeUp(sheet, "r1");
            devicesFixture.scriptRelease("pending");
            freeUp(sheet, "r1");
            const keys = devicesFixture.releaseKeys();
            compare(keys.length, 3);
            compare(keys[1], keys[0], "the retry after a 503 repeats the key");
            verify(keys[2] !== keys[1], "a 409 drops it");
            verify(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
                   .test(keys[0]), keys[0]);
            compare(messageOf(sheet),
                    "Removing the device. The place will free up in a few minutes.");
        }

        function test_cancelledReleaseSendsNothing() {
            const sheet = make("full", false);
            part(sheet, "devices.release.r2").pressAction();
            tryVerify(function() { return shown(sheet, "devices.dialog"); });
            compare(part(sheet, "devices.dialog.body").text,
                    "These apps on the device will stop working: Quellmark TV.");
            verify(!shown(sheet, "devices.list"), "the dialog takes the sheet's place");
            part(sheet, "devices.dialog.cancel").pressAction();
            tryVerify(function() { return shown(sheet, "devices.list"); });
            compare(devicesFixture.releaseKeys().length, 0);
        }

        function test_addingAPlaceShowsItsFailuresAndKeepsOnlyRetriableKeys() {
            const sheet = make("full", false);
            const addon = part(sheet, "devices.addon");
            verify(addon.visible);
            verify(addon.label.indexOf("Add a place · ") === 0, addon.label);
            verify(addon.label.indexOf("149") > 0, "the single place, not the pair: " + addon.label);
            const cases = [
                { outcome: "503", message: "Couldn’t add a place. Try again." },
                { outcome: "409", message: "Couldn’t add a place. Try again." },
                { outcome: "funds", message: "Not enough balance" },
            ];
            for (let i = 0; i < cases.length; ++i) {
                devicesFixture.scriptPurchase(cases[i].outcome);
                addon.pressAction();
                tryVerify(function() { return shown(sheet, "devices.addon.confirm"); });
                verify(part(sheet, "devices.dialog.body").text
                       .indexOf(" until your plan renews. Paid from your balance.") > 0);
                part(sheet, "devices.addon.confirm").pressAction();
                tryVerify(function() { return !sheet.model.busy; });
                compare(messageOf(sheet), cases[i].message, cases[i].outcome);
            }
            const keys = devicesFixture.purchaseKeys();
            compare(keys.length, 3);
            compare(keys[1], keys[0], "a 503 keeps the key");
            verify(keys[2] !== keys[1], "a 409 drops it");
        }

        // A question pressed open by a key takes the sheet's place, and with
        // it the focus of the button that asked: the question's "Cancel"
        // takes it, and answering "Cancel" gives it back to that button.
        function test_aQuestionByKeyboardGivesTheFocusBack_data() {
            return [
                { tag: "add a place", opener: "devices.addon" },
                { tag: "free up a slot", opener: "devices.release.r2" },
            ];
        }
        function test_aQuestionByKeyboardGivesTheFocusBack(data) {
            const sheet = make("full", false);
            const focused = () => stage.Window.activeFocusItem;
            part(sheet, data.opener).forceActiveFocus(Qt.TabFocusReason);
            keyClick(Qt.Key_Return);
            tryVerify(function() { return shown(sheet, "devices.dialog"); });
            tryVerify(() => focused() === part(sheet, "devices.dialog.cancel"), 5000,
                      "the question's Cancel has the focus");
            keyClick(Qt.Key_Space);
            tryVerify(function() { return shown(sheet, "devices.list"); });
            tryVerify(() => focused() === part(sheet, data.opener), 5000,
                      "the focus is back on " + data.opener);
            compare(devicesFixture.releaseKeys().length + devicesFixture.purchaseKeys().length, 0);
        }

        function test_withoutDevicesTheSheetOffersARetry() {
            const sheet = make("none", false);
            verify(shown(sheet, "devices.failed"));
            verify(!shown(sheet, "devices.list"));
            part(sheet, "devices.retry").pressAction();
            tryVerify(function() { return !sheet.model.busy; });
            verify(shown(sheet, "devices.failed"), "the script still has none");

            const empty = make("empty", true);
            verify(!shown(empty, "devices.count"), "an unlimited plan shows no count");
            verify(shown(empty, "devices.empty"));
            verify(shown(empty, "devices.connectHere"), "no limit counts as a place");
        }

        function test_changePlanClosesTheSheetFirst() {
            const sheet = make("full", true, "ru", true);
            compare(part(sheet, "devices.title").text, "Устройства");
            compare(part(sheet, "devices.count").text, "3 из 3");
            const change = part(sheet, "devices.changePlan");
            compare(change.label, "Сменить тариф");
            const closed = [];
            sheet.closeRequested.connect(function(result) { closed.push(result); });
            change.pressAction();
            compare(closed.length, 1);
            compare(closed[0], "changePlan");

            const plain = make("full", true);
            verify(!shown(plain, "devices.changePlan"));
        }
    }
}
