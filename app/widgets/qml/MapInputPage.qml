// Edits an ordered map of texts, given and reported as a list of [key, value]
// pairs (the order is the display order): as the list page, with a key field
// whose value must be new, and the dragged row lifted to 1.02.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: page
    property string title
    property var entries: []
    property var titleOf: entry => entry[0]
    property var subtitleOf: entry => entry[1]
    signal changed(var entries)
    readonly property alias list: list

    function keyValidator(editingKey) {
        return key => Editing.keyError(page.entries, key, editingKey)
    }
    function handleAddOrEdit(entry) {
        const editingKey = entry === undefined ? undefined : entry[0]
        return Popups.showCommonDialog(page, addDialog, {
            title: page.title,
            keyField: { label: appLocalizations.key, value: entry === undefined ? "" : entry[0],
                        validator: page.keyValidator(editingKey) },
            valueField: { label: appLocalizations.value, value: entry === undefined ? "" : entry[1] }
        }, result => {
            if (result === undefined || result === null) return
            page.changed(Editing.addOrEditEntry(page.entries, result, editingKey))
        })
    }
    function handleDelete(entry) { page.changed(Editing.removeEntry(page.entries, entry[0], entry[1])) }
    function handleMove(oldIndex, finalIndex) { page.changed(Editing.moveEntry(page.entries, oldIndex, finalIndex)) }

    Component { id: addDialog; AddDialog {} }

    NullStatus {
        anchors.centerIn: parent
        visible: page.entries.length === 0
        label: appLocalizations.noData
    }
    ReorderList {
        id: list
        anchors.fill: parent
        visible: page.entries.length > 0
        model: page.entries
        liftScale: 1.02
        onMoved: (from, to) => page.handleMove(from, to)
        delegate: InputEntry {
            required property var modelData
            required property int index
            width: list.width
            title: page.titleOf(modelData)
            subtitle: page.subtitleOf(modelData)
            onEdit: page.handleAddOrEdit(modelData)
            onRemove: page.handleDelete(modelData)
        }
    }
    FloatingActionButton {
        objectName: "add"
        text: "+"
        onClicked: page.handleAddOrEdit(undefined)
    }
}
