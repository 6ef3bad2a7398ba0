// A long press calls back; the content shrinks to 0.95 while held.
import QtQuick

Item {
    id: box
    default property alias content: inner.data
    signal longPressed()
    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height
    Item {
        id: inner
        anchors.fill: parent
        scale: area.held ? 0.95 : 1
        // The ease-out cubic curve: (0, 0), (0.58, 1).
        Behavior on scale { NumberAnimation { id: pressScale; duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.0, 0.0, 0.58, 1.0, 1, 1] } }
    }
    MouseArea {
        id: area
        property bool held: false
        anchors.fill: parent
        onPressAndHold: { held = true; box.longPressed() }
        onReleased: held = false
        onCanceled: held = false
    }
}
