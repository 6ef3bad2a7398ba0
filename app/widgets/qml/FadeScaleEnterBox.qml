// Fades and scales its content in once when first shown: one 300 ms run
// through ease-in-out; the opacity follows its first 30 %, the scale goes
// from 0.7 to 1 through the legacy-decelerate curve.
import QtQuick
import Quarn.Kit

Item {
    id: box
    default property alias content: inner.data
    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height
    property real progress: 0
    Item {
        id: inner
        anchors.fill: parent
        opacity: OpenContainerRules.enterOpacity(box.progress)
        scale: OpenContainerRules.enterScale(box.progress)
    }
    NumberAnimation on progress { from: 0; to: 1; duration: 300; running: true }
}
