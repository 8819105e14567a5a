import QtQuick
import Quellmark.UiKit

// The centre of the home screen: the status orb with the status title and
// detail under it (or beside it when `horizontal`), announced to assistive
// technology as one live region. The region announces again only when the
// phase, the title, the detail or the masked address changes; the orb and
// the region run `primaryAction`, and offer nothing without one.
//
// Empty strings stand for "none". `trailing` is shown under the texts in the
// horizontal layout only. The detail line is left out while it would say
// `detailShownElsewhere` (a banner beside the hero saying the same, or
// ending with the same after a title of its own), and wraps onto as many
// lines as it needs: a way out it names is never cut.
// The user sets the hero's objectName and width.
Item {
    id: hero
    property string phase: "disconnected"
    property string title
    property string detail
    property string actionHint
    property string detailOverride
    property string detailShownElsewhere
    property string maskedIp
    property bool compact: false
    property string orbKey
    property var primaryAction: null
    property bool orbAutofocus: false
    property bool horizontal: false
    property Component trailing: null
    // The application's localization; English without one.
    property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    property bool reduceMotion: CalyraTheme.motionReduced

    readonly property bool russian: !!l10n && l10n.isRussian
    readonly property bool actionable: typeof primaryAction === "function"
    readonly property string announcementKey: [phase, title, detail, maskedIp].join("|")
    readonly property string liveLabel: (russian ? "Статус подключения: " : "Connection status: ") + title
    readonly property int fadeDuration: reduceMotion ? 120 : 220
    readonly property real orbSize: horizontal ? 212 : (compact ? 208 : 236)
    readonly property Item liveRegion: layout.item ? layout.item.regionItem : null

    implicitWidth: layout.item ? layout.item.implicitWidth : 0
    implicitHeight: layout.item ? layout.item.implicitHeight : 0

    function orbStateOf(phase) {
        switch (phase) {
        case "connecting": return CalyraOrb.Connecting;
        case "degraded": return CalyraOrb.Warning;
        case "connected": return CalyraOrb.Connected;
        case "error": return CalyraOrb.Error;
        default: return CalyraOrb.Disconnected;
        }
    }

    // One line of text that cross-fades from what it showed when `fadeKey`
    // changes; other changes update it in place. The outgoing line keeps the
    // text, colour and style it was last settled with.
    component CrossFadeLine: Item {
        id: line
        property string fadeKey
        property string text
        property color color
        property string role: "bodyMedium"
        property int duration: 220
        property int alignment: Text.AlignHCenter
        // 0: as many lines as the text needs.
        property int maximumLines: 2
        readonly property bool fading: fade.running
        readonly property alias fadeDuration: fade.duration
        readonly property alias font: current.font

        property string heldKey
        property string heldText
        property color heldColor
        property string heldRole: "bodyMedium"
        property real progress: 1
        property bool ready: false

        implicitWidth: Math.max(current.implicitWidth, fading ? outgoing.implicitWidth : 0)
        implicitHeight: Math.max(current.implicitHeight, fading ? outgoing.implicitHeight : 0)

        function settle() {
            heldKey = fadeKey;
            heldText = text;
            heldColor = color;
            heldRole = role;
        }
        // The inputs of one change arrive one by one: what was shown is
        // settled only after the change is complete.
        onFadeKeyChanged: {
            if (!ready)
                return;
            if (fadeKey !== heldKey) {
                outgoing.text = heldText;
                outgoing.color = heldColor;
                outgoing.role = heldRole;
                fade.restart();
            }
            Qt.callLater(settle);
        }
        onTextChanged: Qt.callLater(settle)
        onColorChanged: Qt.callLater(settle)
        onRoleChanged: Qt.callLater(settle)
        Component.onCompleted: {
            settle();
            ready = true;
        }

        NumberAnimation {
            id: fade
            target: line
            property: "progress"
            from: 0
            to: 1
            duration: line.duration
            easing.type: Easing.OutQuad
        }
        CalyraText {
            id: outgoing
            width: line.width
            visible: line.fading
            opacity: 1 - line.progress
            horizontalAlignment: line.alignment
            maximumLineCount: line.maximumLines > 0 ? line.maximumLines : undefined
            elide: Text.ElideRight
            exposed: false
        }
        CalyraText {
            id: current
            width: line.width
            opacity: line.fading ? line.progress : 1
            text: line.text
            color: line.color
            role: line.role
            horizontalAlignment: line.alignment
            maximumLineCount: line.maximumLines > 0 ? line.maximumLines : undefined
            elide: Text.ElideRight
            exposed: false
        }
    }

    // The title and the detail lines, at least as tall as the layout asks.
    component StatusBlock: Item {
        id: block
        required property Item source
        property bool centred: true
        property bool blockCompact: false
        readonly property var detailSpec: {
            const s = source;
            const russian = s.russian;
            if (s.detailOverride !== "")
                return { text: s.detailOverride, tone: s.phase === "error" ? "danger" : "secondary", mono: false };
            switch (s.phase) {
            case "disconnected":
                return { text: s.actionHint !== "" ? s.actionHint
                                                   : (russian ? "Нажмите, чтобы подключиться" : "Tap to connect"),
                         tone: "secondary", mono: false };
            case "degraded":
                return { text: russian ? "VPN включён. Проверяем интернет…" : "VPN is on. Checking the internet…",
                         tone: "warning", mono: false };
            case "connected":
                if (s.maskedIp !== "")
                    return { text: "IP: " + s.maskedIp, tone: "secondary", mono: true };
                return { text: russian ? "Нажмите, чтобы отключиться" : "Tap to disconnect",
                         tone: "secondary", mono: false };
            case "error":
                return { text: s.detail, tone: "danger", mono: false };
            default:
                return { text: s.detail, tone: "secondary", mono: false };
            }
        }

        // The banner says the detail: all of it, or as its last sentences
        // after a title of its own (the stopped service's notice).
        readonly property bool detailElsewhere: {
            const elsewhere = source.detailShownElsewhere;
            const text = detailSpec.text;
            return elsewhere !== "" && text !== ""
                && (elsewhere === text || elsewhere.endsWith(". " + text));
        }

        implicitWidth: Math.max(titleLine.implicitWidth, detailLine.implicitWidth)
        // At least as tall as the layout asks, so the page does not jump as
        // the detail comes and goes; not while a banner shows (it says what
        // went wrong, and its way out follows the status closely).
        implicitHeight: source.detailShownElsewhere !== "" ? lines.implicitHeight
            : Math.max(source.horizontal ? 64 : (blockCompact ? 84 : 96), lines.implicitHeight)
        Accessible.ignored: true

        Column {
            id: lines
            width: parent.width
            CrossFadeLine {
                id: titleLine
                objectName: "connectionHero.title"
                width: parent.width
                fadeKey: block.source.title
                text: block.source.title
                color: CalyraTheme.textPrimary
                role: block.blockCompact ? "displaySmall" : "displayLarge"
                duration: block.source.fadeDuration
                alignment: block.centred ? Text.AlignHCenter : Text.AlignLeft
            }
            Item { width: 1; height: 8; visible: detailLine.visible }
            CrossFadeLine {
                id: detailLine
                objectName: "connectionHero.detail"
                visible: !block.detailElsewhere
                width: parent.width
                maximumLines: 0
                fadeKey: [block.source.phase, block.source.maskedIp, block.source.detail].join("\u001f")
                text: block.detailSpec.text
                color: block.detailSpec.tone === "danger" ? CalyraTheme.danger
                     : block.detailSpec.tone === "warning" ? CalyraTheme.warning
                     : CalyraTheme.textSecondary
                role: block.detailSpec.mono ? "dataMono" : "bodyMedium"
                duration: block.source.fadeDuration
                alignment: block.centred ? Text.AlignHCenter : Text.AlignLeft
            }
        }
    }

    component HeroOrb: CalyraOrb {
        required property Item source
        objectName: source.orbKey
        width: source.orbSize
        height: source.orbSize
        size: source.orbSize
        orbState: source.orbStateOf(source.phase)
        reduceMotion: source.reduceMotion
        tapAction: source.actionable ? source.primaryAction : null
        autofocus: source.orbAutofocus
        // The orb takes keyboard focus when it has an action; the keys a
        // button answers run it too.
        Keys.onReturnPressed: if (source.actionable) source.primaryAction()
        Keys.onEnterPressed: if (source.actionable) source.primaryAction()
        Keys.onSpacePressed: if (source.actionable) source.primaryAction()
    }

    component HeroLiveRegion: CalyraLiveRegion {
        required property Item source
        objectName: "connectionHero.liveRegion"
        announcementKey: source.announcementKey
        label: source.liveLabel
        value: source.detail
        button: true
        enabled: source.actionable
        tapAction: source.actionable ? source.primaryAction : null
    }

    Loader {
        id: layout
        width: hero.width
        sourceComponent: hero.horizontal ? horizontalLayout : verticalLayout
    }

    Component {
        id: verticalLayout
        HeroLiveRegion {
            id: region
            readonly property Item regionItem: region
            source: hero
            implicitWidth: Math.max(hero.orbSize, block.implicitWidth)
            implicitHeight: column.implicitHeight
            Column {
                id: column
                width: region.width
                spacing: hero.compact ? 20 : 28
                HeroOrb {
                    source: hero
                    anchors.horizontalCenter: parent.horizontalCenter
                }
                StatusBlock {
                    id: block
                    objectName: "connectionHero.statusBlock"
                    source: hero
                    width: parent.width
                    centred: true
                    blockCompact: hero.compact
                }
            }
        }
    }

    Component {
        id: horizontalLayout
        Item {
            id: row
            readonly property Item regionItem: orbRegion
            implicitWidth: hero.orbSize + 40 + Math.max(block.implicitWidth, trailingHolder.implicitWidth)
            implicitHeight: Math.max(hero.orbSize, texts.implicitHeight)

            HeroLiveRegion {
                id: orbRegion
                source: hero
                width: hero.orbSize
                height: hero.orbSize
                anchors.verticalCenter: parent.verticalCenter
                HeroOrb { source: hero }
            }
            Column {
                id: texts
                x: hero.orbSize + 40
                width: Math.max(0, row.width - x)
                anchors.verticalCenter: parent.verticalCenter
                StatusBlock {
                    id: block
                    objectName: "connectionHero.statusBlock"
                    source: hero
                    width: parent.width
                    centred: false
                    blockCompact: false
                }
                Item {
                    width: 1
                    height: 20
                    visible: hero.trailing !== null
                }
                Loader {
                    id: trailingHolder
                    objectName: "connectionHero.trailing"
                    width: Math.min(420, texts.width)
                    visible: hero.trailing !== null
                    sourceComponent: hero.trailing
                }
            }
        }
    }
}
