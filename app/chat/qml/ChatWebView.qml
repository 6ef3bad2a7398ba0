// The web view of a chat, locked to the chat's origin: its own profile, no
// file access, plug-ins or clipboard access, navigations and new windows
// decided by the controller, certificate errors never accepted, permission
// requests asked through the controller, the bridge in the main frame only.
import QtQuick
import QtWebEngine
import QtWebChannel

WebEngineView {
    id: view
    objectName: "chatWebView"
    required property var chat
    profile: chat.profile
    backgroundColor: "white"
    settings.pluginsEnabled: false
    settings.pdfViewerEnabled: false
    settings.javascriptCanAccessClipboard: false
    settings.javascriptCanPaste: false
    settings.localContentCanAccessFileUrls: false
    settings.localContentCanAccessRemoteUrls: false
    settings.allowRunningInsecureContent: false
    settings.screenCaptureEnabled: false
    settings.dnsPrefetchEnabled: false
    settings.allowWindowActivationFromJavaScript: false
    settings.focusOnNavigationEnabled: false
    webChannel: WebChannel { id: channel }
    // The chat's view generation this view was made for, fixed at creation:
    // what a replaced view still reports is not taken for the new view's load.
    property int generation: -1

    Component.onCompleted: {
        generation = chat.generation
        if (chat.bridge) {
            channel.registerObject("chatBridge", chat.bridge)
            const script = WebEngine.script()
            script.name = "chat-bridge"
            script.sourceCode = chat.bridgeSource
            script.injectionPoint = WebEngineScript.DocumentCreation
            script.worldId = WebEngineScript.MainWorld
            script.runsOnSubFrames = false
            userScripts.insert(script)
        }
        url = chat.startUrl
    }
    onUrlChanged: chat.urlChanged(url)
    onLoadingChanged: (info) => {
        if (info.status === WebEngineView.LoadStartedStatus)
            chat.loadStarted(generation, info.url)
        else if (info.status === WebEngineView.LoadSucceededStatus)
            chat.loadFinished(generation, info.url, true, 0, 0, "")
        else if (info.status === WebEngineView.LoadFailedStatus)
            chat.loadFinished(generation, info.url, false, info.errorDomain, info.errorCode, info.errorString)
        else if (info.status === WebEngineView.LoadStoppedStatus)
            chat.loadStopped(generation, info.url)
    }
    onNavigationRequested: (request) => {
        if (chat.navigationAllowed(request.url, request.isMainFrame)) request.accept()
        else request.reject()
    }
    // Never opened here: the controller hands http(s) addresses to the system browser.
    onNewWindowRequested: (request) => chat.newWindowRequested(request.requestedUrl)
    onCertificateError: (error) => error.rejectCertificate()
    onFeaturePermissionRequested: (securityOrigin, feature) => chat.permissionRequested(securityOrigin, feature)
    Connections {
        target: view.chat
        function onRunScript(script) { view.runJavaScript(script) }
        function onReloadRequested() { view.reload() }
        function onPermissionDecided(origin, feature, granted) { view.grantFeaturePermission(origin, feature, granted) }
    }
}
