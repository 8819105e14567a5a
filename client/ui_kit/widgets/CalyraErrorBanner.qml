import QtQuick
import Quellmark.UiKit

// A notice banner in the danger tone whose message is always announced.
CalyraNoticeBanner {
    tone: "danger"
    announce: true
}
