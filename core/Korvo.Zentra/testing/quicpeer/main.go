// A QUIC peer for the engine's tests, on loopback only. Roles:
//
//	echo      server: echoes streams and datagrams; "CLOSE <code> <reason>\n"
//	          closes the connection; "BULK <n>\n" sends n bytes and FIN
//	echoclient client of an echo server (ours): streams, resets, datagrams,
//	          close with a code, a resumed 0-RTT connection
//	doq       DNS over QUIC server
//	doh       DNS over HTTPS server on HTTP/3 and on TLS/TCP at one port
//	h3client  GET and POST against an HTTP/3 server (ours)
//	bulk      client: downloads n bytes from an echo server, prints the rate
//	handshakes client: sequential connections to an echo server, prints the time
//	hysteria  Hysteria (version 1) server (hysteria.go)
//	tuicclient client of a TUIC version 5 server (ours): authenticates with
//	          the token of its own TLS exporter and relays one stream
//	tuicserver prints "AUTH ok" or "AUTH bad" for each client's version 5
//	          authentication, checked with its own TLS exporter
//	hysteria2, hysteria2client  Hysteria2 server and client (hysteria2.go)
//
// Servers print "READY <port>" once listening and one line per event.
package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

var (
	role       = flag.String("role", "echo", "role")
	listen     = flag.String("listen", "127.0.0.1:0", "server address")
	connect    = flag.String("connect", "", "client: server address or URL")
	alpn       = flag.String("alpn", "quarn-test", "ALPN")
	certOut    = flag.String("certout", "", "server: write the certificate PEM here")
	caFile     = flag.String("ca", "", "client: trusted certificate PEM")
	closeAfter = flag.Int("close-after", 0, "doq: close the connection with code 0 after this many answers")
	failFirst  = flag.Bool("fail-first", false, "doq: close the first connection at its first query")
	tcpDelay   = flag.Int("tcp-delay", 0, "doh: delay TLS handshakes on TCP (ms)")
	tcpRefuse  = flag.Bool("tcp-refuse", false, "doh: no TCP listener")
	quicDelay  = flag.Int("quic-delay", 0, "doh: delay QUIC handshakes (ms)")
	bulkSize   = flag.Int64("size", 1<<30, "bulk: bytes")
	insecure   = flag.Bool("insecure", false, "client: skip certificate verification")
	tuicUser   = flag.String("uuid", "", "tuic: the user's UUID")
	tuicPass   = flag.String("password", "", "tuic: the user's password")
)

var out = struct {
	sync.Mutex
}{}

func say(format string, args ...interface{}) {
	out.Lock()
	fmt.Printf(format+"\n", args...)
	out.Unlock()
}

func fail(format string, args ...interface{}) {
	say("FAIL "+format, args...)
	os.Exit(1)
}

var serverCert *tls.Certificate

// One certificate for every listener of the process (QUIC and TCP alike).
func serverTLS(protos []string, delay int) *tls.Config {
	if serverCert == nil {
		serverCert = newServerCert()
	}
	c := &tls.Config{Certificates: []tls.Certificate{*serverCert}, NextProtos: protos}
	if delay > 0 {
		c.GetConfigForClient = func(*tls.ClientHelloInfo) (*tls.Config, error) {
			time.Sleep(time.Duration(delay) * time.Millisecond)
			return nil, nil
		}
	}
	return c
}

func newServerCert() *tls.Certificate {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "localhost"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		DNSNames:     []string{"localhost", "dns.test"},
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, &key.PublicKey, key)
	if err != nil {
		fail("certificate: %v", err)
	}
	if *certOut != "" {
		p := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
		if err := os.WriteFile(*certOut, p, 0o600); err != nil {
			fail("write certificate: %v", err)
		}
	}
	return &tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

func clientTLS() *tls.Config {
	pool := x509.NewCertPool()
	if *caFile != "" {
		p, err := os.ReadFile(*caFile)
		if err != nil {
			fail("read ca: %v", err)
		}
		pool.AppendCertsFromPEM(p)
	}
	return &tls.Config{RootCAs: pool, ServerName: "localhost", NextProtos: []string{*alpn},
		ClientSessionCache: tls.NewLRUClientSessionCache(4), InsecureSkipVerify: *insecure}
}

func quicConfig() *quic.Config {
	return &quic.Config{EnableDatagrams: true, MaxIncomingStreams: 1000, MaxIdleTimeout: 30 * time.Second,
		KeepAlivePeriod: 5 * time.Second, MaxStreamReceiveWindow: 16 << 20, MaxConnectionReceiveWindow: 32 << 20}
}

func listenEarly(tc *tls.Config, qc *quic.Config) quic.EarlyListener {
	ln, err := quic.ListenAddrEarly(*listen, tc, qc)
	if err != nil {
		fail("listen: %v", err)
	}
	say("READY %d", ln.Addr().(*net.UDPAddr).Port)
	return ln
}

// ---- echo server

func echoServer() {
	ln := listenEarly(serverTLS([]string{*alpn}, 0), quicConfig())
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail("accept: %v", err)
		}
		go echoConn(conn)
	}
}

func describe(err error) string {
	var app *quic.ApplicationError
	var tr *quic.TransportError
	switch {
	case errors.As(err, &app):
		return fmt.Sprintf("app code=%d remote=%v reason=%q", app.ErrorCode, app.Remote, app.ErrorMessage)
	case errors.As(err, &tr):
		return fmt.Sprintf("transport code=%d remote=%v reason=%q", tr.ErrorCode, tr.Remote, tr.ErrorMessage)
	}
	return err.Error()
}

func echoConn(conn quic.EarlyConnection) {
	<-conn.HandshakeComplete().Done()
	st := conn.ConnectionState()
	say("CONN from=%s alpn=%s used0rtt=%v", conn.RemoteAddr(), st.TLS.NegotiatedProtocol, st.TLS.Used0RTT)
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			say("DGRAM %d", len(m))
			conn.SendMessage(m)
		}
	}()
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			say("CLOSED %s", describe(err))
			return
		}
		go echoStream(conn, s)
	}
}

func echoStream(conn quic.Connection, s quic.Stream) {
	buf := make([]byte, 64<<10)
	first := true
	for {
		n, err := s.Read(buf)
		if first && n > 0 {
			first = false
			line := string(buf[:n])
			if strings.HasPrefix(line, "CLOSE ") {
				f := strings.SplitN(strings.TrimSpace(line), " ", 3)
				code, _ := strconv.Atoi(f[1])
				reason := ""
				if len(f) > 2 {
					reason = f[2]
				}
				conn.CloseWithError(quic.ApplicationErrorCode(code), reason)
				return
			}
			if strings.HasPrefix(line, "BULK ") {
				size, _ := strconv.ParseInt(strings.TrimSpace(line[5:]), 10, 64)
				sendBulk(s, size)
				return
			}
		}
		if n > 0 {
			if _, werr := s.Write(buf[:n]); werr != nil {
				return
			}
		}
		if err == io.EOF {
			s.Close()
			return
		}
		if err != nil {
			var se *quic.StreamError
			if errors.As(err, &se) {
				say("RESET %d", se.ErrorCode)
				s.CancelWrite(se.ErrorCode + 1)
			}
			return
		}
	}
}

func sendBulk(s quic.Stream, size int64) {
	chunk := make([]byte, 256<<10)
	for i := range chunk {
		chunk[i] = byte(i)
	}
	for size > 0 {
		n := int64(len(chunk))
		if n > size {
			n = size
		}
		if _, err := s.Write(chunk[:n]); err != nil {
			return
		}
		size -= n
	}
	s.Close()
}

// ---- echo client (against our server)

func dialClient(ctx context.Context, tc *tls.Config, early bool) quic.EarlyConnection {
	if early {
		c, err := quic.DialAddrEarlyContext(ctx, *connect, tc, quicConfig())
		if err != nil {
			fail("dial early: %v", err)
		}
		return c
	}
	c, err := quic.DialAddrContext(ctx, *connect, tc, quicConfig())
	if err != nil {
		fail("dial: %v", err)
	}
	return c.(quic.EarlyConnection)
}

func echoOnce(conn quic.Connection, data []byte) {
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		fail("open stream: %v", err)
	}
	go func() {
		s.Write(data)
		s.Close()
	}()
	got, err := io.ReadAll(s)
	if err != nil {
		fail("read echo: %v", err)
	}
	if !bytes.Equal(got, data) {
		fail("echo of %d bytes came back as %d bytes, sums %x %x", len(data), len(got), sha256.Sum256(data), sha256.Sum256(got))
	}
}

func echoClient() {
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	tc := clientTLS()
	conn := dialClient(ctx, tc, false)
	big := make([]byte, 4<<20)
	rand.Read(big)
	echoOnce(conn, big)
	say("OK stream")
	var wg sync.WaitGroup
	for i := 0; i < 100; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			d := make([]byte, 32<<10)
			rand.Read(d)
			echoOnce(conn, d)
		}()
	}
	wg.Wait()
	say("OK streams")

	// A reset of our sending side comes back as a reset with the code plus one.
	s, _ := conn.OpenStreamSync(ctx)
	s.Write([]byte("x"))
	time.Sleep(50 * time.Millisecond)
	s.CancelWrite(7)
	_, err := io.ReadAll(s)
	var se *quic.StreamError
	if !errors.As(err, &se) || se.ErrorCode != 8 {
		fail("reset: %v", err)
	}
	say("OK reset")

	if !conn.ConnectionState().SupportsDatagrams {
		fail("no datagrams")
	}
	msg := []byte("datagram payload")
	got := []byte(nil)
	for i := 0; i < 20 && got == nil; i++ {
		conn.SendMessage(msg)
		rctx, rcancel := context.WithTimeout(ctx, 200*time.Millisecond)
		done := make(chan []byte, 1)
		go func() {
			m, err := conn.ReceiveMessage()
			if err == nil {
				done <- m
			}
		}()
		select {
		case got = <-done:
		case <-rctx.Done():
		}
		rcancel()
	}
	if !bytes.Equal(got, msg) {
		fail("datagram echo: %q", got)
	}
	say("OK datagram")
	conn.CloseWithError(0x42, "bye")
	time.Sleep(100 * time.Millisecond)

	// A second connection resumes and sends its first stream in 0-RTT.
	conn2 := dialClient(ctx, tc, true)
	s2, err := conn2.OpenStream()
	if err != nil {
		fail("open early stream: %v", err)
	}
	s2.Write([]byte("early"))
	s2.Close()
	back, err := io.ReadAll(s2)
	if err != nil || string(back) != "early" {
		fail("early echo: %q %v", back, err)
	}
	<-conn2.HandshakeComplete().Done()
	say("USED0RTT %v", conn2.ConnectionState().TLS.Used0RTT)
	conn2.CloseWithError(0, "")
	time.Sleep(50 * time.Millisecond)
	say("DONE")
}

// ---- bulk client: downloads from an echo server

func bulkClient() {
	tc := clientTLS()
	ctx := context.Background()
	conn := dialClient(ctx, tc, false)
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open: %v", err)
	}
	start := time.Now()
	fmt.Fprintf(s, "BULK %d\n", *bulkSize)
	n, err := io.Copy(io.Discard, s)
	if err != nil || n != *bulkSize {
		fail("bulk: %d %v", n, err)
	}
	el := time.Since(start)
	say("BULK %d %d", n, el.Microseconds())
	conn.CloseWithError(0, "")
}

// ---- DNS answers

func dnsAnswer(q []byte) []byte {
	if len(q) < 12 {
		return nil
	}
	// The question name and type.
	i := 12
	var name []string
	for i < len(q) && q[i] != 0 {
		l := int(q[i])
		if i+1+l > len(q) {
			return nil
		}
		name = append(name, string(q[i+1:i+1+l]))
		i += 1 + l
	}
	if i+5 > len(q) {
		return nil
	}
	qend := i + 5
	qtype := binary.BigEndian.Uint16(q[i+1:])
	resp := append([]byte(nil), q[:qend]...)
	resp[2] |= 0x80 // QR
	resp[3] = 0x80  // RA, NOERROR
	binary.BigEndian.PutUint16(resp[6:], 1)
	binary.BigEndian.PutUint16(resp[8:], 0)
	binary.BigEndian.PutUint16(resp[10:], 0)
	host := strings.Join(name, ".")
	rr := []byte{0xc0, 12}
	if host == "big.test" {
		// About 4 KB of TXT strings.
		var rdata []byte
		for k := 0; k < 16; k++ {
			s := bytes.Repeat([]byte{byte('a' + k)}, 255)
			rdata = append(rdata, 255)
			rdata = append(rdata, s...)
		}
		rr = append(rr, 0, 16, 0, 1, 0, 0, 0, 60)
		rr = binary.BigEndian.AppendUint16(rr, uint16(len(rdata)))
		rr = append(rr, rdata...)
	} else if qtype == 1 {
		rr = append(rr, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1)
	} else {
		binary.BigEndian.PutUint16(resp[6:], 0)
		rr = nil
	}
	return append(resp, rr...)
}

// ---- DoQ server

func doqServer() {
	qc := quicConfig()
	ln := listenEarly(serverTLS([]string{"doq"}, 0), qc)
	var mu sync.Mutex
	conns := 0
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail("accept: %v", err)
		}
		mu.Lock()
		conns++
		index := conns
		mu.Unlock()
		go func() {
			<-conn.HandshakeComplete().Done()
			say("CONN %d alpn=%s", index, conn.ConnectionState().TLS.NegotiatedProtocol)
			answered := 0
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					return
				}
				q, err := io.ReadAll(io.LimitReader(s, 65537))
				if err != nil || len(q) < 2 {
					say("BADQUERY %v", err)
					continue
				}
				l := int(binary.BigEndian.Uint16(q))
				if len(q) != l+2 {
					say("BADLENGTH %d %d", l, len(q))
				}
				id := binary.BigEndian.Uint16(q[2:])
				say("QUERY conn=%d id=%d fin=1", index, id)
				if *failFirst && index == 1 {
					conn.CloseWithError(0, "")
					return
				}
				a := dnsAnswer(q[2:])
				framed := binary.BigEndian.AppendUint16(nil, uint16(len(a)))
				framed = append(framed, a...)
				// In two writes some time apart, so the answer spans packets.
				half := len(framed) / 2
				s.Write(framed[:half])
				time.Sleep(20 * time.Millisecond)
				s.Write(framed[half:])
				s.Close()
				answered++
				if *closeAfter > 0 && answered >= *closeAfter {
					time.Sleep(50 * time.Millisecond)
					conn.CloseWithError(0, "")
					return
				}
			}
		}()
	}
}

// ---- DoH server on HTTP/3 and TLS/TCP

func dohServer() {
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		var q []byte
		var err error
		if r.Method == http.MethodPost {
			q, err = io.ReadAll(io.LimitReader(r.Body, 65536))
		} else {
			q, err = base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
		}
		if err != nil || len(q) < 12 {
			http.Error(w, "bad query", http.StatusBadRequest)
			return
		}
		say("REQUEST proto=%s method=%s id=%d ua=%q", r.Proto, r.Method, binary.BigEndian.Uint16(q), r.Header.Get("User-Agent"))
		w.Header().Set("Content-Type", "application/dns-message")
		w.Write(dnsAnswer(q))
	})
	// One port number for both: a UDP port whose TCP twin another program
	// holds is given back and another one tried.
	var udp net.PacketConn
	var tcp net.Listener
	port := 0
	for attempt := 0; ; attempt++ {
		var err error
		udp, err = net.ListenPacket("udp", *listen)
		if err != nil {
			fail("listen udp: %v", err)
		}
		port = udp.LocalAddr().(*net.UDPAddr).Port
		if *tcpRefuse {
			break
		}
		tcp, err = net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", port))
		if err == nil {
			break
		}
		udp.Close()
		if attempt == 20 {
			fail("listen tcp: %v", err)
		}
	}
	h3 := &http3.Server{Handler: handler, TLSConfig: serverTLS([]string{"h3"}, *quicDelay), QuicConfig: quicConfig()}
	go h3.Serve(udp)
	if tcp != nil {
		tc := serverTLS([]string{"h2", "http/1.1"}, *tcpDelay)
		srv := &http.Server{Handler: handler, TLSConfig: tc}
		go srv.ServeTLS(tcp, "", "")
	}
	say("READY %d", port)
	select {}
}

// ---- HTTP/3 client

func h3Client() {
	rt := &http3.RoundTripper{TLSClientConfig: clientTLS(), QuicConfig: quicConfig()}
	rt.TLSClientConfig.NextProtos = nil
	defer rt.Close()
	client := &http.Client{Transport: rt, Timeout: 20 * time.Second}
	resp, err := client.Get(*connect + "/get")
	if err != nil {
		fail("get: %v", err)
	}
	body, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	say("GET %d %s", resp.StatusCode, body)
	payload := bytes.Repeat([]byte("0123456789"), 20000)
	resp, err = client.Post(*connect+"/post", "application/octet-stream", bytes.NewReader(payload))
	if err != nil {
		fail("post: %v", err)
	}
	body, _ = io.ReadAll(resp.Body)
	resp.Body.Close()
	sum := sha256.Sum256(payload)
	say("POST %d %s want=%x", resp.StatusCode, body, sum)
}

// ---- TUIC version 5

func tuicUUID() []byte {
	b, err := hex.DecodeString(strings.ReplaceAll(*tuicUser, "-", ""))
	if err != nil || len(b) != 16 {
		fail("uuid %q", *tuicUser)
	}
	return b
}

func tuicClient() {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	conn := dialClient(ctx, clientTLS(), false)
	id := tuicUUID()
	state := conn.ConnectionState().TLS
	token, err := state.ExportKeyingMaterial(string(id), []byte(*tuicPass), 32)
	if err != nil {
		fail("exporter: %v", err)
	}
	u, err := conn.OpenUniStreamSync(ctx)
	if err != nil {
		fail("open uni: %v", err)
	}
	u.Write(append(append([]byte{5, 0}, id...), token...))
	u.Close()
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open stream: %v", err)
	}
	req := append([]byte{5, 1, 0, 9}, "a.example"...)
	req = append(req, 1, 0xbb)
	s.Write(append(req, "hello"...))
	back := make([]byte, 5)
	if _, err := io.ReadFull(s, back); err != nil {
		fail("read: %s", describe(err))
	}
	say("OK tuic %s", back)
}

func tuicServer() {
	ln := listenEarly(serverTLS([]string{*alpn}, 0), quicConfig())
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail("accept: %v", err)
		}
		go func(conn quic.EarlyConnection) {
			u, err := conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			b := make([]byte, 50)
			if _, err := io.ReadFull(u, b); err != nil || b[0] != 5 || b[1] != 0 {
				say("AUTH bad")
				return
			}
			state := conn.ConnectionState().TLS
			want, err := state.ExportKeyingMaterial(string(b[2:18]), []byte(*tuicPass), 32)
			if err == nil && bytes.Equal(b[2:18], tuicUUID()) && bytes.Equal(want, b[18:50]) {
				say("AUTH ok")
			} else {
				say("AUTH bad")
			}
		}(conn)
	}
}

func main() {
	flag.Parse()
	// Without the privilege to raise its UDP buffers the library logs a
	// warning from a background goroutine, which can come before READY.
	os.Setenv("QUIC_GO_DISABLE_RECEIVE_BUFFER_WARNING", "true")
	switch *role {
	case "echo":
		echoServer()
	case "echoclient":
		echoClient()
	case "bulk":
		bulkClient()
	case "doq":
		doqServer()
	case "doh":
		dohServer()
	case "h3client":
		h3Client()
	case "hysteria2":
		runHysteria2()
	case "hysteria2client":
		runHysteria2Client()
	case "hysteria":
		hysteriaServer()
	case "handshakes":
		handshakesClient()
	case "tuicclient":
		tuicClient()
	case "tuicserver":
		tuicServer()
	default:
		fail("unknown role %s", *role)
	}
}
