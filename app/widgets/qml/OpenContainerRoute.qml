// The route of an open container: the moving surface, the closed view
// (captured, while it is replaced by its placeholder) and the open page.
import QtQuick
import Quarn.Kit

Item {
    id: route
    readonly property bool sheetPresentation: true
    readonly property int sheetType: Sheets.Page
    property Item closedItem
    property Component openComponent
    property rect beginRect
    property rect endRect
    property real progress: 0
    // 0 dismissed, 1 forward, 2 reverse, 3 completed
    property int status: 0
    property int previousStatus: -1
    readonly property bool interrupted: OpenContainerRules.interrupted(previousStatus, status)
    readonly property real pageOpacity: status === 3 ? 1 : OpenContainerRules.openOpacity(progress, status, interrupted)
    readonly property rect current: OpenContainerRules.rect(beginRect, endRect, progress, status, interrupted)
    readonly property Item page: openPart.children.length > 0 ? openPart.children[0] : null
    // What the open page closed with (null when it gave none, as a close by back does).
    property var returnValue: null
    signal dismissed(var result)
    readonly property bool closing: status === 2 || status === 0

    anchors.fill: parent
    z: 1000

    function setStatus(s) {
        previousStatus = status
        status = s
    }
    function measure() {
        endRect = Qt.rect(0, 0, route.width, route.height)
        if (closedItem) {
            const p = closedItem.mapToItem(route, 0, 0)
            beginRect = Qt.rect(p.x, p.y, closedItem.width, closedItem.height)
        }
    }
    function run(to) {
        anim.stop()
        anim.to = to
        anim.duration = OpenContainerRules.duration * Math.abs(to - progress)
        anim.start()
    }
    function open() {
        measure()
        setStatus(1)
        run(1)
    }
    // The close action of the open page: pops with `value` (null by default).
    function close(value) {
        if (status === 2 || status === 0) return
        returnValue = value === undefined ? null : value
        // The row may have moved while the page was open: measure it again after this frame.
        Qt.callLater(measure)
        setStatus(2)
        run(0)
    }
    // For tests and pictures: hold the transform at a progress.
    function hold(at) {
        anim.stop()
        progress = at
    }

    NumberAnimation {
        id: anim
        target: route
        property: "progress"
        onFinished: {
            if (route.progress >= 1) {
                route.setStatus(3)
            } else if (route.progress <= 0) {
                route.setStatus(0)
                route.dismissed(route.returnValue)
                route.destroy()
            }
        }
    }
    // The page is not dismissed by a tap outside it.
    MouseArea { anchors.fill: parent }
    Rectangle {
        id: surface
        x: route.current.x
        y: route.current.y
        width: route.current.width
        height: route.current.height
        color: Kit.colors.surface
        clip: true
        antialiasing: true
        ShaderEffectSource {
            objectName: "closedPart"
            sourceItem: route.closedItem
            hideSource: true
            opacity: route.status === 3 ? 0 : 1
            readonly property real fit: route.beginRect.width > 0 ? surface.width / route.beginRect.width : 1
            width: route.beginRect.width * fit
            height: route.beginRect.height * fit
        }
        Item {
            id: openPart
            objectName: "openPart"
            width: route.endRect.width
            height: route.endRect.height
            opacity: route.pageOpacity
        }
    }
    Component.onCompleted: {
        if (!openComponent) return
        const made = openComponent.createObject(openPart)
        made.width = Qt.binding(() => openPart.width)
        made.height = Qt.binding(() => openPart.height)
    }
}
