// The outbound mode card: one radio row per offered mode (Smart, Global);
// in direct mode no row is selected. A tap outside the rows does nothing.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Switches.Kit

CommonCard {
    id: card
    radius: 14
    hoverEnabled: false
    info: ({ label: appLocalizations.outboundMode, icon: "\u21C4" })
    implicitHeight: headerHeight + rows.implicitHeight + 8

    Column {
        id: rows
        width: parent.width
        Repeater {
            model: SwitchCards.modes
            delegate: AbstractButton {
                required property var modelData
                objectName: "mode_" + modelData.mode
                readonly property bool selectedMode: SwitchCards.mode === modelData.mode
                width: rows.width
                height: 44
                onClicked: SwitchCards.chooseMode(modelData.mode)
                background: null
                contentItem: Row {
                    leftPadding: 8
                    spacing: 4
                    RadioButton {
                        anchors.verticalCenter: parent.verticalCenter
                        checked: parent.parent.selectedMode
                        onToggled: SwitchCards.chooseMode(modelData.mode)
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.label
                        font: Kit.textTheme.bodyLarge
                        color: card.colors.onSurface
                    }
                }
            }
        }
    }
}
