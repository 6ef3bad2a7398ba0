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
    onFrameChanged: pages.syncPages()

    // The frame's surface. As the root stack's page at rest only the window
    // lies under it, cleared to that same colour at every frame, so it is
    // left out then (each frame would fill the whole window once more); it
    // shows while a page change of the root stack or the window's colour
    // animation of a theme change runs.
    Rectangle {
        anchors.fill: parent
        color: home.colors.surface
        visible: !(home.StackView.status === StackView.Active && home.Window.window !== null
                   && Qt.colorEqual(home.Window.window.color, home.colors.surface))
    }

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
        // Covered by a screen on the narrow window, the frame drifts left.
        transform: Translate { x: cover.belowOffset }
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
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [0.0, 0.0, 0.58, 1.0, 1, 1]  // ease-out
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
            // The pages by label: a change of the navigation items moves,
            // adds and drops pages, while those that stay keep what they
            // built and what they opened.
            ListModel { id: pageModel }
            function syncPages() {
                const items = home.frame ? home.frame.items : []
                for (let i = pageModel.count - 1; i >= 0; --i) {
                    const label = pageModel.get(i).label
                    if (!items.some(x => x.label === label)) pageModel.remove(i)
                }
                for (let i = 0; i < items.length; ++i) {
                    const it = items[i]
                    let at = -1
                    for (let j = i; j < pageModel.count; ++j)
                        if (pageModel.get(j).label === it.label) { at = j; break }
                    if (at < 0) {
                        pageModel.insert(i, { label: it.label, keep: it.keep, built: it.built, textKey: it.textKey })
                        continue
                    }
                    if (at !== i) pageModel.move(at, i, 1)
                    const row = pageModel.get(i)
                    if (row.keep !== it.keep) pageModel.setProperty(i, "keep", it.keep)
                    if (row.built !== it.built) pageModel.setProperty(i, "built", it.built)
                    if (row.textKey !== it.textKey) pageModel.setProperty(i, "textKey", it.textKey)
                }
            }
            Connections {
                target: home.frame
                function onChanged() { pages.syncPages() }
            }
            Component.onCompleted: { syncPages(); place(false) }
            Repeater {
                model: pageModel
                delegate: Item {
                    id: slot
                    required property string label
                    required property bool keep
                    required property bool built
                    required property string textKey
                    required property int index
                    readonly property bool current: slot.index === pages.index
                    // A kept page is built when first shown, then kept off-screen.
                    // (Noted after the change, not while the loader's binding runs.)
                    property bool shown: false
                    onCurrentChanged: if (current) Qt.callLater(() => slot.shown = true)
                    Component.onCompleted: if (current) shown = true
                    readonly property var navigator: home.mobile || !home.frame ? null : home.frame.navigatorFor(label)
                    objectName: "page_" + label
                    width: pageArea.width
                    height: pageArea.height
                    Loader {
                        id: loader
                        anchors.fill: parent
                        // The dashboard is made afresh each time it shows, and stays
                        // only while it slides away.
                        active: (slot.keep && slot.shown) || slot.current
                                || (pages.sliding && slot.index === pages.previous)
                        sourceComponent: slot.label === "more" && home.more ? morePage
                                       : slot.built ? dashboardPage
                                       : slot.label === "profile" ? accountPage
                                       : slot.label === "plans" && home.plans ? plansPage
                                       : slot.label === "logs" ? logsPage : emptyPage
                        property string pageTitle: appLocalizations.texts.lookup(slot.textKey)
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
        transform: Translate { x: cover.belowOffset }
    }

    // Screens opened on the narrow window cover the whole frame.
    PageStack {
        id: cover
        objectName: "coverStack"
        anchors.fill: parent
        navigator: home.mobile && home.frame ? home.frame.cover() : null
        slide: true
    }

    // The node sheet rises over the whole frame.
    ProxiesSheet { id: proxiesSheet; objectName: "proxiesSheet"; model: home.proxies }

    SubscriptionAlert {
        id: alert
        onBuy: if (home.frame) home.frame.select("plans")
    }
    // Snack bars sit above the bottom bar of the narrow window.
    Binding { target: Snack; property: "bottomInset"; value: home.mobile && home.visible ? bottom.height : 0 }
    NoticeDialog { id: noticeDialog }
    Connections {
        target: home.notices
        ignoreUnknownSignals: true
        function onShowNotice(title, content) { noticeDialog.show(title, content) }
    }

    Component {
        id: dashboardPage
        DashboardView {
            // Under the page lies the frame's surface (or, at rest, the window of that colour).
            groundColor: home.colors.surface
            frame: home.frame
            notices: home.notices
            dashboard.startModel: home.startModel
            dashboard.covered: proxiesSheet.opened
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
