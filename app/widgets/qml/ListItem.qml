// A settings row. Its behaviour is chosen by `delegate`, a plain object:
//   { type: "plain" }                                   tap runs `tapped`
//   { type: "switch", value, onChanged(v) }              a switch at the end
//   { type: "radio", value, onTap() }                    a radio of the enclosing RadioGroup
//   { type: "input", title, value, suffix, validator(text), resetValue, onChanged(result) }
//   { type: "options", title, options, value, textOf(o), onChanged(option) }
//   { type: "open", page (Component), title, maxWidth, actions (list of Components), blur, wrap }
// The dialogs' change callbacks get undefined when the dialog was dismissed.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: item
    property string title
    property string subtitle
    property Component titleView: null
    property Component subtitleView: null
    property Component leading: null
    property Component trailing: null
    property var delegate: ({ type: "plain" })
    property bool dense: false
    property real leftInset: 16
    property real rightInset: 16
    property real horizontalTitleGap: 16
    property real minVerticalInset: 12
    property var colors: Kit.colors
    // Off: the row only shows; what holds it takes the pointer.
    property bool interactive: true
    signal tapped()

    readonly property string kind: delegate && delegate.type ? delegate.type : "plain"
    readonly property Item radioGroup: {
        for (let p = parent; p; p = p.parent) if (p.isRadioGroup === true) return p
        return null
    }
    readonly property bool radioChecked: kind === "radio" && radioGroup !== null && radioGroup.value === delegate.value

    implicitWidth: 200
    implicitHeight: Math.max(dense ? 48 : 56, texts.implicitHeight + 2 * minVerticalInset,
                             leadingSlot.implicitHeight, trailingSlot.implicitHeight)

    function activate() {
        switch (kind) {
        case "switch": delegate.onChanged(!delegate.value); break
        case "radio": if (delegate.onTap) delegate.onTap(); break
        case "input":
            Popups.showCommonDialog(item, inputDialog, {
                title: delegate.title, value: delegate.value || "",
                suffix: delegate.suffix || "",
                resetValue: delegate.resetValue === undefined ? undefined : delegate.resetValue,
                validator: delegate.validator || null
            }, result => delegate.onChanged(result))
            break
        case "options":
            Popups.showCommonDialog(item, optionsDialog, {
                title: delegate.title, options: delegate.options, value: delegate.value,
                textOf: delegate.textOf || (o => String(o))
            }, result => delegate.onChanged(result))
            break
        case "open": openRow.open(); break
        default: item.tapped()
        }
    }

    Component { id: inputDialog; InputDialog {} }
    Component { id: optionsDialog; OptionsDialog {} }

    Rectangle {
        anchors.fill: parent
        color: tap.pressed ? Qt.alpha(item.colors.onSurface, 0.1)
                           : tap.containsMouse ? Qt.alpha(item.colors.onSurface, 0.04) : "transparent"
    }
    MouseArea {
        id: tap
        anchors.fill: parent
        enabled: item.interactive
        hoverEnabled: true
        onClicked: item.activate()
    }
    Row {
        id: row
        x: item.leftInset
        width: item.width - item.leftInset - item.rightInset
        height: item.height
        spacing: 0
        Item {
            id: leadingSlot
            visible: item.kind === "radio" || item.leading !== null
            width: visible ? childrenRect.width + item.horizontalTitleGap : 0
            implicitHeight: childrenRect.height
            height: parent.height
            RadioButton {
                objectName: "radio"
                visible: item.kind === "radio"
                anchors.verticalCenter: parent.verticalCenter
                padding: 0
                checked: item.radioChecked
                // Toggleable: a tap on the checked radio clears the group's value.
                onClicked: {
                    checked = Qt.binding(() => item.radioChecked)
                    if (item.radioGroup) item.radioGroup.select(item.radioChecked ? null : item.delegate.value)
                }
            }
            Loader {
                active: item.kind !== "radio" && item.leading !== null
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: item.leading
            }
        }
        Column {
            id: texts
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - leadingSlot.width - trailingSlot.width
            Loader {
                width: parent.width
                sourceComponent: item.titleView !== null ? item.titleView : titleText
            }
            Loader {
                width: parent.width
                active: item.subtitle !== "" || item.subtitleView !== null
                sourceComponent: item.subtitleView !== null ? item.subtitleView : subtitleText
            }
        }
        Item {
            id: trailingSlot
            visible: item.kind === "switch" || item.trailing !== null
            width: visible ? childrenRect.width : 0
            implicitHeight: childrenRect.height
            height: parent.height
            Switch {
                objectName: "switch"
                visible: item.kind === "switch"
                anchors.verticalCenter: parent.verticalCenter
                checked: item.kind === "switch" && item.delegate.value === true
                onToggled: {
                    const next = checked
                    checked = Qt.binding(() => item.kind === "switch" && item.delegate.value === true)
                    item.delegate.onChanged(next)
                }
            }
            Loader {
                active: item.kind !== "switch" && item.trailing !== null
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: item.trailing
            }
        }
    }
    Component {
        id: titleText
        Text {
            text: item.title
            elide: Text.ElideRight
            color: item.colors.onSurface
            font: Kit.font("bodyLarge")
        }
    }
    Component {
        id: subtitleText
        Text {
            text: item.subtitle
            elide: Text.ElideRight
            color: item.colors.onSurfaceVariant
            font: Kit.font("bodyMedium")
        }
    }
    // The open row: the closed form of an open container on the mobile view,
    // a side sheet through showExtend on the wider ones.
    QtObject {
        id: openRow
        function open() {
            const d = item.delegate
            if (Kit.mobile) {
                container.openContainer()
            } else {
                Popups.showExtend(item, openPage, { maxWidth: d.maxWidth === undefined ? null : d.maxWidth,
                                                    blur: d.blur === true })
            }
        }
    }
    OpenContainer {
        id: container
        anchors.fill: parent
        enabled: false
        openComponent: Component {
            OpenPage {
                sheetType: Sheets.Page
                asContainer: true
                delegate: item.delegate
            }
        }
    }
    Component {
        id: openPage
        OpenPage { delegate: item.delegate }
    }
}
