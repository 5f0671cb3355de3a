// A Go net/http stand-in for the agent's /connect command, the reference peer of the
// benchmarks: the same immediate reply, and the callback POSTed from a goroutine with
// Go's default client, tried three times with pauses of 1, 2 and 3 s, a 404 answer
// counting as delivered. Every other path answers 404 with the body null.
//
//	go run ./bench/gopeer -addr 127.0.0.1:18867
package main

import (
	"bytes"
	"flag"
	"io"
	"log"
	"net/http"
	"time"
)

// The immediate reply of an asynchronous command: the JSON string of an empty JSON text.
const immediateReply = `"\"\""`

// The callback body of a command that only acknowledges.
var callbackBody = []byte(`{"success":true,"error":""}`)

func deliver(callbackURL, taskID, triggerURL string) {
	var lastErr string
	for attempt := 1; attempt <= 3; attempt++ {
		req, err := http.NewRequest(http.MethodPost, callbackURL, bytes.NewReader(callbackBody))
		if err != nil {
			log.Printf("unable to do HTTP post to %s: %v", callbackURL, err)
			return
		}
		req.Header.Set("Taskuuid", taskID)
		req.Header.Set("Triggerurl", triggerURL)
		resp, err := http.DefaultClient.Do(req)
		if err == nil {
			io.Copy(io.Discard, resp.Body)
			resp.Body.Close()
			if (resp.StatusCode >= 200 && resp.StatusCode <= 300) || resp.StatusCode == 404 {
				return
			}
			lastErr = resp.Status
		} else {
			lastErr = err.Error()
		}
		time.Sleep(time.Duration(attempt) * time.Second)
	}
	log.Printf("unable to post to the URL[%s], %s", callbackURL, lastErr)
}

func connect(w http.ResponseWriter, r *http.Request) {
	callbackURL := r.Header.Get("callbackurl")
	taskID := r.Header.Get("taskuuid")
	if callbackURL == "" || taskID == "" {
		writeJSON(w, http.StatusBadRequest, "null")
		return
	}
	io.Copy(io.Discard, r.Body)
	writeJSON(w, http.StatusOK, immediateReply)
	go deliver(callbackURL, taskID, r.URL.String())
}

func writeJSON(w http.ResponseWriter, status int, body string) {
	w.Header().Set("Content-Type", "application/json; charset=utf-8")
	w.WriteHeader(status)
	io.WriteString(w, body)
}

func main() {
	addr := flag.String("addr", "127.0.0.1:18867", "listen address")
	flag.Parse()
	mux := http.NewServeMux()
	mux.HandleFunc("/api/v1/connect", connect)
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, http.StatusNotFound, "null")
	})
	log.Fatal(http.ListenAndServe(*addr, mux))
}
