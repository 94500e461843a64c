// A reference HTTP/1.1 server on Go's net/http, for tests that compare how the monitor and Go
// read the same bytes: how many requests each runs, and what each answers. Every request that
// net/http hands to a handler is answered 200 "ok" after its body has been read whole; every
// refusal is net/http's own. It listens on 127.0.0.1 on a free port and prints
// "listening on 127.0.0.1:PORT" once it accepts connections.
package main

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
)

func main() {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "httpref:", err)
		os.Exit(1)
	}
	fmt.Printf("listening on %s\n", ln.Addr())
	os.Stdout.Sync()
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		n, _ := io.Copy(io.Discard, r.Body)
		w.Header().Set("X-Body-Bytes", fmt.Sprint(n))
		io.WriteString(w, "ok\n")
	})
	err = (&http.Server{Handler: handler}).Serve(ln)
	fmt.Fprintln(os.Stderr, "httpref:", err)
	os.Exit(1)
}
