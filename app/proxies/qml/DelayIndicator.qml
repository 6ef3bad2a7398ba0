// The dashboard's delay chip: a small rounded chip with "85ms", tinted by the
// value; nothing while untested, testing or failed.
import QtQuick
import Quarn.Kit
import Quarn.Proxies.Kit

Rectangle {
    id: chip
    property var delay: undefined
    property bool compact: false
    readonly property var state_: ProxiesKit.delayChip(delay)
    visible: state_.visible
    radius: height / 2
    color: Qt.alpha(state_.color, 0.15)
    implicitWidth: t.implicitWidth + 12
    implicitHeight: t.implicitHeight + 4
    Text {
        id: t
        anchors.centerIn: parent
        text: chip.state_.text
        color: chip.state_.color
        font.pointSize: chip.compact ? 10 : 11
        font.weight: Font.DemiBold
    }
}
