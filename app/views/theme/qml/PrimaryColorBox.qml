// Shows its content under the colours of the scheme a seed gives (for the
// current brightness and the stored variant); no seed gives the system
// colour's scheme, never the stored seed's.
import QtQuick
import Quarn.Kit

Item {
    id: box
    property var primaryColor: undefined
    property color systemColor: "#1976D2"
    default property alias content: inner.data
    readonly property var colors: Kit.dark, Kit.schemeVariant, Kit.schemeColors(primaryColor !== undefined ? primaryColor : systemColor)
    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height
    Item { id: inner; anchors.fill: parent }
}
