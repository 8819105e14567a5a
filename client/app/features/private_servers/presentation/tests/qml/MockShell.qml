import QtQml

// A stand-in for the desktop frame's model (DesktopShellScaffoldModel) of a
// page over home with a back link; the frame's calls written to `calls`.
QtObject {
    property string title: "My servers"
    property string subtitle: ""
    property int currentTabIndex: 0
    property bool showHeader: true
    property bool hasBack: true
    property string backLabel: ""
    property real maxContentWidth: 0

    property var calls: []
    function record(entry) { calls = calls.concat([entry]) }
    function tabEnabled(index) { return hasBack || index !== currentTabIndex }
    function activateTab(index) { record("activateTab:" + index); return true }
    function selectTabBarTab(index) { record("selectTabBarTab:" + index); return true }
    function back() { record("back"); return hasBack }
    function isCompact(width) { return width < 720 }
    function sideMargin(width) { return width < 720 ? 20 : 32 }
    function headerScrolls(textScale) { return false }
}
