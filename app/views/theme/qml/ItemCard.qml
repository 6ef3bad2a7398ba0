// A card section: a header of icon, title and actions above a body, 16 apart.
import QtQuick
import Quarn.Kit
import Quarn.Widgets

Column {
    id: card
    property string title
    property string icon
    property list<Item> actions
    default property alias body: inner.data
    spacing: 16
    InfoHeader {
        width: card.width
        info: ({ label: card.title, icon: card.icon })
        actions: card.actions
    }
    Item {
        id: inner
        width: card.width
        implicitHeight: childrenRect.height
        height: implicitHeight
    }
}
