import QtQuick
import QtTest
import Quellmark.Client

// The plan picker over scripted catalogues: its rows and their keys, the
// choice a row closes with, and the fallbacks.
Item {
    id: stage
    width: 480
    height: 720

    Component {
        id: pickerComponent
        PlanPickerSheet { width: 440 }
    }
    Component {
        id: spyComponent
        SignalSpy { signalName: "closeRequested" }
    }

    TestCase {
        name: "PlanPickerSheet"
        when: windowShown

        function init() { plansFixture.reset(); }

        function open(catalog, withTrial, language, current) {
            const model = plansFixture.makePicker(catalog, withTrial, language || "en", current || "");
            const sheet = createTemporaryObject(pickerComponent, stage, { model: model });
            const closed = createTemporaryObject(spyComponent, stage, { target: sheet });
            return { sheet: sheet, model: model, closed: closed };
        }

        function test_rowsInOrderWithTheirBadges() {
            const p = open("catalog", true, "en", "standard");
            const trial = findChild(p.sheet, "plans.trial");
            verify(trial !== null);
            const quarter = findChild(p.sheet, "plans.offer.quarter");
            compare(findChild(quarter, "plans.savings").label, "Save 11%");
            verify(findChild(quarter, "plans.savings").visible);
            compare(findChild(quarter, "plans.price").text, "\u20BD24,000 for 90 days");
            const standard = findChild(p.sheet, "plans.offer.standard");
            verify(findChild(standard, "plans.current").visible);
            verify(!findChild(standard, "plans.savings").visible);
            verify(trial.y < findChild(p.sheet, "plans.offer.solo").y);
            verify(findChild(p.sheet, "plans.offer.solo").y < quarter.y);

            mouseClick(quarter);
            compare(p.closed.count, 1);
            const choice = p.closed.signalArguments[0][0];
            compare(choice.kind, "paid");
            compare(choice.planId, "quarter");
            compare(choice.currencyCode, "RUB");
            compare(choice.label, "3 devices");
        }

        function test_trialRowClosesWithTheTrial() {
            const p = open("catalog", true, "ru", "");
            const trial = findChild(p.sheet, "plans.trial");
            mouseClick(trial);
            compare(p.closed.signalArguments[0][0].kind, "trial");
            const quarter = findChild(p.sheet, "plans.offer.quarter");
            compare(findChild(quarter, "plans.savings").label, "\u221211%");
        }

        function test_nothingToSellOffersTheWebsiteOnly() {
            const p = open("empty", false, "en", "");
            tryCompare(findChild(p.sheet, "plans.error"), "opacity", 1);
            verify(!findChild(p.sheet, "plans.retry").visible);
            mouseClick(findChild(p.sheet, "plans.openWebsite"));
            compare(p.closed.signalArguments[0][0].kind, "website");
        }

        function test_failedCatalogueOffersRetry() {
            const p = open("error", true, "en", "");
            tryCompare(findChild(p.sheet, "plans.error"), "opacity", 1);
            const retry = findChild(p.sheet, "plans.retry");
            verify(retry.visible);
            const before = plansFixture.retries();
            mouseClick(retry);
            compare(plansFixture.retries(), before + 1);
            compare(p.model.phase, "loading");
        }

        // Every plan is a Tab stop with the focus ring; Enter or Space
        // chooses it as a click does.
        function test_aPlanIsChosenByKeyboard_data() {
            return [
                { tag: "Space", key: Qt.Key_Space },
                { tag: "Return", key: Qt.Key_Return },
                { tag: "Enter", key: Qt.Key_Enter },
            ];
        }
        function test_aPlanIsChosenByKeyboard(data) {
            const p = open("catalog", true, "en", "standard");
            const quarter = findChild(p.sheet, "plans.offer.quarter");
            tryVerify(() => quarter.visible && quarter.opacity > 0);
            let reached = false;
            for (let i = 0; i < 20 && !reached; ++i) {
                keyClick(Qt.Key_Tab);
                reached = stage.Window.activeFocusItem === quarter;
            }
            verify(reached, "the plan is a Tab stop");
            const ring = findChild(quarter, "focusRing");
            verify(ring !== null && ring.visible && ring.width === quarter.width, "the ring on the plan");
            keyClick(data.key);
            compare(p.closed.count, 1);
            compare(p.closed.signalArguments[0][0].planId, "quarter");
        }
    }
}
