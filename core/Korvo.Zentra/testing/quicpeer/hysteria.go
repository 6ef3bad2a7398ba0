// The Hysteria (version 1) server role, written from the wire format:
// hello on the first stream, a request at the start of every other stream
// (TCP relay or UDP session), UDP messages in QUIC datagrams with
// fragmentation, the XPlus obfuscation, the wechat-video header and several
// listening ports for hopping. Lines: "READY <port>", "PORTS <p1> <p2> ...",
// "HELLO send=<n> recv=<n> auth=<text>", "TCP <host:port>", "UDP <id>",
// "CLOSED <description>".
package main

import (
	"context"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
)

var (
	hyAuth     = flag.String("hy-auth", "", "hysteria: the authentication text accepted")
	hyRefuse   = flag.String("hy-refuse", "", "hysteria: refuse every TCP request with this message")
	hyObfs     = flag.String("hy-obfs", "", "hysteria: XPlus key")
	hyProtocol = flag.String("hy-protocol", "udp", "hysteria: udp or wechat-video")
	hyPorts    = flag.Int("hy-ports", 1, "hysteria: number of listening ports")
	hyRecv     = flag.Uint64("hy-recv", 0, "hysteria: cap of the client's send rate (bytes/s), 0 for none")
)

// ---- packet disguises

type hyObfsConn struct {
	net.PacketConn
	key    []byte
	wechat bool
	mu     sync.Mutex
	sn     uint32
	rmu    sync.Mutex
	rbuf   []byte
}

func (c *hyObfsConn) keystream(salt []byte) [32]byte {
	b := append(append([]byte{}, c.key...), salt...)
	return sha256.Sum256(b)
}

func (c *hyObfsConn) ReadFrom(p []byte) (int, net.Addr, error) {
	c.rmu.Lock()
	defer c.rmu.Unlock()
	if c.rbuf == nil {
		c.rbuf = make([]byte, 65536)
	}
	buf := c.rbuf
	for {
		n, addr, err := c.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		pkt := buf[:n]
		if c.wechat {
			if len(pkt) <= 13 {
				continue
			}
			pkt = pkt[13:]
		}
		if len(c.key) == 0 {
			return copy(p, pkt), addr, nil
		}
		if len(pkt) <= 16 {
			continue
		}
		ks := c.keystream(pkt[:16])
		m := 0
		for i, b := range pkt[16:] {
			if i >= len(p) {
				break
			}
			p[i] = b ^ ks[i%32]
			m++
		}
		return m, addr, nil
	}
}

func (c *hyObfsConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	var out []byte
	if c.wechat {
		c.mu.Lock()
		sn := c.sn
		c.sn++
		c.mu.Unlock()
		out = []byte{0xa1, 0x08, 0, 0, 0, 0, 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}
		binary.BigEndian.PutUint32(out[2:6], sn)
	}
	if len(c.key) == 0 {
		out = append(out, p...)
	} else {
		salt := make([]byte, 16)
		rand.Read(salt)
		ks := c.keystream(salt)
		out = append(out, salt...)
		for i, b := range p {
			out = append(out, b^ks[i%32])
		}
	}
	if _, err := c.PacketConn.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

// Several sockets read as one; replies go out of the first, to the port a
// client sent from last (a hopping client changes its local socket).
type hyMultiConn struct {
	conns  []net.PacketConn
	in     chan hyPacket
	done   chan struct{}
	mu     sync.Mutex
	latest map[string]net.Addr
}

type hyPacket struct {
	b    []byte
	addr net.Addr
}

func newHyMultiConn(conns []net.PacketConn) *hyMultiConn {
	m := &hyMultiConn{conns: conns, in: make(chan hyPacket, 1024), done: make(chan struct{}),
		latest: map[string]net.Addr{}}
	for _, c := range conns {
		go func(c net.PacketConn) {
			buf := make([]byte, 65536)
			for {
				n, addr, err := c.ReadFrom(buf)
				if err != nil {
					return
				}
				if ua, ok := addr.(*net.UDPAddr); ok {
					m.mu.Lock()
					m.latest[ua.IP.String()] = addr
					m.mu.Unlock()
				}
				// A copy of the datagram's size: a fresh 64 KiB buffer per
				// packet made the collector the bottleneck of uploads.
				select {
				case m.in <- hyPacket{append([]byte(nil), buf[:n]...), addr}:
				case <-m.done:
					return
				}
			}
		}(c)
	}
	return m
}

func (m *hyMultiConn) ReadFrom(p []byte) (int, net.Addr, error) {
	select {
	case pk := <-m.in:
		return copy(p, pk.b), pk.addr, nil
	case <-m.done:
		return 0, nil, net.ErrClosed
	}
}
func (m *hyMultiConn) WriteTo(p []byte, a net.Addr) (int, error) {
	if ua, ok := a.(*net.UDPAddr); ok {
		m.mu.Lock()
		if l := m.latest[ua.IP.String()]; l != nil {
			a = l
		}
		m.mu.Unlock()
	}
	return m.conns[0].WriteTo(p, a)
}
func (m *hyMultiConn) Close() error {
	close(m.done)
	for _, c := range m.conns {
		c.Close()
	}
	return nil
}
func (m *hyMultiConn) LocalAddr() net.Addr                { return m.conns[0].LocalAddr() }
func (m *hyMultiConn) SetDeadline(t time.Time) error      { return nil }
func (m *hyMultiConn) SetReadDeadline(t time.Time) error  { return nil }
func (m *hyMultiConn) SetWriteDeadline(t time.Time) error { return nil }

// ---- messages

func hyReadText(r io.Reader, n int) (string, error) {
	b := make([]byte, n)
	_, err := io.ReadFull(r, b)
	return string(b), err
}

func hyWriteResponse(w io.Writer, ok bool, id uint32, msg string) error {
	b := make([]byte, 7, 7+len(msg))
	if ok {
		b[0] = 1
	}
	binary.BigEndian.PutUint32(b[1:5], id)
	binary.BigEndian.PutUint16(b[5:7], uint16(len(msg)))
	_, err := w.Write(append(b, msg...))
	return err
}

type hyUDPMessage struct {
	session uint32
	host    string
	port    uint16
	msgID   uint16
	fragID  uint8
	count   uint8
	data    []byte
}

func (m *hyUDPMessage) pack() []byte {
	b := make([]byte, 0, 14+len(m.host)+len(m.data))
	b = binary.BigEndian.AppendUint32(b, m.session)
	b = binary.BigEndian.AppendUint16(b, uint16(len(m.host)))
	b = append(b, m.host...)
	b = binary.BigEndian.AppendUint16(b, m.port)
	b = binary.BigEndian.AppendUint16(b, m.msgID)
	b = append(b, m.fragID, m.count)
	b = binary.BigEndian.AppendUint16(b, uint16(len(m.data)))
	return append(b, m.data...)
}

func hyUnpack(b []byte) (*hyUDPMessage, error) {
	short := errors.New("short")
	if len(b) < 6 {
		return nil, short
	}
	m := &hyUDPMessage{session: binary.BigEndian.Uint32(b)}
	hl := int(binary.BigEndian.Uint16(b[4:]))
	b = b[6:]
	if len(b) < hl+8 {
		return nil, short
	}
	m.host = string(b[:hl])
	b = b[hl:]
	m.port = binary.BigEndian.Uint16(b)
	m.msgID = binary.BigEndian.Uint16(b[2:])
	m.fragID, m.count = b[4], b[5]
	dl := int(binary.BigEndian.Uint16(b[6:]))
	if dl != len(b)-8 {
		return nil, errors.New("invalid data length")
	}
	m.data = b[8:]
	return m, nil
}

// ---- server

type hyConn struct {
	conn     quic.Connection
	mu       sync.Mutex
	sessions map[uint32]*net.UDPConn
	next     uint32
	frags    map[uint16][][]byte
}

func hysteriaServer() {
	var socks []net.PacketConn
	var ports []string
	for i := 0; i < *hyPorts; i++ {
		pc, err := net.ListenPacket("udp", *listen)
		if err != nil {
			fail("listen: %v", err)
		}
		socks = append(socks, pc)
		ports = append(ports, fmt.Sprint(pc.LocalAddr().(*net.UDPAddr).Port))
	}
	// One port is the socket itself, read by quic-go directly.
	var pc net.PacketConn = socks[0]
	if len(socks) > 1 {
		pc = newHyMultiConn(socks)
	}
	if *hyObfs != "" || *hyProtocol == "wechat-video" {
		pc = &hyObfsConn{PacketConn: pc, key: []byte(*hyObfs), wechat: *hyProtocol == "wechat-video"}
	}
	qc := quicConfig()
	qc.MaxIdleTimeout = 10 * time.Second
	ln, err := quic.Listen(pc, serverTLS([]string{"hysteria"}, 0), qc)
	if err != nil {
		fail("listen: %v", err)
	}
	say("READY %s", ports[0])
	say("PORTS %s", strings.Join(ports, " "))
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail("accept: %v", err)
		}
		go hyServe(&hyConn{conn: conn, sessions: map[uint32]*net.UDPConn{}, frags: map[uint16][][]byte{}})
	}
}

func hyServe(c *hyConn) {
	ctl, err := c.conn.AcceptStream(context.Background())
	if err != nil {
		say("CLOSED %s", describe(err))
		return
	}
	head := make([]byte, 19)
	if _, err := io.ReadFull(ctl, head); err != nil || head[0] != 3 {
		c.conn.CloseWithError(1, "protocol error")
		return
	}
	send := binary.BigEndian.Uint64(head[1:])
	recv := binary.BigEndian.Uint64(head[9:])
	auth, _ := hyReadText(ctl, int(binary.BigEndian.Uint16(head[17:])))
	say("HELLO send=%d recv=%d auth=%s", send, recv, auth)
	ok := auth == *hyAuth
	msg := "welcome"
	if !ok {
		msg = "wrong password"
	}
	grant := send
	if *hyRecv != 0 && grant > *hyRecv {
		grant = *hyRecv
	}
	hello := make([]byte, 19)
	if ok {
		hello[0] = 1
	}
	binary.BigEndian.PutUint64(hello[1:], recv)
	binary.BigEndian.PutUint64(hello[9:], grant)
	binary.BigEndian.PutUint16(hello[17:], uint16(len(msg)))
	ctl.Write(append(hello, msg...))
	if !ok {
		<-c.conn.Context().Done()
		_, err := c.conn.AcceptStream(context.Background())
		say("CLOSED %s", describe(err))
		return
	}
	go c.datagrams()
	for {
		s, err := c.conn.AcceptStream(context.Background())
		if err != nil {
			say("CLOSED %s", describe(err))
			return
		}
		go c.stream(s)
	}
}

func (c *hyConn) stream(s quic.Stream) {
	head := make([]byte, 3)
	if _, err := io.ReadFull(s, head); err != nil {
		return
	}
	host, _ := hyReadText(s, int(binary.BigEndian.Uint16(head[1:])))
	pb := make([]byte, 2)
	if _, err := io.ReadFull(s, pb); err != nil {
		return
	}
	port := binary.BigEndian.Uint16(pb)
	if head[0] == 1 {
		c.udpSession(s)
		return
	}
	target := net.JoinHostPort(host, fmt.Sprint(port))
	say("TCP %s", target)
	if *hyRefuse != "" {
		hyWriteResponse(s, false, 0, *hyRefuse)
		s.Close()
		return
	}
	tc, err := net.DialTimeout("tcp", target, 5*time.Second)
	if err != nil {
		hyWriteResponse(s, false, 0, err.Error())
		s.Close()
		return
	}
	hyWriteResponse(s, true, 0, "")
	go func() {
		io.Copy(tc, s)
		tc.(*net.TCPConn).CloseWrite()
		// Whatever still comes is not read: stop it, so that its bytes give
		// the connection's window back.
		s.CancelRead(0)
	}()
	io.Copy(s, tc)
	s.Close()
	tc.Close()
}

func (c *hyConn) udpSession(s quic.Stream) {
	uc, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP("127.0.0.1")})
	if err != nil {
		hyWriteResponse(s, false, 0, err.Error())
		s.Close()
		return
	}
	c.mu.Lock()
	c.next++
	id := c.next
	c.sessions[id] = uc
	c.mu.Unlock()
	say("UDP %d", id)
	hyWriteResponse(s, true, id, "")
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := uc.ReadFromUDP(buf)
			if err != nil {
				return
			}
			m := &hyUDPMessage{session: id, host: from.IP.String(), port: uint16(from.Port), count: 1,
				data: append([]byte{}, buf[:n]...)}
			c.send(m)
		}
	}()
	io.Copy(io.Discard, s)
	c.mu.Lock()
	delete(c.sessions, id)
	c.mu.Unlock()
	uc.Close()
}

var hyMsgID uint16

// Sends one message, in fragments when it exceeds what a datagram holds here.
func (c *hyConn) send(m *hyUDPMessage) {
	const limit = 1100
	if len(m.pack()) <= limit {
		c.conn.SendMessage(m.pack())
		return
	}
	room := limit - 14 - len(m.host)
	n := (len(m.data) + room - 1) / room
	hyMsgID++
	if hyMsgID == 0 {
		hyMsgID = 1
	}
	for i := 0; i < n; i++ {
		end := (i + 1) * room
		if end > len(m.data) {
			end = len(m.data)
		}
		f := *m
		f.msgID, f.fragID, f.count, f.data = hyMsgID, uint8(i), uint8(n), m.data[i*room:end]
		c.conn.SendMessage(f.pack())
	}
}

func (c *hyConn) datagrams() {
	for {
		b, err := c.conn.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := hyUnpack(b)
		if err != nil {
			continue
		}
		if m.count > 1 {
			parts := c.frags[m.msgID]
			if parts == nil {
				parts = make([][]byte, m.count)
				c.frags[m.msgID] = parts
			}
			if int(m.fragID) >= len(parts) {
				continue
			}
			parts[m.fragID] = append([]byte{}, m.data...)
			var whole []byte
			done := true
			for _, p := range parts {
				if p == nil {
					done = false
					break
				}
				whole = append(whole, p...)
			}
			if !done {
				continue
			}
			delete(c.frags, m.msgID)
			m.data = whole
		}
		c.mu.Lock()
		uc := c.sessions[m.session]
		c.mu.Unlock()
		if uc == nil {
			continue
		}
		addr, err := net.ResolveUDPAddr("udp", net.JoinHostPort(m.host, fmt.Sprint(m.port)))
		if err != nil {
			continue
		}
		uc.WriteToUDP(m.data, addr)
	}
}
