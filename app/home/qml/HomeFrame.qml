// The home frame: every current page side by side in one page view, the rail
// beside it on a wide window or the bottom bar below it on a narrow one. The
// view follows `frame` (a HomeFrame); pages pushed by a page open inside its
// own area beside the rail, or over the whole frame on a narrow window. The
// loading overlay, the node sheet, the notice dialog and the subscription
// alert sit on top.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Proxies
import Quarn.Profile
import Quarn.Plans
import Quarn.Views.Logs

Item {
    id: home
    property var frame: null
    property var startModel: null
    property var subscription: null
    property var proxies: null
    property var notices: null
    // The dashboard cards' figures and the banner's entries, when the app hands them in.
    property var cards: typeof homeCards !== "undefined" ? homeCards : null
    property var banner: typeof homeBanner !== "undefined" ? homeBanner : null
    property var more: typeof homeMore !== "undefined" ? homeMore : null
    property var campus: typeof homeCampus !== "undefined" ? homeCampus : null
    property var plans: typeof homePlans !== "undefined" ? homePlans : null
    property var subscriptionCard: typeof homeSubscriptionCard !== "undefined" ? homeSubscriptionCard : null
    property var colors: Kit.colors
    readonly property bool mobile: frame ? frame.mobile : Kit.mobile
    readonly property alias pageArea: pageArea
    readonly property alias noticeDialog: noticeDialog

    Rectangle { anchors.fill: parent; color: home.colors.surface }

    SideBar {
        id: side
        objectName: "sideBar"
        visible: !home.mobile
        width: visible ? implicitWidth : 0
        height: parent.height
        frame: home.frame
    }

    Item {
        id: pageArea
        objectName: "pageArea"
        anchors.left: side.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: home.mobile ? bottom.top : parent.bottom
        clip: true
        onWidthChanged: report()
        function report() { if (home.frame) home.frame.reportContentWidth(home.width, width) }

        Row {
            id: pages
            property int index: home.frame ? home.frame.pageIndex : 0
            // The page being left, kept while the slide runs.
            property int previous: -1
            property bool sliding: false
            // Placed by the frame's moves: animated (300 ms, ease-out) only when it says so.
            function place(animate) {
                slide.stop()
                if (animate) {
                    slide.to = -index * pageArea.width
                    slide.start()
                } else {
                    x = -index * pageArea.width
                }
            }
            NumberAnimation {
                id: slide
                target: pages
                property: "x"
                duration: home.frame ? home.frame.pageAnimationMs : 0
                easing.type: Easing.OutCubic
                onRunningChanged: if (!running) pages.sliding = false
            }
            Connections {
                target: home.frame
                function onPageMoved(index, animate) {
                    pages.previous = pages.index
                    pages.sliding = animate
                    pages.index = index
                    pages.place(animate)
                }
            }
            Connections {
                target: pageArea
                function onWidthChanged() { pages.place(false) }
            }
            Component.onCompleted: place(false)
            Repeater {
                model: home.frame ? home.frame.items : []
                delegate: Item {
                    id: slot
                    required property var modelData
                    required property int index
                    readonly property var navigator: home.mobile || !home.frame ? null : home.frame.navigatorFor(modelData.label)
                    objectName: "page_" + modelData.label
                    width: pageArea.width
                    height: pageArea.height
                    Loader {
                        id: loader
                        anchors.fill: parent
                        // Kept pages live off-screen; the dashboard is made afresh each time it
                        // shows, and stays only while it slides away.
                        active: slot.modelData.keep || slot.index === pages.index
                                || (pages.sliding && slot.index === pages.previous)
                        sourceComponent: slot.modelData.label === "more" && home.more ? morePage
                                       : slot.modelData.built ? dashboardPage
                                       : slot.modelData.label === "profile" ? accountPage
                                       : slot.modelData.label === "plans" && home.plans ? plansPage
                                       : slot.modelData.label === "logs" ? logsPage : emptyPage
                        property string pageTitle: appLocalizations.texts.lookup(slot.modelData.textKey)
                    }
                    PageStack { anchors.fill: parent; navigator: slot.navigator; slide: false }
                }
            }
        }
        LoadingOverlay {
            objectName: "loadingOverlay"
            anchors.fill: parent
            visible: home.frame !== null && home.frame.loading
            onDismissed: home.frame.dismissLoading()
        }
    }

    BottomBar {
        id: bottom
        objectName: "bottomBar"
        visible: home.mobile
        width: parent.width
        height: visible ? implicitHeight : 0
        anchors.bottom: parent.bottom
        frame: home.frame
    }

    // Screens opened on the narrow window cover the whole frame.
    PageStack {
        objectName: "coverStack"
        anchors.fill: parent
        navigator: home.mobile && home.frame ? home.frame.cover() : null
        slide: true
    }

    // The node sheet rises over the whole frame.
    ProxiesSheet { id: proxiesSheet; objectName: "proxiesSheet"; model: home.proxies }

    SubscriptionAlert {
        id: alert
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: home.mobile ? bottom.height + 12 : 16
        onBuy: if (home.frame) home.frame.select("plans")
    }
    NoticeDialog { id: noticeDialog }
    Connections {
        target: home.notices
        ignoreUnknownSignals: true
        function onShowNotice(title, content) { noticeDialog.show(title, content) }
    }

    Component {
        id: dashboardPage
        DashboardView {
            frame: home.frame
            notices: home.notices
            dashboard.startModel: home.startModel
            dashboard.storedCards: home.frame ? home.frame.dashboardCards : ["outboundMode", "trafficUsage", "tunButton"]
            dashboard.proxies: home.proxies
            dashboard.cardsModel: home.cards
            dashboard.bannerModel: home.banner
            dashboard.campusModel: home.campus
            dashboard.subscriptionModel: home.subscriptionCard
            dashboard.subscriptionNavigator: home.frame ? home.frame.navigatorFor("dashboard") : null
            onSubscriptionAlert: text => alert.show(text)
            onOpenProxies: if (home.proxies) proxiesSheet.open()
        }
    }
    Component {
        id: accountPage
        AccountPage {}
    }
    Component {
        id: plansPage
        PlansPage { model: home.plans; navigator: home.frame ? home.frame.navigatorFor("plans") : null }
    }
    Component {
        id: morePage
        MorePage { model: home.more }
    }
    Component {
        id: logsPage
        LogsView {}
    }
    Component {
        id: emptyPage
        EmptyPage { title: parent ? parent.pageTitle : "" }
    }

    Component.onCompleted: {
        if (frame && Kit.navigator) frame.attachNavigator(Kit.navigator)
        pageArea.report()
    }
}
