// The icon of a navigation destination, by the item's icon name, drawn from
// the symbols the bundled fonts carry.
import QtQuick

Text {
    property string name
    property real size: 24
    text: ({ space_dashboard: "\u2302", storage: "\u2630", adb: "\u2691", shopping_bag: "\u25A4",
             more_horiz: "\u22EF", person: "\u263A" })[name] || "\u25CF"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
