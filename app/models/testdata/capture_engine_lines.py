# Plays the app against QuarnCore and prints every line the engine writes;
# its output is engine_lines.jsonl. Usage: capture_engine_lines.py <QuarnCore>
import json, os, socket, subprocess, sys, tempfile, time

work = tempfile.mkdtemp(prefix="engine-capture-")
path = os.path.join(work, "app.sock")
home = os.path.join(work, "home")
os.makedirs(home)
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(1)
engine = subprocess.Popen([sys.argv[1], path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
conn, _ = srv.accept()
conn.settimeout(2)


def send(method, data, id):
    conn.sendall((json.dumps({"method": method, "data": data, "id": id}) + "\n").encode())


send("getIsInit", None, "getIsInit#1")
send("initKorvo", json.dumps({"home-dir": home, "version": 14}), "initKorvo#2")
send("startLog", None, "startLog#3")
time.sleep(0.3)
send("getTraffic", True, "getTraffic#4")
send("getTotalTraffic", False, "getTotalTraffic#5")
send("deleteFile", home + "/nothing.yaml", "deleteFile#6")
send("deleteFile", "/etc/passwd", "deleteFile#7")
send("forceGc", None, "forceGc#8")
send("shutdown", None, "shutdown#9")
out = b""
end = time.time() + 2
while time.time() < end:
    try:
        chunk = conn.recv(65536)
    except socket.timeout:
        break
    if not chunk:
        break
    out += chunk
engine.kill()
sys.stdout.write(out.decode())
