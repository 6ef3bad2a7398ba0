// Switches between children with an animation each time `key` changes: the
// outgoing and the incoming child are stacked, aligned by `alignment`.
// `fromScale`, `turns` and the curves pick the effect of each box. Out of
// sight (the box or what holds it hidden, as a closed sheet is) the switch
// takes effect at once: an animation nobody sees would still draw the window
// at each of its frames.
import QtQuick

Item {
    id: box
    property Component sourceComponent
    property var key
    property int alignment: Qt.AlignVCenter | Qt.AlignLeft
    property int duration: 300
    property real fromScale: 1
    property real fromOpacity: 0
    property real fromTurns: 0
    property int inCurve: Easing.Linear
    property int outCurve: Easing.Linear

    property int current: 0
    implicitWidth: Math.max(a.implicitWidth, b.implicitWidth)
    implicitHeight: Math.max(a.implicitHeight, b.implicitHeight)
    onKeyChanged: {
        const next = current === 0 ? b : a
        next.sourceComponent = sourceComponent
        current = 1 - current
    }
    component Slot: Loader {
        id: slot
        required property bool shown
        anchors.left: box.alignment & Qt.AlignLeft ? parent.left : undefined
        anchors.right: box.alignment & Qt.AlignRight ? parent.right : undefined
        anchors.horizontalCenter: box.alignment & Qt.AlignHCenter ? parent.horizontalCenter : undefined
        anchors.verticalCenter: parent.verticalCenter
        opacity: shown ? 1 : box.fromOpacity
        scale: shown ? 1 : box.fromScale
        rotation: shown ? 0 : 360 * box.fromTurns
        visible: opacity > 0
        Behavior on opacity { enabled: box.visible; NumberAnimation { duration: box.duration; easing.type: slot.shown ? box.inCurve : box.outCurve } }
        Behavior on scale { enabled: box.visible; NumberAnimation { duration: box.duration; easing.type: slot.shown ? box.inCurve : box.outCurve } }
        Behavior on rotation { enabled: box.visible; NumberAnimation { duration: box.duration } }
    }
    Slot { id: a; shown: box.current === 0; sourceComponent: box.sourceComponent }
    Slot { id: b; shown: box.current === 1 }
}
