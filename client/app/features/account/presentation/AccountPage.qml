import QtQuick
import Quellmark.UiKit

// The account tab's page: the subscription with its status, time left,
// traffic and devices, the news entry, the web actions (renew, restore,
// manage, support, delete account), the referral card and sign-out. Every
// label comes from the view model; the actions and flags come from the
// route page. The page calls no backend itself.
Item {
    id: page

    property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    readonly property bool russian: !!l10n && l10n.isRussian
    function tr(english, russian) { return page.russian ? russian : english; }

    // The account view model's screen object (or a stand-in with the same
    // properties in tests).
    property var viewModel: null
    property var onRefresh: null
    property var onRenew: null
    property var onOpenNews: null
    property int unreadNewsCount: 0
    property var onRestoreAccess: null
    property string noSubscriptionTitle: ""
    property string noSubscriptionBody: ""
    property string noSubscriptionActionLabel: ""
    property var onNoSubscriptionAction: null
    property var onManageSubscription: null
    property var onSupport: null
    property var onDeleteAccount: null
    property var onOpenDevices: null
    property var onOpenRouters: null
    property bool showRenew: false
    property bool showRestore: false
    property bool allowsSubscriptionManagement: false
    property bool isRefreshing: false
    // "dd.MM HH:mm" of the last fetch, empty without one.
    property string lastRefreshedText: ""

    // A short notice for the shell's messenger (copy confirmations).
    signal notice(string text)

    readonly property bool vmReady: !!viewModel
    readonly property string status: vmReady ? viewModel.displayStatus : "unknown"
    readonly property bool isStale: vmReady && viewModel.isStale
    readonly property bool hasHistory: vmReady && viewModel.hasSubscription
                                       && !viewModel.isNeverSubscribed
    readonly property bool canRefresh: !!onRefresh
    readonly property bool canManage: allowsSubscriptionManagement && vmReady
                                      && viewModel.hasManageUrl
    readonly property bool canGetSupport: vmReady && viewModel.hasHelpUrl
    readonly property bool twoColumns: width >= 860
    readonly property real contentWidth: Math.min(width, 1000)

    // The countdown runs while the page is shown.
    property var countingModel: null
    function followModel() {
        if (countingModel === viewModel) return;
        if (countingModel) countingModel.stopCountdown();
        countingModel = viewModel;
        if (!countingModel) return;
        countingModel.setRussian(page.russian);
        countingModel.startCountdown();
    }
    onViewModelChanged: followModel()
    onRussianChanged: if (viewModel) viewModel.setRussian(russian)
    Component.onCompleted: followModel()
    Component.onDestruction: if (countingModel) countingModel.stopCountdown()

    function statusText(s) {
        switch (s) {
        case "active": return tr("Active", "Активна");
        case "grace": return tr("Grace period", "Льготный период");
        case "expired": return tr("Expired", "Истекла");
        case "suspended": return tr("Suspended", "Приостановлен");
        case "deviceLimit": return tr("Device limit", "Лимит устройств");
        }
        return tr("Checking", "Проверяем");
    }
    function badgeText(s) {
        switch (s) {
        case "active": return tr("Active", "Активна");
        case "grace": return tr("Grace", "Льготный");
        case "expired": return tr("Expired", "Истекла");
        case "suspended": return tr("Access suspended", "Доступ приостановлен");
        case "deviceLimit": return tr("Device limit", "Лимит устройств");
        }
        return "—";
    }
    function badgeVariant(s) {
        if (s === "active") return "success";
        if (s === "grace" || s === "deviceLimit") return "warning";
        if (s === "expired" || s === "suspended") return "danger";
        return "neutral";
    }
    function bannerText(s) {
        if (s === "grace") {
            return viewModel.graceDeadlineLabel !== ""
                ? tr("Renew by " + viewModel.graceDeadlineLabel + " to keep access.",
                     "Продлите до " + viewModel.graceDeadlineLabel + ", чтобы не потерять доступ.")
                : tr("Renew soon to keep access.", "Продлите подписку, чтобы не потерять доступ.");
        }
        if (s === "expired")
            return tr("Your plan has ended. Renew to connect again.",
                      "Подписка закончилась. Продлите её, чтобы снова подключаться.");
        if (s === "suspended")
            return tr("Access is suspended. Refresh or contact support.",
                      "Доступ приостановлен. Обновите данные или напишите в поддержку.");
        if (s === "deviceLimit")
            return tr("All device slots are in use. Free one below.",
                      "Все места заняты. Освободите одно ниже.");
        return "";
    }
    function progressColor(s) {
        if (s === "grace" || s === "deviceLimit") return CalyraTheme.warning;
        if (s === "expired" || s === "suspended") return CalyraTheme.danger;
        return CalyraTheme.accent;
    }
    function copyReferral() {
        if (!viewModel.copyReferralCode()) return;
        page.notice(viewModel.hasReferralWebLink
                    ? tr("Invite link copied", "Ссылка-приглашение скопирована")
                    : tr("Code copied", "Код скопирован"));
    }

    Flickable {
        id: scroller
        objectName: "account.scroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height + 48
        clip: true
        FocusInView { flickable: scroller }

        // Where the person left the page. A refresh shows the cached account
        // for a moment, shorter than the fresh one (what only a fresh answer
        // allows is hidden), and the scroller pulls the page up to the
        // shorter content. When the content grows back the page returns to
        // the person's place, so that their next click lands on the row they
        // aimed at.
        property real heldY: 0
        property bool restoring: false
        // The sizes the last move was made at: the scroller's own moves come
        // with a new size, before the size's change is announced.
        property real sizedContent: 0
        property real sizedView: 0
        function lowestY() { return Math.max(0, contentHeight - height); }
        onContentYChanged: {
            if (restoring || (!moving && (contentHeight !== sizedContent || height !== sizedView)))
                return;
            // Pulled up to the new bottom by content that shrank.
            if (!moving && contentY < heldY && contentY >= lowestY() - 0.5) return;
            heldY = contentY;
        }
        onMovementEnded: heldY = contentY
        function returnToHeld() {
            sizedContent = contentHeight;
            sizedView = height;
            const wanted = Math.min(heldY, lowestY());
            if (moving || Math.abs(wanted - contentY) < 0.5) return;
            restoring = true;
            contentY = wanted;
            restoring = false;
        }
        onContentHeightChanged: returnToHeld()
        onHeightChanged: returnToHeld()

        Item {
            id: content
            x: (scroller.width - page.contentWidth) / 2
            width: page.contentWidth
            height: page.twoColumns ? Math.max(mainColumn.height, sideColumn.height)
                                    : mainColumn.height + 16 + sideColumn.height

            Column {
                id: mainColumn
                objectName: "account.mainColumn"
                width: page.twoColumns ? (content.width - 24) * 0.58 : content.width
                spacing: 16

                // Never subscribed: the activation hand-off.
                CalyraPanel {
                    objectName: "account.noSubscription"
                    visible: page.vmReady && !page.hasHistory
                    width: parent.width
                    height: noSubColumn.height + 32
                    Column {
                        id: noSubColumn
                        x: 16; y: 16
                        width: parent.width - 32
                        spacing: 12
                        CalyraText {
                            width: parent.width
                            role: "titleMedium"
                            text: page.noSubscriptionTitle
                        }
                        CalyraText {
                            width: parent.width
                            color: CalyraTheme.textSecondary
                            text: page.noSubscriptionBody
                        }
                        CalyraPrimaryButton {
                            objectName: "account.noSubscription.primary"
                            visible: !!page.onNoSubscriptionAction
                            label: page.noSubscriptionActionLabel
                            pressAction: page.onNoSubscriptionAction
                        }
                        CalyraSecondaryButton {
                            objectName: "account.noSubscription.support"
                            visible: !!page.onSupport
                            label: page.tr("Support", "Поддержка")
                            pressAction: page.onSupport
                        }
                    }
                }

                CalyraNoticeBanner {
                    objectName: "account.statusBanner"
                    width: parent.width
                    visible: page.hasHistory && !page.isStale && message !== ""
                    message: page.vmReady ? page.bannerText(page.status) : ""
                    tone: page.status === "expired" || page.status === "suspended" ? "danger"
                                                                                   : "warning"
                }

                CalyraPanel {
                    id: subscriptionCard
                    objectName: "account.subscription"
                    visible: page.hasHistory
                    width: parent.width
                    height: subColumn.height + 32
                    Accessible.role: Accessible.StaticText
                    Accessible.name: page.statusText(page.status)
                    Accessible.description: page.vmReady
                        ? viewModel.planNameLabel + ". " + viewModel.expiryLabel : ""

                    Column {
                        id: subColumn
                        x: 16; y: 16
                        width: parent.width - 32
                        spacing: 10

                        Flow {
                            width: parent.width
                            spacing: 12
                            Column {
                                width: subscriptionCard.width >= 340 ? parent.width - 140
                                                                     : parent.width
                                CalyraText {
                                    objectName: "account.planName"
                                    visible: page.status !== "active"
                                    width: parent.width
                                    role: "titleMedium"
                                    text: page.vmReady ? viewModel.planNameLabel : ""
                                }
                                CalyraText {
                                    objectName: "account.planSubtitle"
                                    width: parent.width
                                    role: page.status === "active" ? "titleMedium" : "bodyMedium"
                                    text: page.vmReady ? viewModel.planSubtitle : ""
                                }
                            }
                            CalyraStatusPill {
                                objectName: "account.statusBadge"
                                label: page.badgeText(page.status)
                                variant: page.badgeVariant(page.status)
                            }
                        }

                        Item {
                            width: parent.width
                            height: remainingLabel.height
                            Accessible.role: Accessible.ProgressBar
                            Accessible.name: page.tr("Remaining", "Осталось")
                            Accessible.description: remainingValue.text
                            CalyraText {
                                id: remainingLabel
                                text: page.tr("Remaining", "Осталось")
                                color: CalyraTheme.textSecondary
                            }
                            CalyraText {
                                id: remainingValue
                                objectName: "account.remainingDays"
                                anchors.right: parent.right
                                text: page.vmReady ? viewModel.remainingDaysLabel : ""
                            }
                        }
                        Rectangle {
                            width: parent.width
                            height: 6
                            radius: 3
                            color: CalyraTheme.hairline
                            Rectangle {
                                objectName: "account.progress"
                                height: parent.height
                                radius: 3
                                color: page.progressColor(page.status)
                                width: parent.width * (page.vmReady ? viewModel.progressFraction : 0)
                                Behavior on width {
                                    enabled: !CalyraTheme.motionReduced
                                    NumberAnimation { duration: 480; easing.type: Easing.OutCubic }
                                }
                            }
                        }
                        CalyraText {
                            objectName: "account.validUntil"
                            width: parent.width
                            textFormat: Text.StyledText
                            text: page.tr("Valid until ", "Действует до ") + "<b>"
                                  + (page.vmReady ? viewModel.expiryLabel : "") + "</b>"
                        }
                        CalyraText {
                            objectName: "account.countdown"
                            width: parent.width
                            visible: page.vmReady && viewModel.countdownLabel !== ""
                                     && Math.max(0, viewModel.daysRemaining) < 3
                            textFormat: Text.StyledText
                            text: page.tr("Remaining: ", "Осталось: ") + "<b>"
                                  + (page.vmReady ? viewModel.countdownLabel : "") + "</b>"
                        }
                    }
                }

                CalyraPrimaryButton {
                    objectName: "account.renew"
                    visible: page.hasHistory && page.showRenew
                    label: page.tr("Renew subscription", "Продлить подписку")
                    pressAction: page.isStale ? null
                                              : (page.onRenew || page.onManageSubscription)
                }
            }

            Column {
                id: sideColumn
                objectName: "account.sideColumn"
                x: page.twoColumns ? mainColumn.width + 24 : 0
                y: page.twoColumns ? 0 : mainColumn.height + 16
                width: page.twoColumns ? content.width - mainColumn.width - 24 : content.width
                spacing: 16

                CalyraPanel {
                    visible: page.hasHistory
                    width: parent.width
                    height: devicesColumn.height
                    Column {
                        id: devicesColumn
                        width: parent.width
                        CalyraSettingsRow {
                            objectName: "account.devices"
                            icon: "devices"
                            width: parent.width
                            title: page.tr("Devices", "Устройства")
                            subtitle: page.vmReady ? viewModel.deviceUsageLabel : ""
                            tapAction: page.onOpenDevices
                                ? function() { page.onOpenDevices(page.status === "deviceLimit"); }
                                : null
                        }
                        CalyraSettingsRow {
                            objectName: "account.routers"
                            icon: "router"
                            visible: page.vmReady && viewModel.canConnect
                            width: parent.width
                            title: page.tr("Router & TV", "Роутер и ТВ")
                            tapAction: page.onOpenRouters
                        }
                    }
                }

                CalyraSettingsRow {
                    objectName: "account.news"
                    icon: "news"
                    width: parent.width
                    title: page.tr("News", "Новости")
                    tapAction: page.onOpenNews
                    Accessible.description: newsBadge.visible
                        ? page.tr("Unread: ", "Непрочитанных: ") + newsBadge.label : ""
                    // The unread count as a badge, shown only above 0.
                    trailing: Rectangle {
                        id: newsBadge
                        objectName: "account.news.badge"
                        readonly property string label: page.unreadNewsCount > 0
                                                        ? String(page.unreadNewsCount) : ""
                        visible: label !== ""
                        implicitHeight: visible ? badgeText.implicitHeight + 4 : 0
                        implicitWidth: visible ? Math.max(implicitHeight,
                                                          badgeText.implicitWidth + 12) : 0
                        radius: height / 2
                        color: CalyraTheme.accent
                        CalyraText {
                            id: badgeText
                            anchors.centerIn: parent
                            role: "labelMedium"
                            weight: 600
                            color: CalyraTheme.onAccent
                            text: newsBadge.label
                            exposed: false
                        }
                    }
                }

                CalyraPanel {
                    objectName: "account.traffic"
                    visible: page.hasHistory && page.vmReady && viewModel.hasKnownTraffic
                    width: parent.width
                    height: trafficColumn.height + 32
                    Column {
                        id: trafficColumn
                        x: 16; y: 16
                        width: parent.width - 32
                        CalyraText {
                            text: page.tr("Traffic", "Трафик")
                            color: CalyraTheme.textSecondary
                        }
                        CalyraText {
                            width: parent.width
                            readonly property string label: page.vmReady ? viewModel.trafficLabel : ""
                            role: /^[\d\s.,]+$/.test(label) ? "displaySmall" : "titleMedium"
                            text: label
                        }
                    }
                }

                CalyraPrimaryButton {
                    objectName: "account.restore"
                    visible: page.hasHistory && page.showRestore
                             && (page.status === "expired" || page.status === "suspended")
                    label: page.tr("Restore access", "Восстановить доступ")
                    pressAction: page.onRestoreAccess
                }

                CalyraPanel {
                    objectName: "account.actions"
                    visible: (page.hasHistory || page.canRefresh)
                             && (page.canRefresh || page.canManage || page.canGetSupport)
                    width: parent.width
                    height: actionsColumn.height
                    Column {
                        id: actionsColumn
                        width: parent.width
                        CalyraSettingsRow {
                            objectName: "account.refresh"
                            icon: "refresh"
                            visible: page.canRefresh
                            enabled: !page.isRefreshing
                            width: parent.width
                            title: page.isRefreshing ? page.tr("Refreshing…", "Обновляем…")
                                                     : page.tr("Refresh", "Обновить")
                            subtitle: page.lastRefreshedText !== ""
                                      ? page.tr("Updated ", "Обновлено ") + page.lastRefreshedText
                                      : page.tr("Plan and devices", "Подписка и устройства")
                            tapAction: page.onRefresh
                        }
                        CalyraSettingsRow {
                            objectName: "account.manageSubscription"
                            icon: "creditCard"
                            visible: page.canManage
                            width: parent.width
                            title: page.tr("Manage subscription", "Управление подпиской")
                            subtitle: page.tr("Payment, renewal and plan", "Оплата, продление, тариф")
                            tapAction: page.onManageSubscription
                        }
                        CalyraSettingsRow {
                            objectName: "account.support"
                            icon: "help"
                            visible: page.canGetSupport
                            width: parent.width
                            title: page.tr("Support", "Поддержка")
                            subtitle: page.tr("Help and instructions", "Помощь и инструкции")
                            tapAction: page.onSupport
                        }
                    }
                }

                CalyraPanel {
                    objectName: "account.referral"
                    visible: page.hasHistory && page.vmReady && viewModel.referralCode !== ""
                    width: parent.width
                    height: referralColumn.height + 32
                    Column {
                        id: referralColumn
                        x: 16; y: 16
                        width: parent.width - 32
                        spacing: 8
                        CalyraText {
                            role: "titleMedium"
                            text: page.tr("Invite a friend", "Пригласите друга")
                        }
                        CalyraText {
                            width: parent.width
                            color: CalyraTheme.textSecondary
                            text: page.tr("+7 days for you, +3 days for your friend",
                                          "+7 дней вам, +3 дня другу")
                        }
                        CalyraSettingsRow {
                            objectName: "account.referralCode"
                            width: parent.width
                            title: page.vmReady ? viewModel.referralCode : ""
                            icon: "copy"
                            tapAction: function() { page.copyReferral(); }
                            Accessible.role: Accessible.Button
                            Accessible.name: page.tr("Copy invite code", "Скопировать код приглашения")
                            Accessible.description: title
                        }
                    }
                }

                CalyraErrorBanner {
                    objectName: "account.error"
                    visible: message !== ""
                    width: parent.width
                    message: page.vmReady ? viewModel.errorMessage : ""
                }

                CalyraPanel {
                    width: parent.width
                    height: signOutColumn.height
                    Column {
                        id: signOutColumn
                        width: parent.width
                        CalyraSettingsRow {
                            objectName: "account.signOut"
                            icon: "logout"
                            width: parent.width
                            enabled: !(page.vmReady && viewModel.isLoggingOut)
                            title: page.tr("Sign out", "Выйти из аккаунта")
                            subtitle: page.vmReady && viewModel.email !== ""
                                      ? page.tr("Signed in as ", "Вход выполнен: ") + viewModel.email
                                      : ""
                            tapAction: function() { page.viewModel.logout(); }
                        }
                        CalyraSettingsRow {
                            objectName: "account.signOutEverywhere"
                            icon: "logout"
                            visible: page.vmReady && viewModel.canLogoutAllDevices
                            enabled: !(page.vmReady && viewModel.isLoggingOutAllDevices)
                            width: parent.width
                            title: page.tr("Sign out on all devices", "Выйти со всех устройств")
                            tapAction: function() { page.viewModel.logoutAllDevices(); }
                        }
                        CalyraSettingsRow {
                            objectName: "account.delete"
                            icon: "delete"
                            width: parent.width
                            destructive: true
                            title: page.tr("Delete account", "Удалить аккаунт")
                            subtitle: page.tr("Opens a secure page", "Откроется защищённая страница")
                            tapAction: function() { deleteDialog.visible = true; }
                        }
                    }
                }
            }
        }
    }

    // Deleting asks first; only "Continue" goes on to the web page. The
    // question covers the whole window, the tab bar too. It takes the
    // keyboard focus while shown and gives it back to the control that
    // opened it (the page when that is gone); Escape answers "Cancel".
    CalyraModalLayer {
        id: deleteDialog
        objectName: "account.deleteDialog"
        visible: false
        parent: page.Window.window ? page.Window.window.contentItem : page
        z: 1000
        initialFocus: deleteCancel
        fallbackFocus: page
        Keys.onEscapePressed: deleteDialog.visible = false
        CalyraPanel {
            anchors.centerIn: parent
            width: Math.min(parent.width - 32, 420)
            height: dialogColumn.height + 32
            Column {
                id: dialogColumn
                x: 16; y: 16
                width: parent.width - 32
                spacing: 12
                CalyraText {
                    width: parent.width
                    role: "titleMedium"
                    text: page.tr("Delete your account?", "Удалить аккаунт?")
                }
                CalyraText {
                    width: parent.width
                    text: page.tr("We’ll open a secure page where you can confirm deleting your personal data.",
                                  "Откроем защищённую страницу, где можно подтвердить удаление персональных данных.")
                }
                Row {
                    spacing: 12
                    CalyraSecondaryButton {
                        id: deleteCancel
                        objectName: "account.delete.cancel"
                        // The keyboard stays on the question's two buttons:
                        // the controls under it are out of reach until it is
                        // answered.
                        KeyNavigation.tab: deleteConfirm
                        KeyNavigation.backtab: deleteConfirm
                        label: page.tr("Cancel", "Отмена")
                        pressAction: function() { deleteDialog.visible = false; }
                    }
                    CalyraPrimaryButton {
                        id: deleteConfirm
                        objectName: "account.delete.confirm"
                        KeyNavigation.tab: deleteCancel
                        KeyNavigation.backtab: deleteCancel
                        label: page.tr("Continue", "Продолжить")
                        pressAction: function() {
                            deleteDialog.visible = false;
                            if (page.onDeleteAccount) page.onDeleteAccount();
                        }
                    }
                }
            }
        }
    }
}
