import QtQuick

// The account view model's screen object as the tests script it: plain
// labels, and the actions and countdown calls recorded.
QtObject {
    property string displayStatus: "active"
    property string planNameLabel: "Quellmark 1 month"
    property string planSubtitle: "Premium subscription"
    property string expiryLabel: "26 January 2027"
    property string graceDeadlineLabel: ""
    property int daysRemaining: 10
    property real progressFraction: 0.33
    property string remainingDaysLabel: "10 of 30 days"
    property string countdownLabel: "10 d 0 h"
    property bool hasKnownTraffic: true
    property string trafficLabel: "Unlimited"
    property string deviceUsageLabel: "2 of 3"
    property bool canLogoutAllDevices: false
    property bool hasSubscription: true
    property bool isNeverSubscribed: false
    property bool isStale: false
    property bool canConnect: true
    property bool hasHelpUrl: true
    property string helpUrl: "https://quellmark.net/support"
    property bool hasManageUrl: true
    property string email: "person@example.com"
    property string referralCode: "CODE7"
    property bool hasReferralWebLink: false
    property string errorMessage: ""
    property bool isLoggingOut: false
    property bool isLoggingOutAllDevices: false
    property bool russian: false
    property bool copies: true
    property var calls: []

    function record(name) {
        const next = calls.slice();
        next.push(name);
        calls = next;
    }
    function setRussian(value) { russian = value; }
    function startCountdown() { record("startCountdown"); }
    function stopCountdown() { record("stopCountdown"); }
    function logout() { record("logout"); }
    function logoutAllDevices() { record("logoutAllDevices"); }
    function copyReferralCode() { record("copy"); return copies; }
}
