import QtQuick
import Quellmark.UiKit

// The Settings tab's page body over its screen model (`screen`): while the
// settings load only a progress indicator; then the error banner, the
// sections Connection, App, Updates, Notifications, Help and Documents, the
// sign-out panel and the version footer. Every tap goes to the model; the
// screen itself stores nothing.
Item {
    id: root
    property QtObject screen: null
    readonly property bool russian: screen ? screen.russian : false
    readonly property bool ready: screen !== null && !screen.isLoading

    function tr(english, russianText) {
        return russian ? russianText : english;
    }

    Column {
        objectName: "settings.loading"
        visible: root.screen !== null && root.screen.isLoading
        anchors.centerIn: parent
        CalyraProgressRing {
            anchors.horizontalCenter: parent.horizontalCenter
            Accessible.name: root.tr("Loading…", "Загрузка…")
        }
    }

    Flickable {
        id: scroller
        objectName: "settings.scroller"
        visible: root.ready
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height + 32
        clip: true
        FocusInView { flickable: scroller }

        Column {
            id: content
            width: scroller.width
            spacing: 24

            Column {
                width: parent.width
                visible: root.ready && root.screen.errorText !== ""
                spacing: 20
                CalyraErrorBanner {
                    objectName: "settings.error"
                    width: parent.width
                    icon: "error"
                    message: root.ready ? root.screen.errorText : ""
                    dismissAction: function() { root.screen.clearError(); }
                }
            }

            CalyraSection {
                objectName: "settings.connection"
                width: parent.width
                title: root.tr("Connection", "Подключение")

                CalyraSettingsRow {
                    objectName: root.ready ? root.screen.customerStateKey : ""
                    width: parent.width
                    icon: "shield"
                    iconVariant: "cyan"
                    title: root.ready ? root.screen.customerStateTitle : ""
                    subtitle: root.ready ? root.screen.customerStateBody : ""
                    tapAction: root.ready && root.screen.customerStateTappable
                               ? function() { root.screen.tapCustomerState(); } : null
                    trailing: CalyraRowValue {
                        objectName: "settings.customerState.chevron"
                        visible: root.ready && root.screen.customerStateTappable
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.protocol"
                    visible: root.ready && root.screen.showsProtocolRows
                    // The TV build starts here; on the desktop the focus stays
                    // where the click on the tab left it.
                    autofocus: visible && root.ready && root.screen.isTvMode
                    width: parent.width
                    icon: "swapHoriz"
                    iconVariant: "cyan"
                    title: root.tr("Protocol", "Протокол")
                    tapAction: function() { root.screen.editProtocol(); }
                    trailing: CalyraRowValue { value: root.ready ? root.screen.protocolValue : "" }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.routingMode"
                    visible: root.ready && root.screen.showsProtocolRows
                    width: parent.width
                    icon: "route"
                    iconVariant: "cyan"
                    title: root.tr("VPN traffic", "Трафик через VPN")
                    tapAction: function() { root.screen.editRoutingMode(); }
                    trailing: CalyraRowValue { value: root.ready ? root.screen.routingModeValue : "" }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.siteRules"
                    width: parent.width
                    icon: "globe"
                    iconVariant: "cyan"
                    title: root.tr("Sites", "Сайты")
                    subtitle: root.tr("Which go through VPN and which go direct",
                                      "Какие открывать через VPN, а какие напрямую")
                    tapAction: function() { root.screen.editSiteRules(); }
                    trailing: CalyraRowValue {
                        objectName: "settings.siteRules.value"
                        value: root.ready ? root.screen.sitesValue : ""
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.adBlocking"
                    visible: root.ready && root.screen.showsAdBlocking
                    width: parent.width
                    icon: "block"
                    iconVariant: "cyan"
                    title: root.tr("Block ads", "Блокировать рекламу")
                    subtitle: root.ready ? root.screen.adBlockingSubtitle : ""
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.adBlocking.switch"
                        value: root.ready && root.screen.adBlockingEnabled
                        semanticLabel: root.tr("Block ads", "Блокировать рекламу")
                        toggleAction: function(on) { root.screen.setAdBlocking(on); }
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.autoConnect"
                    width: parent.width
                    icon: "arrowForward"
                    iconVariant: "cyan"
                    title: root.tr("Auto-connect", "Автоподключение")
                    subtitle: root.tr("When the app opens", "При запуске приложения")
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.autoConnect.switch"
                        value: root.ready && root.screen.autoConnect
                        semanticLabel: root.tr("Auto-connect", "Автоподключение")
                        toggleAction: function(on) { root.screen.setAutoConnect(on); }
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.networks"
                    visible: root.ready && root.screen.autoConnect
                    width: parent.width
                    icon: "wifiLock"
                    iconVariant: "cyan"
                    title: root.tr("Networks", "Сети")
                    subtitle: root.tr("Where protection turns on while the app is open",
                                      "Где защита включается, пока приложение открыто")
                    tapAction: function() { root.screen.openNetworks(); }
                    trailing: CalyraRowValue {}
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.killSwitch"
                    width: parent.width
                    icon: "lock"
                    iconVariant: "cyan"
                    title: root.tr("Block traffic without VPN", "Блокировка без VPN")
                    subtitle: root.ready ? root.screen.trafficBlockSubtitle : ""
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.killSwitch.switch"
                        value: root.ready && root.screen.killSwitchEnabled
                        semanticLabel: root.tr("Block traffic without VPN", "Блокировка без VPN")
                        toggleAction: function(on) { root.screen.setKillSwitchEnabled(on); }
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.localNetwork"
                    width: parent.width
                    icon: "lan"
                    iconVariant: "cyan"
                    title: root.tr("Local network", "Локальная сеть")
                    subtitle: root.tr("Reach printers, TVs and other devices",
                                      "Принтеры, ТВ и другие устройства")
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.localNetwork.switch"
                        value: root.ready && root.screen.allowLanAccess
                        semanticLabel: root.tr("Local network", "Локальная сеть")
                        toggleAction: function(on) { root.screen.setAllowLanAccess(on); }
                    }
                }
            }

            CalyraSection {
                objectName: "settings.app"
                width: parent.width
                title: root.tr("App", "Приложение")

                CalyraSettingsRow {
                    width: parent.width
                    icon: "login"
                    iconVariant: "cyan"
                    title: root.tr("Open at login", "Запускать при входе")
                    subtitle: root.tr("When you sign in to Windows", "При входе в Windows")
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.launchOnStartup.switch"
                        value: root.ready && root.screen.launchOnStartup
                        semanticLabel: root.tr("Open at login", "Запускать при входе")
                        toggleAction: function(on) { root.screen.setLaunchOnStartup(on); }
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    width: parent.width
                    icon: "eyeOff"
                    iconVariant: "cyan"
                    title: root.tr("Start minimized", "Запускать свёрнутым")
                    subtitle: root.tr("In the tray or menu bar", "В трее или строке меню")
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.startMinimized.switch"
                        value: root.ready && root.screen.startMinimized
                        semanticLabel: root.tr("Start minimized", "Запускать свёрнутым")
                        toggleAction: function(on) { root.screen.setStartMinimized(on); }
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.closeAction"
                    width: parent.width
                    icon: "closeFullscreen"
                    iconVariant: "cyan"
                    title: root.tr("When closing the window", "При закрытии окна")
                    subtitle: root.ready ? root.screen.closeActionSubtitle : ""
                    tapAction: function() { root.screen.cycleCloseAction(); }
                    trailing: CalyraRowValue {
                        objectName: "settings.closeAction.value"
                        value: root.ready ? root.screen.closeActionLabel : ""
                    }
                }
            }

            CalyraSection {
                objectName: "settings.updates"
                width: parent.width
                title: root.tr("Updates", "Обновления")

                CalyraSettingsRow {
                    objectName: "settings.updateStatus"
                    width: parent.width
                    icon: "refresh"
                    iconVariant: "cyan"
                    title: root.tr("Update status", "Статус обновления")
                    subtitle: root.ready ? root.screen.updaterStatusSubtitle : ""
                    tapAction: function() { root.screen.checkForUpdates(); }
                    trailing: CalyraText {
                        objectName: "settings.updateStatus.value"
                        role: "labelLarge"
                        weight: 600
                        size: 14
                        color: CalyraTheme.textSecondary
                        text: root.ready ? root.screen.updaterStatusValue : ""
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.updaterAutoCheck"
                    width: parent.width
                    icon: "manageSearch"
                    iconVariant: "cyan"
                    title: root.tr("Check for updates", "Проверять обновления")
                    subtitle: root.tr("Automatically in the background", "Автоматически в фоне")
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.updaterAutoCheck.switch"
                        value: root.ready && root.screen.updaterAutoCheck
                        semanticLabel: root.tr("Check for updates", "Проверять обновления")
                        toggleAction: function(on) { root.screen.setUpdaterAutoCheck(on); }
                    }
                    showSeparator: root.ready && root.screen.showsUpdaterSwitches
                }
                CalyraSettingsRow {
                    objectName: "settings.updaterAutoInstall"
                    visible: root.ready && root.screen.showsUpdaterSwitches
                    width: parent.width
                    icon: "verified"
                    iconVariant: "cyan"
                    title: root.tr("Install updates automatically", "Устанавливать автоматически")
                    subtitle: root.ready ? root.screen.updaterAutoInstallSubtitle : ""
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.updaterAutoInstall.switch"
                        value: root.ready && root.screen.updaterAutoInstall
                        semanticLabel: root.tr("Install updates automatically",
                                               "Устанавливать автоматически")
                        toggleAction: function(on) { root.screen.setUpdaterAutoInstall(on); }
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.updaterReminders"
                    visible: root.ready && root.screen.showsUpdaterSwitches
                    width: parent.width
                    icon: "bellRinging"
                    iconVariant: "cyan"
                    title: root.tr("Update reminders", "Напоминать об обновлениях")
                    subtitle: root.ready ? root.screen.updaterReminderSubtitle : ""
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.updaterReminders.switch"
                        value: root.ready && root.screen.updaterRemindOnUpdate
                        semanticLabel: root.tr("Update reminders", "Напоминать об обновлениях")
                        toggleAction: function(on) { root.screen.setUpdaterRemindOnUpdate(on); }
                    }
                }
            }

            CalyraSection {
                objectName: "settings.notifications"
                width: parent.width
                title: root.tr("Notifications", "Уведомления")

                CalyraSettingsRow {
                    width: parent.width
                    icon: "bell"
                    iconVariant: "cyan"
                    title: root.tr("Push notifications", "Push-уведомления")
                    subtitle: root.tr("From Quellmark and support", "От Quellmark и поддержки")
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.pushNotifications.switch"
                        value: root.ready && root.screen.pushNotifications
                        semanticLabel: root.tr("Push notifications", "Push-уведомления")
                        toggleAction: function(on) { root.screen.setPushNotifications(on); }
                    }
                    showSeparator: true
                }
                CalyraSettingsRow {
                    width: parent.width
                    icon: "eventAvailable"
                    iconVariant: "cyan"
                    title: root.tr("Reminder", "Напоминание")
                    subtitle: root.tr("7 days before your plan ends", "За 7 дней до конца подписки")
                    trailing: CalyraToggleSwitch {
                        objectName: "settings.reminder.switch"
                        value: root.ready && root.screen.reminder
                        semanticLabel: root.tr("Reminder", "Напоминание")
                        toggleAction: function(on) { root.screen.setReminder(on); }
                    }
                }
            }

            CalyraSection {
                objectName: "settings.help"
                width: parent.width
                title: root.tr("Help", "Помощь")

                CalyraSettingsRow {
                    objectName: "settings.support"
                    width: parent.width
                    icon: "mail"
                    title: root.tr("Support", "Поддержка")
                    subtitle: root.tr("Secure form on the website", "Защищённая форма на сайте")
                    tapAction: function() { root.screen.openSupport(); }
                    trailing: CalyraRowValue {}
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.diagnostics"
                    width: parent.width
                    icon: "bug"
                    title: root.tr("Diagnostics", "Диагностика")
                    subtitle: root.tr("Problem report and connection repair",
                                      "Отчёт о проблеме и исправление подключения")
                    tapAction: function() { root.screen.openDiagnostics(); }
                    trailing: CalyraRowValue {}
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.serviceStatus"
                    width: parent.width
                    icon: "monitorHeart"
                    title: root.tr("Service status", "Статус сервиса")
                    subtitle: root.tr("Is everything working", "Работает ли сервис")
                    tapAction: function() { root.screen.openServiceStatus(); }
                    trailing: CalyraRowValue {}
                }
            }

            CalyraSection {
                objectName: "settings.documents"
                width: parent.width
                title: root.tr("Documents", "Документы")

                CalyraSettingsRow {
                    objectName: "settings.about"
                    width: parent.width
                    icon: "info"
                    title: root.tr("About", "О приложении")
                    subtitle: root.tr("App version", "Версия приложения")
                    tapAction: function() { root.screen.openAbout(); }
                    trailing: CalyraRowValue {}
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.privacy"
                    width: parent.width
                    icon: "document"
                    title: root.tr("Privacy", "Конфиденциальность")
                    tapAction: function() { root.screen.openPrivacy(); }
                    trailing: CalyraRowValue {}
                    showSeparator: true
                }
                CalyraSettingsRow {
                    objectName: "settings.terms"
                    width: parent.width
                    icon: "gavel"
                    title: root.tr("Terms, renewals, and refunds", "Условия, продление и возврат")
                    subtitle: root.tr("Current version", "Действующая редакция")
                    tapAction: function() { root.screen.openTerms(); }
                    trailing: CalyraRowValue {}
                }
            }

            CalyraPanel {
                objectName: "settings.signOutPanel"
                width: parent.width
                height: signOutRow.height
                radius: 16
                CalyraSettingsRow {
                    id: signOutRow
                    objectName: "settings.signOut"
                    width: parent.width
                    icon: "logout"
                    iconVariant: "red"
                    destructive: true
                    title: root.tr("Sign out", "Выйти из аккаунта")
                    tapAction: function() { root.screen.signOut(); }
                }
            }

            // The column's 24 px are the footer's 16 px of space and its 8
            // px of extra room above.
            CalyraText {
                objectName: "settings.footer"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                role: "labelSmall"
                color: CalyraTheme.textTertiary
                text: root.screen ? root.screen.footerText : ""
            }
        }
    }
}
