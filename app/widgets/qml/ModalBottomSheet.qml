// The mobile sheet: the content rises from the bottom edge over a dimmed
// screen, inside the safe area; a tap above it closes it with no result.
// Without scroll control it takes at most 9/16 of the height.
import QtQuick
import Quarn.Kit

Item {
    id: route
    readonly property bool sheetPresentation: true
    readonly property int sheetType: Sheets.BottomSheet
    property Component builder
    property bool scrollControlled: false
    property real progress: 0
    property bool closing: false
    property var result: undefined
    property Item content: null
    signal finished(var value)

    anchors.fill: parent
    z: 1000
    clip: true

    function close(value) {
        if (closing) return
        closing = true
        result = value
        enter.stop()
        leave.duration = 200 * progress
        leave.start()
    }
    NumberAnimation { id: enter; target: route; property: "progress"; to: 1; duration: 250; easing.type: Easing.OutCubic; running: true }
    NumberAnimation {
        id: leave
        target: route
        property: "progress"
        to: 0
        onFinished: {
            route.finished(route.result)
            route.destroy()
        }
    }
    Rectangle {
        objectName: "barrier"
        anchors.fill: parent
        color: "black"
        opacity: Sheets.barrier(route.progress)
        MouseArea { anchors.fill: parent; onClicked: route.close(undefined) }
    }
    Item {
        id: box
        width: route.width
        readonly property real limit: route.scrollControlled ? route.height : route.height * 9 / 16
        height: Math.min(limit, route.content ? route.content.implicitHeight : 0)
        y: route.height - height * route.progress
        MouseArea { anchors.fill: parent }
    }
    Component.onCompleted: {
        if (!builder) return
        content = builder.createObject(box, { sheetType: sheetType })
        content.width = Qt.binding(() => box.width)
        content.height = Qt.binding(() => box.height)
    }
}
