// The mobile form of `showExtend`: the content as a full page that comes in
// with the app's page transition (500 ms), the content below (`below`)
// drifting a third to the left beside the shadow band, and back when closed.
import QtQuick
import Quarn.Kit

Item {
    id: route
    readonly property bool sheetPresentation: true
    readonly property int sheetType: Sheets.Page
    property Component builder
    // What this page covers: moved by the transition, restored when it goes.
    property Item below: null
    property bool closing: false
    property var result: undefined
    property Item content: null
    readonly property alias motion: motion
    readonly property Item pageItem: page
    signal finished(var value)

    anchors.fill: parent
    z: 1000
    clip: true

    function close(value) {
        if (closing) return
        closing = true
        result = value
        motion.pop()
    }

    CommonPageTransition {
        id: motion
        objectName: "pageTransition"
        anchors.fill: parent
        onPopped: {
            route.release()
            route.finished(route.result)
            route.destroy()
        }
    }
    Translate { id: drift; x: motion.belowX }
    function release() {
        if (!below) return
        const kept = []
        for (let i = 0; i < below.transform.length; ++i)
            if (below.transform[i] !== drift) kept.push(below.transform[i])
        below.transform = kept
        below = null
    }
    Component.onDestruction: release()

    Rectangle {
        id: page
        objectName: "extendPage"
        width: route.width
        height: route.height
        x: motion.pageX
        z: 2
        color: Kit.colors.surface
        MouseArea { anchors.fill: parent }
    }
    Component.onCompleted: {
        if (below) {
            const list = []
            for (let i = 0; i < below.transform.length; ++i) list.push(below.transform[i])
            list.push(drift)
            below.transform = list
        }
        motion.push()
        if (!builder) return
        content = builder.createObject(page, { sheetType: sheetType })
        content.width = Qt.binding(() => page.width)
        content.height = Qt.binding(() => page.height)
    }
}
