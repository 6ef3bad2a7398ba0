// Edits a list of texts: one card per entry (press to edit, the bin to
// delete, press and hold to drag it to another place) and an add button.
// It keeps no copy: every change is reported as a whole new list through
// `changed`, and the caller gives the page the new list.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: page
    property string title
    property var items: []
    property var titleOf: text => text
    // The fewest entries the list keeps: at that count no entry can be deleted.
    property int fewest: 0
    signal changed(var items)
    readonly property alias list: list
    readonly property Item addButton: fab

    function validator(editing) {
        return text => Editing.valueError(page.items, text, editing)
    }
    // A dialog: the value field with the uniqueness rule; nothing when dismissed.
    function handleAddOrEdit(entry) {
        return Popups.showCommonDialog(page, addDialog, {
            title: page.title,
            valueField: { label: appLocalizations.value, value: entry === undefined ? "" : entry,
                          validator: page.validator(entry) }
        }, result => {
            if (result === undefined || result === null) return
            page.changed(Editing.addOrEdit(page.items, result, entry))
        })
    }
    function handleDelete(text) {
        if (page.items.length > page.fewest) page.changed(Editing.remove(page.items, text))
    }
    function handleMove(oldIndex, finalIndex) { page.changed(Editing.move(page.items, oldIndex, finalIndex)) }

    Component { id: addDialog; AddDialog {} }

    NullStatus {
        anchors.centerIn: parent
        visible: page.items.length === 0
        label: appLocalizations.noData
    }
    ReorderList {
        id: list
        anchors.fill: parent
        visible: page.items.length > 0
        model: page.items
        onMoved: (from, to) => page.handleMove(from, to)
        delegate: InputEntry {
            required property var modelData
            required property int index
            width: list.width
            title: page.titleOf(modelData)
            removable: page.items.length > page.fewest
            onEdit: page.handleAddOrEdit(modelData)
            onRemove: page.handleDelete(modelData)
        }
    }
    FloatingActionButton {
        id: fab
        objectName: "add"
        text: "+"
        onClicked: page.handleAddOrEdit(undefined)
    }
}
