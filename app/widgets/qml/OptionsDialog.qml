// Picks one of `options`: one radio row each; a tap on a row closes with its
// option, a change of the group closes with the new value (nothing when the
// selected radio is toggled off); dismissing closes with nothing. The row of
// the current value is scrolled into view once shown.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

CommonDialog {
    id: dialog
    property var options: []
    property var value
    property var textOf: o => String(o)
    readonly property alias rows: repeater

    function rowOf(index) { return repeater.itemAt(index) }

    Column {
        id: column
        width: parent.width
        topPadding: 16
        bottomPadding: 16
        RadioGroup {
            id: group
            width: parent.width
            value: dialog.value
            onChanged: v => dialog.closeWith(v === null ? undefined : v)
            Column {
                width: parent.width
                Repeater {
                    id: repeater
                    model: dialog.options
                    ListItem {
                        required property var modelData
                        width: column.width - 16
                        x: 8
                        title: dialog.textOf(modelData)
                        leftInset: 12
                        rightInset: 16
                        horizontalTitleGap: 8
                        minVerticalInset: 12
                        delegate: ({ type: "radio", value: modelData, onTap: () => dialog.closeWith(modelData) })
                    }
                }
            }
        }
    }
    // The content box is a scroll view; bring the current row into view.
    onOpened: {
        const at = options.indexOf(value)
        const row = at >= 0 ? repeater.itemAt(at) : null
        const flick = contentItem ? contentItem.contentItem : null
        if (!row || !flick || flick.contentY === undefined) return
        const y = row.mapToItem(flick.contentItem, 0, 0).y
        if (y + row.height > flick.contentY + flick.height)
            flick.contentY = Math.min(y + row.height - flick.height, Math.max(0, flick.contentHeight - flick.height))
        else if (y < flick.contentY)
            flick.contentY = y
    }
    readonly property real scrolled: contentItem && contentItem.contentItem ? contentItem.contentItem.contentY : 0
}
