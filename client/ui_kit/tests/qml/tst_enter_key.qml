import QtQuick
import QtTest
import Quellmark.UiKit

// Every kit control with an action answers both Enter keys (Return and the
// keypad's Enter) and Space the way it answers a click.
Item {
    id: stage
    width: 400
    height: 400

    property var presses: []
    function pressed(what) { presses = presses.concat([what]) }

    Component { id: primary; CalyraPrimaryButton { label: "Go"; pressAction: () => stage.pressed("go") } }
    Component { id: secondary; CalyraSecondaryButton { label: "Go"; pressAction: () => stage.pressed("go") } }
    Component { id: chip; CalyraChoiceChip { label: "Go"; pressAction: () => stage.pressed("go") } }
    Component { id: card; CalyraServerCard { width: 300; title: "Go"; tapAction: () => stage.pressed("go") } }
    Component { id: row; CalyraSettingsRow { width: 300; title: "Go"; tapAction: () => stage.pressed("go") } }
    Component { id: toggle; CalyraToggleSwitch { semanticLabel: "Go"; toggleAction: on => stage.pressed("go") } }
    Component {
        id: banner
        CalyraNoticeBanner {
            width: 360
            message: "Something"
            actionLabel: "Go"
            action: () => stage.pressed("go")
            dismissAction: () => stage.pressed("close")
        }
    }
    TestCase {
        name: "CalyraEnterKey"
        when: windowShown

        function init() { stage.presses = [] }

        function test_eachKeyPresses_data() {
            const controls = [
                { name: "primary button", component: primary },
                { name: "secondary button", component: secondary },
                { name: "chip", component: chip },
                { name: "server card", component: card },
                { name: "settings row", component: row },
                { name: "switch", component: toggle },
                { name: "banner action", component: banner, part: "action" },
                { name: "banner close", component: banner, part: "close", expect: "close" },
            ];
            const rows = [];
            for (const control of controls)
                for (const key of [{ name: "Return", key: Qt.Key_Return }, { name: "Enter", key: Qt.Key_Enter },
                                   { name: "Space", key: Qt.Key_Space }])
                    rows.push({ tag: control.name + ", " + key.name, component: control.component,
                                part: control.part || "", key: key.key, expect: control.expect || "go" });
            return rows;
        }
        function test_eachKeyPresses(data) {
            const control = createTemporaryObject(data.component, stage);
            waitForRendering(control);
            const target = data.part !== "" ? findChild(control, data.part) : control;
            target.forceActiveFocus(Qt.TabFocusReason);
            verify(target.activeFocus);
            keyClick(data.key);
            compare(stage.presses, [data.expect]);
        }
    }
}
