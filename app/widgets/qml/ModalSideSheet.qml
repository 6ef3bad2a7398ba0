// A modal side sheet from the right edge: the screen behind dimmed (black
// at 54 %, on the ease curve) and optionally blurred; the sheet slides in on
// the standard-decelerate curve in 300 ms and out in 200 ms. A tap on the
// dimmed area closes it with no result.
import QtQuick
import Quarn.Kit

Item {
    id: route
    readonly property bool sheetPresentation: true
    readonly property int sheetType: Sheets.SideSheet
    property Component builder
    property real maxWidth: Sheets.sideSheetWidth
    property real blurSigma: 0
    property Item blurSource: null
    property bool scrollControlled: false
    property real progress: 0
    property bool closing: false
    property var result: undefined
    readonly property alias sheet: sheet
    readonly property Item content: sheet.content
    signal finished(var value)

    anchors.fill: parent
    z: 1000
    clip: true

    function close(value) {
        if (closing) return
        closing = true
        result = value
        enter.stop()
        leave.duration = Sheets.reverseMs * progress
        leave.start()
    }

    NumberAnimation { id: enter; target: route; property: "progress"; to: 1; duration: Sheets.forwardMs; running: true }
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

    Loader {
        objectName: "blur"
        anchors.fill: parent
        active: route.blurSigma > 0 && route.blurSource !== null
        sourceComponent: BlurBehind { source: route.blurSource; opacity: Math.min(1, route.progress * 2) }
    }
    Rectangle {
        objectName: "barrier"
        anchors.fill: parent
        color: "black"
        opacity: Sheets.barrier(route.progress)
        MouseArea {
            anchors.fill: parent
            onClicked: route.close(undefined)
        }
    }
    SideSheet {
        id: sheet
        width: Math.min(route.maxWidth, route.width)
        height: route.height
        x: Sheets.sheetX(route.width, width, Sheets.value(route.progress))
        builder: route.builder
        sheetType: route.sheetType
    }
}
