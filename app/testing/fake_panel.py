#!/usr/bin/env python3
"""A stand-in for the service's web panel, its configuration sources, its
DNS-over-HTTPS resolvers and its update host, on a loopback port.

  fake_panel.py --port-file FILE [--port N]

Writes the chosen port to FILE once it listens. Every panel endpoint answers
from canned accounts under /api/v1. Tests change any reply with
POST /_script {"path": "/api/v1/user/info", "status": 403, "body": {...},
"delay": 0.5, "times": 1} (body may be a text, sent as is; "hang": true never
answers) and read what was asked with GET /_requests; POST /_reset drops both.
"""

import argparse
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

TOKEN = "tok-7f3a"
ACCOUNTS = {"user@example.test": {"password": "secret1", "balance": 1250, "commission_balance": 300}}
VERIFY_CODE = "123456"


def config(base):
    return {
        "Authentication": "v1",
        "host_source": "https://www.example.test",
        "Customer": "https://group.example.test",
        "crisp": "",
        "InviteLink": base + "/#/register?code=",
        "UpdateUrl": base + "/update.json",
        "notice": 1,
        "exchange": 2,
        "TrafficDetails": 1,
        "OnlineTicket": 1,
        "hosts": [base],
        "Carousel": [{"Carouselimages": base + "/banner.png", "Carouseladdress": "https://www.example.test"}],
    }


def b64(obj):
    return base64.b64encode(json.dumps(obj).encode()).decode()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}
        self.requests = []
        self.orders = {"2026121700001": {"status": 0}}


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def base(self):
        return "http://%s" % self.headers.get("Host", "127.0.0.1")

    def send(self, status, body, content_type="application/json"):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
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
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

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
        if path == "/_reset":
            with STATE.lock:
                STATE.scripts.clear()
                STATE.requests.clear()
            return self.send(200, {"ok": True})
        if path == "/_requests":
            with STATE.lock:
                return self.send(200, STATE.requests)
        with STATE.lock:
            STATE.requests.append({"method": method, "path": path, "query": url.query,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "body": raw.decode(errors="replace")})
            script = STATE.scripts.get(path)
            if script is not None and script.get("times") is not None:
                script["times"] -= 1
                if script["times"] <= 0:
                    del STATE.scripts[path]
        if script is not None:
            if script.get("hang"):
                time.sleep(60)
                return
            time.sleep(script.get("delay", 0))
            return self.send(script.get("status", 200), script.get("body", ""),
                             script.get("content_type", "application/json"))
        status, body, ctype = self.answer(method, path, self.params(url, raw))
        self.send(status, body, ctype)

    def user(self):
        if self.headers.get("Authorization") != TOKEN:
            return None
        return "user@example.test"

    def answer(self, method, path, p):
        j = "application/json"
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
            acc = ACCOUNTS.get(p.get("email", ""))
            if acc is None or acc["password"] != p.get("password"):
                return 400, {"message": "邮箱或密码错误", "data": None}, j
            return 200, {"data": {"token": "t", "auth_data": TOKEN, "is_admin": 0}}, j
        if ep == "/passport/auth/register":
            email = p.get("email", "")
            if email in ACCOUNTS:
                return 400, {"message": "邮箱已被注册", "data": None}, j
            if p.get("email_code") not in ("", VERIFY_CODE) or (email.endswith("@verify.test") and p.get("email_code") != VERIFY_CODE):
                return 400, {"message": "邮箱验证码有误", "data": None}, j
            return 200, {"data": {"token": "t2", "auth_data": "tok-new"}}, j
        if ep == "/passport/comm/sendEmailVerify":
            return 200, {"data": True}, j
        if ep == "/passport/auth/forget":
            if p.get("email_code") != VERIFY_CODE:
                return 400, {"message": "邮箱验证码有误", "data": None}, j
            return 200, {"data": True}, j
        if self.user() is None:
            return 403, {"message": "未登录或登陆已过期", "data": None}, j
        acc = ACCOUNTS["user@example.test"]
        if ep == "/user/info":
            return 200, {"data": {"email": "user@example.test", "balance": acc["balance"],
                                  "commission_balance": acc["commission_balance"]}}, j
        if ep == "/user/getSubscribe":
            return 200, {"data": {"expired_at": 1893456000, "u": 1024, "d": 4096, "transfer_enable": 107374182400,
                                  "plan": {"id": 1, "name": "基础套餐", "month_price": 1500},
                                  "subscribe_url": self.base() + "/sub/" + TOKEN, "reset_day": 5}}, j
        if ep == "/user/plan/fetch":
            return 200, {"data": [{"id": 1, "group_id": 1, "transfer_enable": 100, "name": "基础套餐",
                                   "show": 1, "sort": 1, "renew": 1, "content": "", "month_price": 1500}]}, j
        if ep == "/user/order/fetch":
            return 200, {"data": [{"trade_no": k, "status": v["status"], "plan_id": 1, "period": "month_price",
                                   "total_amount": 1500} for k, v in STATE.orders.items()]}, j
        if ep == "/user/order/cancel":
            order = STATE.orders.get(p.get("trade_no", ""))
            if order is None:
                return 400, {"message": "订单不存在", "data": None}, j
            order["status"] = 2
            return 200, {"data": True}, j
        if ep == "/user/notice/fetch":
            return 200, {"data": [{"id": 1, "title": "维护通知", "content": "今晚维护", "show": 1}]}, j
        if ep == "/user/ticket/fetch":
            return 200, {"data": [{"id": 1, "user_id": 1, "subject": "无法连接", "level": 1, "status": 0,
                                   "reply_status": 1, "created_at": 1765900000, "updated_at": 1765900000}]}, j
        return 404, {"message": "not found", "data": None}, j


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    a = ap.parse_args()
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
