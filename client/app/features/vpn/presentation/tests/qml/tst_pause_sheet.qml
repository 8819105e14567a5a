import QtQuick
import QtTest
import Quellmark.Client

// The pause sheet follows the tunnel it was opened for: once pausing is no
// longer possible (the tunnel was disconnected from the tray, for one) it
// closes without a choice rather than offer choices that would do nothing.
Item {
    id: stage
    width: 640
    height: 480

    Component {
        id: homeComponent
        MockHome {
            phase: "connected"
            canPause: true
        }
    }
    Component {
        id: sheetComponent
        PauseSheet { width: 600 }
    }

    TestCase {
        name: "PauseSheet"
        when: windowShown

        function test_theSheetClosesWhenPausingIsNoLongerPossible() {
            const home = createTemporaryObject(homeComponent, stage);
            const sheet = createTemporaryObject(sheetComponent, stage, { home: home });
            verify(sheet !== null);
            const results = [];
            sheet.closeRequested.connect(result => results.push(result));
            waitForRendering(sheet);
            compare(results.length, 0, "open while the tunnel can pause");

            home.phase = "disconnected";
            home.canPause = false;
            tryVerify(() => results.length > 0, 5000, "the sheet closes");
            compare(results.length, 1);
            verify(results[0] === null || results[0] === undefined, "without a choice");
        }
    }
}
