// The app's dialog frame: a title, a scrolling content box that follows the
// window size (less 40, at most 300 x 500; as wide as the dialog when its
// title is wider) and a row of actions.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Dialog {
    id: dialog
    property list<Item> actions
    property var colors: Kit.colors
    default property alias body: inner.data
    // The value the dialog closed with; undefined when dismissed.
    property var closedValue: undefined
    signal finished(var value)
    // The text field that takes the keyboard as the dialog opens, its cursor
    // at the end of its text, so that keys typed at once go into it.
    property Item focusField: null

    // Each opening starts unanswered: a dismissal after an earlier answer is
    // a dismissal, not that answer again.
    onAboutToShow: {
        closedValue = undefined
        takeFocus()
    }
    // The popup takes the focus when shown; the field's is made sure once the
    // entrance is over, should anything have moved it meanwhile.
    onOpened: if (focusField && !focusField.activeFocus) takeFocus()

    function takeFocus() {
        if (!focusField) return
        focusField.forceActiveFocus()
        if (focusField.length !== undefined) focusField.cursorPosition = focusField.length
    }

    function closeWith(value) {
        closedValue = value
        finished(value)
        close()
    }

    readonly property size box: Kit.dialogContentSize(parent ? parent.width : 340, parent ? parent.height : 540)
    // The content's width: the box's, or the whole dialog's when a wider
    // title or row of actions widens it.
    readonly property real bodyWidth: Math.max(box.width, scroll.availableWidth)
    modal: true
    focus: true
    anchors.centerIn: parent
    background: Rectangle { radius: 28; color: dialog.colors.surfaceContainerHigh }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.38) }
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
        NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: 150 }
    }
    exit: Transition { NumberAnimation { property: "opacity"; to: 0; duration: 75 } }
    header: Label {
        text: dialog.title
        padding: 24
        bottomPadding: 16
        color: dialog.colors.onSurface
        font: Kit.textTheme.titleLarge
    }
    contentItem: ScrollView {
        id: scroll
        implicitWidth: dialog.box.width
        implicitHeight: Math.min(inner.childrenRect.height, dialog.box.height)
        contentWidth: availableWidth
        clip: true
        Item {
            id: inner
            width: dialog.bodyWidth
            implicitHeight: childrenRect.height
        }
    }
    footer: Item {
        implicitHeight: actionRow.implicitHeight + 24
        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.top: parent.top
            spacing: 0
            children: dialog.actions
        }
    }
}
