// The selected value of the radio rows inside it; `select` reports a change
// (a tap on the selected radio clears it: the rows are toggleable).
import QtQuick

Item {
    readonly property bool isRadioGroup: true
    property var value
    signal changed(var value)
    function select(v) { changed(v) }
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
