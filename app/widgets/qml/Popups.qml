// Opening dialogs and sheets from any item: the common dialog, `showSheet`
// (a bottom sheet on the mobile view, a blurred side sheet 360 wide above
// it), `showExtend` (a page that slides in on the mobile view, a side sheet
// of the asked width, blurred when asked, above it) and the modal side sheet
// itself. Builders are Components whose root has an int `sheetType`; each
// callback gets the value the dialog or sheet closed with, or undefined when
// it was dismissed.
pragma Singleton
import QtQuick
import Quarn.Kit

QtObject {
    // The window's root item, where presentations go.
    function rootOf(item) {
        let r = item
        while (r.parent) r = r.parent
        return r
    }
    // The app's content below the root: what a side sheet blurs.
    function contentOf(item) {
        let r = item
        while (r.parent && r.parent.parent) r = r.parent
        return r
    }
    function viewWidth(item) { return rootOf(item).width }
    // What a new full page covers: the topmost open one, else the app's content.
    function belowOf(item) {
        for (let i = shown.length - 1; i >= 0; --i)
            if (shown[i].sheetType === Sheets.Page && !shown[i].closing) return shown[i].pageItem
        return contentOf(item)
    }

    function showCommonDialog(context, component, props, callback) {
        const d = component.createObject(rootOf(context), props || {})
        d.closed.connect(() => {
            const value = d.closedValue
            d.destroy()
            if (callback) callback(value)
        })
        d.open()
        return d
    }

    // The open sheets and pages, oldest first; back closes the last one.
    property var shown: []
    function present(component, context, props, callback) {
        const p = component.createObject(rootOf(context), props)
        shown = shown.concat([p])
        p.finished.connect(value => {
            shown = shown.filter(x => x !== p)
            if (callback) callback(value)
        })
        return p
    }
    // Closes the topmost open sheet or page with no result; false when none is open.
    function closeTopmost() {
        for (let i = shown.length - 1; i >= 0; --i) {
            if (!shown[i] || shown[i].closing) continue
            shown[i].close(undefined)
            return true
        }
        return false
    }

    function showModalSideSheet(context, builder, options, callback) {
        const o = options || {}
        return present(sideSheetComponent, context, {
            builder: builder, maxWidth: o.maxWidth || Sheets.sideSheetWidth,
            blurSigma: o.blurSigma || 0, blurSource: contentOf(context),
            scrollControlled: o.scrollControlled === true
        }, callback)
    }

    // props: { isScrollControlled }
    function showSheet(context, builder, props, callback) {
        const p = Sheets.sheet(viewWidth(context), props ? props.isScrollControlled === true : false)
        if (p.type === Sheets.BottomSheet)
            return present(bottomSheetComponent, context, { builder: builder,
                           scrollControlled: props ? props.isScrollControlled === true : false }, callback)
        return showModalSideSheet(context, builder, p, callback)
    }

    // props: { maxWidth, blur }
    function showExtend(context, builder, props, callback) {
        const p = Sheets.extend(viewWidth(context), props && props.maxWidth !== undefined ? props.maxWidth : null,
                                props ? props.blur === true : false)
        if (p.type === Sheets.Page)
            return present(pageComponent, context, { builder: builder, below: belowOf(context) }, callback)
        return showModalSideSheet(context, builder, p, callback)
    }

    property Component sideSheetComponent: Component { ModalSideSheet {} }
    property Component bottomSheetComponent: Component { ModalBottomSheet {} }
    property Component pageComponent: Component { ExtendPage {} }
}
