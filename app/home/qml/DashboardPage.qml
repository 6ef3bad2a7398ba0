// The dashboard: the account card over the node selector, then
// the chosen cards (outbound mode, the switches, and the cards still to come)
// in a grid of max(8, 4 * ceil(width / 300)) columns, with the start button
// floating at the bottom right. In edit mode only the editable grid shows;
// each change of it stores the order through `onOrderChanged`. A tap on the
// node selector asks for the proxies sheet (`openProxies`), or, while the
// subscription is not usable, for the alert (`subscriptionAlert`).
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.HomeKit
import Quarn.Proxies
import Quarn.Switches
import Quarn.Plans

Item {
    id: page
    property var startModel: null
    property var proxies: null
    // The figures of the traffic, address and detection cards (DashboardCards).
    property var cardsModel: null
    // The banner's entries (CarouselModel), fetched 500 ms after the page is set up.
    property var bannerModel: null
    // Campus-network mode (CampusNetwork).
    property var campusModel: null
    property var storedCards: ["outboundMode", "trafficUsage", "tunButton"]
    // The account card's controller (SubscriptionCardController, kept by the
    // frame) and the navigator its plan detail opens on.
    property var subscriptionModel: null
    property var subscriptionNavigator: null
    property bool editing: false
    // A sheet of the frame's own (the node sheet) over the page: what ticks here stands still.
    property bool covered: false
    property Component cardContent: null
    property var colors: Kit.colors
    // The colour under the page (its scaffold's): the page's own surface is drawn only where it differs.
    property color groundColor: "transparent"
    readonly property int columns: HomeKit.columns(width)
    readonly property real spacing: 8 * Kit.apFactor
    // Whether the cards are drawn through textures of their own (see CachedCard).
    property bool cardsCached: true

    // Each card under the banner is drawn once into a texture of its own
    // and put on screen as one quad: a turn of the banner, a tick of the
    // start button's label or a change in another card leaves it as it is,
    // so it is not drawn again for them. A change inside a card draws its
    // texture anew. The texture starts from the page's own surface, so that
    // the text's subpixel edges blend with the colour they are shown on; it
    // is sampled nearest, so the text stays sharp. The layered item sits
    // inside the card's own: a layer puts the items that show its texture
    // beside the layered item, where the grid and the column would lay them
    // out as cards.
    component CachedCard: Item {
        default property alias content: inside.data
        property bool cached: true
        property color ground: "transparent"
        readonly property bool layered: cache.layer.enabled
        Item {
            id: cache
            anchors.fill: parent
            layer.enabled: parent.cached && parent.visible
            layer.smooth: false
            Rectangle {
                anchors.fill: parent
                color: cache.parent.ground
            }
            Item {
                id: inside
                anchors.fill: parent
            }
        }
    }

    signal orderChanged(var names)
    signal subscriptionAlert(string text)
    signal openProxies()

    Rectangle {
        anchors.fill: parent
        color: colors.surface
        visible: !Qt.colorEqual(color, page.groundColor)
    }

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

            CarouselBanner {
                id: bannerItem
                objectName: "banner"
                width: parent.width
                visible: !page.editing && entryCount > 0
                covered: page.covered
                model: page.bannerModel
                windowWidth: page.Window.window ? page.Window.window.width : NaN
            }
            // Half the cell spacing under the banner.
            Item { width: 1; height: page.spacing / 2; visible: bannerItem.visible }

            // The account card over the node selector, in one raised card.
            CachedCard {
                objectName: "topCardLayer"
                cached: page.cardsCached
                ground: colors.surface
                visible: !page.editing
                width: parent.width
                height: topCard.height
                Rectangle {
                    id: topCard
                    objectName: "topCard"
                    width: parent.width
                    height: top.height
                    radius: 14
                    color: colors.surfaceContainerLow
                    border.width: 1
                    border.color: Qt.alpha(colors.primary, 0.08)
                    Column {
                        id: top
                        width: parent.width
                        SubscriptionCard {
                            width: parent.width
                            model: page.subscriptionModel
                            navigator: page.subscriptionNavigator
                        }
                        NodeSelectorCard {
                            objectName: "nodeSelector"
                            x: 8
                            width: parent.width - 16
                            model: page.proxies
                            onOpenSheet: page.openProxies()
                            onShowAlert: text => page.subscriptionAlert(text)
                        }
                        Item { width: 1; height: 8 }
                    }
                }
            }

            Item { width: 1; height: 2; visible: !page.editing }

            Row {
                id: featureHeader
                objectName: "featureHeader"
                visible: !page.editing && page.cardsShown.length > 0
                spacing: 6
                // The extension mark: two overlapping squares.
                Item {
                    width: 16; height: 16
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle { x: 0; y: 4; width: 11; height: 11; radius: 2; color: "transparent"; border.color: colors.primary; border.width: 2 }
                    Rectangle { x: 5; y: 0; width: 11; height: 11; radius: 2; color: colors.primary }
                }
                Label { text: appLocalizations.feature; color: colors.primary; font.weight: Font.Bold; font.pixelSize: Kit.textTheme.titleMedium.pixelSize }
            }

            Item { width: 1; height: 8; visible: featureHeader.visible }

            // The chosen cards in the spanning grid, each as high as its grid
            // units; the editable grid lays them out the same way.
            GridLayout {
                id: gridArea
                objectName: "cardGrid"
                visible: !page.editing
                width: parent.width
                height: implicitHeight
                crossAxisCount: page.columns
                mainAxisSpacing: page.spacing
                crossAxisSpacing: page.spacing
                Repeater {
                    model: page.cardsShown
                    CachedCard {
                        required property var modelData
                        // The traffic card changes at each tick of the totals while
                        // anything flows; through a layer each change would cost a
                        // second frame (the layer asks for one once it is drawn anew).
                        cached: page.cardsCached && modelData.name !== "trafficUsage"
                        ground: colors.surface
                        GridItem.crossAxisCellCount: modelData.crossAxisCellCount
                        implicitHeight: HomeKit.cardHeight(modelData.units, Kit.textScale)
                        objectName: "card_" + modelData.name
                        Loader {
                            anchors.fill: parent
                            readonly property var card: modelData
                            sourceComponent: page.cardComponent(modelData.name)
                        }
                    }
                }
            }

            // The editable grid takes its cards when it is made, so it is made
            // afresh each time edit mode starts.
            Loader {
                id: editGrid
                objectName: "editGrid"
                active: page.editing
                width: parent.width
                sourceComponent: SuperGrid {
                    width: parent ? parent.width : 0
                    crossAxisCount: page.columns
                    mainAxisSpacing: page.spacing
                    crossAxisSpacing: page.spacing
                    scrollView: flick
                    items: page.cardsShown
                    cardDelegate: Item {
                        readonly property var card: parent ? parent.card : null
                        implicitHeight: card ? HomeKit.cardHeight(card.units, Kit.textScale) : 0
                        Loader {
                            anchors.fill: parent
                            readonly property var card: parent.card
                            sourceComponent: card ? page.cardComponent(card.name) : null
                        }
                    }
                    onChanged: page.orderChanged(st.currentItems.map(c => c.name))
                }
            }
        }
    }

    readonly property var cardsShown: HomeKit.cards(storedCards)

    Timer {
        interval: 500
        running: page.bannerModel !== null
        onTriggered: page.bannerModel.load()
    }

    // Appends a card from the add sheet to the editable grid, whose change
    // report then stores the new list.
    function addCard(name) {
        const cards = HomeKit.cards([name])
        if (editGrid.item && cards.length > 0) editGrid.item.handleAdd(cards[0])
    }

    // The card of a dashboard entry: the mode and switch cards, and a titled
    // placeholder for the cards whose screens come later.
    function cardComponent(name) {
        switch (name) {
        case "outboundMode": return outboundCard
        case "tunButton": return tunCard
        case "systemProxyButton": return proxyCard
        case "vpnButton": return vpnCard
        case "trafficUsage": return trafficCard
        case "intranetIp": return intranetCard
        case "networkDetection": return detectionCard
        case "campusNetwork": return campusCard
        default: return laterCard
        }
    }
    Component { id: outboundCard; OutboundModeCard {} }
    Component { id: tunCard; SwitchCard { kind: "tun" } }
    Component { id: proxyCard; SwitchCard { kind: "systemProxy" } }
    Component { id: vpnCard; SwitchCard { kind: "vpn" } }
    Component { id: trafficCard; TrafficUsageCard { model: page.cardsModel } }
    Component { id: intranetCard; IntranetIpCard { model: page.cardsModel } }
    Component { id: detectionCard; NetworkDetectionCard { model: page.cardsModel } }
    Component { id: campusCard; CampusNetworkCard { model: page.campusModel } }
    Component {
        id: laterCard
        CommonCard {
            pressable: false
            info: ({ label: parent && parent.card ? appLocalizations.texts.lookup(HomeKit.cardTextKey(parent.card.name)) : "", icon: "\u25CC" })
        }
    }

    StartButton {
        covered: page.covered
        model: page.startModel
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
    }
}
