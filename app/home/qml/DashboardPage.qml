// The dashboard: the subscription and node card, then the chosen cards in a
// grid of max(8, 4 * ceil(width / 300)) columns, with the start button
// floating at the bottom right. In edit mode only the editable grid shows;
// each change of it stores the order through `onOrderChanged`.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.HomeKit

Item {
    id: page
    property var startModel: null
    property var storedCards: ["outboundMode", "trafficUsage", "tunButton"]
    property string subscriptionText: ""
    property bool editing: false
    property Component cardContent: null
    property var colors: Kit.colors
    readonly property int columns: HomeKit.columns(width)
    readonly property real spacing: 8
    readonly property real cellWidth: (flick.width - 32 - (columns - 1) * spacing) / columns
    readonly property real unitHeight: 68
    signal orderChanged(var names)

    Rectangle { anchors.fill: parent; color: colors.surface }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: body.height + (page.editing ? 10 : 4) + 88
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: body
            x: 16
            y: page.editing ? 10 : 4
            width: flick.width - 32
            spacing: 8

            CommonCard {
                visible: !page.editing
                width: parent.width
                height: 132
                pressable: false
                Column {
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8
                    Label { text: qsTr("Subscription"); font.pixelSize: 16; font.weight: Font.Bold; color: colors.onSurface }
                    Label { text: page.subscriptionText; color: colors.onSurfaceVariant; wrapMode: Text.Wrap; width: parent.width }
                    Label { text: qsTr("Node: automatic"); color: colors.onSurfaceVariant }
                }
            }

            Row {
                visible: !page.editing && cardsShown.length > 0
                spacing: 6
                // The extension mark: two overlapping squares.
                Item {
                    width: 16; height: 16
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle { x: 0; y: 4; width: 11; height: 11; radius: 2; color: "transparent"; border.color: colors.primary; border.width: 2 }
                    Rectangle { x: 5; y: 0; width: 11; height: 11; radius: 2; color: colors.primary }
                }
                Label { text: qsTr("Feature"); color: colors.primary; font.weight: Font.Bold; font.pixelSize: 16 }
            }

            // The chosen cards, packed row by row by their spans.
            Item {
                id: gridArea
                visible: !page.editing
                width: parent.width
                height: layout.height
                Item {
                    id: layout
                    property var places: {
                        const out = [];
                        let x = 0, y = 0, rowHeight = 0;
                        for (const c of cardsShown) {
                            const span = Math.min(c.crossAxisCellCount, page.columns);
                            if (x + span > page.columns) { x = 0; y += rowHeight; rowHeight = 0; }
                            out.push({ card: c, x: x, y: y, w: span, h: c.mainAxisCellCount });
                            x += span;
                            rowHeight = Math.max(rowHeight, c.mainAxisCellCount);
                        }
                        return { list: out, rows: y + rowHeight };
                    }
                    width: parent.width
                    height: places.rows * (page.unitHeight + page.spacing)
                    Repeater {
                        model: layout.places.list
                        CommonCard {
                            required property var modelData
                            x: modelData.x * (page.cellWidth + page.spacing)
                            y: modelData.y * (page.unitHeight + page.spacing)
                            width: modelData.w * page.cellWidth + (modelData.w - 1) * page.spacing
                            height: modelData.h * page.unitHeight + (modelData.h - 1) * page.spacing
                            pressable: false
                            Label {
                                anchors.left: parent.left; anchors.top: parent.top; anchors.margins: 12
                                text: modelData.card.name; color: colors.onSurface; font.weight: Font.DemiBold
                            }
                        }
                    }
                }
            }

            SuperGrid {
                id: editGrid
                visible: page.editing
                width: parent.width
                crossAxisCount: page.columns
                mainAxisSpacing: page.spacing
                crossAxisSpacing: page.spacing
                scrollView: flick
                items: page.editing ? cardsShown : []
                cardDelegate: CommonCard {
                    pressable: false
                    Label { anchors.centerIn: parent; text: card ? card.name : ""; color: colors.onSurface }
                }
                onChanged: page.orderChanged(st.currentItems.map(c => c.name))
            }
        }
    }

    readonly property var cardsShown: HomeKit.cards(storedCards)

    StartButton {
        model: page.startModel
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
    }
}
