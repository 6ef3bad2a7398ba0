// The section layouts of the settings lists:
// - generateSection(items, title): a header (only with items and a title),
//   then the items separated by dividers of height 0;
// - generateSectionV2(items, title): one column: a header (only with items),
//   then a group clipped at radius 14 of square filled cards, each clipped
//   at radius 4, separated by gaps of 2;
// - generateListView(views): a lazily built list of the views with 16 below.
// Items are Item objects; what is made here is owned by JavaScript.
pragma Singleton
import QtQuick
import QtQuick.Controls
import QtQml.Models
import Quarn.Kit

QtObject {
    function generateSection(items, title) {
        const list = items || []
        if (list.length === 0) return []
        const out = []
        if (title !== undefined && title !== null && title !== "") out.push(header.createObject(null, { title: title }))
        for (let i = 0; i < list.length; ++i) {
            if (i > 0) out.push(divider.createObject(null))
            out.push(list[i])
        }
        return out
    }

    function generateSectionV2(items, title) {
        return sectionV2.createObject(null, { items: items || [], title: title || "" })
    }

    function generateListView(views) {
        return listView.createObject(null, { views: views || [] })
    }

    property Component header: Component { ListHeader {} }
    property Component divider: Component {
        Item {
            width: parent ? parent.width : 0
            height: 0
            Rectangle { width: parent.width; height: 1; y: -0.5; color: Kit.colors.outlineVariant }
        }
    }
    property Component sectionV2: Component {
        Column {
            id: section
            property var items: []
            property string title
            width: parent ? parent.width : implicitWidth
            ListHeader {
                visible: section.items.length > 0
                width: parent.width
                title: section.title
            }
            Item {
                objectName: "group"
                width: parent.width
                height: group.height
                clip: true
                RoundedClip {
                    width: parent.width
                    height: group.height
                    radius: 14
                    Column {
                        id: group
                        width: parent.width
                        spacing: 2
                        Repeater {
                            model: section.items.length
                            // Each item: a square filled card in a clip of
                            // radius 4, so that the group's corners stay 14
                            // and the inner corners show small and round.
                            RoundedClip {
                                id: itemClip
                                required property int index
                                objectName: "sectionItem"
                                width: group.width
                                height: section.items[index].height
                                radius: 4
                                CommonCard {
                                    objectName: "sectionCard"
                                    width: itemClip.width
                                    height: itemClip.height
                                    kind: CommonCard.Kind.Filled
                                    radius: 0
                                    pressable: false
                                    Item { id: slot; width: parent.width; height: parent.height }
                                    Component.onCompleted: {
                                        const v = section.items[itemClip.index]
                                        v.parent = slot
                                        v.width = Qt.binding(() => slot.width)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    property Component listView: Component {
        ListView {
            id: list
            property var views: []
            anchors.fill: parent
            bottomMargin: 16
            clip: true
            model: ObjectModel { id: model }
            onViewsChanged: {
                model.clear()
                for (const v of views) model.append(v)
            }
        }
    }
}
