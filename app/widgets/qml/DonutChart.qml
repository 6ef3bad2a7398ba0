// The donut chart of `segments` ({value, color} each), its stroke scaled by
// the text scale; each new list animates from the last in 300 ms.
import QtQuick
import Quarn.Kit

DonutChartItem {
    textScale: Kit.textScale
    implicitWidth: 100
    implicitHeight: 100
}
