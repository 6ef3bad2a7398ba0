/*
 * Turns panel operations into HTTP requests and their replies into typed results or texts for the
 * user. An operation builds its request with `formPost`, `jsonPost` or `get`, passes it to `send`,
 * which puts the path under the base and may turn a bad status into an error, and `finishWith`
 * then runs the operation's reader over the reply. Readers give up by throwing, and `finishWith`
 * turns what they throw into an error result. The token and the base are shared state: `login`
 * stores the token, and the request interceptor adds it to requests for the base's origin, so a
 * base must be set before signed-in calls can work. The last functions read the update manifest
 * through the same client.
 */
#include "app/api/panel_client.h"

#include "app/api/config_service.h"

#include <QHostAddress>
#include <QSysInfo>
#include <QUrlQuery>

#include <algorithm>

#include "app/common/base/bounded_json.h"
#include "app/common/base/secret_store.h"
#include "app/common/print.h"
#include "app/models/subscribe_info.h"
#include "app/models/user_info.h"

namespace app::api {

using namespace std::chrono_literals;
using http::HttpError;
using http::HttpRequest;
using http::HttpResult;
using Kind = HttpError::Kind;

// Static, so all clients in the process share one symbol; `clearSavedToken` resets it together
// with the token.
std::string PanelClient::currencySymbol = "¥";

namespace {

// The one name under which the token is saved, loaded and removed. Changing it would leave tokens
// already saved under the old name unread.
constexpr const char* kTokenKey = "auth_token";
constexpr const char* kNetworkFailed = "网络请求失败";

std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

/// The text form of a JSON value: a text as it is, anything else as JSON.
std::string textForm(const Json& v) {
  // `dump` would put quotes around a string, so strings are taken out directly: "ok" stays ok,
  // while the number 42 becomes "42" and true becomes "true".
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The parser reports bad input with a discarded value, which becomes none here. The text `null` is
// valid JSON and gives an optional that holds a JSON null, so a caller that cares must test for
// both, as `login` does.
std::optional<Json> parseJson(const QByteArray& body, std::string* why = nullptr) {
  Json j = common::parseOrderedJson(std::string_view(body.constData(), body.size()), why);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// True for a body that is no object, for a missing key and for an explicit null. `contains` must
// come before the indexing, because `[]` on a const object requires the key to exist.
bool isNull(const Json& body, const char* key) { return !body.is_object() || !body.contains(key) || body[key].is_null(); }

/// The "message" of a reply as the user is shown it. Every text the panel
/// sends for a view passes here, so no view lays out more than it can show.
std::string messageOf(const Json& body) { return shownMessage(textForm(body["message"])); }

/// A time-out or connection failure, which the client re-sends.
bool isNetworkFailure(const HttpError& e) {
  return e.kind == Kind::connectTimeout || e.kind == Kind::receiveTimeout || e.kind == Kind::connection;
}

/// Whether a failed request may go out again. A GET may; so may the sign-in,
/// which changes nothing on the panel. Any other request (orders, payments,
/// transfers, gift cards) only when it never reached the panel: a time-out
/// after sending may have been acted on already.
bool mayResend(const HttpError& e) {
  // A POST to "user/order/save" that times out while waiting for the reply is not repeated, but
  // the same POST whose connection was never made is, as `neverSent` is set. The path is compared
  // by its end because the resolved URL begins with the base's own path.
  if (!isNetworkFailure(e)) return false;
  if (e.request.method == "GET" || e.request.url.path().endsWith("passport/auth/login")) return true;
  return e.neverSent;
}

QByteArray formEncode(const std::vector<std::pair<QString, QString>>& fields) {
  QByteArray out;
  for (const auto& [k, v] : fields) {
    if (!out.isEmpty()) out += '&';
    // '+' and '&' must be escaped too: a form body reads '+' as a space.
    out += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
  }
  return out;
}

/// What an operation's reply check concluded: its "data" or the text it fails with.
struct Check {
  // None means that the check passed. The struct also serves as an exception: `require` throws it,
  // and since it does not derive from `std::exception`, `finishWith` has a catch of its own for
  // it.
  std::optional<std::string> failure;
  static Check ok() { return {}; }
  static Check fail(std::string t) { return {std::move(t)}; }
};

std::string abnormal(const std::string& prefix) { return prefix + "，服务器返回异常数据"; }

/// Check A (strict: a message on a non-200 status fails whatever "data" holds).
Check checkA(int status, const std::optional<Json>& body, const std::string& prefix, bool strict = false) {
  // The message is looked at before "data". For status 422 with both a message and "data", strict
  // gives the message, while not strict falls through to the general text. With status 200 and
  // both present the check passes. "data" counts as present when it is false or 0; only null or a
  // missing key fails.
  if (body && body->is_object()) {
    const bool hasMessage = !isNull(*body, "message");
    if (hasMessage && (isNull(*body, "data") || (strict && status != 200))) return Check::fail(messageOf(*body));
    if (status == 200 && !isNull(*body, "data")) return Check::ok();
  }
  return Check::fail(abnormal(prefix));
}

/// Check C: "data" not null, else the message or the default text.
Check checkC(const std::optional<Json>& body, const std::string& fallback) {
  // The status plays no part here, so a reader that depends on it must test it first, as
  // `sendEmailVerify` does. A message beside "data" that is not null is ignored.
  if (body && body->is_object() && !isNull(*body, "data")) return Check::ok();
  if (body && body->is_object() && !isNull(*body, "message")) return Check::fail(messageOf(*body));
  return Check::fail(fallback);
}

/// Runs the reply of `f` through `read`, turning client failures and thrown
/// texts into the operation's failure text.
/// What an operation with its own rule for client failures gives for one
/// (none: the usual text).
using HttpFailureText = std::function<std::optional<std::string>(const HttpError&)>;

// A reader can fail in two ways. An error it returns reaches the user without the prefix, only cut
// to length; one it throws, as a `Check` or a standard exception, is put after the prefix. The
// continuation is tied to `ctx`, so the readers run in that object's thread.
template <class T, class Read>
QFuture<Result<T>> finishWith(QObject* ctx, QFuture<HttpResult> f, std::string prefix, Read read,
                              HttpFailureText onHttpFailure = {}) {
  return f.then(ctx, [prefix = std::move(prefix), read = std::move(read),
                      onHttpFailure = std::move(onHttpFailure)](const HttpResult& r) -> Result<T> {
    if (!r) {
      // The operation's own rule comes first; when it gives none, the usual `errorText` applies.
      if (onHttpFailure) {
        if (auto text = onHttpFailure(r.error())) return Result<T>::error(*text);
      }
      return Result<T>::error(PanelClient::errorText(prefix, &r.error(), {}));
    }
    try {
      // A failure the reply check gave as it is (a figure quoted in it) is cut too.
      Result<T> result = read(*r);
      if (!result) return Result<T>::error(common::shownText(result.error()));
      return result;
    } catch (const Check& c) {
      return Result<T>::error(PanelClient::errorText(prefix, nullptr, c.failure.value_or("")));
    } catch (const std::exception& e) {
      return Result<T>::error(PanelClient::errorText(prefix, nullptr, e.what()));
    }
  });
}

// Meant for use inside a reader run by `finishWith`, which catches the thrown check.
void require(const Check& c) {
  if (c.failure) throw c;
}

/// The body of an accepted reply, which must be a JSON object.
std::optional<Json> bodyOf(const http::HttpResponse& r) {
  // An empty body gives none, while text that does not parse throws, so this belongs inside a
  // reader run by `finishWith`. The kind of value is left to the caller: a list or a null comes
  // back too, which is why readers go through `isNull`, a check or `is_object` before they index.
  if (r.body.isEmpty()) return std::nullopt;
  std::string why;
  auto j = parseJson(r.body, &why);
  // Too deep a reply says so; other text that is not JSON keeps the plain message.
  if (!j) throw std::runtime_error(why.starts_with("JSON nested") ? "服务器返回的数据不是JSON: " + why
                                                                  : "服务器返回的数据不是JSON");
  return j;
}

}  // namespace

// Accepts the several ways in which a reply can say yes: true, "TRUE" and 1 are true; false, 0 and
// "false" are not. The text "1", a fraction such as 1.0, null, lists and objects all give false.
bool truthValue(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return QString::fromStdString(v.get<std::string>()).toLower() == "true";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
  return false;
}

bool isAllowedPanelBase(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() == "https") return true;
  if (url.scheme() != "http") return false;
  const QHostAddress address(url.host());
  return url.host() == "localhost" || (!address.isNull() && address.isLoopback());
}

std::string PanelClient::errorText(const std::string& prefix, const HttpError* http, const std::string& thrown) {
  // Every part that came from outside (a thrown text quoting the reply, the
  // client's failure) passes the cut; the prefix is the app's own.
  if (!http) return prefix + ": " + common::shownText(thrown);
  // The panel's own message wins and is shown without the prefix. Failing that comes the client's
  // message, so a bare 502 reported by `send` reads as the prefix and "HTTP 502". The general
  // network text is left for errors that have neither. A message of blanks counts as none.
  if (http->response) {
    if (auto body = parseJson(http->response->body); body && body->is_object() && !isNull(*body, "message")) {
      const std::string message = messageOf(*body);
      if (!trimmed(message).empty()) return message;
    }
  }
  if (!trimmed(http->message).empty()) return prefix + ": " + common::shownText(http->message);
  return prefix + ": " + kNetworkFailed;
}

PanelClient::PanelClient(common::Scheduler* scheduler, QObject* parent)
    : QObject(parent), client_(nullptr), scheduler_(scheduler) {
  http::BaseOptions o;
  o.connectTimeout = 30s;
  o.receiveTimeout = 35s;
  o.maxRedirects = 3;
  // The bound for requests that set none of their own; the form and JSON posts built below set the
  // shorter one.
  o.maxBody = kListReplyBound;
  // Every status is a reply here; operations that accept only 2xx say so in `send`.
  o.validateStatus = [](int) { return true; };
  // Three waits, so up to three re-sends, each of which `mayResend` must allow. The test `attempt
  // >= 3` in `.onError` belongs to the length of this list; change the two together.
  o.retry = {{1s, 2s, 3s}, mayResend};
  // `jsonPost` names no content type and relies on the JSON default given here, while `formPost`
  // brings its own.
  o.headers = {{"Content-Type", "application/json"},
               {"Accept", "application/json"},
               {"User-Agent", QByteArray::fromStdString(http::panelUserAgent())}};
  client_ = new http::HttpClient(o, scheduler, this);
  // `.onRequest` resolves the address before it compares origins, because most operations pass a
  // relative path, which has no host of its own. Without that step their requests would go out
  // without the token.
  client_->addInterceptor({
      .onRequest =
          [this](HttpRequest request) -> QFuture<http::Interceptor::RequestStep> {
            // The raw token, and only to the panel: never to the update host or any other origin.
            if (token_ && sameOriginAsBase(client_->resolve(request.url))) {
              request.headers.push_back({"Authorization", QByteArray::fromStdString(*token_)});
            }
            return QtFuture::makeReadyFuture(http::Interceptor::RequestStep(std::move(request)));
          },
      .onError =
          [](HttpError e) -> QFuture<HttpResult> {
            // Every re-send failed on the network: the caller sees no kind of its own.
            if (mayResend(e) && e.request.attempt >= 3) {
              // The new error carries the request but no message and no response, so `errorText`
              // ends at its general network text. The kind is `other`, so code that tests for a
              // connection failure no longer matches it.
              HttpError unknown;
              unknown.kind = Kind::other;
              unknown.request = e.request;
              return QtFuture::makeReadyFuture(HttpResult(std::unexpected(std::move(unknown))));
            }
            return QtFuture::makeReadyFuture(HttpResult(std::unexpected(std::move(e))));
          },
  });
}

PanelClient::~PanelClient() = default;

bool PanelClient::sameOriginAsBase(const QUrl& url) const {
  const QUrl base = client_->options().baseUrl;
  return base.isValid() && !base.host().isEmpty() && url.scheme() == base.scheme() && url.host() == base.host() &&
         url.port(url.scheme() == "https" ? 443 : 80) == base.port(base.scheme() == "https" ? 443 : 80);
}

// A refused address returns false and leaves the earlier base in force.
bool PanelClient::setBaseUrl(const QUrl& base) {
  if (!isAllowedPanelBase(base)) return false;
  auto o = client_->options();
  QUrl withSlash = base;
  // A relative path replaces whatever follows the last slash of the base. With ".../api/v1" the
  // path "user/info" would resolve to ".../api/user/info"; the added slash keeps "v1".
  if (!withSlash.path().endsWith('/')) withSlash.setPath(withSlash.path() + '/');
  o.baseUrl = withSlash;
  // The options are copied, changed and set back as a whole, which keeps the time-outs, retry rule
  // and headers from the constructor.
  client_->setOptions(o);
  return true;
}

// The copy in memory is the one the interceptor reads, so the next request is already signed in;
// the vault's copy is for `loadSavedToken`.
void PanelClient::saveToken(const std::string& token) {
  token_ = token;
  common::secretVault().put(kTokenKey, token);
}

// When nothing or an empty text is saved, a token already in memory stays as it is.
void PanelClient::loadSavedToken() {
  if (auto saved = common::secretVault().get(kTokenKey); saved && !saved->empty()) token_ = *saved;
}

// Signing out clears both copies. Removing only the one in memory would let `loadSavedToken` bring
// the old sign-in back.
void PanelClient::clearSavedToken() {
  token_.reset();
  common::secretVault().remove(kTokenKey);
  resetCurrencySymbol();
}

// The second call returns at once, so the client is closed and the log line written a single time.
// Only the token in memory is dropped; the saved one stays for the next start, unlike in
// `clearSavedToken`.
void PanelClient::dispose() {
  if (disposed_) return;
  client_->close();
  disposed_ = true;
  token_.reset();
  common::commonPrint().log("ApiService 资源已清理");
}

// The path is relative to the base and is completed in `send`. The values go in as plain text,
// since `formEncode` does the escaping; escaping them earlier would do it twice.
HttpRequest PanelClient::formPost(const QString& path, const std::vector<std::pair<QString, QString>>& fields) const {
  HttpRequest r;
  r.method = "POST";
  r.maxBody = kShortReplyBound;
  r.url = QUrl(path);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = formEncode(fields);
  return r;
}

// The texts in `body` must be valid UTF-8, as `dump` throws on others.
HttpRequest PanelClient::jsonPost(const QString& path, const Json& body) const {
  HttpRequest r;
  r.method = "POST";
  r.maxBody = kShortReplyBound;
  r.url = QUrl(path);
  r.body = QByteArray::fromStdString(body.dump());
  return r;
}

HttpRequest PanelClient::get(const QString& path, const std::vector<std::pair<QString, QString>>& query,
                             qint64 bound) const {
  HttpRequest r;
  r.url = QUrl(path);
  r.maxBody = bound;
  if (!query.empty()) {
    QUrlQuery q;
    // `QUrlQuery` takes its items in encoded form, so a raw "&" in a value would be read as a
    // separator. The value "A&B" goes out as "A%26B".
    for (const auto& [k, v] : query) q.addQueryItem(QString(QUrl::toPercentEncoding(k)), QString(QUrl::toPercentEncoding(v)));
    r.url.setQuery(q);
  }
  return r;
}

// With `anyStatus` set, the reader receives replies of every status and decides by itself. Without
// it, a status outside 200 to 299 arrives as a failure, and the reader does not run.
QFuture<HttpResult> PanelClient::send(HttpRequest request, bool anyStatus) {
  // Paths are relative to the base, whose path ends in "/".
  if (request.url.isRelative()) {
    // A leading slash would resolve against the root of the host and lose the base's "/api/v1".
    // Absolute addresses, such as that of the update manifest, skip this step.
    QString path = request.url.path();
    while (path.startsWith('/')) path.remove(0, 1);
    request.url.setPath(path);
  }
  return client_->send(std::move(request)).then(this, [anyStatus](HttpResult r) -> HttpResult {
    if (r && !anyStatus && (r->status < 200 || r->status > 299)) {
      HttpError e;
      e.kind = Kind::badStatus;
      e.message = "HTTP " + std::to_string(r->status);
      e.request = r->request;
      // The whole reply goes along with the error, so that `errorText` can still find the panel's
      // message in its body.
      e.response = *r;
      return std::unexpected(std::move(e));
    }
    return r;
  });
}

namespace {
// A future that is already finished, for refusals decided before any request is sent.
template <class T>
QFuture<Result<T>> ready(Result<T> r) {
  return QtFuture::makeReadyFuture(std::move(r));
}
}  // namespace

QFuture<Result<Json>> PanelClient::login(const std::string& email, const std::string& password) {
  const std::string e = trimmed(email);
  if (e.empty()) return ready(Result<Json>::error("请输入邮箱地址"));
  const std::string p = trimmed(password);
  if (p.empty()) return ready(Result<Json>::error("请输入密码"));
  // Counts UTF-16 units of the trimmed text, so "  abc  " counts as three and is refused.
  if (QString::fromStdString(p).size() < 6) return ready(Result<Json>::error("密码长度不能少于6位"));
  // The password goes as typed: the length check above uses the trimmed text.
  auto f = send(formPost("passport/auth/login", {{"email", QString::fromStdString(e)},
                                                   {"password", QString::fromStdString(password)}}),
                true);
  // Handled here and not through `finishWith`, because these texts have their own wording, partly
  // with the status in it. A failure of the sign-in leaves an earlier token untouched.
  return f.then(this, [this](const HttpResult& r) -> Result<Json> {
    if (!r) {
      if (r.error().kind == Kind::connection) return Result<Json>::error("无法连接到服务器，请检查网络");
      return Result<Json>::error(errorText("登录失败", &r.error(), {}));
    }
    if (r->body.isEmpty()) return Result<Json>::error("登录失败，服务器返回空数据");
    auto body = parseJson(r->body);
    // A body of `null` parses and is reported as empty data; text that does not parse is reported
    // as a wrong format with the status.
    if (!body || body->is_null()) {
      if (body) return Result<Json>::error("登录失败，服务器返回空数据");
      return Result<Json>::error("登录失败，服务器返回格式错误（" + std::to_string(r->status) + "）");
    }
    if (!body->is_object()) return Result<Json>::error("登录失败，服务器返回格式错误（" + std::to_string(r->status) + "）");
    // The conditional expression yields a new value in both branches, so `data` refers to a copy
    // that lives until the end of the function.
    const Json& data = isNull(*body, "data") ? Json() : (*body)["data"];
    // Success depends on a non-empty text in "auth_data", not on the status. The token is saved
    // before the result is handed out, so a caller may start signed-in requests straight from its
    // continuation.
    if (data.is_object() && data.contains("auth_data") && data["auth_data"].is_string() &&
        !data["auth_data"].get<std::string>().empty()) {
      saveToken(data["auth_data"].get<std::string>());
      return Result<Json>(data);
    }
    const std::string message = isNull(*body, "message") ? "" : shownMessage(trimmed(textForm((*body)["message"])));
    return Result<Json>::error(message.empty() ? "登录失败，请重试" : message);
  });
}

QFuture<Result<Json>> PanelClient::registerAccount(const std::string& email, const std::optional<std::string>& emailCode,
                                                   const std::string& inviteCode, const std::string& password) {
  // A missing e-mail code is sent as an empty field. No token is saved from the reply, so
  // registering does not sign the user in on this client.
  auto f = send(formPost("passport/auth/register", {{"email", QString::fromStdString(email)},
                                                      {"password", QString::fromStdString(password)},
                                                      {"invite_code", QString::fromStdString(inviteCode)},
                                                      {"email_code", QString::fromStdString(emailCode.value_or(""))}}),
                true);
  return finishWith<Json>(this, f, "注册失败", [](const http::HttpResponse& r) -> Result<Json> {
    auto body = bodyOf(r);
    require(checkC(body, "注册失败，请稍后重试"));
    // Gives the whole body, not only its "data".
    return Result<Json>(*body);
  });
}

QFuture<Result<void>> PanelClient::sendEmailVerify(const std::string& email) {
  auto f = send(formPost("passport/comm/sendEmailVerify", {{"email", QString::fromStdString(email)}, {"recaptcha_data", ""}}),
                true);
  return finishWith<void>(this, f, "发送验证码失败", [](const http::HttpResponse& r) -> Result<void> {
    auto body = bodyOf(r);
    // Tested before `checkC`, which would accept any status as long as "data" is present.
    if (r.status != 200) {
      if (body && !isNull(*body, "message")) throw Check::fail(messageOf(*body));
      throw Check::fail("服务器错误 (" + std::to_string(r.status) + ")");
    }
    require(checkC(body, "发送验证码失败"));
    return {};
  });
}

QFuture<Result<void>> PanelClient::resetPassword(const std::string& email, const std::string& emailCode,
                                                 const std::string& password) {
  auto f = send(formPost("passport/auth/forget", {{"email", QString::fromStdString(email)},
                                                    {"password", QString::fromStdString(password)},
                                                    {"email_code", QString::fromStdString(emailCode)}}),
                true);
  return finishWith<void>(this, f, "重置密码失败", [](const http::HttpResponse& r) -> Result<void> {
    auto c = checkC(bodyOf(r), "重置密码失败，请稍后重试");
    // Logged before `require`, which throws and leaves the reader.
    if (c.failure) common::commonPrint().log("重置密码失败: " + *c.failure);
    require(c);
    return {};
  });
}

QFuture<Result<Json>> PanelClient::fetchEmailWhitelistConfig() {
  // This call needs no token, so the `needToken` guard, which would stop other operations after
  // `dispose` has cleared the token, does not apply; disposal is tested directly.
  if (disposed_) return ready(Result<Json>::error("ApiService 已被释放，无法继续使用"));
  return finishWith<Json>(this, send(get("guest/comm/config", {}, kShortReplyBound), false), "获取邮箱白名单配置失败",
                          [](const http::HttpResponse& r) -> Result<Json> {
                            auto body = bodyOf(r);
                            if (!body || isNull(*body, "data")) throw Check::fail("获取邮箱白名单配置失败:返回数据为空");
                            // A copy, since the suffix list in it is rewritten below.
                            Json data = (*body)["data"];
                            if (!data.is_object()) throw std::runtime_error("data 不是对象");
                            if (data.contains("email_whitelist_suffix") && data["email_whitelist_suffix"].is_array()) {
                              // Nulls and empty texts are dropped and a missing "@" is added:
                              // [null, "", "a.test", "@b.test"] becomes ["@a.test", "@b.test"].
                              // When the field is missing or is no list, "data" goes back as it
                              // came.
                              Json list = Json::array();
                              for (const auto& item : data["email_whitelist_suffix"]) {
                                std::string t = item.is_null() ? "" : textForm(item);
                                if (t.empty()) continue;
                                if (t[0] != '@') t = "@" + t;
                                list.push_back(t);
                              }
                              data["email_whitelist_suffix"] = list;
                            }
                            return Result<Json>(data);
                          });
}

namespace {
/// The guard of operations that need a signed-in user.
template <class T>
std::optional<QFuture<Result<T>>> needToken(const std::optional<std::string>& token, const std::string& prefix,
                                            const std::string& text) {
  // None means go on; otherwise the caller returns the finished future and sends nothing. Only the
  // presence of a token is tested, so one the panel no longer accepts fails later, with the reply.
  if (token) return std::nullopt;
  return ready(Result<T>::error(prefix + ": " + text));
}
}  // namespace

// Joins calls made while the same request is under way: three calls in a row give one request and
// three answers. `slot` must be a member of this object, because the continuation keeps a
// reference to it.
template <class T, class Start>
QFuture<Result<T>> PanelClient::shared(std::shared_ptr<Flight<T>>& slot, Start start) {
  common::Completer<Result<T>> mine;
  // The token must match as well. After a change of account a new call must not receive the
  // earlier user's data, so it starts a flight of its own and takes over the slot; the older
  // flight still answers those who wait on it.
  if (slot && slot->token == token_) {
    slot->waiting.push_back(mine);
    return mine.future();
  }
  auto flight = std::make_shared<Flight<T>>();
  flight->token = token_;
  flight->waiting.push_back(mine);
  // The flight is registered before `start` runs, so a call made during it joins, and a start that
  // finishes at once finds its flight in place.
  slot = flight;
  start().then(this, [this, flight, &slot](QFuture<Result<T>> f) {
    // Cleared before the waiters are told: one that asks again from its continuation then starts a
    // new request, and nothing is added to `waiting` while the loop below walks it. The comparison
    // keeps an older flight from clearing the slot of a newer one.
    if (slot == flight) slot.reset();
    std::optional<Result<T>> reply;
    std::exception_ptr error;
    try {
      // `result` rethrows an exception stored in the future; it is caught and passed to every
      // waiter, so that none is left without an answer.
      reply = f.result();
    } catch (...) {
      error = std::current_exception();
    }
    for (common::Completer<Result<T>>& c : flight->waiting) {
      if (reply) c.complete(*reply);
      else c.completeError(error ? error : std::make_exception_ptr(std::runtime_error("cancelled")));
    }
  });
  return mine.future();
}

// The token guard sits in `fetchUserInfoOnce`, so a call without a token also passes through
// `shared` and receives the refusal from there.
QFuture<Result<models::UserInfo>> PanelClient::fetchUserInfo() {
  return shared(userInfoFlight_, [this] { return fetchUserInfoOnce(); });
}

QFuture<Result<models::SubscribeInfo>> PanelClient::fetchSubscribeInfo() {
  return shared(subscribeFlight_, [this] { return fetchSubscribeInfoOnce(); });
}

QFuture<Result<models::UserInfo>> PanelClient::fetchUserInfoOnce() {
  const std::string prefix = "获取用户信息失败";
  if (auto f = needToken<models::UserInfo>(token_, prefix, "未登录，无法获取用户信息")) return *f;
  return finishWith<models::UserInfo>(this, send(get("user/info", {}, kShortReplyBound), false), prefix,
                                      [prefix](const http::HttpResponse& r) -> Result<models::UserInfo> {
                                        auto body = bodyOf(r);
                                        if (body && !isNull(*body, "message") && isNull(*body, "data"))
                                          throw Check::fail(messageOf(*body));
                                        // `send` has already turned statuses outside 2xx into
                                        // failures, so this catches the others, such as 204, and
                                        // an empty body.
                                        if (r.status != 200 || !body) throw Check::fail(abnormal(prefix));
                                        auto info = models::UserInfoResponse::fromJson(*body);
                                        if (!info) throw Check::fail(info.error().toString());
                                        return Result<models::UserInfo>(info->data);
                                      });
}

QFuture<Result<models::SubscribeInfo>> PanelClient::fetchSubscribeInfoOnce() {
  const std::string prefix = "获取订阅信息失败";
  if (auto f = needToken<models::SubscribeInfo>(token_, prefix, "未登录，无法获取订阅信息")) return *f;
  return finishWith<models::SubscribeInfo>(this, send(get("user/getSubscribe", {}, kShortReplyBound), false), prefix,
                                           [prefix](const http::HttpResponse& r) -> Result<models::SubscribeInfo> {
                                             auto body = bodyOf(r);
                                             if (body && !isNull(*body, "message") && isNull(*body, "data"))
                                               throw Check::fail(messageOf(*body));
                                             if (r.status != 200 || !body) throw Check::fail(abnormal(prefix));
                                             // This model's `fromJson` hands back a value
                                             // directly, so there is no read error to turn into a
                                             // text, unlike for the user information above.
                                             return Result<models::SubscribeInfo>(models::SubscribeResponse::fromJson(*body).data);
                                           });
}

namespace {

/// The "data" of a body that check A or C has passed.
const Json& dataOf(const std::optional<Json>& body) { return (*body)["data"]; }

/// The values an operation's row says "data" must be.
bool mustBool(const Json& v) {
  // Like the three helpers after it, this throws when "data" has another type, for `finishWith` to
  // report. No conversion is tried: the number 1 is refused here, whereas `truthValue` would
  // accept it.
  if (!v.is_boolean()) throw std::runtime_error("data 不是布尔值");
  return v.get<bool>();
}
// Returns the reference it was given, so the result is valid only as long as the parsed body.
const Json& mustList(const Json& v) {
  if (!v.is_array()) throw std::runtime_error("data 不是列表");
  return v;
}
const Json& mustObject(const Json& v) {
  if (!v.is_object()) throw std::runtime_error("data 不是对象");
  return v;
}
// The text "3" and the fraction 3.0 are both refused.
std::int64_t mustInt(const Json& v) {
  if (!v.is_number_integer()) throw std::runtime_error("data 不是整数");
  return v.get<std::int64_t>();
}

/// Each item of a list read by `T::fromJson`; the first that fails fails all.
template <class T>
std::vector<T> readEach(const Json& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto item = T::fromJson(list[i]);
    // The index in the text counts from zero, so "data[2]" is the third item.
    if (!item) throw std::runtime_error("data[" + std::to_string(i) + "]: " + item.error().toString());
    out.push_back(std::move(*item));
  }
  return out;
}

QString num(std::int64_t v) { return QString::number(v); }
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QFuture<Result<bool>> PanelClient::changePassword(const std::string& oldPassword, const std::string& newPassword) {
  const std::string prefix = "修改密码失败";
  if (auto f = needToken<bool>(token_, prefix, "未登录，无法修改密码")) return *f;
  return finishWith<bool>(this, send(jsonPost("user/changePassword", {{"old_password", oldPassword}, {"new_password", newPassword}}), true),
                          prefix, [](const http::HttpResponse& r) -> Result<bool> {
                            auto body = bodyOf(r);
                            // `body` is not const, so indexing a missing "data" inserts a null,
                            // which then fails the boolean test. Only a boolean true is success; a
                            // 1 or the text "true" is not.
                            if (body && body->is_object() && (*body)["data"].is_boolean() && (*body)["data"].get<bool>())
                              return true;
                            if (body && !isNull(*body, "message")) throw Check::fail(messageOf(*body));
                            throw Check::fail("修改密码失败");
                          });
}

QFuture<Result<std::vector<models::Plan>>> PanelClient::fetchPlans() {
  using T = std::vector<models::Plan>;
  if (auto f = needToken<T>(token_, "获取套餐数据失败", "未登录，无法获取套餐数据")) return *f;
  return finishWith<T>(this, send(get("user/plan/fetch"), false), "获取套餐数据失败", [](const http::HttpResponse& r) -> Result<T> {
    auto body = bodyOf(r);
    // An empty body is passed on as a JSON null, which leaves it to the model to report what is
    // wrong.
    auto plans = models::PlanResponse::fromJson(body.value_or(Json()));
    if (!plans) throw std::runtime_error(plans.error().toString());
    return std::move(plans->data);
  });
}

QFuture<Result<models::PlanDetail>> PanelClient::fetchPlanDetail(std::int64_t planId) {
  const std::string prefix = "获取套餐详情失败";
  if (auto f = needToken<models::PlanDetail>(token_, prefix, "未登录，无法获取套餐详情")) return *f;
  // The same path as the plan list; the "id" in the query is what asks for a single plan.
  return finishWith<models::PlanDetail>(this, send(get("user/plan/fetch", {{"id", num(planId)}}), false), prefix,
                                  [prefix](const http::HttpResponse& r) -> Result<models::PlanDetail> {
                                    if (r.status != 200) throw Check::fail(prefix + ": " + std::to_string(r.status));
                                    auto body = bodyOf(r);
                                    if (!body || isNull(*body, "data")) throw Check::fail(prefix + ": 数据格式错误");
                                    const auto& data = (*body)["data"];
                                    if (!data.is_object()) throw Check::fail("解析套餐详情数据失败，请联系客服");
                                    return models::PlanDetail::fromJson(data);
                                  });
}

QFuture<Result<std::string>> PanelClient::createOrder(std::int64_t planId, const std::string& period,
                                                     const std::optional<std::string>& couponCode) {
  const std::string prefix = "创建订单失败";
  if (auto f = needToken<std::string>(token_, prefix, "未登录，无法创建订单")) return *f;
  // The period goes as text and the plan as a number in text form; without a coupon the field is
  // sent empty, not left out.
  auto f = send(formPost("user/order/save", {{"period", q(period)}, {"plan_id", num(planId)}, {"coupon_code", q(couponCode.value_or(""))}}), true);
  return finishWith<std::string>(
      this, f, prefix,
      [prefix](const http::HttpResponse& r) -> Result<std::string> {
        auto body = bodyOf(r);
        // Strict, so a message on a status other than 200 is shown even when "data" is filled.
        // With "data" accepted, `textForm` turns a number into text, so the caller gets a string
        // either way.
        require(checkA(r.status, body, prefix, true));
        return textForm(dataOf(body));
      },
      [](const HttpError& e) -> std::optional<std::string> {
        // Covers failures of the client itself. The panel's message is used when a reply came with
        // one; otherwise this always gives the fixed text, so the usual `errorText` is not
        // reached.
        if (e.response) {
          if (auto body = parseJson(e.response->body); body && body->is_object() && !isNull(*body, "message"))
            return messageOf(*body);
        }
        return "创建订单失败，请检查网络连接或稍后重试";
      });
}

QFuture<Result<Json>> PanelClient::checkCoupon(const std::string& code, std::int64_t planId) {
  const std::string prefix = "检查优惠券失败";
  if (auto f = needToken<Json>(token_, prefix, "未登录，无法检查优惠券")) return *f;
  return finishWith<Json>(this, send(formPost("user/coupon/check", {{"code", q(code)}, {"plan_id", num(planId)}}), true), prefix,
                          [prefix](const http::HttpResponse& r) -> Result<Json> {
                            auto body = bodyOf(r);
                            require(checkA(r.status, body, prefix));
                            // A coupon reply whose "data" is anything but an object fails, even if
                            // the check before accepted it.
                            return mustObject(dataOf(body));
                          });
}

QFuture<Result<std::vector<models::Order>>> PanelClient::fetchOrders() {
  using T = std::vector<models::Order>;
  const std::string prefix = "获取订单数据失败";
  if (auto f = needToken<T>(token_, prefix, "未登录，无法获取订单数据")) return *f;
  return finishWith<T>(this, send(get("user/order/fetch"), false), prefix, [prefix](const http::HttpResponse& r) -> Result<T> {
    auto body = bodyOf(r);
    // The check runs before the model reads the body, so a refusal with a message shows that
    // message and not a complaint about missing fields.
    require(checkA(r.status, body, prefix));
    auto orders = models::OrderResponse::fromJson(*body);
    if (!orders) throw std::runtime_error(orders.error().toString());
    return std::move(orders->data);
  });
}

QFuture<Result<models::OrderDetail>> PanelClient::fetchOrderDetail(const std::string& tradeNo) {
  const std::string prefix = "获取订单详情失败";
  if (auto f = needToken<models::OrderDetail>(token_, prefix, "未登录，无法获取订单详情")) return *f;
  // Statuses of every kind reach the reader, and the strict check then prefers the panel's message
  // for those other than 200.
  return finishWith<models::OrderDetail>(this, send(get("user/order/detail", {{"trade_no", q(tradeNo)}}), true), prefix,
                                         [prefix](const http::HttpResponse& r) -> Result<models::OrderDetail> {
                                           auto body = bodyOf(r);
                                           require(checkA(r.status, body, prefix, true));
                                           auto detail = models::OrderDetail::fromJson(dataOf(body));
                                           if (!detail) throw std::runtime_error(detail.error().toString());
                                           return *detail;
                                         });
}

QFuture<Result<std::int64_t>> PanelClient::checkOrderStatus(const std::string& tradeNo) {
  const std::string prefix = "检查订单状态失败";
  if (auto f = needToken<std::int64_t>(token_, prefix, "未登录，无法检查订单状态")) return *f;
  return finishWith<std::int64_t>(this, send(get("user/order/check", {{"trade_no", q(tradeNo)}}, kShortReplyBound), false), prefix,
                                  [prefix](const http::HttpResponse& r) -> Result<std::int64_t> {
                                    auto body = bodyOf(r);
                                    require(checkA(r.status, body, prefix));
                                    // The number is handed on as it came; its meaning is left to
                                    // the caller.
                                    return mustInt(dataOf(body));
                                  });
}

QFuture<Result<std::vector<models::PaymentMethod>>> PanelClient::fetchPaymentMethods() {
  using T = std::vector<models::PaymentMethod>;
  const std::string prefix = "获取支付方式失败";
  if (auto f = needToken<T>(token_, prefix, "未登录，无法获取支付方式")) return *f;
  auto request = get("user/order/getPaymentMethod");
  // Names the form type for this request, in place of the JSON type that is the client's default.
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  return finishWith<T>(this, send(std::move(request), true), prefix, [prefix](const http::HttpResponse& r) -> Result<T> {
    auto body = bodyOf(r);
    require(checkA(r.status, body, prefix, true));
    T methods;
    // An entry cannot fail on its own here, since this `fromJson` returns a plain value;
    // `readEach` is for models that report errors.
    for (const auto& item : mustList(dataOf(body))) methods.push_back(models::PaymentMethod::fromJson(item));
    return methods;
  });
}

QFuture<Result<Json>> PanelClient::submitPayment(const std::string& tradeNo, std::int64_t methodId) {
  const std::string prefix = "提交支付失败";
  if (auto f = needToken<Json>(token_, prefix, "未登录，无法提交支付")) return *f;
  return finishWith<Json>(this, send(formPost("user/order/checkout", {{"trade_no", q(tradeNo)}, {"method", num(methodId)}}), true),
                          prefix, [prefix](const http::HttpResponse& r) -> Result<Json> {
                            auto body = bodyOf(r);
                            require(checkA(r.status, body, prefix, true));
                            // The type stays 1 when the reply has none or an unreadable one: 2 and
                            // " 2 " both give 2, while "abc" and null leave 1. In the result
                            // "type" is thus always an integer and "data" always a text, whatever
                            // JSON type the panel used.
                            std::int64_t type = 1;
                            const Json& t = isNull(*body, "type") ? Json() : (*body)["type"];
                            if (t.is_number_integer()) type = t.get<std::int64_t>();
                            else if (t.is_string()) {
                              bool ok = false;
                              const auto v = QString::fromStdString(t.get<std::string>()).trimmed().toLongLong(&ok);
                              if (ok) type = v;
                            }
                            return Json{{"type", type}, {"data", textForm(dataOf(body))}};
                          });
}

QFuture<Result<Json>> PanelClient::fetchNotices() {
  const std::string prefix = "获取公告信息失败";
  if (auto f = needToken<Json>(token_, prefix, "未登录，无法获取公告信息")) return *f;
  return finishWith<Json>(this, send(get("user/notice/fetch"), false), prefix, [prefix](const http::HttpResponse& r) -> Result<Json> {
    auto body = bodyOf(r);
    require(checkA(r.status, body, prefix));
    // The items are only tested, not changed. One that is no object fails the whole list, so
    // callers may index each notice by key.
    for (const auto& item : mustList(dataOf(body))) mustObject(item);
    return dataOf(body);
  });
}

QFuture<Result<std::vector<models::Ticket>>> PanelClient::fetchTickets() {
  using T = std::vector<models::Ticket>;
  const std::string prefix = "获取工单列表失败";
  if (auto f = needToken<T>(token_, prefix, "未登录，无法获取工单列表")) return *f;
  return finishWith<T>(this, send(get("user/ticket/fetch"), false), prefix, [prefix](const http::HttpResponse& r) -> Result<T> {
    auto body = bodyOf(r);
    require(checkA(r.status, body, prefix));
    return readEach<models::Ticket>(mustList(dataOf(body)));
  });
}

QFuture<Result<models::Ticket>> PanelClient::fetchTicketDetail(std::int64_t ticketId) {
  const std::string prefix = "获取工单详情失败";
  if (auto f = needToken<models::Ticket>(token_, prefix, "未登录，无法获取工单详情")) return *f;
  // Shares its path with the ticket list; given an "id", "data" is read as one ticket and not as a
  // list.
  return finishWith<models::Ticket>(this, send(get("user/ticket/fetch", {{"id", num(ticketId)}}), false), prefix,
                                    [prefix](const http::HttpResponse& r) -> Result<models::Ticket> {
                                      auto body = bodyOf(r);
                                      require(checkA(r.status, body, prefix));
                                      auto ticket = models::Ticket::fromJson(dataOf(body));
                                      if (!ticket) throw std::runtime_error(ticket.error().toString());
                                      return *ticket;
                                    });
}

namespace {
/// A form POST whose reply passes check A (strict or not) and whose "data" must be a boolean.
QFuture<Result<bool>> boolPost(PanelClient* self, QFuture<HttpResult> f, const std::string& prefix, bool strict) {
  // `self` only gives the continuation its context; the request has already been sent by the
  // caller. A "data" of false is a successful result that holds false, so callers must look at the
  // value as well as at the result.
  return finishWith<bool>(self, f, prefix, [prefix, strict](const http::HttpResponse& r) -> Result<bool> {
    auto body = bodyOf(r);
    require(checkA(r.status, body, prefix, strict));
    return mustBool(dataOf(body));
  });
}
}  // namespace

QFuture<Result<bool>> PanelClient::createTicket(const std::string& subject, std::int64_t level, const std::string& message) {
  if (auto f = needToken<bool>(token_, "创建工单失败", "未登录，无法创建工单")) return *f;
  return boolPost(this, send(formPost("user/ticket/save", {{"subject", q(subject)}, {"level", num(level)}, {"message", q(message)}}), true),
                  "创建工单失败", true);
}

QFuture<Result<bool>> PanelClient::replyTicket(std::int64_t ticketId, const std::string& message) {
  if (auto f = needToken<bool>(token_, "回复工单失败", "未登录，无法回复工单")) return *f;
  return boolPost(this, send(formPost("user/ticket/reply", {{"id", num(ticketId)}, {"message", q(message)}}), true), "回复工单失败",
                  true);
}

QFuture<Result<bool>> PanelClient::closeTicket(std::int64_t ticketId) {
  if (auto f = needToken<bool>(token_, "关闭工单失败", "未登录，无法关闭工单")) return *f;
  // Not strict, unlike creating and replying: a message that comes with both a bad status and
  // filled "data" gives way to the general text. The call fails in either case.
  return boolPost(this, send(formPost("user/ticket/close", {{"id", num(ticketId)}}), true), "关闭工单失败", false);
}

QFuture<Result<std::vector<models::TrafficLog>>> PanelClient::fetchTrafficLogs() {
  using T = std::vector<models::TrafficLog>;
  // Returns the text alone; `needToken` would put a prefix before it.
  if (!token_) return ready(Result<T>::error("未登录,无法获取流量明细"));
  return finishWith<T>(this, send(get("user/stat/getTrafficLog"), false), "获取流量明细失败",
                       [](const http::HttpResponse& r) -> Result<T> {
                         auto body = bodyOf(r);
                         require(checkC(body, "获取流量明细失败"));
                         T logs;
                         for (const auto& item : mustList(dataOf(body))) logs.push_back(models::TrafficLog::fromJson(item));
                         return logs;
                       });
}

QFuture<Result<models::InviteCodeResponse>> PanelClient::fetchInviteCodes() {
  using T = models::InviteCodeResponse;
  const std::string prefix = "获取邀请码失败";
  if (auto f = needToken<T>(token_, prefix, "未登录，无法获取邀请码信息")) return *f;
  return finishWith<T>(this, send(get("user/invite/fetch"), true), prefix, [prefix](const http::HttpResponse& r) -> Result<T> {
    // Tested before the body is parsed, so an error page in HTML is reported by its status and not
    // as broken JSON.
    if (r.status != 200) throw Check::fail(prefix + ": HTTP " + std::to_string(r.status));
    auto body = bodyOf(r);
    if (!body || body->is_null()) throw Check::fail(prefix + ": 响应数据为空");
    if (!isNull(*body, "message") && isNull(*body, "data")) throw Check::fail(messageOf(*body));
    if (isNull(*body, "data")) throw Check::fail(prefix + ": 数据为空");
    const Json& data = (*body)["data"];
    if (!data.is_object()) throw Check::fail(prefix + ": 数据格式错误");
    // Both keys are required, even if one of them is empty; the tests before this one make sure
    // that `data` is an object that can be searched.
    if (!data.contains("codes") || !data.contains("stat")) throw Check::fail(prefix + ": 缺少必要的数据字段");
    // Two ways out on failure: the format error is returned, which keeps it free of the prefix,
    // and every other one is thrown, which adds the prefix.
    auto codes = models::InviteCodeResponse::fromJson(data);
    if (!codes) {
      // A "stat" figure that is no number reaches the caller as it is.
      if (codes.error().message.starts_with(models::kFormatException)) return Result<T>::error(codes.error().message);
      throw std::runtime_error(codes.error().toString());
    }
    return *codes;
  });
}

QFuture<Result<void>> PanelClient::createInviteCode() {
  if (!token_) return ready(Result<void>::error("未登录，无法创建邀请码"));
  return finishWith<void>(this, send(get("user/invite/save", {}, kShortReplyBound), true), "创建邀请码失败", [](const http::HttpResponse& r) -> Result<void> {
    // An error page that is no JSON has no message; its status says what happened.
    auto body = parseJson(r.body);
    const bool hasMessage = body && body->is_object() && !isNull(*body, "message");
    // A lambda, so that `messageOf` runs only where `hasMessage` holds; without a parsed body
    // there would be nothing to read from.
    auto message = [&] { return messageOf(*body); };
    if (r.status != 200) throw Check::fail(hasMessage ? message() : "服务器错误 (" + std::to_string(r.status) + ")");
    if (!body || body->is_null()) throw Check::fail("创建邀请码失败:服务器返回数据为空");
    if (isNull(*body, "data")) throw Check::fail(hasMessage ? message() : "创建邀请码失败:响应数据无效");
    // Only a boolean true counts as done. Anything else falls to the line below, with the panel's
    // message if there is one.
    if ((*body)["data"].is_boolean() && (*body)["data"].get<bool>()) return {};
    throw Check::fail(hasMessage ? message() : "创建邀请码失败");
  });
}

QFuture<Result<Json>> PanelClient::fetchWithdrawConfig() {
  const std::string prefix = "获取提现配置失败";
  if (auto f = needToken<Json>(token_, prefix, "未登录，无法获取提现配置")) return *f;
  auto request = get("user/comm/config", {}, kShortReplyBound);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  return finishWith<Json>(this, send(std::move(request), true), prefix, [prefix](const http::HttpResponse& r) -> Result<Json> {
    auto body = bodyOf(r);
    require(checkA(r.status, body, prefix));
    if (!dataOf(body).is_object()) throw Check::fail("获取提现配置失败，服务器返回的数据格式不正确");
    return dataOf(body);
  });
}

QFuture<Result<bool>> PanelClient::submitWithdraw(const std::string& account, const std::string& method) {
  const std::string prefix = "提交提现申请失败";
  if (auto f = needToken<bool>(token_, prefix, "未登录，无法提交提现申请")) return *f;
  // For this operation any failure of the client gives one fixed text, set by the last argument of
  // `finishWith`. Replies that do arrive, of whatever status, still go through the check and can
  // show the panel's message.
  auto f = send(formPost("user/ticket/withdraw", {{"withdraw_account", q(account)}, {"withdraw_method", q(method)}}), true);
  return finishWith<bool>(
      this, f, prefix,
      [prefix](const http::HttpResponse& r) -> Result<bool> {
        auto body = bodyOf(r);
        require(checkA(r.status, body, prefix));
        // The answer may be a boolean, a number or a text; a "data" of 0 is a successful result
        // that holds false.
        return truthValue(dataOf(body));
      },
      [](const HttpError&) -> std::optional<std::string> { return "获取API请求失败,请检查余额信息!"; });
}

QFuture<Result<bool>> PanelClient::transferCommission(std::int64_t cents) {
  const std::string prefix = "划转佣金失败";
  if (auto f = needToken<bool>(token_, prefix, "未登录，无法划转佣金")) return *f;
  // The amount goes out as a whole number of cents. After a time-out the request is not repeated,
  // since the panel may already have acted on it, so an error here does not prove that nothing was
  // moved.
  return finishWith<bool>(this, send(formPost("user/transfer", {{"transfer_amount", num(cents)}}), true), prefix,
                          [prefix](const http::HttpResponse& r) -> Result<bool> {
                            auto body = bodyOf(r);
                            require(checkA(r.status, body, prefix));
                            const bool done = truthValue(dataOf(body));
                            if (done) common::commonPrint().log("划转佣金成功");
                            return done;
                          });
}

QFuture<Result<bool>> PanelClient::redeemGiftCard(const std::string& code) {
  const std::string prefix = "兑换礼品卡失败";
  if (auto f = needToken<bool>(token_, prefix, "未登录，无法兑换礼品卡")) return *f;
  // A status outside 2xx fails in `send` and shows the panel's message alone, while a message in
  // an accepted reply is thrown by the reader and gets the prefix.
  return finishWith<bool>(this, send(jsonPost("user/redeemgiftcard", {{"giftcard", code}}), false), prefix,
                          [](const http::HttpResponse& r) -> Result<bool> {
                            auto body = bodyOf(r);
                            if (body && body->is_object() && (*body)["data"].is_boolean() && (*body)["data"].get<bool>())
                              return true;
                            if (body && !isNull(*body, "message")) throw Check::fail(messageOf(*body));
                            throw Check::fail("兑换礼品卡失败");
                          });
}

QFuture<Result<bool>> PanelClient::redeemXboardGiftCard(const std::string& code) {
  const std::string prefix = "兑换礼品卡失败";
  if (auto f = needToken<bool>(token_, prefix, "未登录，无法兑换礼品卡")) return *f;
  return finishWith<bool>(this, send(jsonPost("user/gift-card/redeem", {{"code", code}}), false), prefix,
                          [](const http::HttpResponse& r) -> Result<bool> {
                            auto body = bodyOf(r);
                            const bool isObject = body && body->is_object();
                            // This endpoint reports success in a text field "status", not in
                            // "data". A missing field is inserted as null by the indexing and
                            // compares unequal.
                            if (r.status == 200 && isObject && (*body)["status"] == "success") return true;
                            if (isObject && !isNull(*body, "message")) throw Check::fail(messageOf(*body));
                            throw Check::fail("兑换礼品卡失败");
                          });
}

QFuture<Result<bool>> PanelClient::cancelOrder(const std::string& tradeNo) {
  const std::string prefix = "取消订单失败";
  if (auto f = needToken<bool>(token_, prefix, "未登录，无法取消订单")) return *f;
  return finishWith<bool>(this, send(formPost("user/order/cancel", {{"trade_no", QString::fromStdString(tradeNo)}}), true),
                          prefix, [prefix](const http::HttpResponse& r) -> Result<bool> {
                            auto body = bodyOf(r);
                            require(checkA(r.status, body, prefix));
                            // The check above has made sure that "data" is there and not null, so
                            // a false result means that the panel itself said no.
                            return Result<bool>(truthValue((*body)["data"]));
                          });
}

// The manifest may come in the same forms as the remote configuration, as JSON text or as base64
// of it.
std::optional<Json> decodeUpdateData(const std::string& text) { return decodeConfigData(text); }

UpdateInfo extractPlatformUpdateInfo(const Json& manifest, const std::string& arch) {
  // A null counts as missing, so the defaults apply to it too; a number is taken as text, so a
  // version of 2 reads "2".
  auto safeGet = [](const Json& o, const char* key) -> std::optional<std::string> {
    if (!o.is_object() || !o.contains(key) || o[key].is_null()) return std::nullopt;
    return textForm(o[key]);
  };
  // The top-level fields come first, and the "macos" entry below replaces those it has itself. Any
  // architecture other than "arm" or an empty one is recorded as "amd".
  UpdateInfo info{safeGet(manifest, "version").value_or("1.0.0"), safeGet(manifest, "body").value_or("新版本发布"),
                  safeGet(manifest, "download_url"), arch.empty() || arch == "arm" ? "arm" : "amd"};
  if (manifest.contains("platforms") && manifest["platforms"].is_object() && manifest["platforms"].contains("macos") &&
      manifest["platforms"]["macos"].is_object()) {
    const Json& m = manifest["platforms"]["macos"];
    // For "amd" the key is "download_url_amd". If the entry lacks the wanted key, or `arch` is
    // some third value, the top-level link stays.
    std::optional<std::string> download;
    if (arch.empty() || arch == "arm") download = safeGet(m, "download_url");
    else if (arch == "amd") download = safeGet(m, "download_url_amd");
    if (download) info.downloadUrl = download;
    if (auto b = safeGet(m, "body")) info.body = *b;
    if (auto v = safeGet(m, "version")) info.version = *v;
  }
  // Cut after the platform's notes have been taken over, so the limit holds for whichever text is
  // kept.
  info.body = cutForShowing(info.body, kShownNotesCharacters, kShownNotesLines);
  // The app opens the download link: only web links are kept.
  if (info.downloadUrl) {
    const QUrl u(QString::fromStdString(*info.downloadUrl));
    if (u.scheme() != "http" && u.scheme() != "https") info.downloadUrl.reset();
  }
  return info;
}

QFuture<std::optional<UpdateInfo>> PanelClient::checkAppUpdate(const QUrl& url, const std::string& arch) {
  HttpRequest r;
  r.url = url;
  // The short bound applies here too, as the address may come from the remote configuration.
  // Unless that address has the panel base's origin, the interceptor adds no token to the request.
  r.maxBody = kShortReplyBound;
  r.headers = {{"Accept", "application/json"}};
  return send(std::move(r), false).then(this, [arch](const HttpResult& res) -> std::optional<UpdateInfo> {
    // Every failure, from a bad status to an unreadable manifest, ends as none without a reason. A
    // manifest that reads is returned whatever version it names, so comparing it with the running
    // one is up to the caller.
    if (!res || res->body.isNull()) return std::nullopt;
    auto manifest = decodeUpdateData(res->body.toStdString());
    if (!manifest) return std::nullopt;
    return extractPlatformUpdateInfo(*manifest, arch);
  });
}

}  // namespace app::api
