// The mobile form of `showExtend`: the content as a full page that slides in
// from the right in 500 ms and out again when closed.
import QtQuick
import Quarn.Kit

Item {
    id: route
    readonly property bool sheetPresentation: true
    readonly property int sheetType: Sheets.Page
    property Component builder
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
        leave.duration = 500 * progress
        leave.start()
    }
    readonly property var fastOutSlowIn: [0.4, 0.0, 0.2, 1.0, 1, 1]
    NumberAnimation {
        id: enter; target: route; property: "progress"; to: 1; duration: 500; running: true
        easing.type: Easing.BezierSpline; easing.bezierCurve: route.fastOutSlowIn
    }
    NumberAnimation {
        id: leave; target: route; property: "progress"; to: 0
        easing.type: Easing.BezierSpline; easing.bezierCurve: route.fastOutSlowIn
        onFinished: {
            route.finished(route.result)
            route.destroy()
        }
    }
    Rectangle {
        id: page
        width: route.width
        height: route.height
        x: route.width * (1 - route.progress)
        color: Kit.colors.surface
        MouseArea { anchors.fill: parent }
    }
    Component.onCompleted: {
        if (!builder) return
        content = builder.createObject(page, { sheetType: sheetType })
        content.width = Qt.binding(() => page.width)
        content.height = Qt.binding(() => page.height)
    }
}
