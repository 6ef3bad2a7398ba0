// A Trojan client of the multiplexed form for the server tests: over TLS it
// sends the request with command 0x7F, then runs an smux (version 1) client
// session whose first stream asks for a TCP connection to the web server
// and prints the first line of the reply, and whose second stream asks for
// a nested session, which the server must close.
//
// Usage: smuxclient SERVER_PORT PASSWORD WEB_PORT
package main

import (
	"bufio"
	"crypto/sha256"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"strconv"
	"time"

	"github.com/xtaci/smux"
)

func target(port int) []byte {
	b := []byte{1, 127, 0, 0, 1, 0, 0}
	binary.BigEndian.PutUint16(b[5:], uint16(port))
	return b
}

func main() {
	server, _ := strconv.Atoi(os.Args[1])
	web, _ := strconv.Atoi(os.Args[3])
	sum := sha256.Sum224([]byte(os.Args[2]))
	conn, err := tls.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", server), &tls.Config{InsecureSkipVerify: true})
	if err != nil {
		fmt.Println("dial:", err)
		os.Exit(1)
	}
	head := []byte(hex.EncodeToString(sum[:]))
	head = append(head, '\r', '\n', 0x7f)
	head = append(head, target(web)...)
	head = append(head, '\r', '\n')
	if _, err := conn.Write(head); err != nil {
		fmt.Println("write:", err)
		os.Exit(1)
	}
	cfg := smux.DefaultConfig()
	cfg.Version = 1
	session, err := smux.Client(conn, cfg)
	if err != nil {
		fmt.Println("session:", err)
		os.Exit(1)
	}
	s, err := session.OpenStream()
	if err != nil {
		fmt.Println("stream:", err)
		os.Exit(1)
	}
	req := append([]byte{1}, target(web)...)
	req = append(req, []byte("GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n")...)
	s.Write(req)
	line, err := bufio.NewReader(s).ReadString('\n')
	if err != nil {
		fmt.Println("read:", err)
		os.Exit(1)
	}
	fmt.Print(line)
	s.Close()

	nested, err := session.OpenStream()
	if err != nil {
		fmt.Println("stream:", err)
		os.Exit(1)
	}
	nested.Write(append([]byte{0x7f}, target(web)...))
	nested.SetReadDeadline(time.Now().Add(5 * time.Second))
	if _, err := nested.Read(make([]byte, 1)); err == io.EOF {
		fmt.Println("nested closed")
	} else {
		fmt.Println("nested:", err)
	}
}
