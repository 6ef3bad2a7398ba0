#!/usr/bin/env python3
"""A stand-in for the service's web panel, its configuration sources, its
DNS-over-HTTPS resolvers and its update host, on a loopback port.

  fake_panel.py --port-file FILE [--port N] [--subscription FILE]

Writes the chosen port to FILE once it listens. Every panel endpoint answers
from canned accounts under /api/v1. Tests change any reply with
POST /_script {"path": "/api/v1/user/info", "status": 403, "body": {...},
"delay": 0.5, "times": 1} (body may be a text, sent as is; "hang": true never
answers; "held": true answers once POST /_release or /_reset comes, at most
60 s later; GET /_held counts the replies held now) and read what was asked with
GET /_requests; POST /_reset drops both,
forgets the registered addresses and restores the canned orders. POST /_tickets {} puts the mixed tickets
(every level and status) in place of the one canned ticket. POST /_account {"commission": 1050,
"invites": 10, "withdraw_methods": [3, "USDT"]} sets the account's figures
(any of the three) until the next reset. POST /_chat {"crisp": "..."} sets the
chat value that the configuration carries. POST /_bound {} makes every
endpoint answer at its bound until the next reset (see `bound_answer`).
"""

import argparse
import base64
import json
import os
import signal
import sys
import threading
import struct
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

TOKEN = "tok-7f3a"
ACCOUNTS = {"user@example.test": {"password": "secret1", "balance": 1250, "commission_balance": 300}}
VERIFY_CODE = "123456"
# Addresses registered since the start (or the last reset), each with its
# password as sent; signing in takes them as well. Registering one again
# replaces it, a reset of its password changes it.
REGISTERED = {}


def config(base):
    return {
        "Authentication": "v1",
        "host_source": "https://www.example.test",
        "Customer": "https://group.example.test",
        "crisp": chat_value(),
        "InviteLink": base + "/#/register?code=",
        "UpdateUrl": base + "/update.json",
        "notice": 1,
        "exchange": 2,
        "TrafficDetails": 1,
        "OnlineTicket": 1,
        "hosts": [base],
        **dashboard_config(base),
    }


# --- The dashboard's pictures, links file, campus hosts and IP service ------

BANNER_COLOURS = {"/banner.png": (63, 111, 216), "/banner-2.png": (224, 129, 58), "/banner-3.png": (58, 168, 118),
                  "/icon-1.png": (120, 80, 200), "/icon-2.png": (200, 60, 90)}


def dashboard_config(base):
    """The entries the dashboard reads: three banners that load and three
    that fail (404, never answering, over the loader's byte bound), the
    links file and the campus hosts."""
    return {
        "Carousel": [
            {"Carouselimages": base + "/banner.png", "Carouseladdress": "https://www.example.test"},
            {"Carouselimages": base + "/banner-2.png", "Carouseladdress": ""},
            {"Carouselimages": base + "/banner-3.png", "Carouseladdress": "https://shop.example.test"},
            {"Carouselimages": base + "/banner-missing.png", "Carouseladdress": ""},
            {"Carouselimages": base + "/banner-hang.png", "Carouseladdress": ""},
            {"Carouselimages": base + "/banner-huge.png", "Carouseladdress": ""},
        ],
        "More": base + "/more.json",
        "campusHosts": ["127.0.0.1 campus.example.test", "10.0.0.2 library.example.test", "not a line"],
    }


def png(width, height, rgb):
    """A plain PNG of one colour."""
    row = b"\x00" + bytes(rgb) * width
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))


def more_links(base):
    return {"groups": [
        {"name": "Recommended", "list": [
            {"text": "Speed test", "icon": base + "/icon-1.png", "link": "https://speed.example.test", "needConnected": True},
            {"text": "Help centre", "icon": "", "link": "https://help.example.test", "needConnected": True},
            {"text": "Status", "icon": base + "/icon-2.png", "link": "https://status.example.test", "needConnected": None}]},
        {"name": "Hidden", "list": [
            {"text": "Not shown", "icon": "", "link": "https://hidden.example.test", "needConnected": False}]}]}


NOTICE_IMAGES = {"/notice-header.png": (92, 74, 180), "/notice-inline.png": (40, 150, 160)}


def support_notices(base):
    """The notice centre's notices: HTML with a loaded and a failing image,
    Markdown, and every kind of "show" (true, 1 listed; false, 0, 2, none hidden)."""
    return [
        {"id": 1, "title": "维护通知", "content": "今晚维护", "show": 1, "created_at": 1765900000,
         "img_url": base + "/notice-header.png"},
        {"id": 2, "title": "New nodes", "show": True, "created_at": 1709596800, "img_url": "",
         "content": "<h2>New nodes</h2><p>Two regions were added. <strong>Update</strong> your profile, "
                    "see <a href=\"https://help.example.test/nodes\">the guide</a>.</p>"
                    "<img src=\"" + base + "/notice-inline.png\" alt=\"map\">"
                    "<p>Old nodes stay until the end of the month.</p>"
                    "<img src=\"" + base + "/notice-missing.png\" alt=\"\">"},
        {"id": 3, "content": "# Rules\n\nPlease read the **terms**.", "show": 1},
        {"id": 4, "title": "hidden false", "show": False},
        {"id": 5, "title": "hidden 0", "show": 0},
        {"id": 6, "title": "hidden 2", "show": 2},
        {"id": 7, "title": "hidden absent"},
    ]


def mixed_tickets():
    """Tickets of every level (0 to 3) and status (0 to 5), one without a
    conversation and one with an empty one."""
    def said(text, at, me):
        return {"message": text, "created_at": at, "is_me": me}
    return {
        1: {"status": 0, "level": 2, "subject": "无法连接", "message": [
            said("连不上，所有节点都超时", 1765900000, True), said("请更新订阅后重试", 1765903600, False)]},
        2: {"status": 1, "level": 1, "subject": "Refund request", "message": [said("Please refund the last order", 1765000000, True)]},
        3: {"status": 2, "level": 0, "subject": "Slow in the evening", "message": None},
        4: {"status": 5, "level": 3, "subject": "Other question", "message": []},
        5: {"status": 0, "level": 0, "subject": "Invoice", "message": [said("Need an invoice for December", 1765990000, True)]},
    }


def dashboard_answer(handler, path):
    """The dashboard's routes, or None for any other path."""
    if path in NOTICE_IMAGES:
        return 200, png(480, 180, NOTICE_IMAGES[path]), "image/png"
    if path in BANNER_COLOURS:
        return 200, png(240, 80, BANNER_COLOURS[path]), "image/png"
    if path == "/banner-hang.png":
        time.sleep(60)
        return None
    if path == "/banner-huge.png":
        return 200, b"\x00" * (9 * 1024 * 1024), "image/png"
    if path == "/more.json":
        return 200, json.dumps(more_links(handler.base())), "text/plain"
    if path == "/ip":
        return 200, {"ip": "203.0.113.7", "country_code": "US"}, "application/json"
    return None


# --- Every endpoint at its bound ---------------------------------------------

# Raw bytes that are no UTF-8, put into a JSON text where RAW stands.
RAW = "@@raw-bytes@@"
BOUND = {"on": False, "bodies": {}}
LONG_LIST = 20000


def styled_runs(times):
    return "<b>big</b> notice text " * times


def bound_bodies(base):
    """The bound mode's replies, made once: the longest lists a reply may
    carry under its bound, texts of megabytes, numbers that are no numbers,
    bytes that are no UTF-8 and a picture that never answers."""
    if BOUND["bodies"]:
        return BOUND["bodies"]
    long_name = "名" * 50000 + "n" * 50000
    b = {}
    b["/user/info"] = {"data": {"email": "user@example.test" + "e" * 300000, "balance": 1250,
                                "commission_balance": 300}}
    b["/user/getSubscribe"] = {"data": {"expired_at": 1893456000, "u": 1024, "d": 4096,
                                        "transfer_enable": 107374182400,
                                        "plan": {"id": 1, "name": long_name + RAW, "month_price": 1500},
                                        "subscribe_url": base + "/sub/" + TOKEN, "reset_day": 5}}
    plans = [{"id": i + 1, "name": "Plan %d " % i + "p" * 2000, "transfer_enable": 100, "show": 1,
              "content": "", "month_price": 1500} for i in range(2000)]
    plans[0]["content"] = styled_runs(40000)
    b["/user/plan/fetch"] = {"data": plans}
    b["/user/order/fetch"] = {"data": [{"trade_no": "2026%012d" % i, "status": i % 5, "plan_id": 1,
                                        "period": "month_price", "total_amount": 1500, "type": 1,
                                        "commission_status": 0, "commission_balance": 0,
                                        "created_at": 1765900000, "updated_at": 1765900000}
                                       for i in range(LONG_LIST)]}
    notices = [{"id": 1, "title": long_name, "show": 1, "created_at": 1765900000, "tags": ["OpenKorvo"],
                "img_url": base + "/banner-hang.png", "content": styled_runs(60000)}]
    notices += [{"id": i + 2, "title": "Notice %d" % i, "show": 1, "content": "**n** %d" % i,
                 "created_at": "soon"} for i in range(2000)]
    b["/user/notice/fetch"] = {"data": notices}
    b["/user/ticket/fetch"] = {"data": [{"id": i + 1, "user_id": 1, "subject": ("工单 %d " % i) + RAW,
                                         "level": i % 4, "status": i % 2, "reply_status": 1,
                                         "created_at": 1765900000, "updated_at": 1765900000,
                                         "message": [{"message": "m" * 100, "created_at": 1765900000,
                                                      "is_me": True}]}
                                        for i in range(LONG_LIST)]}
    b["/user/stat/getTrafficLog"] = {"data": [{"u": "many", "d": "2048", "record_at": 1765843200 - i * 86400,
                                               "server_rate": "fast"} for i in range(LONG_LIST)]}
    codes = [{"id": 0, "code": "C" * 2000000, "status": 0, "pv": 0, "created_at": "1765900000"}]
    codes += [{"id": i, "code": "Code%05d" % i, "status": 0, "pv": 0, "created_at": 1765900000}
              for i in range(1, LONG_LIST)]
    b["/user/invite/fetch"] = {"data": {"codes": codes, "stat": [3, "x" * 2000000, 300, 10]}}
    b["/more.json"] = {"groups": [{"name": long_name, "list": [
        {"text": "Link %d" % i, "icon": base + "/banner-hang.png" if i == 0 else "",
         "link": "https://l.example.test/%d" % i, "needConnected": True} for i in range(LONG_LIST)]}]}
    nodes = "".join("  - {name: node-%05d, type: socks5, server: 127.0.0.1, port: %d}\n" % (i, 20000 + i % 1000)
                    for i in range(LONG_LIST))
    b["/sub"] = ("proxies:\n" + nodes + "proxy-groups:\n  - {name: Proxy, type: select, proxies: ["
                 + ", ".join("node-%05d" % i for i in range(LONG_LIST)) + "]}\nrules:\n  - MATCH,Proxy\n")
    encoded = {}
    for path, body in b.items():
        text = body if isinstance(body, str) else json.dumps(body, ensure_ascii=False)
        encoded[path] = text.encode().replace(RAW.encode(), b"\xff\xfe\x80")
    BOUND["bodies"] = encoded
    return encoded


def bound_answer(handler, path):
    """The bound mode's reply to `path`, or None when it answers as always."""
    if not BOUND["on"]:
        return None
    bodies = bound_bodies(handler.base())
    if path.startswith("/sub/") and path[5:] == TOKEN:
        # A file name in bytes that are no UTF-8, as a server in another code page sends it.
        return 200, bodies["/sub"], "text/yaml", {"Content-Disposition": "attachment; filename*=UTF-8''%FF%FE.yaml"}
    if path == "/more.json":
        return 200, bodies[path], "text/plain", {}
    if path.startswith("/api/v1") and path[len("/api/v1"):] in bodies and handler.user() is not None:
        return 200, bodies[path[len("/api/v1"):]], "application/json", {}
    return None


# The customer-service chat value of the configuration.
CHAT = {"crisp": ""}


def chat_value():
    return CHAT["crisp"]


def set_chat_value(raw):
    """POST /_chat: {"crisp": value} becomes the configuration's chat value."""
    CHAT["crisp"] = str(json.loads(raw or b"{}").get("crisp", ""))
    return {"ok": True, "crisp": CHAT["crisp"]}


def b64(obj):
    return base64.b64encode(json.dumps(obj).encode()).decode()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}
        self.requests = []
        self.orders = {"2026121700001": {"status": 0}}
        self.tickets = {1: {"status": 0, "message": [{"id": 1, "message": "连不上", "created_at": 1765900000, "is_me": True}]}}
        self.invites = ["Ab12Cd"]
        self.commission = 300
        self.withdraw_methods = ["支付宝", "USDT"]
        self.holds = []  # the events that held replies wait on


STATE = State()


def release_held():
    with STATE.lock:
        holds, STATE.holds = STATE.holds, []
    for released in holds:
        released.set()
SUBSCRIPTION = None  # the text of --subscription, served in place of the canned nodes


def set_account(figures):
    """The account's commission, number of invite codes and withdrawal methods, as a test sets them."""
    with STATE.lock:
        if "commission" in figures:
            STATE.commission = int(figures["commission"])
        if "invites" in figures:
            STATE.invites = ["Code%02d" % i for i in range(int(figures["invites"]))]
        if "withdraw_methods" in figures:
            STATE.withdraw_methods = figures["withdraw_methods"]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def base(self):
        return "http://%s" % self.headers.get("Host", "127.0.0.1")

    def send(self, status, body, content_type="application/json", headers=None):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def params(self, url, raw):
        values = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        ctype = self.headers.get("Content-Type", "")
        if raw and "json" in ctype:
            try:
                values.update(json.loads(raw))
            except ValueError:
                pass
        elif raw:
            values.update({k: v[0] for k, v in parse_qs(raw.decode(), keep_blank_values=True).items()})
        return values

    def do_GET(self):
        self.guarded("GET")

    def do_POST(self):
        self.guarded("POST")

    def guarded(self, method):
        try:
            self.handle_any(method)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a time-out or a closed client)

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        path = url.path
        if path == "/_script":
            s = json.loads(raw)
            with STATE.lock:
                STATE.scripts[s["path"]] = s
            return self.send(200, {"ok": True})
        if path == "/_chat":
            return self.send(200, set_chat_value(raw))
        if path == "/_bound":
            BOUND["on"] = True
            return self.send(200, {"ok": True})
        if path == "/_release":
            release_held()
            return self.send(200, {"ok": True})
        if path == "/_reset":
            release_held()
            BOUND["on"] = False
            with STATE.lock:
                STATE.scripts.clear()
                STATE.requests.clear()
                REGISTERED.clear()
                fresh = State()
                STATE.orders, STATE.tickets, STATE.invites, STATE.commission, STATE.withdraw_methods = (
                    fresh.orders, fresh.tickets, fresh.invites, fresh.commission, fresh.withdraw_methods)
            return self.send(200, {"ok": True})
        if path == "/_tickets":
            with STATE.lock:
                STATE.tickets = mixed_tickets()
            return self.send(200, {"ok": True})
        if path == "/_account":
            set_account(json.loads(raw))
            return self.send(200, {"ok": True})
        if path == "/_requests":
            with STATE.lock:
                return self.send(200, STATE.requests)
        if path == "/_held":
            with STATE.lock:
                return self.send(200, {"held": len(STATE.holds)})
        with STATE.lock:
            STATE.requests.append({"method": method, "path": path, "query": url.query,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "body": raw.decode(errors="replace")})
            script = STATE.scripts.get(path)
            if script is not None and script.get("times") is not None:
                script["times"] -= 1
                if script["times"] <= 0:
                    del STATE.scripts[path]
            # Held from the moment it is listed, so that a release finds
            # every request that GET /_requests or /_held has shown.
            released = threading.Event() if script is not None and script.get("held") else None
            if released is not None:
                STATE.holds.append(released)
        if script is not None:
            if script.get("hang"):
                time.sleep(60)
                return
            if released is not None and not released.wait(60):
                with STATE.lock:
                    if released in STATE.holds:
                        STATE.holds.remove(released)
            time.sleep(script.get("delay", 0))
            return self.send(script.get("status", 200), script.get("body", ""),
                             script.get("content_type", "application/json"))
        bound = bound_answer(self, path)
        if bound is not None:
            return self.send(*bound)
        status, body, ctype = self.answer(method, path, self.params(url, raw))
        self.send(status, body, ctype)

    def user(self):
        if self.headers.get("Authorization") != TOKEN:
            return None
        return "user@example.test"

    def answer(self, method, path, p):
        j = "application/json"
        dash = dashboard_answer(self, path)
        if dash is not None:
            return dash
        if path == "/config.json":
            return 200, config(self.base()), "text/plain"
        if path == "/config.b64":
            return 200, "\n  " + b64(config(self.base())) + "\n", "text/plain"
        if path in ("/resolve", "/dns-query"):
            text = b64(config(self.base()))
            half = len(text) // 2
            return 200, {"Status": 0, "Answer": [
                {"name": p.get("name", ""), "type": 16, "data": '"%s"' % text[:half]},
                {"name": p.get("name", ""), "type": 5, "data": "alias.example.test."},
                {"name": p.get("name", ""), "type": 16, "data": '"%s"' % text[half:]}]}, j
        if path == "/update.json":
            return 200, {"version": "9.1.0", "body": "修复若干问题", "download_url": self.base() + "/dl/app-arm.dmg",
                         "platforms": {"macos": {"download_url": self.base() + "/dl/app-arm.dmg",
                                                 "download_url_amd": self.base() + "/dl/app-amd.dmg"}}}, j
        if path.startswith("/sub/"):
            if path[5:] != TOKEN:
                return 403, "forbidden", "text/plain"
            if SUBSCRIPTION is not None:
                return 200, SUBSCRIPTION, "text/yaml"
            return 200, ("proxies:\n  - {name: local-a, type: socks5, server: 127.0.0.1, port: 1080}\n"
                         "  - {name: local-b, type: http, server: 127.0.0.1, port: 3128}\n"
                         "rules:\n  - MATCH,DIRECT\n"), "text/yaml"
        if not path.startswith("/api/v1/"):
            return 404, {"message": "not found"}, j
        ep = path[len("/api/v1"):]
        if ep == "/guest/comm/config":
            return 200, {"data": {"is_email_verify": 1, "is_invite_force": 0,
                                  "email_whitelist_suffix": ["example.test", "@mail.example.test", "", None]}}, j
        if ep == "/passport/auth/login":
            with STATE.lock:
                acc = ACCOUNTS.get(p.get("email", "")) or REGISTERED.get(p.get("email", ""))
            if acc is None or acc["password"] != p.get("password"):
                return 400, {"message": "邮箱或密码错误", "data": None}, j
            return 200, {"data": {"token": "t", "auth_data": TOKEN, "is_admin": 0}}, j
        if ep == "/passport/auth/register":
            email = p.get("email", "")
            if email in ACCOUNTS:
                return 400, {"message": "邮箱已被注册", "data": None}, j
            if p.get("email_code") not in ("", VERIFY_CODE) or (email.endswith("@verify.test") and p.get("email_code") != VERIFY_CODE):
                return 400, {"message": "邮箱验证码有误", "data": None}, j
            with STATE.lock:
                REGISTERED[email] = {"password": p.get("password")}
            return 200, {"data": {"token": "t2", "auth_data": "tok-new"}}, j
        if ep == "/passport/comm/sendEmailVerify":
            return 200, {"data": True}, j
        if ep == "/passport/auth/forget":
            if p.get("email_code") != VERIFY_CODE:
                return 400, {"message": "邮箱验证码有误", "data": None}, j
            with STATE.lock:
                if p.get("email", "") in REGISTERED:
                    REGISTERED[p["email"]]["password"] = p.get("password")
            return 200, {"data": True}, j
        if self.user() is None:
            return 403, {"message": "未登录或登陆已过期", "data": None}, j
        acc = ACCOUNTS["user@example.test"]
        if ep == "/user/info":
            return 200, {"data": {"email": "user@example.test", "balance": acc["balance"],
                                  "commission_balance": STATE.commission}}, j
        if ep == "/user/getSubscribe":
            return 200, {"data": {"expired_at": 1893456000, "u": 1024, "d": 4096, "transfer_enable": 107374182400,
                                  "plan": {"id": 1, "name": "基础套餐", "month_price": 1500},
                                  "subscribe_url": self.base() + "/sub/" + TOKEN, "reset_day": 5}}, j
        if ep == "/user/changePassword":
            if p.get("old_password") != acc["password"]:
                return 400, {"message": "旧密码有误", "data": None}, j
            return 200, {"data": True}, j
        if ep == "/user/plan/fetch":
            plan = {"id": 1, "group_id": 1, "transfer_enable": 100, "name": "基础套餐", "show": 1, "sort": 1,
                    "renew": 1, "content": "", "month_price": 1500, "year_price": "15000"}
            if "id" in p:
                if p["id"] != "1":
                    return 400, {"message": "套餐不存在", "data": None}, j
                return 200, {"data": plan}, j
            return 200, {"data": [plan]}, j
        if ep == "/user/order/save":
            if p.get("coupon_code") not in ("", "SAVE10"):
                return 400, {"message": "优惠券无效", "data": None}, j
            trade_no = "2026121700%03d" % (len(STATE.orders) + 1)
            STATE.orders[trade_no] = {"status": 0}
            return 200, {"data": trade_no}, j
        if ep == "/user/coupon/check":
            if p.get("code") != "SAVE10":
                return 400, {"message": "优惠券无效", "data": None}, j
            return 200, {"data": {"code": "SAVE10", "type": 2, "value": 10, "limit_plan_ids": None}}, j
        if ep == "/user/order/fetch":
            return 200, {"data": [{"trade_no": k, "status": v["status"], "plan_id": 1, "period": "month_price",
                                   "total_amount": 1500, "type": 1, "commission_status": 0, "commission_balance": 0,
                                   "created_at": 1765900000, "updated_at": 1765900000}
                                  for k, v in STATE.orders.items()]}, j
        if ep in ("/user/order/detail", "/user/order/check"):
            order = STATE.orders.get(p.get("trade_no", ""))
            if order is None:
                return 400, {"message": "订单不存在", "data": None}, j
            if ep == "/user/order/check":
                return 200, {"data": order["status"]}, j
            return 200, {"data": {"trade_no": p["trade_no"], "status": str(order["status"]), "total_amount": 1500.0,
                                  "discount_amount": 0, "plan": {"id": 1, "name": "基础套餐"}}}, j
        if ep == "/user/order/cancel":
            order = STATE.orders.get(p.get("trade_no", ""))
            if order is None:
                return 400, {"message": "订单不存在", "data": None}, j
            order["status"] = 2
            return 200, {"data": True}, j
        if ep == "/user/order/getPaymentMethod":
            return 200, {"data": [{"id": "7", "name": "支付宝", "payment": "AlipayF2F", "icon": None,
                                   "handling_fee_fixed": 150, "handling_fee_percent": 2.5}]}, j
        if ep == "/user/order/checkout":
            if p.get("trade_no") not in STATE.orders:
                return 400, {"message": "订单不存在", "data": None}, j
            return 200, {"type": "1", "data": self.base() + "/pay/" + p["trade_no"]}, j
        if ep == "/user/notice/fetch":
            return 200, {"data": support_notices(self.base())}, j
        if ep == "/user/ticket/fetch":
            def ticket(tid, t):
                return {"id": tid, "user_id": 1, "subject": t.get("subject", "无法连接"), "level": t.get("level", 1),
                        "status": t["status"], "reply_status": 1, "created_at": 1765900000, "updated_at": 1765900000,
                        "message": t["message"]}
            if "id" in p:
                t = STATE.tickets.get(int(p["id"]) if p["id"].isdigit() else -1)
                if t is None:
                    return 400, {"message": "工单不存在", "data": None}, j
                return 200, {"data": ticket(int(p["id"]), t)}, j
            return 200, {"data": [ticket(k, v) for k, v in STATE.tickets.items()]}, j
        if ep == "/user/ticket/save":
            tid = max(STATE.tickets) + 1
            STATE.tickets[tid] = {"status": 0, "subject": p.get("subject", ""), "level": int(p.get("level", "0") or 0), "message": [{"id": 1, "message": p.get("message", ""),
                                                            "created_at": 1765900000, "is_me": True}]}
            return 200, {"data": True}, j
        if ep in ("/user/ticket/reply", "/user/ticket/close"):
            t = STATE.tickets.get(int(p.get("id", "0")))
            if t is None:
                return 400, {"message": "工单不存在", "data": None}, j
            if t["status"] == 1:
                return 400, {"message": "工单已关闭", "data": None}, j
            if ep.endswith("reply"):
                t["message"] = t["message"] or []
                t["message"].append({"message": p.get("message", ""), "created_at": 1765900001, "is_me": True})
            else:
                t["status"] = 1
            return 200, {"data": True}, j
        if ep == "/user/stat/getTrafficLog":
            return 200, {"data": [{"u": 1024, "d": "2048", "record_at": 1765843200, "server_rate": 1.5},
                                  {"u": 1.9, "d": None, "record_at": 1765756800}]}, j
        if ep == "/user/invite/fetch":
            return 200, {"data": {"codes": [{"id": i, "code": c, "status": 0, "pv": 0, "created_at": "1765900000"}
                                            for i, c in enumerate(STATE.invites)],
                                  "stat": [3, "1200", 300, 10, 0]}}, j
        if ep == "/user/invite/save":
            if len(STATE.invites) >= 2:
                return 400, {"message": "已达到创建数量上限", "data": None}, j
            STATE.invites.append("Ef34Gh")
            return 200, {"data": True}, j
        if ep == "/user/comm/config":
            return 200, {"data": {"withdraw_methods": STATE.withdraw_methods, "withdraw_close": 0,
                                  "currency": "CNY", "currency_symbol": "¥"}}, j
        if ep == "/user/ticket/withdraw":
            if not p.get("withdraw_account"):
                return 400, {"message": "提现账号不能为空", "data": None}, j
            return 200, {"data": True}, j
        if ep == "/user/transfer":
            amount = int(p.get("transfer_amount", "0"))
            if amount <= 0 or amount > STATE.commission:
                return 400, {"message": "推广佣金余额不足", "data": None}, j
            STATE.commission -= amount
            return 200, {"data": True}, j
        if ep == "/user/redeemgiftcard":
            if p.get("giftcard") != "GIFT-1":
                return 200, {"data": False, "message": "礼品卡无效"}, j
            return 200, {"data": True}, j
        if ep == "/user/gift-card/redeem":
            if p.get("code") != "GIFT-2":
                return 200, {"status": "fail", "message": "礼品卡已使用"}, j
            return 200, {"status": "success", "data": {"value": 1000}}, j
        return 404, {"message": "not found", "data": None}, j


def tie_to_parent(parent):
    """Killed with the test program however it ends (a time-out's kill runs no destructor)."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:
        os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--subscription", help="a profile file served as the account's subscription")
    ap.add_argument("--parent", type=int, help="the test program's pid: the panel is killed when it ends")
    a = ap.parse_args()
    if a.parent:
        tie_to_parent(a.parent)
    global SUBSCRIPTION
    if a.subscription:
        with open(a.subscription, encoding="utf-8") as f:
            SUBSCRIPTION = f.read()
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, a.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
