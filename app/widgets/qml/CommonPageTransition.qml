// The app's one page transition, for the root stack, the home frame's page
// stacks and the narrow window's `showExtend` page. Sliding (the narrow
// window, 500 ms): the new page comes in from the right along the
// fast-ease-in-to-slow-ease-out curve (the curve flipped when it leaves; the
// two pieces of `kFastEaseInToSlowEaseOut` in app/widgets/motion.h), the page below
// drifts a third of its width to the left along linear-to-ease-out
// (ease-in-to-linear when it comes back), and a band of 2 % inverse surface
// lies beside the new page's left edge, fading out one page width away,
// shown from the moment the shaped shadow animation passes one half. Not
// sliding (wider windows, 200 ms): the new page fades in and out alone.
//
// Stack views take the four transitions; other hosts call `push` and `pop`
// and place their pages by `primary` and `secondary`. In a stack view the
// page coming in takes presses from the start of its transition (the stack
// would hold them back until the end); the pages going out or being covered
// take none.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: t
    property bool slide: true
    property int duration: slide ? 500 : 200
    // The page on top: 0 off to the right (or transparent), 1 in place.
    property real primary: 0
    // The page below: 0 in place, 1 a third of its width to the left.
    property real secondary: 0
    // The shaped shadow animation; the band shows from one half on.
    property real shadow: 0
    property bool running: false
    readonly property bool shadowShown: slide && running && shadow >= 0.5
    readonly property real pageX: slide ? width * (1 - primary) : 0
    readonly property real belowX: slide ? -width / 3 * secondary : 0
    signal pushed()
    signal popped()

    readonly property var fastEaseInToSlowEaseOut: [0.056, 0.024, 0.108, 0.3085, 0.198, 0.541,
                                                    0.3655, 1.0, 0.5465, 0.989, 1, 1]
    readonly property var linearToEaseOut: [0.35, 0.91, 0.33, 0.97, 1, 1]
    readonly property var easeInToLinear: [0.67, 0.03, 0.65, 0.09, 1, 1]

    // Hosted by a stack view: the page coming in takes input while it moves.
    StackInput { stack: t.parent }

    function push() { popping.stop(); pushing.restart() }
    function pop() { pushing.stop(); popping.restart() }

    // The band, over the page being covered.
    Rectangle {
        objectName: "pageShadow"
        visible: t.shadowShown
        x: t.pageX - width
        width: t.width
        height: t.height
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Qt.alpha(Kit.colors.inverseSurface || Kit.colors.onSurface, 0.02) }
        }
    }

    component Shape: NumberAnimation { target: t; duration: t.duration }
    component ForwardShapes: ParallelAnimation {
        Shape { objectName: "primaryIn"; property: "primary"; from: 0; to: 1; easing.type: Easing.BezierSpline; easing.bezierCurve: t.fastEaseInToSlowEaseOut }
        Shape { property: "shadow"; from: 0; to: 1; easing.type: Easing.BezierSpline; easing.bezierCurve: t.linearToEaseOut }
        Shape { property: "secondary"; from: 0; to: 1; easing.type: Easing.BezierSpline; easing.bezierCurve: t.linearToEaseOut }
    }
    // In reverse each value runs back along its curve flipped, so that, in
    // time, the top page leaves along fast-ease-in-to-slow-ease-out and the page below
    // returns along linear-to-ease-out.
    component ReverseShapes: ParallelAnimation {
        Shape { objectName: "primaryOut"; property: "primary"; from: 1; to: 0; easing.type: Easing.BezierSpline; easing.bezierCurve: t.fastEaseInToSlowEaseOut }
        Shape { property: "shadow"; from: 1; to: 0; easing.type: Easing.BezierSpline; easing.bezierCurve: t.easeInToLinear }
        Shape { property: "secondary"; from: 1; to: 0; easing.type: Easing.BezierSpline; easing.bezierCurve: t.linearToEaseOut }
    }

    SequentialAnimation {
        id: pushing
        ScriptAction { script: t.running = true }
        ForwardShapes {}
        ScriptAction { script: { t.running = false; t.pushed() } }
    }
    SequentialAnimation {
        id: popping
        ScriptAction { script: t.running = true }
        ReverseShapes {}
        ScriptAction { script: { t.running = false; t.popped() } }
    }

    // A stack view's transitions: the item animations move its own pages,
    // the shapes drive the band and any page below outside the stack.
    // Plain animations rather than animators: a page's final state is set on
    // the GUI thread even when no frame is being rendered.
    property Transition pushEnter: Transition {
        SequentialAnimation {
            ScriptAction { script: t.running = true }
            ParallelAnimation {
                NumberAnimation { property: "x"; from: t.slide ? t.width : 0; to: 0; duration: t.slide ? t.duration : 0; easing.type: Easing.BezierSpline; easing.bezierCurve: t.fastEaseInToSlowEaseOut }
                NumberAnimation { property: "opacity"; from: t.slide ? 1 : 0; to: 1; duration: t.duration }
                ForwardShapes {}
            }
            ScriptAction { script: t.running = false }
        }
    }
    property Transition pushExit: Transition {
        NumberAnimation { property: "x"; from: 0; to: t.slide ? -t.width / 3 : 0; duration: t.duration; easing.type: Easing.BezierSpline; easing.bezierCurve: t.linearToEaseOut }
    }
    property Transition popEnter: Transition {
        NumberAnimation { property: "x"; from: t.slide ? -t.width / 3 : 0; to: 0; duration: t.duration; easing.type: Easing.BezierSpline; easing.bezierCurve: t.linearToEaseOut }
    }
    property Transition popExit: Transition {
        SequentialAnimation {
            ScriptAction { script: t.running = true }
            ParallelAnimation {
                NumberAnimation { property: "x"; from: 0; to: t.slide ? t.width : 0; duration: t.slide ? t.duration : 0; easing.type: Easing.BezierSpline; easing.bezierCurve: t.fastEaseInToSlowEaseOut }
                NumberAnimation { property: "opacity"; from: 1; to: t.slide ? 1 : 0; duration: t.duration }
                ReverseShapes {}
            }
            ScriptAction { script: t.running = false }
        }
    }
    property Transition replaceEnter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: t.duration }
    }
    property Transition replaceExit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: t.duration }
    }
}
