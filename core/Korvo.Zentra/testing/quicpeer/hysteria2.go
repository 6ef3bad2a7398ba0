// The Hysteria2 roles, written from the wire format: an HTTP/3 POST /auth
// with the rates in headers, proxy streams that open with 0x401 (taken over
// from HTTP/3 by the stream hijacker), UDP messages in QUIC datagrams with
// fragmentation, and Salamander on the server's socket.
//
//	hysteria2       server: "READY <port>", "AUTH rx=<client rate>",
//	                "TCP <host:port>", "UDP <session id>"
//	hysteria2client client: authenticates, then forwards every connection to
//	                its local port as a proxy stream to -hy2-target;
//	                "READY <port>", "AUTH status=<code> rx=<server rate> udp=<bool>"
package main

import (
	"bytes"
	"context"
	"crypto/rand"
	"crypto/tls"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"golang.org/x/crypto/blake2b"
)

var (
	hy2Password = flag.String("hy2-password", "", "hysteria2: the password")
	hy2Rx       = flag.String("hy2-rx", "0", "hysteria2: the receive rate to announce (server: or \"auto\")")
	hy2Obfs     = flag.String("hy2-obfs", "", "hysteria2 server: Salamander password")
	hy2Target   = flag.String("hy2-target", "", "hysteria2client: where proxy streams go")
)

const hy2FrameTCP = 0x401

// ---- Salamander

type hy2Salamander struct {
	net.PacketConn
	key []byte
}

func (c *hy2Salamander) pad(salt []byte) [32]byte {
	return blake2b.Sum256(append(append([]byte{}, c.key...), salt...))
}

func (c *hy2Salamander) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 65536)
	for {
		n, addr, err := c.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n <= 8 {
			continue
		}
		k := c.pad(buf[:8])
		for i := 8; i < n; i++ {
			p[i-8] = buf[i] ^ k[(i-8)%32]
		}
		return n - 8, addr, nil
	}
}

func (c *hy2Salamander) WriteTo(p []byte, addr net.Addr) (int, error) {
	out := make([]byte, len(p)+8)
	rand.Read(out[:8])
	k := c.pad(out[:8])
	for i, b := range p {
		out[8+i] = b ^ k[i%32]
	}
	if _, err := c.PacketConn.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

// ---- messages

func hy2ReadField(r quicvarint.Reader, limit uint64) ([]byte, error) {
	n, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	if n > limit {
		return nil, fmt.Errorf("field of %d bytes", n)
	}
	b := make([]byte, n)
	_, err = io.ReadFull(r, b)
	return b, err
}

type hy2Msg struct {
	session uint32
	packet  uint16
	frag    uint8
	count   uint8
	addr    string
	data    []byte
}

func hy2Parse(d []byte) (*hy2Msg, bool) {
	if len(d) < 9 {
		return nil, false
	}
	m := &hy2Msg{session: binary.BigEndian.Uint32(d), packet: binary.BigEndian.Uint16(d[4:]), frag: d[6], count: d[7]}
	r := bytes.NewReader(d[8:])
	a, err := hy2ReadField(r, 2048)
	if err != nil || m.count == 0 || m.frag >= m.count {
		return nil, false
	}
	m.addr = string(a)
	m.data = d[len(d)-r.Len():]
	return m, true
}

func (m *hy2Msg) bytes() []byte {
	var b bytes.Buffer
	var h [8]byte
	binary.BigEndian.PutUint32(h[:], m.session)
	binary.BigEndian.PutUint16(h[4:], m.packet)
	h[6], h[7] = m.frag, m.count
	b.Write(h[:])
	quicvarint.Write(&b, uint64(len(m.addr)))
	b.WriteString(m.addr)
	b.Write(m.data)
	return b.Bytes()
}

var hy2PacketID uint16

// Sends `m` in as many datagrams as 1100 payload bytes each need.
func hy2Send(conn quic.Connection, m *hy2Msg) {
	const chunk = 1100
	if len(m.data) <= chunk {
		m.count = 1
		conn.SendMessage(m.bytes())
		return
	}
	hy2PacketID++
	if hy2PacketID == 0 {
		hy2PacketID++
	}
	count := (len(m.data) + chunk - 1) / chunk
	for i := 0; i < count; i++ {
		end := (i + 1) * chunk
		if end > len(m.data) {
			end = len(m.data)
		}
		f := &hy2Msg{session: m.session, packet: hy2PacketID, frag: uint8(i), count: uint8(count), addr: m.addr,
			data: m.data[i*chunk : end]}
		conn.SendMessage(f.bytes())
	}
}

// Joins the fragments of one packet at a time.
type hy2Defrag struct {
	packet uint16
	parts  [][]byte
	have   int
}

func (d *hy2Defrag) feed(m *hy2Msg) []byte {
	if m.count == 1 {
		return m.data
	}
	if m.packet != d.packet || len(d.parts) != int(m.count) {
		d.packet, d.parts, d.have = m.packet, make([][]byte, m.count), 0
	}
	if d.parts[m.frag] == nil {
		d.parts[m.frag] = append([]byte{}, m.data...)
		d.have++
	}
	if d.have < len(d.parts) {
		return nil
	}
	out := bytes.Join(d.parts, nil)
	d.parts, d.have = nil, 0
	return out
}

func hy2Relay(a io.ReadWriteCloser, b net.Conn) {
	go func() {
		io.Copy(b, a)
		if t, ok := b.(*net.TCPConn); ok {
			t.CloseWrite()
		}
	}()
	io.Copy(a, b)
	a.Close()
}

// ---- server

type hy2Listener struct {
	quic.EarlyListener
}

func (l hy2Listener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err == nil {
		go hy2ServeDatagrams(c)
	}
	return c, err
}

var hy2Authed sync.Map // remote address → true

func hy2ServeDatagrams(conn quic.Connection) {
	socks := map[uint32]net.PacketConn{}
	defrags := map[uint32]*hy2Defrag{}
	for {
		d, err := conn.ReceiveMessage()
		if err != nil {
			for _, s := range socks {
				s.Close()
			}
			return
		}
		if _, ok := hy2Authed.Load(conn.RemoteAddr().String()); !ok {
			continue
		}
		m, ok := hy2Parse(d)
		if !ok {
			continue
		}
		s, ok := socks[m.session]
		if !ok {
			s, err = net.ListenPacket("udp", "127.0.0.1:0")
			if err != nil {
				continue
			}
			socks[m.session] = s
			defrags[m.session] = &hy2Defrag{}
			say("UDP %d", m.session)
			go func(id uint32, s net.PacketConn) {
				buf := make([]byte, 65536)
				for {
					n, from, err := s.ReadFrom(buf)
					if err != nil {
						return
					}
					hy2Send(conn, &hy2Msg{session: id, addr: from.String(), data: append([]byte{}, buf[:n]...)})
				}
			}(m.session, s)
		}
		whole := defrags[m.session].feed(m)
		if whole == nil {
			continue
		}
		if to, err := net.ResolveUDPAddr("udp", m.addr); err == nil {
			s.WriteTo(whole, to)
		}
	}
}

func hy2ServeStream(str quic.Stream) {
	addr, err := hy2ReadField(quicvarint.NewReader(str), 2048)
	if err == nil {
		_, err = hy2ReadField(quicvarint.NewReader(str), 4096)
	}
	if err != nil {
		str.CancelRead(0)
		str.Close()
		return
	}
	say("TCP %s", addr)
	var resp bytes.Buffer
	c, err := net.Dial("tcp", string(addr))
	if err != nil {
		resp.WriteByte(1)
		quicvarint.Write(&resp, uint64(len(err.Error())))
		resp.WriteString(err.Error())
		quicvarint.Write(&resp, 0)
		str.Write(resp.Bytes())
		str.Close()
		return
	}
	resp.WriteByte(0)
	quicvarint.Write(&resp, 0)
	quicvarint.Write(&resp, 0)
	str.Write(resp.Bytes())
	hy2Relay(str, c)
}

func runHysteria2() {
	pc, err := net.ListenPacket("udp", *listen)
	if err != nil {
		fail("listen: %v", err)
	}
	port := pc.LocalAddr().(*net.UDPAddr).Port
	if *hy2Obfs != "" {
		pc = &hy2Salamander{PacketConn: pc, key: []byte(*hy2Obfs)}
	}
	tlsConf := serverTLS([]string{"h3"}, 0)
	qconf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second}
	mux := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Method == http.MethodPost && r.URL.Path == "/auth" && r.Header.Get("Hysteria-Auth") == *hy2Password {
			hy2Authed.Store(r.RemoteAddr, true)
			say("AUTH rx=%s", r.Header.Get("Hysteria-CC-RX"))
			w.Header().Set("Hysteria-UDP", "true")
			w.Header().Set("Hysteria-CC-RX", *hy2Rx)
			w.Header().Set("Hysteria-Padding", "pad")
			w.WriteHeader(233)
			return
		}
		http.NotFound(w, r)
	})
	server := &http3.Server{
		Handler:    mux,
		TLSConfig:  tlsConf,
		QuicConfig: qconf,
		StreamHijacker: func(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
			if err != nil || ft != hy2FrameTCP {
				return false, nil
			}
			if _, ok := hy2Authed.Load(conn.RemoteAddr().String()); !ok {
				str.CancelRead(0)
				str.CancelWrite(0)
				return true, nil
			}
			go hy2ServeStream(str)
			return true, nil
		},
	}
	ln, err := quic.ListenEarly(pc, http3.ConfigureTLSConfig(tlsConf), qconf)
	if err != nil {
		fail("listen: %v", err)
	}
	say("READY %d", port)
	server.ServeListener(hy2Listener{ln})
}

// ---- client

func runHysteria2Client() {
	var conn quic.EarlyConnection
	rt := &http3.RoundTripper{
		TLSClientConfig: &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}},
		QuicConfig:      &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second},
		Dial: func(ctx context.Context, _ string, tlsCfg *tls.Config, cfg *quic.Config) (quic.EarlyConnection, error) {
			c, err := quic.DialAddrEarlyContext(ctx, *connect, tlsCfg, cfg)
			conn = c
			return c, err
		},
	}
	req, _ := http.NewRequest(http.MethodPost, "https://hysteria/auth", nil)
	req.Header.Set("Hysteria-Auth", *hy2Password)
	req.Header.Set("Hysteria-CC-RX", *hy2Rx)
	req.Header.Set("Hysteria-Padding", "pad")
	resp, err := rt.RoundTrip(req)
	if err != nil {
		say("READY 0")
		fail("auth: %v", err)
	}
	resp.Body.Close()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	say("READY %d", ln.Addr().(*net.TCPAddr).Port)
	say("AUTH status=%d rx=%s udp=%s", resp.StatusCode, resp.Header.Get("Hysteria-CC-RX"),
		resp.Header.Get("Hysteria-UDP"))
	if resp.StatusCode != 233 {
		select {}
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func(c net.Conn) {
			str, err := conn.OpenStreamSync(context.Background())
			if err != nil {
				c.Close()
				return
			}
			var b bytes.Buffer
			quicvarint.Write(&b, hy2FrameTCP)
			quicvarint.Write(&b, uint64(len(*hy2Target)))
			b.WriteString(*hy2Target)
			quicvarint.Write(&b, 0)
			str.Write(b.Bytes())
			r := quicvarint.NewReader(str)
			var status [1]byte
			if _, err := io.ReadFull(str, status[:]); err != nil || status[0] != 0 {
				c.Close()
				str.Close()
				return
			}
			if _, err := hy2ReadField(r, 2048); err != nil {
				c.Close()
				return
			}
			if _, err := hy2ReadField(r, 4096); err != nil {
				c.Close()
				return
			}
			hy2Relay(str, c)
		}(c)
	}
}
