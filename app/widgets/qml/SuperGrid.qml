// The dashboard grid while its layout is edited: the cards (maps with
// crossAxisCellCount, optionally mainAxisCellCount, and their own data, drawn
// by `cardDelegate`, which gets `card`) laid out by the spanning grid; a card
// without mainAxisCellCount is as high as its delegate's implicit height, as
// in the grid it stands for when not editing; drag one
// to preview the new order live, release it to let it fly to its place on
// the spring, press a card's close mark to shrink and fade it away. Every new
// list is reported through `changed`; `st.currentItems` is the latest.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: grid
    property var items: []
    property int crossAxisCount: 2
    property real mainAxisSpacing: 0
    property real crossAxisSpacing: 0
    property Component cardDelegate
    // A scroll view around the grid: dragging near its top or bottom edge scrolls it.
    property Flickable scrollView: null
    readonly property alias st: st
    readonly property alias layout: layout
    property real shakeAngle: 0
    // The pointer of the drag, relative to the grid.
    property point pointer
    signal changed()

    implicitHeight: layout.implicitHeight
    implicitWidth: 300

    function handleAdd(item) { st.handleAdd(item) }
    function rects() {
        const out = []
        for (let i = 0; i < repeater.count; ++i) {
            const c = repeater.itemAt(i)
            out.push(Qt.rect(c.x, c.y, c.width, c.height))
        }
        return out
    }
    function containerSize() { return Qt.size(layout.width, layout.height) }
    function cell(index) { return repeater.itemAt(index) }

    SuperGridState {
        id: st
        mainAxisSpacing: grid.mainAxisSpacing
        crossAxisSpacing: grid.crossAxisSpacing
        onChanged: grid.changed()
    }
    Component.onCompleted: st.items = items

    // The standard ease-in-out and ease-in curves.
    readonly property var easeInOut: [0.42, 0.0, 0.58, 1.0, 1, 1]
    readonly property var easeIn: [0.42, 0.0, 1.0, 1.0, 1, 1]
    // The wobble: one swing each 120 ms, forth and back.
    SequentialAnimation on shakeAngle {
        loops: Animation.Infinite
        running: st.length > 0
        NumberAnimation { objectName: "wobbleSwing"; from: -0.012; to: 0.012; duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: grid.easeInOut }
        NumberAnimation { from: 0.012; to: -0.012; duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: grid.easeInOut }
    }

    GridLayout {
        id: layout
        width: parent.width
        crossAxisCount: grid.crossAxisCount
        mainAxisSpacing: grid.mainAxisSpacing
        crossAxisSpacing: grid.crossAxisSpacing
        height: implicitHeight
        enabled: !st.dropping

        Repeater {
            id: repeater
            model: st.items
            delegate: Item {
                id: cell
                required property var modelData
                required property int index
                GridItem.crossAxisCellCount: modelData.crossAxisCellCount || 1
                GridItem.mainAxisCellCount: modelData.mainAxisCellCount || 0
                implicitHeight: content.item ? content.item.implicitHeight : 0
                readonly property bool dragged: st.dragIndex === index
                readonly property bool decorated: !st.dropping && !dragged
                readonly property point shift: (st.frame, st.displacement(index))
                // A new factor each time the wobble is built.
                readonly property real factor: decorated ? 0.7 + 0.3 * Math.random() : 0
                property bool markShown: true
                property bool pressedDown: false
                property point pressPoint
                property point grab

                Item {
                    id: mover
                    width: cell.width
                    height: cell.height
                    transform: Translate { x: cell.shift.x; y: cell.shift.y }
                    Item {
                        id: body
                        objectName: "card"
                        anchors.fill: parent
                        visible: !(st.dropping && cell.dragged)
                        rotation: cell.decorated ? grid.shakeAngle * cell.factor * 180 / Math.PI : 0
                        opacity: cell.dragged ? 0.6 : 1
                        CommonCard {
                            anchors.fill: parent
                            radius: 14
                            pressable: false
                            Loader {
                                id: content
                                width: parent.width
                                height: parent.height
                                sourceComponent: grid.cardDelegate
                                property var card: cell.modelData
                            }
                        }
                        ParallelAnimation {
                            id: vanish
                            NumberAnimation { objectName: "vanishScale"; target: body; property: "scale"; to: 0.4; duration: 300; easing.type: Easing.BezierSpline; easing.bezierCurve: grid.easeIn }
                            NumberAnimation { target: body; property: "opacity"; to: 0; duration: 300; easing.type: Easing.BezierSpline; easing.bezierCurve: grid.easeIn }
                            onFinished: st.deleteCard(cell.index, grid.rects(), grid.containerSize())
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        // A scroll view around the grid must not take the drag.
                        preventStealing: true
                        onPressed: mouse => {
                            cell.pressedDown = true
                            cell.pressPoint = Qt.point(mouse.x, mouse.y)
                        }
                        onPositionChanged: mouse => {
                            const p = mapToItem(layout, mouse.x, mouse.y)
                            if (st.dragIndex < 0 && cell.pressedDown && !st.dropping) {
                                if (Math.abs(mouse.x - cell.pressPoint.x) + Math.abs(mouse.y - cell.pressPoint.y) < 6) return
                                cell.grab = Qt.point(cell.pressPoint.x + cell.shift.x, cell.pressPoint.y + cell.shift.y)
                                st.dragStarted(cell.index, grid.rects(), grid.containerSize())
                            }
                            if (cell.dragged) {
                                proxy.x = p.x - cell.grab.x
                                proxy.y = p.y - cell.grab.y
                                grid.pointer = p
                                st.dragMoved(p)
                                grid.autoScroll()
                            }
                        }
                        onReleased: {
                            cell.pressedDown = false
                            if (cell.dragged) st.dragEnded(Qt.point(proxy.x, proxy.y))
                        }
                        onCanceled: {
                            cell.pressedDown = false
                            if (cell.dragged) st.dragEnded(Qt.point(proxy.x, proxy.y))
                        }
                    }
                    // The close mark: a filled icon button of 24 x 24, its
                    // close icon 20 across inside insets of 2.
                    AbstractButton {
                        id: closeMark
                        objectName: "closeMark"
                        visible: cell.decorated && cell.markShown
                        width: 24
                        height: 24
                        padding: 2
                        x: mover.width + 8 - width
                        y: -8
                        hoverEnabled: true
                        background: Rectangle {
                            radius: width / 2
                            color: closeMark.pressed || closeMark.hovered
                                   ? Qt.tint(Kit.colors.primary, Qt.rgba(1, 1, 1, 0.12)) : Kit.colors.primary
                            antialiasing: true
                        }
                        contentItem: CloseIcon {
                            objectName: "closeIcon"
                            size: 20
                            color: Kit.colors.onPrimary
                        }
                        onClicked: {
                            cell.markShown = false
                            vanish.start()
                        }
                    }
                }
            }
        }
    }

    // The dragged card under the pointer, then in flight on release.
    Item {
        id: proxy
        objectName: "dragProxy"
        visible: st.dragIndex >= 0
        width: st.dragSize.width
        height: st.dragSize.height
        Binding on x { when: st.dropping; value: st.flight.x }
        Binding on y { when: st.dropping; value: st.flight.y }
        z: 10
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: 17
            color: Qt.rgba(0, 0, 0, 0.12)
        }
        CommonCard {
            anchors.fill: parent
            radius: 14
            pressable: false
            Loader {
                width: parent.width
                height: parent.height
                active: st.dragIndex >= 0 && st.dragIndex < st.length
                sourceComponent: grid.cardDelegate
                property var card: active ? st.items[st.dragIndex] : null
            }
        }
    }

    function autoScroll() {
        if (!scrollView) return
        edgeTimer.running = st.dragIndex >= 0
    }
    Timer {
        id: edgeTimer
        interval: 16
        repeat: true
        onTriggered: {
            const f = grid.scrollView
            if (!f || st.dragIndex < 0) { running = false; return }
            const top = proxy.mapToItem(f, 0, 0).y
            const bottom = top + proxy.height
            const edge = 40
            let step = 0
            if (top < edge) step = -Math.min(40, edge - top)
            else if (bottom > f.height - edge) step = Math.min(40, bottom - (f.height - edge))
            const maxY = Math.max(0, f.contentHeight - f.height)
            const next = Math.max(0, Math.min(maxY, f.contentY + step / 4))
            if (next === f.contentY) return
            // The content moves under a pointer that stays put: the dragged card and
            // the pointer's place in the grid move with the scroll.
            const moved = next - f.contentY
            f.contentY = next
            proxy.y += moved
            grid.pointer = Qt.point(grid.pointer.x, grid.pointer.y + moved)
            st.dragMoved(grid.pointer)
        }
    }
}
