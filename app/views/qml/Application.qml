// The root view: the app's window with the Material theme fed from our own
// colour scheme, and the navigator's pages on a StackView.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Widgets

ApplicationWindow {
    id: root
    readonly property var colors: Kit.colors
    readonly property var nav: appView.navigator
    readonly property int duration: nav.transitionDuration
    title: appView.title
    width: 800
    height: 600
    visible: false
    color: colors.surface
    Behavior on color { ColorAnimation { duration: appView.themeAnimationMs } }

    Material.theme: appView.dark ? Material.Dark : Material.Light
    Material.primary: colors.primary
    Material.accent: colors.primary
    Material.background: colors.surface
    Material.foreground: colors.onSurface

    onWidthChanged: appView.setViewSize(width, height)
    onHeightChanged: appView.setViewSize(width, height)
    Component.onCompleted: appView.setViewSize(width, height)

    // Fast-out-slow-in and linear-to-ease-out, as bezier curves.
    readonly property var fastOutSlowIn: [0.4, 0.0, 0.2, 1.0, 1, 1]
    readonly property var linearToEaseOut: [0.35, 0.91, 0.33, 0.97, 1, 1]

    header: WindowHeader { header: appWindowHeader }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: String(appView.navigator.pageOf(appView.initialRoute))

        pushEnter: root.nav.slideTransition ? slideIn : fadeIn
        pushExit: root.nav.slideTransition ? driftLeft : stay
        popEnter: root.nav.slideTransition ? driftBack : stay
        popExit: root.nav.slideTransition ? slideOut : fadeOut
        replaceEnter: fadeIn
        replaceExit: fadeOut
    }
    // The faint band beside a page that slides in: 2 % of the inverse surface
    // at the page's edge fading out one page width away, shown once the
    // shaped push has passed its half.
    Rectangle {
        readonly property Item page: stack.currentItem
        visible: stack.busy && root.nav.slideTransition && page !== null && page.x > 0 && page.x < stack.width / 2
        x: page ? page.x - width : 0
        width: stack.width
        height: stack.height
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Qt.alpha(root.colors.inverseSurface, 0.02) }
        }
    }
    Transition {
        id: slideIn
        XAnimator { from: stack.width; to: 0; duration: root.duration; easing.type: Easing.BezierSpline; easing.bezierCurve: root.fastOutSlowIn }
    }
    Transition {
        id: slideOut
        XAnimator { from: 0; to: stack.width; duration: root.duration; easing.type: Easing.BezierSpline; easing.bezierCurve: root.fastOutSlowIn }
    }
    Transition {
        id: driftLeft
        XAnimator { from: 0; to: -stack.width / 3; duration: root.duration; easing.type: Easing.BezierSpline; easing.bezierCurve: root.linearToEaseOut }
    }
    Transition {
        id: driftBack
        XAnimator { from: -stack.width / 3; to: 0; duration: root.duration; easing.type: Easing.BezierSpline; easing.bezierCurve: root.linearToEaseOut }
    }
    Transition {
        id: fadeIn
        OpacityAnimator { from: 0; to: 1; duration: root.duration }
    }
    Transition {
        id: fadeOut
        OpacityAnimator { from: 1; to: 0; duration: root.duration }
    }
    Transition {
        id: stay
        PauseAnimation { duration: root.duration }
    }

    Connections {
        target: root.nav
        function onPushRequested(route, page) { stack.push(page) }
        function onReplaceAllRequested(route, page) { stack.replace(null, page) }
        function onPopRequested() { stack.pop() }
    }
    MessageDialogHost { service: appDialogs }
    MessageToast { manager: appMessages }
    SnackBar {}
    Shortcut {
        sequences: [StandardKey.Back, "Escape"]
        onActivated: appView.back()
    }
}
