#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Safe to run again: apt-get installs only what is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # a faster linker for the many test programs (the build uses it when present)
  mold
  # engine
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libfmt-dev libyaml-cpp-dev libssl-dev
  libre2-dev libpcre2-dev libsodium-dev libnghttp2-dev libunistring-dev liblmdb-dev libzstd-dev libpsl-dev
  libprotobuf-dev protobuf-compiler libmaxminddb-dev libjemalloc-dev libarchive-dev zlib1g-dev
  libssh2-1-dev libssh-dev libargon2-dev libsnappy-dev libbrotli-dev
  # QUIC and HTTP/3
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  # client
  qt6-base-dev qt6-declarative-dev qt6-tools-dev qtkeychain-qt6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qtquick-templates qml6-module-qtqml qml6-module-qtqml-models
  # the notice cards' diagonal gradient
  qml6-module-qtquick-shapes
  qt6-shadertools-dev
  # the customer-service chats: the web view and its JavaScript bridge
  qt6-webengine-dev qml6-module-qtwebengine qml6-module-qtwebchannel
  # the payment dialog's QR codes
  libqrencode-dev
  # global hot keys: key grabs through XCB
  libxcb1-dev
  # the window's screenshots under a virtual display, with OpenGL (shader effects); xdotool types into it by hand
  xvfb xauth libgl1-mesa-dri xdotool
  # a system-tray host on the virtual display, as most Linux desktops run one
  wmdocker
  # a session bus of the tests' own, for the desktop-settings portal stand-in
  dbus-daemon
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 curl tzdata iperf3 wrk dnsmasq-base nftables
  openssl gnutls-bin libnss3-tools nghttp2-client nghttp2-server ca-certificates iproute2 tinyproxy dante-server microsocks
  haproxy proxychains4 nginx
  # a browser through the HTTP proxy in its engine test
  chromium
  lmdb-utils zstd mmdb-bin
  # reads the payment dialog's QR code back in its test
  zbar-tools
  shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin trojan v2ray
  # the kcptun peers (kcptun-client, kcptun-server) of the kcptun carrier's tests
  kcptun
  # BLAKE3 known answers for the Shadowsocks 2022 keys and the VLESS encryption
  b3sum
  # the scripts that compute the REALITY and VLESS encryption known answers
  python3-cryptography
  unbound knot-dnsutils
  # the TUN tests: ping through the device, file capabilities for the engine
  iputils-ping libcap2-bin
  # the wireguard adapter: the user-space TCP/IP stack, and the peer device of its tests
  liblwip-dev wireguard-go wireguard-tools
  # the stream-multiplexer test peer (a small Go server built by the test)
  golang-go golang-github-xtaci-smux-dev golang-github-hashicorp-yamux-dev golang-golang-x-net-dev
  # the QUIC peer of the tests, built offline from Debian's Go sources
  golang-github-lucas-clemente-quic-go-dev golang-golang-x-crypto-dev
  chrony
  # SSH peers of the ssh adapter's tests, and the argon2 command for a Snell key vector
  openssh-server openssh-client dropbear-bin argon2
  # the fuzz targets (libFuzzer and the sanitizers' runtimes)
  clang-16 libclang-rt-16-dev
  # fonts for rendering the translated texts (Chinese, Japanese, Korean; Latin, Cyrillic, Vietnamese)
  fonts-noto-cjk fonts-dejavu-core
  # the colour emoji font the app names "Twemoji" (flags of the detection card, emoji texts)
  fonts-noto-color-emoji
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
