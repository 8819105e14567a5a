import QtQuick

// The floating bottom bar of the three tabs for the compact layout. Selecting
// the current tab does nothing (the view model's tab-bar rule).
Rectangle {
    id: bar
    property QtObject model: null
    property var theme: ({})
    property var l10n: null
    readonly property bool russian: l10n !== null && l10n.isRussian

    implicitWidth: items.width + 24
    implicitHeight: 64
    radius: 32
    color: theme.surface || "#ffffff"
    border.color: theme.border || "#dde3e7"

    Row {
        id: items
        anchors.centerIn: parent
        spacing: 8
        Repeater {
            model: [
                { key: "home", en: "Home", ru: "Главная", a11yEn: "Home tab", a11yRu: "Вкладка «Главная»", icon: "shield" },
                { key: "account", en: "Account", ru: "Аккаунт", a11yEn: "Account tab", a11yRu: "Вкладка «Аккаунт»", icon: "person" },
                { key: "settings", en: "Settings", ru: "Настройки", a11yEn: "Settings tab", a11yRu: "Вкладка «Настройки»", icon: "gear" }
            ]
            delegate: Item {
                id: item
                required property var modelData
                required property int index
                readonly property bool selected: bar.model !== null && bar.model.currentTabIndex === index
                readonly property color tint: selected ? (bar.theme.accent || "#1f8f66")
                                                       : (bar.theme.mutedText || "#5b6b78")
                objectName: "nav." + modelData.key
                width: 88
                height: 52
                Accessible.role: Accessible.Button
                Accessible.name: bar.russian ? modelData.a11yRu : modelData.a11yEn
                Accessible.checked: selected

                Canvas {
                    id: icon
                    width: 24
                    height: 24
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 4
                    onPaint: {
                        const c = getContext("2d");
                        c.reset();
                        c.strokeStyle = item.tint;
                        c.fillStyle = item.tint;
                        c.lineWidth = 2;
                        c.beginPath();
                        if (item.modelData.icon === "shield") {
                            c.moveTo(12, 2); c.lineTo(21, 6); c.lineTo(20, 14);
                            c.lineTo(12, 22); c.lineTo(4, 14); c.lineTo(3, 6); c.closePath();
                        } else if (item.modelData.icon === "person") {
                            c.arc(12, 8, 4.5, 0, 2 * Math.PI);
                            c.moveTo(3, 22); c.bezierCurveTo(3, 14, 21, 14, 21, 22); c.closePath();
                        } else {
                            c.arc(12, 12, 8, 0, 2 * Math.PI);
                            c.moveTo(15, 12); c.arc(12, 12, 3, 0, 2 * Math.PI);
                        }
                        if (item.selected) c.fill(); else c.stroke();
                    }
                    Connections {
                        target: item
                        function onSelectedChanged() { icon.requestPaint() }
                    }
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    text: bar.russian ? item.modelData.ru : item.modelData.en
                    color: item.tint
                    font.pixelSize: 12
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: if (bar.model) bar.model.selectTabBarTab(item.index)
                }
            }
        }
    }
}
