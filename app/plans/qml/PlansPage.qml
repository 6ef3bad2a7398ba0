// The plans page: the three tabs of plans (all, periodic, one-time) over
// their cards; a spinner while loading, the error with Retry, or "No
// available plan". `model` (a PlansPageController) holds every decision;
// a detail record that comes opens the plan detail page on `navigator`.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonScaffold {
    id: page
    objectName: "plansPage"
    property var model: null
    property var navigator: null
    readonly property bool compact: width <= 600
    readonly property var tabs: [
        { key: "all", icon: "\u221E" },
        { key: "periodic", icon: "\u21BB" },
        { key: "oneTimePrice", icon: "\u2713" }
    ]
    title: appLocalizations.texts.lookup("plans")
    actions: [
        ToolButton {
            objectName: "plansRefresh"
            enabled: page.model && !page.model.refreshing
            text: "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.texts.lookup("refresh")
            onClicked: page.model.refresh()
        }
    ]
    Component.onCompleted: if (model && !model.hasPlans && model.errorText === "") model.fetchPlans()
    Connections {
        target: page.model
        function onDetailReady(plan) {
            if (page.navigator) page.navigator.push("qrc:/qt/qml/Quarn/Plans/PlanDetailPage.qml", { plan: plan, navigator: page.navigator })
        }
    }

    BusyIndicator {
        objectName: "plansLoading"
        anchors.centerIn: parent
        visible: !page.model || page.model.loading
        running: visible
    }
    Column {
        visible: page.model && !page.model.loading && page.model.errorText !== ""
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 12
        Text {
            objectName: "plansError"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: page.model ? page.model.errorText : ""
            color: page.colors.error
        }
        Button {
            objectName: "plansRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            text: appLocalizations.texts.lookup("retry")
            onClicked: page.model.fetchPlans()
        }
    }
    Text {
        objectName: "plansNone"
        visible: page.model && !page.model.loading && page.model.errorText === "" && !page.model.hasPlans
        anchors.centerIn: parent
        text: appLocalizations.texts.lookup("noPlanUse")
        color: page.colors.onSurfaceVariant
        font.pixelSize: 16
    }

    Item {
        id: body
        anchors.fill: parent
        visible: page.model && !page.model.loading && page.model.errorText === "" && page.model.hasPlans

        // The segmented tab bar; the highlight slides under the current segment.
        Rectangle {
            id: bar
            objectName: "plansTabs"
            y: 12
            width: page.compact ? parent.width - 24 : Math.min(400, parent.width - 24)
            x: (parent.width - width) / 2
            height: 44
            radius: 22
            color: page.colors.surfaceContainerHigh
            Rectangle {
                width: (bar.width - 8) / 3
                height: bar.height - 8
                y: 4
                x: 4 + (page.model ? page.model.currentTab : 0) * width
                radius: height / 2
                color: page.colors.primary
                Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
            }
            Row {
                x: 4
                y: 4
                Repeater {
                    model: page.tabs
                    delegate: MouseArea {
                        required property var modelData
                        required property int index
                        readonly property bool current: page.model && page.model.currentTab === index
                        objectName: "plansTab_" + index
                        width: (bar.width - 8) / 3
                        height: bar.height - 8
                        onClicked: if (!current) page.model.currentTab = index
                        Text {
                            anchors.centerIn: parent
                            text: parent.modelData.icon + "  " + appLocalizations.texts.lookup(parent.modelData.key)
                            color: parent.current ? "white" : Qt.alpha(page.colors.onSurface, 0.6)
                            font.weight: parent.current ? Font.DemiBold : Font.Normal
                        }
                    }
                }
            }
        }

        ListView {
            id: pager
            objectName: "plansPager"
            anchors.top: bar.bottom
            anchors.topMargin: 12
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 200
            currentIndex: page.model ? page.model.currentTab : 0
            onCurrentIndexChanged: if (page.model && page.model.currentTab !== currentIndex) page.model.currentTab = currentIndex
            clip: true
            model: 3
            delegate: PlansTab {
                required property int index
                width: pager.width
                height: pager.height
                plansModel: page.model
                tab: index
                compact: page.compact
                colors: page.colors
            }
        }
    }
}
