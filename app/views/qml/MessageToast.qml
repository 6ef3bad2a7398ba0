// Shows the message manager's toasts one at a time near the bottom.
import QtQuick
import Quarn.Kit

Rectangle {
    id: toast
    required property QtObject manager
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 32
    width: Math.min(label.implicitWidth + 32, parent.width - 32)
    height: label.implicitHeight + 24
    radius: 8
    color: Kit.colors.inverseSurface
    visible: manager.current !== ""
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, toast.parent.width - 64)
        wrapMode: Text.Wrap
        text: toast.manager.current
        color: Kit.colors.onInverseSurface
        font: Kit.font("bodyMedium")
    }
    // Each toast gets its own display time, counted from when it shows.
    Timer {
        id: timer
        interval: toast.manager.durationMs
        onTriggered: toast.manager.shown()
    }
    Connections {
        target: toast.manager
        function onCurrentChanged() { if (toast.manager.current !== "") timer.restart() }
    }
    Component.onCompleted: if (manager.current !== "") timer.restart()
}
