// A list whose rows are dragged to new places (by pressing and holding them;
// no drag handles). `moved(from, to)` reports the row's old index and the
// index it ends at. 80 is left free below the rows for the add button.
import QtQuick

ListView {
    id: list
    property int dragIndex: -1
    property real dragOffset: 0
    property real liftScale: 1
    property real startY: 0
    signal moved(int from, int to)
    clip: true
    bottomMargin: 80
    interactive: dragIndex < 0

    function startDrag(index, y) {
        dragIndex = index
        startY = y
        dragOffset = 0
    }
    function dragTo(y) { if (dragIndex >= 0) dragOffset = y - startY }
    // The row's centre decides where it lands.
    function finalIndex() {
        const row = itemAtIndex(dragIndex)
        if (!row) return dragIndex
        const centre = row.y + row.height / 2 + dragOffset
        const at = indexAt(width / 2, centre)
        if (at >= 0) return at
        return centre < 0 ? 0 : count - 1
    }
    function drop() {
        if (dragIndex < 0) return
        const from = dragIndex
        const to = finalIndex()
        dragIndex = -1
        dragOffset = 0
        if (to !== from) moved(from, to)
    }
}
