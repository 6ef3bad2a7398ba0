// Fades and scales its content in once when first shown: opacity over the
// first 30 % of 300 ms, scale 0.7 to 1.
import QtQuick

Item {
    id: box
    default property alias content: inner.data
    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height
    Item {
        id: inner
        anchors.fill: parent
        opacity: 0
        scale: 0.7
    }
    ParallelAnimation {
        running: true
        NumberAnimation { target: inner; property: "opacity"; to: 1; duration: 90 }
        NumberAnimation { target: inner; property: "scale"; to: 1; duration: 300; easing.type: Easing.OutCubic }
    }
}
