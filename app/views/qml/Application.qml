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

    header: WindowHeader { header: appWindowHeader }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: String(appView.navigator.pageOf(appView.initialRoute))

        pushEnter: motion.pushEnter
        pushExit: motion.pushExit
        popEnter: motion.popEnter
        popExit: motion.popExit
        replaceEnter: motion.replaceEnter
        replaceExit: motion.replaceExit

        CommonPageTransition {
            id: motion
            objectName: "pageTransition"
            slide: root.nav.slideTransition
            duration: root.nav.transitionDuration
            width: stack.width
            height: stack.height
            z: 1
        }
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
        // The topmost sheet or page closes first; with none open the frame goes back.
        onActivated: if (!Popups.closeTopmost()) appView.back()
    }
}
