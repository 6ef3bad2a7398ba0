// One node of a group: its name, its type (or, expanded, its description)
// and its delay. Selected when it is the group's current member; in url-test
// and fallback groups a check mark shows the member the user pinned. A tap
// chooses the node; a tap on the delay tests it.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Proxies.Kit

CommonCard {
    id: card
    enum Type { Expand, Shrink, Min }
    property string groupName
    property string groupType: "Selector"
    property string proxyName
    // The name as the card shows it (cut when too long to read).
    property string shownName: proxyName
    property string proxyType
    // the description line of the expand type (the type, or Type(member) for a member group)
    property string proxyDesc: proxyType
    property int type: ProxyCard.Type.Expand
    property string testUrl
    property var delay: undefined
    // the group's current member as the views show it
    property string selectedName
    // the group's saved choice; the pin mark reads it
    property var savedChoice: undefined

    radius: 14
    selected: selectedName === proxyName
    onClicked: ProxiesKit.changeProxy(groupType, groupName, proxyName)
    implicitHeight: column.implicitHeight + 12

    readonly property bool pinned: ProxiesKit.showsPin(groupType, savedChoice, proxyName)
    readonly property real bodyLine: Math.ceil(bodyMetrics.lineSpacing) + 1
    readonly property real smallLine: smallMetrics.height
    FontMetrics { id: bodyMetrics; font: Kit.textTheme.bodyMedium }
    FontMetrics { id: smallMetrics; font: Kit.textTheme.bodySmall }

    Column {
        id: column
        x: 10; y: 6
        width: card.width - 20
        spacing: 4
        EmojiText {
            objectName: "proxyName"
            width: parent.width
            plainText: card.shownName
            font: Kit.textTheme.bodyMedium
            color: card.colors.onSurface
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: card.type === ProxyCard.Type.Min ? 1 : 2
            height: card.bodyLine * (card.type === ProxyCard.Type.Min ? 1 : 2)
        }
        Item {
            width: parent.width
            height: Math.max(card.smallLine, delayText.implicitHeight)
            EmojiText {
                objectName: "proxyDesc"
                visible: card.type === ProxyCard.Type.Expand
                anchors.left: parent.left
                anchors.right: delayText.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                plainText: card.proxyDesc
                font: Kit.textTheme.bodySmall
                color: card.colors.onSurface
                opacity: 0.8
                maximumLineCount: 1
            }
            TooltipText {
                objectName: "proxyType"
                visible: card.type !== ProxyCard.Type.Expand
                anchors.left: parent.left
                anchors.right: delayText.left
                anchors.verticalCenter: parent.verticalCenter
                text: card.proxyType
                font: Kit.textTheme.bodySmall
                color: card.colors.onSurface
                opacity: 0.8
            }
            DelayText {
                id: delayText
                objectName: "delayText"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(implicitWidth, 48)
                alignment: card.type === ProxyCard.Type.Expand ? Qt.AlignLeft : Qt.AlignRight
                delay: card.delay
                colors: card.colors
                onTestRequested: ProxiesKit.testNode(card.proxyName, card.testUrl)
            }
        }
    }
    Rectangle {
        objectName: "pinMark"
        visible: card.pinned
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 4
        width: 16; height: 16; radius: 8
        color: card.colors.secondaryContainer
        Text {
            anchors.centerIn: parent
            text: "\u2713"
            font.pixelSize: 11
            color: card.colors.onSecondaryContainer
        }
    }
}
