/*
 * Turns account data and chat settings into text: key and value pairs, and the JavaScript that the
 * web views run. Values are formatted first and enter the setup scripts through jsLiteral. Those
 * scripts are function bodies with a top-level return, so they need a wrapper such as asyncCall.
 * They report through window.chatBridge and the wrapper through window.__chatReply, so
 * bridgeScript, which defines both, has to run first.
 */
#include "app/chat/chat_scripts.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

#include "app/api/panel_client.h"
#include "app/l10n/app_localizations.h"

namespace app::chat {

namespace {

// 1024 * 1024 * 1024, so 1610612736 bytes read "1.50 GB".
constexpr double kGigabyte = 1073741824.0;

QString usedTraffic(const models::SubscribeInfo& s) { return formatTraffic(s.u + s.d); }

/// "Infinite" without an expiry, else the date, or "Expired!" once past when `expiredMark`.
QString expiry(const models::SubscribeInfo& s, std::optional<std::int64_t> expiredMarkAt) {
  if (!s.expiredAt) return l10n::appLocalizations().noExpired();
  // Strictly later: with an expiry of 1000, a mark time of 1000 still gives the date and 1001
  // gives the mark.
  if (expiredMarkAt && *expiredMarkAt > *s.expiredAt) return l10n::appLocalizations().expired() + '!';
  return formatDate(*s.expiredAt);
}

QString qwebchannelSource() {
  // Read once, on first use; if the open fails, the empty text stays for the whole run.
  static const QString source = [] {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }();
  return source;
}

}  // namespace

// The order of the pairs is lost, since QJsonObject sorts its keys, and a repeated key keeps its
// last value.
QJsonObject toObject(const Pairs& pairs) {
  QJsonObject o;
  for (const auto& [k, v] : pairs) o.insert(k, v);
  return o;
}

QString jsLiteral(const QJsonValue& value) {
  // Wrapped in a list, so that a single string or number is a document too.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // Cuts off the list's brackets: ["a\"b"] becomes "a\"b". The quotes belong to the result, so a
  // script template puts none around its placeholder.
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}

QString formatTraffic(std::int64_t bytes) {
  return QString::number(static_cast<double>(bytes) / kGigabyte, 'f', 2) + QStringLiteral(" GB");
}

QString formatDate(std::int64_t seconds) {
  // The day is that of the local time zone, so one expiry can give different dates on two
  // machines.
  return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd"));
}

QString formatMoney(std::int64_t hundredths) {
  return QString::fromStdString(api::PanelClient::currencySymbol) +
         QString::number(static_cast<double>(hundredths) / 100.0, 'f', 2);
}

QString crispNickname(const ChatAccount& account) {
  return account.user ? QString::fromStdString(account.user->email) : QStringLiteral("用户");
}

QString crispEmail(const ChatAccount& account) {
  // Empty without a user, which makes the setup script skip user:email; the nickname falls back to
  // a general word, so it is still set.
  return account.user ? QString::fromStdString(account.user->email) : QString();
}

Pairs crispSessionData(const ChatAccount& account) {
  Pairs p{{"platform", "macOS"}};
  if (const auto& s = account.subscribe) {
    p.push_back({"plan_name", QString::fromStdString(s->plan.name)});
    // No mark time is passed, so a past expiry still shows as its date, unlike in
    // chatwootAttributes.
    p.push_back({"expired_at", expiry(*s, std::nullopt)});
    p.push_back({"transfer_enable", formatTraffic(s->transferEnable)});
    p.push_back({"used_traffic", usedTraffic(*s)});
  }
  return p;
}

Pairs chatwootAttributes(const ChatAccount& account, std::int64_t nowSeconds) {
  const QString email = account.user ? QString::fromStdString(account.user->email) : QString();
  const QString name = email.isEmpty() ? QStringLiteral("用户") : email.section('@', 0, 0);
  // An empty identifier makes the SDK script skip setUser, while setCustomAttributes still gets
  // these entries.
  Pairs p{{"identifier", email}, {"name", name}, {"email", email}, {"platform", "macOS"}};
  if (const auto& s = account.subscribe) {
    const auto& u = account.user;
    p.push_back({"plan_name", QString::fromStdString(s->plan.name)});
    p.push_back({"expired_at", expiry(*s, nowSeconds)});
    p.push_back({"transfer_enable", formatTraffic(s->transferEnable)});
    p.push_back({"used_traffic", usedTraffic(*s)});
    // A subscription can come without a user; both balances are then sent as empty texts, not left
    // out.
    p.push_back({"balance", u ? formatMoney(u->balance) : QString()});
    p.push_back({"commission_balance", u ? formatMoney(u->commissionBalance) : QString()});
  }
  return p;
}

QString crispUploadInfo(const QString& websiteId, const ChatAccount& account) {
  const QJsonObject info{{"webid", websiteId},
                         {"name", crispNickname(account)},
                         {"email", crispEmail(account)},
                         {"session_data", toObject(crispSessionData(account))}};
  return QString::fromUtf8(QJsonDocument(info).toJson(QJsonDocument::Compact));
}

// The script returns true once the setup has started, so success shows in the onLoad call and not
// in that result. window.crispInitialized is set only after the loader has loaded: a later run
// repeats a failed setup and leaves a finished one alone.
QString crispSetupScript(const QUrl& loader, const QString& websiteId, const ChatAccount& account) {
  // A list of [key, value] lists, as Crisp's session:data command takes them; this form also keeps
  // their order.
  QJsonArray session;
  for (const auto& [k, v] : crispSessionData(account)) session.append(QJsonArray{k, v});
  // One arg call fills all five placeholders in a single pass, so a nickname containing %5 stays
  // as it is. In chained calls the session data would replace it.
  return QStringLiteral(R"JS(
window.CRISP_RUNTIME_CONFIG = { lock_maximized: true, cross_origin_cookies: true };
async function setupCrisp(data) {
  try {
    if (window.crispInitialized) return true;
    window.$crisp = [];
    window.CRISP_WEBSITE_ID = data.webid;
    await new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = %1;
      s.async = true;
      s.onload = resolve;
      s.onerror = () => reject(new Error('Crisp loader did not load'));
      document.head.appendChild(s);
    });
    if (data.email) window.$crisp.push(['set', 'user:email', [data.email]]);
    if (data.name) window.$crisp.push(['set', 'user:nickname', [data.name]]);
    if (data.session_data && data.session_data.length) window.$crisp.push(['set', 'session:data', [data.session_data]]);
    window.$crisp.push(['on', 'message:received', (message) => {
      if (message && message.content) window.chatBridge.callHandler('onAgentMessage', message.content);
    }]);
    window.crispInitialized = true;
    window.chatBridge.callHandler('onLoad');
    return true;
  } catch (e) {
    console.error('Crisp initialization error:', e);
    return false;
  }
}
(async () => {
  try {
    const data = { webid: %2, name: %3, email: %4, session_data: %5 };
    if (!(await setupCrisp(data))) throw new Error('Crisp initialization failed');
  } catch (e) {
    console.error('Crisp setup error:', e);
    throw e;
  }
})();
return true;
)JS")
      .arg(jsLiteral(loader.toString(QUrl::FullyEncoded)), jsLiteral(websiteId), jsLiteral(crispNickname(account)),
           jsLiteral(crispEmail(account)), jsLiteral(session));
}

// The script returns true without waiting for the SDK; onChatwootReady or onError follows. Once
// the SDK has loaded it is run, 2000 ms later user and attributes are set and ready() is called,
// 500 ms later the chat opens, and after another 1000 ms fullWindow stretches it: 3500 ms in all.
// An error in setUser is only logged, so ready() still follows.
QString chatwootSdkScript(const QString& baseUrl, const QString& websiteToken, const Pairs& attributes) {
  // Head and body are made if missing, because the style, container and SDK script are appended to
  // them. A percent sign followed by a digit anywhere in this text would count as a placeholder.
  return QStringLiteral(R"JS(
if (window.chatwootInitialized) return true;
const baseUrl = %1;
const websiteToken = %2;
const attributes = %3;
const report = (message) => {
  console.error('Chatwoot error:', message);
  if (window.chatBridge) window.chatBridge.callHandler('onError', String(message));
};
const offering = (name) => [window.chatwootSDK, window.$chatwoot].find((o) => o && typeof o[name] === 'function');
const fullWindow = () => {
  const holder = document.querySelector('.woot-widget-holder');
  for (const el of holder ? [holder, holder.querySelector('iframe')] : []) {
    if (!el) continue;
    Object.assign(el.style, { position: 'fixed', top: '0', right: '0', bottom: '0', left: '0', width: '100%',
      height: '100%', maxWidth: 'none', maxHeight: 'none', zIndex: '9999', borderRadius: '0', boxShadow: 'none' });
  }
  const bubble = document.querySelector('.woot-widget-bubble');
  if (bubble) bubble.style.display = 'none';
};
const openChat = () => {
  if (window.chatwootSDK && typeof window.chatwootSDK.toggle === 'function') window.chatwootSDK.toggle('open');
  else if (window.$chatwoot && typeof window.$chatwoot.toggle === 'function') window.$chatwoot.toggle('open');
  else {
    const el = document.querySelector('.woot-widget-bubble') || document.querySelector('[data-widget="chatwoot"]') ||
      document.querySelector('.chatwoot-widget-bubble');
    if (el) el.click();
  }
  setTimeout(fullWindow, 1000);
};
const ready = () => {
  setTimeout(openChat, 500);
  const loading = document.getElementById('loading');
  if (loading) loading.style.display = 'none';
  window.chatwootInitialized = true;
  if (window.chatBridge) window.chatBridge.callHandler('onChatwootReady');
};
try {
  window.chatwootSettings = { hideMessageBubble: true, position: 'right', locale: 'zh_CN', type: 'expanded_bubble', darkMode: 'auto' };
  const root = document.documentElement;
  if (!document.head) root.insertBefore(document.createElement('head'), root.firstChild);
  if (!document.body) root.appendChild(document.createElement('body'));
  const style = document.createElement('style');
  style.textContent = `
    body { margin: 0; padding: 0; overflow: hidden; font-family: system-ui, -apple-system, sans-serif; }
    #chatwoot-widget-container { width: 100%; height: 100vh; }
    #loading { position: fixed; top: 50%; left: 50%; transform: translate(-50%, -50%); text-align: center; }
    #loading .spinner { width: 32px; height: 32px; margin: 0 auto 12px; border: 3px solid #ddd; border-top-color: #666;
      border-radius: 50%; animation: spin 2s linear infinite; }
    @keyframes spin { to { transform: rotate(360deg); } }
    .woot-widget-holder, .woot-widget-holder iframe { position: fixed !important; top: 0 !important; right: 0 !important;
      bottom: 0 !important; left: 0 !important; width: 100% !important; height: 100% !important; max-width: none !important;
      max-height: none !important; z-index: 9999 !important; border-radius: 0 !important; box-shadow: none !important; }
    .woot-widget-bubble, .woot--close { display: none !important; }
    iframe[src*="chatwoot"] { width: 100% !important; height: 100% !important; border: none !important; }`;
  document.head.appendChild(style);
  const container = document.createElement('div');
  container.id = 'chatwoot-widget-container';
  const loading = document.createElement('div');
  loading.id = 'loading';
  const spinner = document.createElement('div');
  spinner.className = 'spinner';
  const text = document.createElement('div');
  text.textContent = '正在加载客服...';
  loading.append(spinner, text);
  container.appendChild(loading);
  document.body.appendChild(container);
  const script = document.createElement('script');
  script.src = baseUrl + '/packs/js/sdk.js';
  script.async = true;
  script.onload = () => {
    try {
      if (!window.chatwootSDK) throw new Error('Chatwoot SDK 未正确加载 - chatwootSDK 对象不存在');
      window.chatwootSDK.run({ websiteToken, baseUrl });
      setTimeout(() => {
        try {
          const withUser = offering('setUser');
          if (attributes.identifier && withUser) withUser.setUser(attributes.identifier, attributes);
          const withAttributes = offering('setCustomAttributes');
          if (withAttributes) withAttributes.setCustomAttributes(attributes);
        } catch (e) {
          console.error('Chatwoot setUser error:', e);
        }
        ready();
      }, 2000);
    } catch (e) {
      report(e && e.message ? e.message : String(e));
    }
  };
  script.onerror = () => report('Chatwoot SDK 脚本加载失败');
  document.head.appendChild(script);
} catch (e) {
  report(e && e.message ? e.message : String(e));
}
return true;
)JS")
      .arg(jsLiteral(baseUrl), jsLiteral(websiteToken), jsLiteral(toObject(attributes)));
}

QString flagScript(const QString& flag) {
  // The flag chatwootInitialized gives: return window["chatwootInitialized"] === true; an unset
  // flag gives false.
  return QStringLiteral("return window[%1] === true;").arg(jsLiteral(flag));
}

// Does nothing if window.chatBridge exists already or the channel's transport is missing. The
// bridge is held as a promise, so calls made before the channel connects wait for it. The nonce
// stays in the closure and goes along as the first argument of each call and reply. The chat test
// fixture finds it by the text of the const nonce line, so that line and the fixture's pattern
// must change together.
QString bridgeScript(const QString& nonce) {
  return qwebchannelSource() + QStringLiteral(R"JS(
(() => {
  if (window.chatBridge || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  const nonce = %1;
  const bridge = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => resolve(channel.objects.chatBridge));
  });
  const callHandler = (name, ...args) => bridge.then((b) => new Promise((resolve) => {
    b.call(nonce, String(name), JSON.stringify(args), (answer) => resolve(answer ? JSON.parse(answer) : undefined));
  }));
  const reply = (id, ok, value) => bridge.then((b) => b.reply(nonce, id, ok, JSON.stringify(value === undefined ? null : value)));
  Object.defineProperty(window, 'chatBridge', { value: Object.freeze({ callHandler }) });
  Object.defineProperty(window, '__chatReply', { value: reply });
})();
)JS")
                                    .arg(jsLiteral(nonce));  // the library's source stays out of the substitution
}

// The async function lets the body use return and await. With id 7, the body "return 1;" ends in
// __chatReply(7, true, 1), and a thrown error in __chatReply(7, false, message). The test fixture
// reads the id from this text.
QString asyncCall(int id, const QString& body) {
  // The id goes in first and fills both %1. The body then fills %2 as the last substitution, so a
  // %1 inside the body stays untouched.
  return QStringLiteral(R"JS(
(async function () {
%2
})().then((value) => window.__chatReply(%1, true, value),
          (error) => window.__chatReply(%1, false, String(error && error.message ? error.message : error)));
)JS")
      .arg(id)
      .arg(body);
}

}  // namespace app::chat
