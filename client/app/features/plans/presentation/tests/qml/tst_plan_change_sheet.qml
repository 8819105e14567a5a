import QtQuick
import QtTest
import Quellmark.Client

// The plan change sheet over a real controller and a scripted backend: what
// it shows for a quote, how it closes, and which idempotency key each
// confirmation sends.
Item {
    id: stage
    width: 480
    height: 560

    Component {
        id: sheetComponent
        PlanChangeSheet { width: 440 }
    }

    TestCase {
        name: "PlanChangeSheet"
        when: windowShown

        function init() { plansFixture.reset(); }

        function open(planId, language) {
            const model = plansFixture.makeChangeSheet(planId, language || "en");
            const sheet = createTemporaryObject(sheetComponent, stage, { model: model });
            const closed = createTemporaryObject(spyComponent, stage, { target: sheet });
            return { sheet: sheet, model: model, closed: closed,
                     button: findChild(sheet, "planChange.confirm") };
        }

        Component {
            id: spyComponent
            SignalSpy { signalName: "closeRequested" }
        }

        function test_optionsWithoutTheChosenPlanGoToTheWeb() {
            plansFixture.scriptQuote("solo", "immediate", 100);
            const s = open("family");
            s.closed.wait(2000);
            compare(s.closed.signalArguments[0][0].kind, "web");
        }

        function test_buttonNamesTheCharge() {
            plansFixture.scriptQuote("family", "immediate", 0);
            const free = open("family");
            tryCompare(free.model, "hasQuote", true);
            compare(free.button.label, "Switch");
            verify(free.button.enabled);

            plansFixture.scriptQuote("family", "immediate", 49950);
            const paid = open("family");
            tryCompare(paid.model, "hasQuote", true);
            compare(paid.button.label, "Pay \u20BD499.50");
            compare(findChild(paid.sheet, "planChange.headline").text, "Today \u20BD499.50");
            compare(paid.closed.count, 0);
        }

        function test_stalePriceShowsTheNewQuoteAndANewKey() {
            plansFixture.scriptQuote("family", "immediate", 49900);
            const s = open("family");
            tryCompare(s.model, "hasQuote", true);
            const firstKey = s.model.idempotencyKey;
            plansFixture.scriptExecute("stale");
            plansFixture.scriptQuote("family", "immediate", 59900);
            mouseClick(s.button);
            tryCompare(s.model, "priceUpdated", true);
            tryCompare(s.model, "busy", false);
            const status = findChild(s.sheet, "planChange.status");
            verify(status.visible);
            compare(status.text, "The price was updated");
            compare(s.button.label, "Pay \u20BD599");
            verify(s.model.idempotencyKey !== firstKey);

            plansFixture.scriptExecute("executed");
            mouseClick(s.button);
            s.closed.wait(2000);
            compare(s.closed.signalArguments[0][0].kind, "changed");
            const keys = plansFixture.sentKeys();
            compare(keys.length, 2);
            compare(keys[0], firstKey);
            verify(keys[1] !== firstKey);
        }

        function test_transportFailureKeepsTheKey() {
            plansFixture.scriptQuote("family", "immediate", 49900);
            const s = open("family", "ru");
            tryCompare(s.model, "hasQuote", true);
            plansFixture.scriptExecute("transport");
            mouseClick(s.button);
            tryCompare(s.model, "failed", true);
            const status = findChild(s.sheet, "planChange.status");
            compare(status.text, "Не получилось. Попробуйте ещё раз");
            verify(s.button.enabled);
            compare(s.closed.count, 0);

            plansFixture.scriptExecute("executed");
            mouseClick(s.button);
            s.closed.wait(2000);
            const keys = plansFixture.sentKeys();
            compare(keys.length, 2);
            compare(keys[1], keys[0]);
        }

        function test_failedLoadOffersTryAgain() {
            plansFixture.scriptQuoteFailure();
            const s = open("family");
            tryCompare(s.model, "failed", true);
            compare(s.button.label, "Try again");
            verify(findChild(s.sheet, "planChange.failed").visible);
            plansFixture.scriptQuote("family", "scheduled", 0);
            mouseClick(s.button);
            tryCompare(s.model, "hasQuote", true);
            verify(s.button.label.indexOf("Switch on ") === 0);
        }

        function test_refusalThatCannotBeFixedHereGoesToTheWeb() {
            plansFixture.scriptQuote("family", "immediate", 100);
            const s = open("family");
            tryCompare(s.model, "hasQuote", true);
            plansFixture.scriptExecute("forbidden");
            mouseClick(s.button);
            s.closed.wait(2000);
            compare(s.closed.signalArguments[0][0].kind, "web");
        }
    }
}
